// Security identifiers, security descriptors and access tokens, over the
// local users of this machine.
//
// Contract:
// - SIDs, ACLs and security descriptors keep Windows' byte layout: a SID is
//   revision 1, a sub-authority count, a 6-byte big-endian authority and
//   32-bit little-endian sub-authorities; an ACL an 8-byte header followed
//   by its ACEs (each ACE 4-byte aligned); a self-relative descriptor a
//   20-byte header with 32-bit offsets of owner, group, SACL and DACL.
//   What MakeSelfRelativeSD writes is the byte string Windows stores (for
//   example in a LaunchPermission value) and reads back.
// - Identities of the machine: the local system account (S-1-5-18) is root;
//   every other user is S-1-22-1-<uid>, its groups S-1-22-2-<gid>.
//   Every token holds Everyone (S-1-1-0), LOCAL (S-1-2-0), Authenticated
//   Users (S-1-5-11) and Users (S-1-5-32-545). BUILTIN\Administrators
//   (S-1-5-32-544) are root and the owner of the machine hive (of the
//   machine root before the hive exists); a token of such a user holds the
//   group and is elevated; a token of anyone else holds neither. There is
//   no filtered token and no impersonation, so OpenThreadToken always
//   fails with ERROR_NO_TOKEN and CheckTokenMembership(nullptr, ...) asks
//   the process's own token.
// - A token handle is a handle of the process table (CloseHandle). Its
//   identity is taken when it is opened; TokenUser, TokenOwner,
//   TokenPrimaryGroup, TokenGroups and TokenElevation are answered with
//   Windows' size rules (ERROR_INSUFFICIENT_BUFFER and the size needed).
// - Access checks follow Windows: no DACL grants everything, an empty DACL
//   nothing; ACEs are walked in order, a denied ACE whose SID the identity
//   holds refuses the bits not yet granted, allowed ACEs add theirs, and
//   access is granted when every asked bit is. Only ACCESS_ALLOWED_ACE and
//   ACCESS_DENIED_ACE count; others are passed over.
// - The platform follows these descriptors where it enforces access: COM
//   activation honours an AppID's AccessPermission, and a named object's
//   descriptor becomes its file mode (handle.h): open to every local user
//   when an allowed ACE grants Everyone, Authenticated Users or Users any
//   right, else to its owner only.
#pragma once

#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/types.h"

using PSID = PVOID;
using ACCESS_MASK = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using SECURITY_INFORMATION = DWORD;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

constexpr BYTE SID_REVISION = 1;
constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

#define SECURITY_NULL_SID_AUTHORITY \
  {                                 \
    { 0, 0, 0, 0, 0, 0 }            \
  }
#define SECURITY_WORLD_SID_AUTHORITY \
  {                                  \
    { 0, 0, 0, 0, 0, 1 }             \
  }
#define SECURITY_LOCAL_SID_AUTHORITY \
  {                                  \
    { 0, 0, 0, 0, 0, 2 }             \
  }
#define SECURITY_NT_AUTHORITY \
  {                           \
    { 0, 0, 0, 0, 0, 5 }      \
  }

constexpr DWORD SECURITY_WORLD_RID = 0x00000000;
constexpr DWORD SECURITY_LOCAL_RID = 0x00000000;
constexpr DWORD SECURITY_NETWORK_RID = 0x00000002;
constexpr DWORD SECURITY_PRINCIPAL_SELF_RID = 0x0000000A;
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 0x0000000B;
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 0x00000012;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 0x00000020;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 0x00000220;
constexpr DWORD DOMAIN_ALIAS_RID_USERS = 0x00000221;

// ---- ACLs ---------------------------------------------------------------------
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};
using PACL = ACL*;
static_assert(sizeof(ACL) == 8);

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};
struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;  // the SID begins here
};
using ACCESS_DENIED_ACE = ACCESS_ALLOWED_ACE;
static_assert(sizeof(ACE_HEADER) == 4 && sizeof(ACCESS_ALLOWED_ACE) == 12);

constexpr DWORD ACL_REVISION = 2;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x1;

// ---- Security descriptors --------------------------------------------------------
// The absolute form holds pointers; the self-relative form (what is stored
// and sent) holds offsets from its start.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};
using PSECURITY_DESCRIPTOR = PVOID;

struct SECURITY_DESCRIPTOR_RELATIVE {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  DWORD Owner;
  DWORD Group;
  DWORD Sacl;
  DWORD Dacl;
};
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20);

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = sizeof(SECURITY_DESCRIPTOR);
constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_GROUP_DEFAULTED = 0x0002;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_DEFAULTED = 0x0008;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

