// SIDs, ACLs, security descriptors and tokens in Windows' byte layout; the
// identities of local users; the access check.
//
// Divisions: SID helpers; ACL helpers; descriptor helpers; token objects;
// SIDs; ACLs; descriptors; tokens; identities and the access check.
#include "platform/security.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "platform/errors.h"
#include "platform/process.h"
#include "platform/root.h"

// Fields are copied in and out with memcpy in host order, which matches Windows' little-endian
// byte layout only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "descriptors are stored as the host lays them out");

namespace {

// ---- SID helpers ----------------------------------------------------------------------

constexpr DWORD kSidHeader = 8;  // revision, count, authority

// Example: two sub-authorities give 8 + 2 * 4 = 16 bytes.
DWORD SidSize(BYTE subAuthorities) { return kSidHeader + 4u * subAuthorities; }

// A well-formed SID in at most `room` bytes.
bool SidFits(const BYTE* sid, DWORD room) {
  // `room` is tested before the revision and count bytes are read, so a buffer shorter than the
  // header is never dereferenced.
  return room >= kSidHeader && sid[0] == SID_REVISION && sid[1] <= SID_MAX_SUB_AUTHORITIES &&
         SidSize(sid[1]) <= room;
}

// memcpy reads the sub-authority in host order from a possibly unaligned address.
DWORD SubAuthority(const BYTE* sid, unsigned index) {
  DWORD value;
  std::memcpy(&value, sid + kSidHeader + 4 * index, 4);
  return value;
}

// The authority list fills bytes 2 to 7 as given, most significant byte first, and the
// sub-authorities follow in host order. ({0,0,0,0,0,5}, {18}) is S-1-5-18.
fvp::SidBytes MakeSid(std::initializer_list<BYTE> authority, std::initializer_list<DWORD> subs) {
  fvp::SidBytes sid(SidSize(static_cast<BYTE>(subs.size())));
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(subs.size());
  std::copy(authority.begin(), authority.end(), sid.begin() + 2);
  BYTE* at = sid.data() + kSidHeader;
  for (DWORD sub : subs) {
    std::memcpy(at, &sub, 4);
    at += 4;
  }
  return sid;
}

// The counts are compared first, so the memcmp length taken from `a` also covers `b`.
bool SameSid(const BYTE* a, const BYTE* b) { return a[1] == b[1] && std::memcmp(a, b, SidSize(a[1])) == 0; }

// ---- ACL helpers ----------------------------------------------------------------------

// Calls `visit(type, mask, sid)` for each ACE of a well-formed ACL of at
// most `room` bytes; false when the ACL is malformed.
template <class Visit>
bool WalkAcl(const BYTE* acl, DWORD room, Visit&& visit) {
  // The header is copied out so that an unaligned ACL can be read. Revisions ACL_REVISION and 4
  // are both accepted.
  if (room < sizeof(ACL)) return false;
  ACL header;
  std::memcpy(&header, acl, sizeof header);
  if ((header.AclRevision != ACL_REVISION && header.AclRevision != 4) || header.AclSize < sizeof(ACL) ||
      header.AclSize > room)
    return false;
  DWORD offset = sizeof(ACL);
  for (WORD i = 0; i < header.AceCount; ++i) {
    // `offset` never passes AclSize, because each ACE is checked to fit in what remains. This
    // subtraction therefore cannot wrap.
    if (header.AclSize - offset < sizeof(ACE_HEADER)) return false;
    ACE_HEADER ace;
    std::memcpy(&ace, acl + offset, sizeof ace);
    if (ace.AceSize < sizeof(ACE_HEADER) || ace.AceSize > header.AclSize - offset) return false;
    // ACEs of other types are stepped over by their size without being visited or having their
    // contents checked.
    if (ace.AceType == ACCESS_ALLOWED_ACE_TYPE || ace.AceType == ACCESS_DENIED_ACE_TYPE) {
      constexpr DWORD kSidAt = offsetof(ACCESS_ALLOWED_ACE, SidStart);
      if (ace.AceSize < kSidAt || !SidFits(acl + offset + kSidAt, ace.AceSize - kSidAt)) return false;
      ACCESS_MASK mask;
      // The access mask sits right after the 4-byte ACE header.
      std::memcpy(&mask, acl + offset + 4, 4);
      visit(ace.AceType, mask, acl + offset + kSidAt);
    }
    offset += ace.AceSize;
  }
  return true;
}

// The header's size is taken as it is, so callers must already know the ACL is well formed.
DWORD AclSizeOf(const BYTE* acl) {
  ACL header;
  std::memcpy(&header, acl, sizeof header);
  return header.AclSize;
}

BOOL AddAce(PACL pAcl, DWORD revision, BYTE type, DWORD mask, PSID pSid) {
  if (!pAcl || !IsValidSid(pSid) || (revision != ACL_REVISION && revision != 4)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* bytes = reinterpret_cast<BYTE*>(pAcl);
  // The free space starts after the last ACE.
  DWORD used = sizeof(ACL);
  // Validation comes first, so the unchecked walk below stays inside AclSize.
  if (!WalkAcl(bytes, pAcl->AclSize, [](BYTE, ACCESS_MASK, const BYTE*) {})) {
    SetLastError(ERROR_INVALID_ACL);
    return FALSE;
  }
  for (WORD i = 0; i < pAcl->AceCount; ++i) {
    ACE_HEADER ace;
    std::memcpy(&ace, bytes + used, sizeof ace);
    used += ace.AceSize;
  }
  const DWORD sidSize = GetLengthSid(pSid);
  // The ACE is rounded up to a multiple of 4. A 12-byte SID gives 8 + 12 = 20, and a 16-byte SID
  // gives 24.
  const DWORD aceSize = (offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidSize + 3u) & ~3u;
  if (aceSize > pAcl->AclSize - used) {
    SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
    return FALSE;
  }
  BYTE* ace = bytes + used;
  // Zeroing first leaves the alignment padding after the SID as zeros.
  std::memset(ace, 0, aceSize);
  ACE_HEADER header{type, 0, static_cast<WORD>(aceSize)};
  std::memcpy(ace, &header, sizeof header);
  std::memcpy(ace + 4, &mask, 4);
  std::memcpy(ace + offsetof(ACCESS_ALLOWED_ACE, SidStart), pSid, sidSize);
  ++pAcl->AceCount;
  return TRUE;
}

// ---- Descriptor helpers ---------------------------------------------------------------

// The parts of a descriptor of either form.
struct Parts {
  // Each part points into the descriptor itself, so a Parts value is valid only while that
  // descriptor lives.
  const BYTE* owner = nullptr;
  const BYTE* group = nullptr;
  const BYTE* dacl = nullptr;
  bool daclPresent = false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
};

bool IsSelfRelative(const void* sd) {
  SECURITY_DESCRIPTOR_CONTROL control;
  std::memcpy(&control, static_cast<const BYTE*>(sd) + 2, 2);
  return (control & SE_SELF_RELATIVE) != 0;
}

// In self-relative form an offset of zero means the part is absent. The DACL is taken only when
// SE_DACL_PRESENT is set, in either form.
Parts PartsOf(const void* sd) {
  Parts parts;
  const auto* bytes = static_cast<const BYTE*>(sd);
  std::memcpy(&parts.control, bytes + 2, 2);
  parts.daclPresent = (parts.control & SE_DACL_PRESENT) != 0;
  if (parts.control & SE_SELF_RELATIVE) {
    SECURITY_DESCRIPTOR_RELATIVE header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.Owner) parts.owner = bytes + header.Owner;
    if (header.Group) parts.group = bytes + header.Group;
    if (parts.daclPresent && header.Dacl) parts.dacl = bytes + header.Dacl;
  } else {
    const auto* absolute = static_cast<const SECURITY_DESCRIPTOR*>(sd);
    parts.owner = static_cast<const BYTE*>(absolute->Owner);
    parts.group = static_cast<const BYTE*>(absolute->Group);
    if (parts.daclPresent) parts.dacl = reinterpret_cast<const BYTE*>(absolute->Dacl);
  }
  return parts;
}

// Only an absolute descriptor of the expected revision is returned; the setters cannot write
// pointers into a self-relative one.
SECURITY_DESCRIPTOR* Absolute(PSECURITY_DESCRIPTOR sd) {
  if (!sd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* absolute = static_cast<SECURITY_DESCRIPTOR*>(sd);
  if (absolute->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return nullptr;
  }
  if (absolute->Control & SE_SELF_RELATIVE) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return nullptr;
  }
  return absolute;
}

// ---- Token objects --------------------------------------------------------------------

class Token final : public fvp::KernelObject {
 public:
  // The identity is fixed when the token is created, so later changes to the user's groups or
  // admin status do not reach an open token.
  explicit Token(fvp::Identity identity) : identity(std::move(identity)) {}
  const char* KindName() const override { return "token"; }
  const fvp::Identity identity;
};

// The effective user of a process (its pid), from /proc.
bool ProcessUser(DWORD pid, unsigned* uid) {
  // The "Uid:" line lists the real, effective, saved and filesystem ids; the second field, the
  // effective id, is returned.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      unsigned real = 0, effective = 0;
      if (std::sscanf(line.c_str() + 4, "%u %u", &real, &effective) != 2) return false;
      *uid = effective;
      return true;
    }
  }
  return false;
}

