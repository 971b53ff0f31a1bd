// Self-relative descriptors from the process token and a list of grants.
#include "ServiceSecurity.h"

#include <cstddef>

#include "platform/process.h"

namespace {

// One TOKEN_* record of the process token.
std::vector<BYTE> TokenRecord(TOKEN_INFORMATION_CLASS kind) {
  HANDLE token = nullptr;
  // Returns an empty record when the token cannot be opened; after it opens, the token is closed
  // on every path.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // A size query: it fails with a null buffer but sets size. A size of 0 means the query failed,
  // and the record is left empty.
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<BYTE> record(size);
  if (!size || !GetTokenInformation(token, kind, record.data(), size, &size)) record.clear();
  CloseHandle(token);
  return record;
}

// The string round trip gives an independent SidBytes that outlives the token record holding the
// source SID.
fvp::SidBytes CopySid(const void* sid) { return fvp::SidFromString(fvp::SidToString(sid)); }

}  // namespace

fvp::SidBytes ProcessUserSid() {
  const std::vector<BYTE> user = TokenRecord(TokenUser);
  return user.empty() ? fvp::SidBytes{} : CopySid(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

bool BuildServiceDescriptor(const std::vector<AllowedAccess>& allowed, bool primaryGroup,
                            std::vector<BYTE>* descriptor) {
  descriptor->clear();
  fvp::SidBytes owner = ProcessUserSid();
  // Without primaryGroup, the group is the owner SID.
  fvp::SidBytes group = owner;
  if (primaryGroup) {
    const std::vector<BYTE> record = TokenRecord(TokenPrimaryGroup);
    group = record.empty()
                ? fvp::SidBytes{}
                : CopySid(reinterpret_cast<const TOKEN_PRIMARY_GROUP*>(record.data())->PrimaryGroup);
  }
  if (owner.empty() || group.empty()) return false;

  // Example: one entry for S-1-5-18 (12 bytes) needs 8 + 8 + 12 = 28 bytes, held in 7 DWORDs.
  DWORD aclSize = sizeof(ACL);
  for (const AllowedAccess& entry : allowed) {
    // One empty SID fails the whole build.
    if (entry.sid.empty()) return false;
    aclSize += offsetof(ACCESS_ALLOWED_ACE, SidStart) + static_cast<DWORD>(entry.sid.size());
  }
  std::vector<DWORD> aclWords((aclSize + 3) / 4);  // 4-byte aligned
  auto* acl = reinterpret_cast<PACL>(aclWords.data());
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) return false;
  for (const AllowedAccess& entry : allowed)
    if (!AddAccessAllowedAce(acl, ACL_REVISION, entry.rights, const_cast<BYTE*>(entry.sid.data())))
      return false;

  // This absolute descriptor points at the owner, group and aclWords locals. MakeSelfRelativeSD
  // copies them into one block, so the result outlives this call.
  SECURITY_DESCRIPTOR sd;
  if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorOwner(&sd, owner.data(), FALSE) ||
      !SetSecurityDescriptorGroup(&sd, group.data(), FALSE) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE))
    return false;
  DWORD length = 0;
  // The first call only reports the length needed.
  MakeSelfRelativeSD(&sd, nullptr, &length);
  descriptor->resize(length);
  if (!length || !MakeSelfRelativeSD(&sd, descriptor->data(), &length)) {
    descriptor->clear();
    return false;
  }
  return true;
}
