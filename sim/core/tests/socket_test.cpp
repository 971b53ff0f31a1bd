// The simulated device's socket is open only to those a device node would
// admit: its mode whatever the umask, and the peer checked on connect.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <thread>

#include "fvsim/scanner.h"
#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/devicefile.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/root.h"

namespace {

using SocketTest = fvtest::RootTest;

// A socket address holds 107 bytes; a machine root may be much longer, and
// the device is still served and reached there.
TEST_F(SocketTest, ADeviceUnderALongRootPathIsServedAndReached) {
  std::string deep = m_root.Path();
  while (deep.size() < 400) deep += "/a-folder-of-a-long-machine-root-path";
  ASSERT_TRUE(fvp::EnvSet("FV2650_ROOT", deep));
  auto sim = fvsim::SimulatedScanner::Start({L"LONGROOT"});
  ASSERT_TRUE(sim);
  HANDLE device = CreateFileW(sim->InterfacePath().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE) << fvp::LastLinuxCause();
  for (int i = 0; i < 200 && sim->ConnectionsAccepted() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sim->ConnectionsAccepted(), 1);
  CloseHandle(device);
}

TEST_F(SocketTest, ModeIsTheDevicesWhateverTheUmaskAndOtherUsersAreTurnedAway) {
  const mode_t previous = ::umask(0);
  auto sim = fvsim::SimulatedScanner::Start({L"SOCKET1"});
  ::umask(previous);
  ASSERT_TRUE(sim);
  const std::string path = fvp::RootPath("run/dev/SOCKET1.sock", false);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  // Past the mode (as if the folder let it through): the peer check.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  for (const std::string& folder : {m_root.Path() + "/run", m_root.Path() + "/run/dev"})
    ::chmod(folder.c_str(), 0755);
  const pid_t child = ::fork();
  if (child == 0) {
    // The other user connects and waits (5 s at most) for what comes back.
    if (::setgroups(0, nullptr) != 0 || ::setgid(other.gid) != 0 || ::setuid(other.uid) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 12);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "closed at once, status " << status;
  for (int i = 0; i < 200 && sim->ConnectionsRefused() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sim->ConnectionsRefused(), 1);
  EXPECT_EQ(sim->ConnectionsAccepted(), 0);
}

}  // namespace
