/*
 * Tests the platform's Windows security calls against fixed results. SIDs come from
 * AllocateAndInitializeSid through OwnedSid, and ACLs and descriptors are built with the Win32
 * calls. The fvp helpers under test turn SIDs into text and back, build identities for Unix users,
 * check access against a DACL, validate self-relative descriptors and map a descriptor to a file
 * mode. ComPermissions builds the descriptor that several tests share, owned by whatever SIDs are
 * passed in. The TokenTest cases run under an fvtest::RootTest root, and they tie administrator
 * rights to whoever owns that root.
 */
#include "platform/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fvtest/temp_root.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace {

constexpr DWORD kComRights = 0xB;  // execute, execute locally, activate locally

// A SID made by the Windows call, freed at the end of the scope.
class OwnedSid {
 public:
  // Takes up to eight sub-authorities in order. The vector is padded with zeros to eight because
  // AllocateAndInitializeSid always takes eight sub-authority arguments; count() then decides how
  // many of them the SID keeps. A failed allocation is recorded as a test failure, not thrown.
  OwnedSid(SID_IDENTIFIER_AUTHORITY authority, std::vector<DWORD> subs) {
    subs.resize(8, 0);
    EXPECT_TRUE(AllocateAndInitializeSid(&authority, static_cast<BYTE>(count(subs)), subs[0], subs[1],
                                         subs[2], subs[3], subs[4], subs[5], subs[6], subs[7], &m_sid));
  }
  // The SID is freed here, so any pointer from Get() must not be used after its OwnedSid goes out
  // of scope.
  ~OwnedSid() { FreeSid(m_sid); }
  PSID Get() const { return m_sid; }

 private:
  // Drops trailing zero sub-authorities but always keeps at least one. For example, {18} padded to
  // {18,0,0,0,0,0,0,0} gives 1, and {32,544} padded the same way gives 2.
  static std::size_t count(const std::vector<DWORD>& subs) {
    std::size_t n = subs.size();
    while (n > 1 && subs[n - 1] == 0) --n;
    return n;
  }
  PSID m_sid = nullptr;
};