// Copies one SID into a token-information buffer after `fixed` bytes.
DWORD PutSidAfter(LPVOID buffer, DWORD fixed, const fvp::SidBytes& sid, PSID* slot) {
  // Returns the offset just past the copied SID, so further SIDs can be packed after it.
  auto* at = static_cast<BYTE*>(buffer) + fixed;
  std::memcpy(at, sid.data(), sid.size());
  *slot = at;
  return fixed + static_cast<DWORD>(sid.size());
}

}  // namespace

// ---- SIDs --------------------------------------------------------------------------

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD s0, DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID* pSid) {
  // More than 8 sub-authorities is rejected because only eight arguments exist.
  if (!pIdentifierAuthority || !pSid || nSubAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The SID is allocated with malloc and released by FreeSid with free, so the two must be used as
  // a pair.
  auto* sid = static_cast<BYTE*>(std::malloc(SidSize(nSubAuthorityCount)));
  if (!sid) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  sid[0] = SID_REVISION;
  sid[1] = nSubAuthorityCount;
  std::memcpy(sid + 2, pIdentifierAuthority->Value, 6);
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  // Only the first nSubAuthorityCount arguments are stored, and the rest are ignored.
  std::memcpy(sid + kSidHeader, subs, 4u * nSubAuthorityCount);
  *pSid = sid;
  return TRUE;
}

PVOID FreeSid(PSID pSid) {
  std::free(pSid);
  return nullptr;
}

// The SID is checked against the largest allowed SID size, not against the real size of the
// caller's buffer.
BOOL IsValidSid(PSID pSid) { return pSid && SidFits(static_cast<const BYTE*>(pSid), SECURITY_MAX_SID_SIZE); }

DWORD GetLengthSid(PSID pSid) { return IsValidSid(pSid) ? SidSize(static_cast<const BYTE*>(pSid)[1]) : 0; }

BOOL EqualSid(PSID pSid1, PSID pSid2) {
  if (!IsValidSid(pSid1) || !IsValidSid(pSid2)) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);  // as Windows: FALSE with 0 means "not equal"
  return SameSid(static_cast<const BYTE*>(pSid1), static_cast<const BYTE*>(pSid2));
}

BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid) {
  if (!IsValidSid(pSourceSid) || !pDestinationSid) {
    SetLastError(ERROR_INVALID_SID);
    return FALSE;
  }
  const DWORD size = GetLengthSid(pSourceSid);
  if (nDestinationSidLength < size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(pDestinationSid, pSourceSid, size);
  return TRUE;
}

// ---- ACLs --------------------------------------------------------------------------

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision) {
  // The 0xFFFC cap keeps the size, rounded down to a multiple of 4, within a WORD: 30 becomes 28.
  // A length below the header size reports ERROR_INSUFFICIENT_BUFFER, and every other rejection
  // reports ERROR_INVALID_PARAMETER.
  if (!pAcl || nAclLength < sizeof(ACL) || nAclLength > 0xFFFC ||
      (dwAclRevision != ACL_REVISION && dwAclRevision != 4)) {
    SetLastError(nAclLength < sizeof(ACL) ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *pAcl = ACL{static_cast<BYTE>(dwAclRevision), 0, static_cast<WORD>(nAclLength & ~3u), 0, 0};
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  return AddAce(pAcl, dwAceRevision, ACCESS_ALLOWED_ACE_TYPE, AccessMask, pSid);
}

BOOL AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid) {
  return AddAce(pAcl, dwAceRevision, ACCESS_DENIED_ACE_TYPE, AccessMask, pSid);
}

// IsValidAcl is checked first, so the walk below, which does no checks of its own, stays within
// the ACL.
BOOL GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce) {
  if (!pAcl || !pAce || !IsValidAcl(pAcl) || dwAceIndex >= pAcl->AceCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* bytes = reinterpret_cast<BYTE*>(pAcl);
  DWORD offset = sizeof(ACL);
  for (DWORD i = 0; i < dwAceIndex; ++i) {
    ACE_HEADER ace;
    std::memcpy(&ace, bytes + offset, sizeof ace);
    offset += ace.AceSize;
  }
  *pAce = bytes + offset;
  return TRUE;
}

BOOL IsValidAcl(PACL pAcl) {
  return pAcl &&
         WalkAcl(reinterpret_cast<const BYTE*>(pAcl), pAcl->AclSize, [](BYTE, ACCESS_MASK, const BYTE*) {});
}

// ---- Descriptors ----------------------------------------------------------------------

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision) {
  if (!pSecurityDescriptor || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(pSecurityDescriptor ? ERROR_UNKNOWN_REVISION : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor) = SECURITY_DESCRIPTOR{SECURITY_DESCRIPTOR_REVISION};
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID pOwner, BOOL bOwnerDefaulted) {
  SECURITY_DESCRIPTOR* absolute = Absolute(sd);
  if (!absolute) return FALSE;
  absolute->Owner = pOwner;
  absolute->Control =
      bOwnerDefaulted ? (absolute->Control | SE_OWNER_DEFAULTED) : (absolute->Control & ~SE_OWNER_DEFAULTED);
  return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID pGroup, BOOL bGroupDefaulted) {
  SECURITY_DESCRIPTOR* absolute = Absolute(sd);
  if (!absolute) return FALSE;
  absolute->Group = pGroup;
  absolute->Control =
      bGroupDefaulted ? (absolute->Control | SE_GROUP_DEFAULTED) : (absolute->Control & ~SE_GROUP_DEFAULTED);
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, BOOL bDaclPresent, PACL pDacl, BOOL bDaclDefaulted) {
  SECURITY_DESCRIPTOR* absolute = Absolute(sd);
  if (!absolute) return FALSE;
  // The flags and pointer are cleared first, so "not present" leaves no stale DACL, and
  // "defaulted" is recorded only for a present DACL.
  absolute->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
  absolute->Dacl = nullptr;
  if (bDaclPresent) {
    absolute->Control |= SE_DACL_PRESENT;
    if (bDaclDefaulted) absolute->Control |= SE_DACL_DEFAULTED;
    absolute->Dacl = pDacl;
  }
  return TRUE;
}

// The getters use PartsOf, so they accept both absolute and self-relative descriptors.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* pOwner, LPBOOL lpbOwnerDefaulted) {
  if (!sd || !pOwner || !lpbOwnerDefaulted) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Parts parts = PartsOf(sd);
  *pOwner = const_cast<BYTE*>(parts.owner);
  *lpbOwnerDefaulted = (parts.control & SE_OWNER_DEFAULTED) != 0;
  return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* pGroup, LPBOOL lpbGroupDefaulted) {
  if (!sd || !pGroup || !lpbGroupDefaulted) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Parts parts = PartsOf(sd);
  *pGroup = const_cast<BYTE*>(parts.group);
  *lpbGroupDefaulted = (parts.control & SE_GROUP_DEFAULTED) != 0;
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted) {
  if (!sd || !lpbDaclPresent || !pDacl || !lpbDaclDefaulted) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Parts parts = PartsOf(sd);
  *lpbDaclPresent = parts.daclPresent;
  *pDacl = reinterpret_cast<PACL>(const_cast<BYTE*>(parts.dacl));
  *lpbDaclDefaulted = (parts.control & SE_DACL_DEFAULTED) != 0;
  return TRUE;
}

