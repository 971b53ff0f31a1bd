#include "fvtest/second_user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fvtest {
namespace {

constexpr char kUserName[] = "fv2650-other";

std::optional<OtherUser> Lookup() {
  const passwd* entry = ::getpwnam(kUserName);
  if (!entry) return std::nullopt;
  return OtherUser{entry->pw_uid, entry->pw_gid, kUserName};
}

}  // namespace

std::optional<OtherUser> SecondUser(std::string* whyNot) {
  if (::geteuid() != 0) {
    *whyNot = "a second local user needs the tests to run as root, to make it and to run as it";
    return std::nullopt;
  }
  if (auto user = Lookup()) return user;
  // Tests run in parallel: another one may be making it right now.
  const ProgramOutput made = RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                         "/usr/sbin/nologin", "--user-group", kUserName});
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (auto user = Lookup()) return user;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *whyNot = "could not make the user " + std::string(kUserName) + ": " + made.err;
  return std::nullopt;
}

void ShareRoot(const TempRoot& root) { ::chmod(root.Path().c_str(), 0755); }

ProgramOutput RunAs(const OtherUser& user, std::vector<std::string> args, int timeoutMs) {
  return RunProgramAs(user.uid, user.gid, std::move(args), "", timeoutMs);
}

}  // namespace fvtest