// The descriptor COM permissions use: DACL for Authenticated Users, the
// local system account and the Administrators, in self-relative form.
std::vector<BYTE> ComPermissions(PSID owner, PSID group) {
  // The absolute descriptor built below only points at these SIDs. They live until the return,
  // after MakeSelfRelativeSD has copied them into the returned bytes.
  OwnedSid authenticated(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID});
  OwnedSid system(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  OwnedSid admins(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  alignas(4) BYTE aclBytes[256];
  auto* acl = reinterpret_cast<PACL>(aclBytes);
  // Sized exactly for the three ACEs. An allowed ACE is 8 bytes of header and mask plus its SID,
  // which is 12 bytes with one sub-authority and 16 with two. That gives 20 + 20 + 24 after the
  // 8-byte ACL header, 72 in all; the 256-byte buffer has room to spare.
  EXPECT_TRUE(InitializeAcl(acl, sizeof(ACL) + 20 + 20 + 24, ACL_REVISION));
  // ACEs are appended in call order, and the next test pins that order byte for byte.
  EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, kComRights, authenticated.Get()));
  EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, kComRights, system.Get()));
  EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, kComRights, admins.Get()));
  SECURITY_DESCRIPTOR sd;
  EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  // FALSE marks the owner and group as given rather than defaulted, which the next test reads
  // back.
  EXPECT_TRUE(SetSecurityDescriptorOwner(&sd, owner, FALSE));
  EXPECT_TRUE(SetSecurityDescriptorGroup(&sd, group, FALSE));
  EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
  DWORD size = 0;
  // The first call has no buffer, so it only reports the needed size through `size` and fails with
  // ERROR_INSUFFICIENT_BUFFER. The second call fills a vector of exactly that size.
  EXPECT_FALSE(MakeSelfRelativeSD(&sd, nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> out(size);
  EXPECT_TRUE(MakeSelfRelativeSD(&sd, out.data(), &size));
  EXPECT_EQ(size, out.size());
  return out;
}

// Pins the exact self-relative bytes for a descriptor owned by the local system account. It then
// reads the descriptor back through the Win32 accessors to show they accept the layout.
TEST(SecurityTest, SelfRelativeDescriptorHasWindowsBytes) {
  OwnedSid system(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  std::vector<BYTE> sd = ComPermissions(system.Get(), system.Get());
  const std::vector<BYTE> expected = {
      0x01, 0x00, 0x04, 0x80, 0x5C, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00,                          // header
      0x14, 0x00, 0x00, 0x00,                          // DACL at 20
      0x02, 0x00, 0x48, 0x00, 0x03, 0x00, 0x00, 0x00,  // ACL: 72 bytes, 3 ACEs
      0x00, 0x00, 0x14, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x05,  // S-1-5-11
      0x0B, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x14, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x05,  // S-1-5-18
      0x12, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x18, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x05,                                                  // S-1-5-32-544
      0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,                          //
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,  // owner
      0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,  // group
  };
  EXPECT_EQ(sd, expected);
  EXPECT_TRUE(IsValidSecurityDescriptor(sd.data()));
  // The length the descriptor reports must equal the buffer MakeSelfRelativeSD produced, with
  // nothing after the group.
  EXPECT_EQ(GetSecurityDescriptorLength(sd.data()), sd.size());
  PSID owner = nullptr;
  BOOL defaulted = TRUE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(sd.data(), &owner, &defaulted));
  EXPECT_EQ(fvp::SidToString(owner), L"S-1-5-18");
  EXPECT_FALSE(defaulted);
  BOOL present = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  EXPECT_EQ(dacl->AceCount, 3);
}

TEST(SecurityTest, AclRefusesAnAceThatDoesNotFit) {
  OwnedSid admins(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  alignas(4) BYTE aclBytes[sizeof(ACL) + 23];
  auto* acl = reinterpret_cast<PACL>(aclBytes);
  ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
  EXPECT_EQ(acl->AclSize, sizeof(ACL) + 20);  // rounded down to whole words
  // The Administrators ACE needs 24 bytes but only 20 are free, so the add fails and the ACL keeps
  // no ACE.
  EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 1, admins.Get()));
  EXPECT_EQ(GetLastError(), ERROR_ALLOTTED_SPACE_EXCEEDED);
  EXPECT_EQ(acl->AceCount, 0);
}

// Each well-formed string must come back unchanged from SidFromString followed by SidToString.
// Each malformed one must give empty bytes, including a sub-authority of 4294967296, one past the
// largest 32-bit value.
TEST(SecurityTest, SidTextRoundTripsAndRefusesMalformedText) {
  for (const wchar_t* text : {L"S-1-5-18", L"S-1-5-32-544", L"S-1-22-1-1000", L"S-1-1-0"})
    EXPECT_EQ(fvp::SidToString(fvp::SidFromString(text).data()), text);
  for (const wchar_t* text : {L"", L"S-1-", L"S-1-5-", L"S-2-5-18", L"S-1-5-x", L"S-1-5-4294967296"})
    EXPECT_TRUE(fvp::SidFromString(text).empty()) << text;
  OwnedSid a(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  fvp::SidBytes b = fvp::SidFromString(L"S-1-5-18");
  // A parsed SID compares equal to one built by AllocateAndInitializeSid, so the parsed bytes
  // share its layout.
  EXPECT_TRUE(EqualSid(a.Get(), b.data()));
  fvp::SidBytes c = fvp::SidFromString(L"S-1-5-11");
  EXPECT_FALSE(EqualSid(a.Get(), c.data()));
  // A mismatch in EqualSid is a plain false, not a failure: the last error stays ERROR_SUCCESS.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
}

// Each token test gets its own root from fvtest::RootTest.
class TokenTest : public fvtest::RootTest {};

// The test's own root belongs to the user running the test, who therefore
// owns the machine hive: an administrator, elevated.
TEST_F(TokenTest, ProcessTokenOfTheHiveOwnerIsAnElevatedAdministrator) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  // Same two-step size query as for descriptors: with a null buffer the call fails with
  // ERROR_INSUFFICIENT_BUFFER and sets size.
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> user(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  // Root maps to the local system SID, and any other user maps to S-1-22-1 followed by its uid, as
  // the uid 65534 test below also expects.
  const std::wstring expectedUser =
      ::geteuid() == 0 ? L"S-1-5-18" : L"S-1-22-1-" + std::to_wstring(::geteuid());
  EXPECT_EQ(fvp::SidToString(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid), expectedUser);

  ASSERT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
  std::vector<BYTE> groupBytes(size);
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, groupBytes.data(), size, &size));
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(groupBytes.data());
  std::vector<std::wstring> names;
  // Group SIDs are compared as text and searched, so the check does not depend on the order of the
  // token's groups.
  for (DWORD i = 0; i < groups->GroupCount; ++i) names.push_back(fvp::SidToString(groups->Groups[i].Sid));
  EXPECT_NE(std::find(names.begin(), names.end(), L"S-1-5-11"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), L"S-1-5-32-544"), names.end());

  TOKEN_ELEVATION elevation{};
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
  EXPECT_EQ(elevation.TokenIsElevated, 1u);

  OwnedSid admins(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  BOOL member = FALSE;
  // A null token makes CheckTokenMembership use the caller's own token, so it must agree with the
  // process token checked next.
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins.Get(), &member));
  EXPECT_TRUE(member);
  ASSERT_TRUE(CheckTokenMembership(token, admins.Get(), &member));
  EXPECT_TRUE(member);
  CloseHandle(token);

  HANDLE threadToken = nullptr;
  // The thread impersonates no one, so it has no token of its own.
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
}

