// Unix stream sockets at paths of any length.
//
// Contract: a socket address holds at most 107 bytes of path, less than a
// machine root may take. BindUnixSocket and ConnectUnixSocket use the path
// itself when it fits, else reach it as "/proc/self/fd/<n>/<name>" through
// a descriptor of its folder, so only the last component is bounded (by
// about 90 bytes). Beyond that both fail with errno ENAMETOOLONG and the
// last Linux cause naming the limit.
#pragma once

#include <string>

namespace fvp {

// bind(2) of `fd` to `path`; false with errno set.
bool BindUnixSocket(int fd, const std::string& path);
// connect(2) of `fd` to `path` (retried on EINTR); false with errno set.
bool ConnectUnixSocket(int fd, const std::string& path);

}  // namespace fvp