// For a self-relative descriptor the length is the furthest end of any part, since parts may sit
// in any order. For an absolute one it is the size of its self-relative form.
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  if (!sd) return 0;
  Parts parts = PartsOf(sd);
  if (IsSelfRelative(sd)) {
    // The end of the part that ends last.
    SECURITY_DESCRIPTOR_RELATIVE header;
    std::memcpy(&header, sd, sizeof header);
    DWORD end = sizeof header;
    auto extend = [&end](DWORD offset, DWORD size) { end = std::max(end, offset + size); };
    const auto* bytes = static_cast<const BYTE*>(sd);
    if (header.Owner) extend(header.Owner, SidSize(bytes[header.Owner + 1]));
    if (header.Group) extend(header.Group, SidSize(bytes[header.Group + 1]));
    if (header.Sacl && (parts.control & SE_SACL_PRESENT)) extend(header.Sacl, AclSizeOf(bytes + header.Sacl));
    if (header.Dacl && parts.daclPresent) extend(header.Dacl, AclSizeOf(bytes + header.Dacl));
    return end;
  }
  // The SACL is not counted, matching MakeSelfRelativeSD, which copies no SACL. Example: an owner
  // and a group of 12 bytes each and no DACL give the header size plus 24.
  DWORD size = sizeof(SECURITY_DESCRIPTOR_RELATIVE);
  if (parts.owner) size += SidSize(parts.owner[1]);
  if (parts.group) size += SidSize(parts.group[1]);
  if (parts.dacl) size += AclSizeOf(parts.dacl);
  return size;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  if (!sd || static_cast<const BYTE*>(sd)[0] != SECURITY_DESCRIPTOR_REVISION) return FALSE;
  if (IsSelfRelative(sd)) {
    // A self-relative descriptor is checked only within the length computed from its own offsets.
    return fvp::CheckSelfRelativeDescriptor(static_cast<const BYTE*>(sd), GetSecurityDescriptorLength(sd));
  }
  Parts parts = PartsOf(sd);
  if (parts.owner && !SidFits(parts.owner, SECURITY_MAX_SID_SIZE)) return FALSE;
  if (parts.group && !SidFits(parts.group, SECURITY_MAX_SID_SIZE)) return FALSE;
  return !parts.dacl || IsValidAcl(reinterpret_cast<PACL>(const_cast<BYTE*>(parts.dacl)));
}

BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR pAbsolute, PSECURITY_DESCRIPTOR pSelfRelative,
                        LPDWORD lpdwBufferLength) {
  if (!lpdwBufferLength || !pAbsolute) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (IsSelfRelative(pAbsolute) || !IsValidSecurityDescriptor(pAbsolute)) {
    SetLastError(ERROR_BAD_DESCRIPTOR_FORMAT);
    return FALSE;
  }
  const DWORD needed = GetSecurityDescriptorLength(pAbsolute);
  // A null or short buffer reports the needed size with ERROR_INSUFFICIENT_BUFFER, so a caller can
  // ask for the size first and then convert.
  if (!pSelfRelative || *lpdwBufferLength < needed) {
    *lpdwBufferLength = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  Parts parts = PartsOf(pAbsolute);
  auto* out = static_cast<BYTE*>(pSelfRelative);
  // SE_SACL_PRESENT is cleared because no SACL is copied.
  SECURITY_DESCRIPTOR_RELATIVE header{
      SECURITY_DESCRIPTOR_REVISION,
      0,
      static_cast<SECURITY_DESCRIPTOR_CONTROL>((parts.control & ~SE_SACL_PRESENT) | SE_SELF_RELATIVE),
      0,
      0,
      0,
      0};
  // Windows' order: the ACLs first, then owner and group.
  DWORD at = sizeof header;
  // Each part is appended at `at` and its offset is recorded in the header; an absent part keeps
  // offset 0.
  auto place = [&](const BYTE* part, DWORD size, DWORD* offset) {
    if (!part) return;
    std::memcpy(out + at, part, size);
    *offset = at;
    at += size;
  };
  if (parts.dacl) place(parts.dacl, AclSizeOf(parts.dacl), &header.Dacl);
  if (parts.owner) place(parts.owner, SidSize(parts.owner[1]), &header.Owner);
  if (parts.group) place(parts.group, SidSize(parts.group[1]), &header.Group);
  // The header is written last, once every offset is known.
  std::memcpy(out, &header, sizeof header);
  *lpdwBufferLength = at;
  return TRUE;
}

// ---- Tokens --------------------------------------------------------------------------------

HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

// The current process uses the effective uid. Any other process is resolved to its effective uid
// through /proc, and failing that read gives ERROR_ACCESS_DENIED.
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
  if (!TokenHandle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  unsigned uid = ::geteuid();
  if (ProcessHandle != GetCurrentProcess()) {
    const DWORD pid = GetProcessId(ProcessHandle);
    if (pid == 0) return FALSE;  // the last error is set
    if (!ProcessUser(pid, &uid)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  auto token = std::make_shared<Token>(fvp::IdentityOfUser(uid));
  // DesiredAccess is kept with the handle, which is what the TOKEN_QUERY check in
  // GetTokenInformation tests.
  HANDLE handle = fvp::InsertHandle(std::move(token), DesiredAccess);
  if (!handle) return FALSE;
  *TokenHandle = handle;
  return TRUE;
}

BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle) {
  // The out-handle is cleared even though the call fails.
  if (TokenHandle) *TokenHandle = nullptr;
  SetLastError(ERROR_NO_TOKEN);  // no thread impersonates here
  return FALSE;
}

// The required size is computed before anything is written. *ReturnLength is set even when the
// buffer is too small, but not for an unsupported class.
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength) {
  auto token = fvp::LookupHandleAs<Token>(TokenHandle);
  if (!token) return FALSE;
  if (!fvp::CheckAccess(TokenHandle, TOKEN_QUERY)) return FALSE;
  if (!ReturnLength) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const fvp::Identity& id = token->identity;
  DWORD needed = 0;
  switch (TokenInformationClass) {
    case TokenUser:
      // The SID follows the fixed struct. A user SID with two sub-authorities adds 16 bytes.
      needed = sizeof(TOKEN_USER) + static_cast<DWORD>(id.user.size());
      break;
    case TokenOwner:
      needed = sizeof(TOKEN_OWNER) + static_cast<DWORD>(id.user.size());
      break;
    case TokenPrimaryGroup:
      needed = sizeof(TOKEN_PRIMARY_GROUP) + static_cast<DWORD>(id.primaryGroup.size());
      break;
    case TokenGroups: {
      // The fixed header and the SID_AND_ATTRIBUTES array come first, and every group SID is
      // packed after them.
      needed =
          static_cast<DWORD>(offsetof(TOKEN_GROUPS, Groups) + id.groups.size() * sizeof(SID_AND_ATTRIBUTES));
      for (const auto& group : id.groups) needed += static_cast<DWORD>(group.size());
      break;
    }
    case TokenElevation:
      needed = sizeof(TOKEN_ELEVATION);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  *ReturnLength = needed;
  if (!TokenInformation || TokenInformationLength < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  switch (TokenInformationClass) {
    case TokenUser: {
      auto* user = static_cast<TOKEN_USER*>(TokenInformation);
      user->User.Attributes = 0;
      PutSidAfter(TokenInformation, sizeof(TOKEN_USER), id.user, &user->User.Sid);
      break;
    }
    case TokenOwner:
      PutSidAfter(TokenInformation, sizeof(TOKEN_OWNER), id.user,
                  &static_cast<TOKEN_OWNER*>(TokenInformation)->Owner);
      break;
    case TokenPrimaryGroup:
      PutSidAfter(TokenInformation, sizeof(TOKEN_PRIMARY_GROUP), id.primaryGroup,
                  &static_cast<TOKEN_PRIMARY_GROUP*>(TokenInformation)->PrimaryGroup);
      break;
    case TokenGroups: {
      auto* groups = static_cast<TOKEN_GROUPS*>(TokenInformation);
      groups->GroupCount = static_cast<DWORD>(id.groups.size());
      DWORD at =
          static_cast<DWORD>(offsetof(TOKEN_GROUPS, Groups) + id.groups.size() * sizeof(SID_AND_ATTRIBUTES));
      const fvp::SidBytes admins = fvp::SidFromString(L"S-1-5-32-544");
      for (std::size_t i = 0; i < id.groups.size(); ++i) {
        DWORD attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
        // Only the built-in Administrators SID additionally carries SE_GROUP_OWNER.
        if (id.groups[i] == admins) attributes |= SE_GROUP_OWNER;
        groups->Groups[i].Attributes = attributes;
        // Each SID is placed at the running offset, so the SIDs follow the array in group order.
        at = PutSidAfter(TokenInformation, at, id.groups[i], &groups->Groups[i].Sid);
      }
      break;
    }
    case TokenElevation:
      static_cast<TOKEN_ELEVATION*>(TokenInformation)->TokenIsElevated = id.elevated ? 1 : 0;
      break;
    default:
      break;
  }
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember) {
  if (!IsMember || !IsValidSid(SidToCheck)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  fvp::Identity own;
  const fvp::Identity* id = nullptr;
  std::shared_ptr<Token> token;
  // A null handle checks the caller's effective user, with the identity computed fresh for each
  // call.
  if (TokenHandle) {
    token = fvp::LookupHandleAs<Token>(TokenHandle);
    if (!token) return FALSE;
    id = &token->identity;
  } else {
    own = fvp::IdentityOfUser(::geteuid());
    id = &own;
  }
  const auto* wanted = static_cast<const BYTE*>(SidToCheck);
  // The token is a member when the SID equals its user SID or any of its group SIDs.
  bool member = SameSid(id->user.data(), wanted);
  for (const auto& group : id->groups) member = member || SameSid(group.data(), wanted);
  *IsMember = member;
  return TRUE;
}

// ---- Identities and the access check --------------------------------------------------
namespace fvp {

std::wstring SidToString(const void* sid) {
  if (!IsValidSid(const_cast<void*>(sid))) return {};
  const auto* bytes = static_cast<const BYTE*>(sid);
  unsigned long long authority = 0;
  // The six authority bytes form one big-endian number, so {0,0,0,0,0,5} with sub-authority 18
  // prints "S-1-5-18".
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | bytes[i];
  std::wstring text = L"S-1-" + std::to_wstring(authority);
  for (unsigned i = 0; i < bytes[1]; ++i) text += L"-" + std::to_wstring(SubAuthority(bytes, i));
  return text;
}

SidBytes SidFromString(const std::wstring& text) {
  if (text.rfind(L"S-1-", 0) != 0) return {};
  std::vector<unsigned long long> parts;
  std::size_t at = 4;
  while (true) {
    std::size_t end = at;
    unsigned long long value = 0;
    // Each field is capped at 15 digits. A 16th digit stops this loop, is not '-', and so rejects
    // the string.
    while (end < text.size() && text[end] >= L'0' && text[end] <= L'9' && end - at < 15)
      value = value * 10 + static_cast<unsigned>(text[end++] - L'0');
    // An empty field, such as a trailing '-' or "S-1-", gives an empty result.
    if (end == at) return {};
    parts.push_back(value);
    if (end == text.size()) break;
    if (text[end] != L'-') return {};
    at = end + 1;
  }
  // parts[0] is the authority and must fit in 48 bits. What follows it are the sub-authorities,
  // which are limited in count here and to 32 bits each below.
  if (parts.size() > 1u + SID_MAX_SUB_AUTHORITIES || parts[0] >= (1ull << 48)) return {};
  SidBytes sid(SidSize(static_cast<BYTE>(parts.size() - 1)));
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(parts.size() - 1);
  for (int i = 0; i < 6; ++i) sid[2 + i] = static_cast<BYTE>(parts[0] >> (8 * (5 - i)));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (parts[i] > 0xFFFFFFFFull) return {};
    const DWORD sub = static_cast<DWORD>(parts[i]);
    std::memcpy(sid.data() + kSidHeader + 4 * (i - 1), &sub, 4);
  }
  return sid;
}

// Root is always an administrator. Otherwise the owner of the machine hive file counts, or the
// owner of the machine root when that file cannot be stat'd. If neither can be stat'd, the user is
// not an administrator.
bool IsMachineAdministrator(unsigned uid) {
  if (uid == 0) return true;
  const std::string root = MachineRoot();
  struct stat st {};
  if (::stat((root + "/registry/machine.db").c_str(), &st) != 0 && ::stat(root.c_str(), &st) != 0)
    return false;
  return st.st_uid == uid;
}

Identity IdentityOfUser(unsigned uid) {
  Identity id;
  // Root maps to the local-system SID. Every other uid becomes S-1-22-1-uid, with the primary
  // group S-1-22-2-gid.
  const bool system = uid == 0;
  id.user = system ? MakeSid({0, 0, 0, 0, 0, 5}, {SECURITY_LOCAL_SYSTEM_RID})
                   : MakeSid({0, 0, 0, 0, 0, 22}, {1, uid});
  // When the passwd lookup fails, the gid falls back to the uid's own number.
  unsigned gid = uid;
  if (uid == ::geteuid()) {
    gid = ::getegid();
  } else {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) gid = found->pw_gid;
  }
  id.primaryGroup = MakeSid({0, 0, 0, 0, 0, 22}, {2, gid});
  // Every identity holds these five groups. Only an administrator also gets the built-in
  // Administrators group and the elevated flag.
  id.groups = {
      MakeSid({0, 0, 0, 0, 0, 1}, {SECURITY_WORLD_RID}),
      MakeSid({0, 0, 0, 0, 0, 2}, {SECURITY_LOCAL_RID}),
      MakeSid({0, 0, 0, 0, 0, 5}, {SECURITY_AUTHENTICATED_USER_RID}),
      MakeSid({0, 0, 0, 0, 0, 5}, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}),
      id.primaryGroup,
  };
  if (IsMachineAdministrator(uid)) {
    id.groups.push_back(MakeSid({0, 0, 0, 0, 0, 5}, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
    id.elevated = true;
  }
  return id;
}

// Each offset must be zero (absent) or lie between the header and `size`, and its SID or ACL must
// fit in the bytes that remain.
bool CheckSelfRelativeDescriptor(const BYTE* data, DWORD size) {
  if (!data || size < sizeof(SECURITY_DESCRIPTOR_RELATIVE)) return false;
  SECURITY_DESCRIPTOR_RELATIVE header;
  std::memcpy(&header, data, sizeof header);
  if (header.Revision != SECURITY_DESCRIPTOR_REVISION || !(header.Control & SE_SELF_RELATIVE)) return false;
  auto sidOk = [&](DWORD offset) {
    return offset == 0 || (offset >= sizeof header && offset < size && SidFits(data + offset, size - offset));
  };
  auto aclOk = [&](DWORD offset, bool present) {
    if (!present || offset == 0) return true;
    return offset >= sizeof header && offset < size &&
           WalkAcl(data + offset, size - offset, [](BYTE, ACCESS_MASK, const BYTE*) {});
  };
  return sidOk(header.Owner) && sidOk(header.Group) && aclOk(header.Sacl, header.Control & SE_SACL_PRESENT) &&
         aclOk(header.Dacl, header.Control & SE_DACL_PRESENT);
}

// ACEs are applied in ACL order, and each bit is settled by the first matching ACE that names it.
// Example: deny WRITE then allow READ|WRITE grants only READ, so a request for READ|WRITE fails.
bool AccessGranted(PSECURITY_DESCRIPTOR descriptor, const Identity& identity, ACCESS_MASK desiredAccess) {
  if (!descriptor) return false;
  Parts parts = PartsOf(descriptor);
  if (!parts.daclPresent || !parts.dacl) return true;  // no DACL: no restriction
  auto holds = [&identity](const BYTE* sid) {
    if (SameSid(identity.user.data(), sid)) return true;
    for (const auto& group : identity.groups)
      if (SameSid(group.data(), sid)) return true;
    return false;
  };
  ACCESS_MASK granted = 0;
  ACCESS_MASK denied = 0;
  // A malformed DACL denies everything. A present DACL with no ACEs grants nothing, although a
  // request for no rights still passes on any well-formed DACL.
  const bool wellFormed =
      WalkAcl(parts.dacl, AclSizeOf(parts.dacl), [&](BYTE type, ACCESS_MASK mask, const BYTE* sid) {
        if (!holds(sid)) return;
        if (type == ACCESS_DENIED_ACE_TYPE)
          denied |= mask & ~granted;
        else
          granted |= mask & ~denied;
      });
  return wellFormed && (granted & desiredAccess) == desiredAccess;
}

bool AccessGranted(const BYTE* selfRelative, DWORD size, const Identity& identity,
                   ACCESS_MASK desiredAccess) {
  // The structure is checked within `size` before any offset is followed.
  if (!CheckSelfRelativeDescriptor(selfRelative, size)) return false;
  return AccessGranted(const_cast<BYTE*>(selfRelative), identity, desiredAccess);
}

}  // namespace fvp

namespace {

// Named objects: a descriptor that grants any local user something opens
// the object to every local user; anything else keeps it to its owner.
unsigned ModeOfDescriptor(const void* descriptor) {
  // Only allow ACEs with a non-zero mask for Everyone, Authenticated Users or the built-in Users
  // group open the object. Deny ACEs are ignored, and so is a malformed ACL, leaving what was
  // found before the fault.
  const Parts parts = PartsOf(descriptor);
  if (!parts.daclPresent || !parts.dacl) return 0666;
  const fvp::SidBytes everyone[] = {fvp::SidFromString(L"S-1-1-0"), fvp::SidFromString(L"S-1-5-11"),
                                    fvp::SidFromString(L"S-1-5-32-545")};
  bool open = false;
  WalkAcl(parts.dacl, AclSizeOf(parts.dacl), [&](BYTE type, ACCESS_MASK mask, const BYTE* sid) {
    if (type != ACCESS_ALLOWED_ACE_TYPE || mask == 0) return;
    for (const auto& anyone : everyone) open = open || SameSid(anyone.data(), sid);
  });
  return open ? 0666 : 0600;
}

// The resolver is registered during static initialization; the bool exists only so the call runs.
[[maybe_unused]] const bool g_resolverInstalled = (fvp::SetDescriptorModeResolver(&ModeOfDescriptor), true);

}  // namespace