// Uid 65534 starts out as a plain user. Running as root, the test then hands that user the test
// root and expects it to read as elevated, while uid 0 stays a machine administrator.
TEST_F(TokenTest, AnotherUserIsAdministratorOnlyWhileOwningTheMachineHive) {
  constexpr unsigned kOther = 65534;
  fvp::Identity other = fvp::IdentityOfUser(kOther);
  EXPECT_EQ(fvp::SidToString(other.user.data()), L"S-1-22-1-65534");
  EXPECT_FALSE(other.elevated);
  for (const auto& group : other.groups) EXPECT_NE(fvp::SidToString(group.data()), L"S-1-5-32-544");
  // Only root may chown the root to another user, so the second half runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "handing the root to another user needs root";
  ASSERT_EQ(::chown(m_root.Path().c_str(), kOther, kOther), 0);
  EXPECT_TRUE(fvp::IdentityOfUser(kOther).elevated);
  EXPECT_TRUE(fvp::IsMachineAdministrator(0));
  // Gives the root back to uid 0, the owner it had while the test runs as root.
  ASSERT_EQ(::chown(m_root.Path().c_str(), 0, 0), 0);
}

// First checks the shared descriptor for an ordinary user. Then hand-built DACLs put one deny for
// everyone either before or after an allow for Administrators. Only the allow-first order grants
// uid 0 the right, and uid 65534, outside Administrators, gets it in neither case.
TEST_F(TokenTest, AccessCheckWalksTheDaclInOrder) {
  OwnedSid system(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  const std::vector<BYTE> com = ComPermissions(system.Get(), system.Get());
  fvp::Identity user = fvp::IdentityOfUser(65534);
  fvp::Identity admin = fvp::IdentityOfUser(0);
  // The bytes-and-length form checks a self-relative descriptor; the pointer form used below
  // checks an absolute one.
  EXPECT_TRUE(fvp::AccessGranted(com.data(), static_cast<DWORD>(com.size()), user, kComRights));
  EXPECT_FALSE(fvp::AccessGranted(com.data(), static_cast<DWORD>(com.size()), user, 0x4));  // remote: never

  // Administrators only, with a deny for everyone before or after the allow.
  OwnedSid admins(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
  OwnedSid everyone(SECURITY_WORLD_SID_AUTHORITY, {SECURITY_WORLD_RID});
  struct Case {
    bool denyFirst;
    bool adminGranted;
  };
  for (Case c : {Case{false, true}, Case{true, false}}) {
    alignas(4) BYTE aclBytes[128];
    auto* acl = reinterpret_cast<PACL>(aclBytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
    if (c.denyFirst) {
      ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, 1, everyone.Get()));
    }
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 1, admins.Get()));
    if (!c.denyFirst) {
      ASSERT_TRUE(AddAccessDeniedAce(acl, ACL_REVISION, 1, everyone.Get()));
    }
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    // Streams denyFirst so that a failure names its case.
    EXPECT_EQ(fvp::AccessGranted(&sd, admin, 1), c.adminGranted) << c.denyFirst;
    EXPECT_FALSE(fvp::AccessGranted(&sd, user, 1));
  }

  SECURITY_DESCRIPTOR open;
  ASSERT_TRUE(InitializeSecurityDescriptor(&open, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_TRUE(fvp::AccessGranted(&open, user, 0xFFFF));  // no DACL: no restriction
  // An ACL holding only its header has room for no ACE, so this DACL is present but empty.
  ACL empty;
  ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&open, TRUE, &empty, FALSE));
  EXPECT_FALSE(fvp::AccessGranted(&open, admin, 1));  // an empty DACL: nothing
}