// ---- Tokens -----------------------------------------------------------------------
constexpr DWORD TOKEN_QUERY = 0x0008;
constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
  TokenElevation = 20,
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};
struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_OWNER {
  PSID Owner;
};
struct TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};
using PTOKEN_USER = TOKEN_USER*;
using PTOKEN_GROUPS = TOKEN_GROUPS*;

constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
constexpr DWORD SE_GROUP_OWNER = 0x00000008;

constexpr DWORD ERROR_NO_TOKEN = 1008;
constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
constexpr DWORD ERROR_INVALID_OWNER = 1307;
constexpr DWORD ERROR_INVALID_PRIMARY_GROUP = 1308;
constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr DWORD ERROR_BAD_DESCRIPTOR_FORMAT = 1361;
constexpr DWORD ERROR_ALLOTTED_SPACE_EXCEEDED = 1344;

// ---- SIDs ---------------------------------------------------------------------------
// The SID is allocated; FreeSid frees it (and only such a SID).
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                              DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                              DWORD nSubAuthority6, DWORD nSubAuthority7, PSID* pSid);
PVOID FreeSid(PSID pSid);
BOOL IsValidSid(PSID pSid);
DWORD GetLengthSid(PSID pSid);
BOOL EqualSid(PSID pSid1, PSID pSid2);
BOOL CopySid(DWORD nDestinationSidLength, PSID pDestinationSid, PSID pSourceSid);

// ---- ACLs and descriptors --------------------------------------------------------------
BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
BOOL AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
BOOL GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID* pAce);
BOOL IsValidAcl(PACL pAcl);

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner, BOOL bOwnerDefaulted);
BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pGroup, BOOL bGroupDefaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted);
// Both forms: the pointers of a self-relative descriptor point into it.
BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pOwner,
                                LPBOOL lpbOwnerDefaulted);
BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID* pGroup,
                                LPBOOL lpbGroupDefaulted);
BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent, PACL* pDacl,
                               LPBOOL lpbDaclDefaulted);
// An absolute descriptor, or a self-relative one whose parts lie inside
// GetSecurityDescriptorLength bytes (it trusts the header's offsets; check
// outside bytes with fvp::CheckSelfRelativeDescriptor first).
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);
DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor);
// Writes the self-relative form, as Windows orders it: the header, the
// DACL, the owner, the group (a SACL is not kept). A buffer too small: ERROR_INSUFFICIENT_BUFFER with the
// size needed in *lpdwBufferLength.
BOOL MakeSelfRelativeSD(PSECURITY_DESCRIPTOR pAbsoluteSecurityDescriptor,
                        PSECURITY_DESCRIPTOR pSelfRelativeSecurityDescriptor, LPDWORD lpdwBufferLength);

// ---- Tokens ------------------------------------------------------------------------------
BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
BOOL OpenThreadToken(HANDLE ThreadHandle, DWORD DesiredAccess, BOOL OpenAsSelf, PHANDLE TokenHandle);
BOOL GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                         LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);
// TokenHandle null: the calling thread's effective token (the process's).
BOOL CheckTokenMembership(HANDLE TokenHandle, PSID SidToCheck, PBOOL IsMember);
// The pseudo handle of the calling thread (for OpenThreadToken).
HANDLE GetCurrentThread();

namespace fvp {

// A SID held by value.
using SidBytes = std::vector<BYTE>;

// "S-1-5-32-544" for a valid SID; empty otherwise.
std::wstring SidToString(const void* sid);
// The SID of a text "S-1-..." (decimal parts); empty when malformed.
SidBytes SidFromString(const std::wstring& text);

// The SIDs of a local user as a token of that user holds them.
struct Identity {
  SidBytes user;
  SidBytes primaryGroup;
  std::vector<SidBytes> groups;
  bool elevated = false;
};
Identity IdentityOfUser(unsigned uid);
// Root and the owner of the machine hive.
bool IsMachineAdministrator(unsigned uid);

// True when `size` bytes hold a self-relative descriptor whose owner,
// group and ACLs lie inside it and are well formed.
bool CheckSelfRelativeDescriptor(const BYTE* data, DWORD size);
// Whether a descriptor (either form; a self-relative one checked first)
// grants `identity` every bit of `desiredAccess`.
bool AccessGranted(PSECURITY_DESCRIPTOR descriptor, const Identity& identity, ACCESS_MASK desiredAccess);
bool AccessGranted(const BYTE* selfRelative, DWORD size, const Identity& identity, ACCESS_MASK desiredAccess);

}  // namespace fvp
