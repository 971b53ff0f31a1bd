// A second local user, for tests of what one user of a shared machine may
// do to another's objects and processes.
//
// When the tests run as root, SecondUser() makes the system account
// "fv2650-other" on first use (no home, no login shell) and gives it;
// otherwise there is none and the test skips, saying why
// (FV_REQUIRE_SECOND_USER). Such a test shares its machine root with other
// users (ShareRoot), as a machine folder on a multi-user machine is.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"

namespace fvtest {

struct OtherUser {
  unsigned uid;
  unsigned gid;
  std::string name;
};

std::optional<OtherUser> SecondUser(std::string* whyNot);
// A third one, "fv2650-third", made and given the same way, for what two
// users other than root do to each other.
std::optional<OtherUser> ThirdUser(std::string* whyNot);

// Lets every user reach the root (mode 0755), as a shared machine folder is.
void ShareRoot(const TempRoot& root);

// Runs `args` (`args[0]` as for RunProgram) as `user`, without supplementary
// groups and with the test's environment, to its end or for `timeoutMs` at
// most (then it is killed: code -1). What it printed and how it ended.
ProgramOutput RunAs(const OtherUser& user, std::vector<std::string> args, int timeoutMs = 30000);

// A self-relative security descriptor (owner and group the local system
// account) whose DACL allows `rights` to each of `sids` ("S-1-..."), as an
// AppID's AccessPermission holds one; empty when one is malformed.
std::vector<unsigned char> AllowingDescriptor(const std::vector<std::wstring>& sids, unsigned rights);

}  // namespace fvtest

// Declares `user`, the second user, or skips the test with the reason.
#define FV_REQUIRE_SECOND_USER(user)                            \
  std::string user##WhyNot;                                     \
  const auto user##Found = ::fvtest::SecondUser(&user##WhyNot); \
  if (!user##Found) GTEST_SKIP() << user##WhyNot;               \
  const ::fvtest::OtherUser& user = *user##Found

// Declares `user`, the third user, or skips the test with the reason.
#define FV_REQUIRE_THIRD_USER(user)                            \
  std::string user##WhyNot;                                    \
  const auto user##Found = ::fvtest::ThirdUser(&user##WhyNot); \
  if (!user##Found) GTEST_SKIP() << user##WhyNot;              \
  const ::fvtest::OtherUser& user = *user##Found
