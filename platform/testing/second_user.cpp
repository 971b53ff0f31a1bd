/*
 * Gives tests a second or third local account to run programs as, and builds self-relative
 * security descriptors from SID strings. LocalUser looks the name up and runs useradd when it is
 * missing. It then polls the passwd database, because a parallel test may be creating the same
 * account, and reports failure through whyNot. RunAs passes the account's uid and gid to
 * RunProgramAs. AllowingDescriptor grants the given rights to each SID in one DACL and packs it,
 * with a fixed owner and group, into a byte vector.
 */
#include "fvtest/second_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/security.h"

namespace fvtest {
namespace {

std::optional<OtherUser> Lookup(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (!entry) return std::nullopt;
  return OtherUser{entry->pw_uid, entry->pw_gid, name};
}

// Root is needed both for useradd and to run as the account. On any failure the function returns
// std::nullopt and writes *whyNot, so whyNot must point at a string.
std::optional<OtherUser> LocalUser(const char* name, std::string* whyNot) {
  if (::geteuid() != 0) {
    *whyNot = "a second local user needs the tests to run as root, to make it and to run as it";
    return std::nullopt;
  }
  if (auto user = Lookup(name)) return user;
  // Tests run in parallel: another one may be making it right now.
  const ProgramOutput made = RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                         "/usr/sbin/nologin", "--user-group", name});
  // Polls up to 50 times, 100 ms apart, so for about five seconds. useradd may fail because
  // another test won the race, so success is judged by the lookup, not by useradd's result; its
  // err text is kept only for the message.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto user = Lookup(name)) return user;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *whyNot = "could not make the user " + std::string(name) + ": " + made.err;
  return std::nullopt;
}

}  // namespace

std::optional<OtherUser> SecondUser(std::string* whyNot) { return LocalUser("fv2650-other", whyNot); }

std::optional<OtherUser> ThirdUser(std::string* whyNot) { return LocalUser("fv2650-third", whyNot); }

// Mode 0755 lets another user enter and read the test root.
void ShareRoot(const TempRoot& root) { ::chmod(root.Path().c_str(), 0755); }

ProgramOutput RunAs(const OtherUser& user, std::vector<std::string> args, int timeoutMs) {
  return RunProgramAs(user.uid, user.gid, std::move(args), "", timeoutMs);
}

// Returns an empty vector if any SID string fails to convert or any call fails. An empty sids list
// gives a DACL with no entries.
std::vector<unsigned char> AllowingDescriptor(const std::vector<std::wstring>& sids, unsigned rights) {
  std::vector<fvp::SidBytes> bytes;
  for (const auto& text : sids) {
    bytes.push_back(fvp::SidFromString(text));
    if (bytes.back().empty()) return {};
  }
  const fvp::SidBytes system = fvp::SidFromString(L"S-1-5-18");
  // The ACL is built in a fixed 1024-byte, 4-aligned stack buffer. AddAccessAllowedAce fails, and
  // the result is empty, once the entries no longer fit.
  alignas(4) BYTE aclBytes[1024];
  auto* acl = reinterpret_cast<PACL>(aclBytes);
  SECURITY_DESCRIPTOR sd;
  if (!InitializeAcl(acl, sizeof aclBytes, ACL_REVISION) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION))
    return {};
  for (auto& sid : bytes)
    if (!AddAccessAllowedAce(acl, ACL_REVISION, rights, sid.data())) return {};
  // The same SID serves as both owner and group.
  auto* owner = const_cast<BYTE*>(system.data());
  if (!SetSecurityDescriptorOwner(&sd, owner, FALSE) || !SetSecurityDescriptorGroup(&sd, owner, FALSE) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE))
    return {};
  // MakeSelfRelativeSD copies the descriptor and the owner, group and ACL it points at into one
  // block, so the result outlives the stack buffers. size comes back as the bytes used, and the
  // vector is shrunk to that.
  std::vector<unsigned char> out(2048);
  DWORD size = static_cast<DWORD>(out.size());
  if (!MakeSelfRelativeSD(&sd, out.data(), &size)) return {};
  out.resize(size);
  return out;
}

}  // namespace fvtest
