// The two administrator tests of the module base. BUILTIN\Administrators
// are root and the owner of the machine hive; an administrator's token is
// elevated whenever it holds the group.
#include "CRZScannerQTModuleBase.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/security.h"

namespace {

// S-1-5-32-544, freed with FreeSid.
PSID AllocateAdministratorsSid() {
  // Two subauthorities, the builtin domain and the administrators alias; the other six slots are
  // unused and passed as 0.
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  if (!::AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                  0, 0, 0, 0, &sid))
    return nullptr;
  return sid;
}

}  // namespace

// A null token makes CheckTokenMembership check the calling thread's effective token. Only enabled
// groups count, so a filtered, non-elevated token answers FALSE. A failed check also answers
// FALSE.
BOOL CRZScannerQTModuleBase::IsUserElevatedAdmin() {
  PSID administrators = AllocateAdministratorsSid();
  if (administrators == nullptr) return FALSE;
  BOOL member = FALSE;
  if (!::CheckTokenMembership(nullptr, administrators, &member)) member = FALSE;
  ::FreeSid(administrators);
  return member;
}

// Scans the raw group list, in which the administrators group is listed even when it is not
// enabled. The thread's token is preferred, with the process token as the fallback.
BOOL CRZScannerQTModuleBase::IsUserInAdminGroup() {
  HANDLE token = nullptr;
  if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
    return FALSE;
  BOOL result = FALSE;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  PSID administrators = AllocateAdministratorsSid();
  if (size != 0 && administrators != nullptr &&
      ::GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    for (DWORD i = 0; i < groups->GroupCount && !result; ++i)
      result = ::EqualSid(groups->Groups[i].Sid, administrators);
  }
  if (administrators != nullptr) ::FreeSid(administrators);
  ::CloseHandle(token);
  return result;
}
