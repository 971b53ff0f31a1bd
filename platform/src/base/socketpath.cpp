// Unix socket addresses for long paths (see socketpath.h).
#include "platform/socketpath.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/errors.h"

namespace fvp {
namespace {

template <class Use>
bool WithAddress(const std::string& path, Use use) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int folder = -1;
  std::string name = path;
  // A path shorter than sun_path goes in as it is; the zeroed address keeps room for the
  // terminating NUL.
  if (path.size() >= sizeof address.sun_path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
      errno = ENAMETOOLONG;
      SetLastLinuxCause("socket name longer than 107 bytes", errno);
      return false;
    }
    // A longer path is reached through its folder, opened with O_PATH: the address names the file
    // under /proc/self/fd/<descriptor>, so only the final name must fit. With descriptor 5 and
    // ".../app.sock" it is "/proc/self/fd/5/app.sock".
    folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
      SetLastLinuxCause("open socket folder", errno);
      return false;
    }
    name = "/proc/self/fd/" + std::to_string(folder) + path.substr(slash);
    if (name.size() >= sizeof address.sun_path) {
      ::close(folder);
      errno = ENAMETOOLONG;
      SetLastLinuxCause("socket file name too long (at most 90 bytes)", errno);
      return false;
    }
  }
  std::memcpy(address.sun_path, name.data(), name.size());
  const bool done = use(reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(sizeof address));
  // The errno of bind or connect is kept across the close, so the caller sees that cause.
  const int err = errno;
  if (folder >= 0) ::close(folder);
  errno = err;
  return done;
}

}  // namespace

bool BindUnixSocket(int fd, const std::string& path) {
  return WithAddress(path, [&](const sockaddr* address, socklen_t length) {
    if (::bind(fd, address, length) == 0) return true;
    SetLastLinuxCause("bind", errno);
    return false;
  });
}

bool ConnectUnixSocket(int fd, const std::string& path) {
  return WithAddress(path, [&](const sockaddr* address, socklen_t length) {
    int rc;
    // connect is retried when a signal interrupts it; bind is not.
    do rc = ::connect(fd, address, length);
    while (rc < 0 && errno == EINTR);
    if (rc == 0) return true;
    SetLastLinuxCause("connect", errno);
    return false;
  });
}

}  // namespace fvp