// The shared descriptor is 20 header bytes, a 72-byte DACL and two 12-byte SIDs, 116 bytes in all.
// Each copy below breaks one size or offset, and refused() requires both
// CheckSelfRelativeDescriptor and AccessGranted to turn it down.
TEST(SecurityTest, MalformedSelfRelativeDescriptorsAreRefused) {
  OwnedSid system(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  const std::vector<BYTE> good = ComPermissions(system.Get(), system.Get());
  fvp::Identity user = fvp::IdentityOfUser(65534);
  auto refused = [&](std::vector<BYTE> bytes) {
    return !fvp::CheckSelfRelativeDescriptor(bytes.data(), static_cast<DWORD>(bytes.size())) &&
           !fvp::AccessGranted(bytes.data(), static_cast<DWORD>(bytes.size()), user, 1);
  };
  EXPECT_TRUE(refused({}));
  EXPECT_TRUE(refused(std::vector<BYTE>(good.begin(), good.begin() + 19)));  // short header
  EXPECT_TRUE(refused(std::vector<BYTE>(good.begin(), good.end() - 1)));     // group cut
  std::vector<BYTE> ownerOutside = good;
  // Byte 4 is the low byte of the owner offset, so 0xF0 points the owner 240 bytes in, past the
  // 116-byte end.
  ownerOutside[4] = 0xF0;
  EXPECT_TRUE(refused(ownerOutside));
  std::vector<BYTE> aclTooLong = good;
  // The DACL starts at byte 20 with its AclSize field 2 bytes in, so 0xFF claims 255 bytes where
  // only 96 remain.
  aclTooLong[22] = 0xFF;  // AclSize past the end
  EXPECT_TRUE(refused(aclTooLong));
  std::vector<BYTE> aceTooLong = good;
  // The first ACE starts at 28, after the 8-byte ACL header, with its size field 2 bytes in. 0x60
  // claims 96 bytes of the ACL's 64 ACE bytes.
  aceTooLong[30] = 0x60;  // first ACE runs past its ACL
  EXPECT_TRUE(refused(aceTooLong));
  std::vector<BYTE> subAuthorities = good;
  // The first ACE's SID starts at 36, after 4 bytes of ACE header and 4 of mask, and its count
  // byte follows the revision byte. 15 sub-authorities would need 68 bytes where the ACE holds 12.
  subAuthorities[37] = 15;  // the first ACE's SID claims 15 sub-authorities
  EXPECT_TRUE(refused(subAuthorities));
}

// A DACL that grants only the local system account is expected to map to 0600. An added
// SYNCHRONIZE allow for Authenticated Users is expected to map to 0666.
TEST_F(TokenTest, NamedObjectModeFollowsItsDescriptor) {
  OwnedSid system(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
  OwnedSid authenticated(SECURITY_NT_AUTHORITY, {SECURITY_AUTHENTICATED_USER_RID});
  for (bool openToUsers : {true, false}) {
    alignas(4) BYTE aclBytes[64];
    auto* acl = reinterpret_cast<PACL>(aclBytes);
    ASSERT_TRUE(InitializeAcl(acl, sizeof aclBytes, ACL_REVISION));
    ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, EVENT_ALL_ACCESS, system.Get()));
    if (openToUsers) {
      ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, SYNCHRONIZE, authenticated.Get()));
    }
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    EXPECT_EQ(fvp::ModeFromSecurityAttributes(&sa), openToUsers ? 0666u : 0600u);
  }
}

}  // namespace
