// The two places where the log library touches files directly: dump files
// in a folder other users may share, and the trust check of a logger
// library named by a configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "LogPrivate.h"
#include "platform/codec.h"

namespace fvlog {

bool WriteDumpFile(const std::wstring& path, const std::wstring& text) {
  const std::string native = fvp::NativePath(path);
  // No O_TRUNC here: the file is emptied only once it is known to be ours.
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::ftruncate(fd, 0) == 0;
  if (ok) {
    const std::string bytes = fvp::Utf8FromWide(text);
    size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

bool IsTrustedLibraryFile(const std::wstring& path, std::string& why) {
  const std::string native = fvp::NativePath(path);
  if (native.empty() || native.front() != '/') {
    why = "not an absolute path";
    return false;
  }
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    why = "owned by another user";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    why = "writable by others";
    return false;
  }
  // Whoever may rename entries of a folder on the way can swap the file:
  // every folder up to the root is held like the file, unless it is sticky
  // (as /tmp is), where no one renames what is not theirs.
  char resolved[PATH_MAX];
  if (!::realpath(native.c_str(), resolved)) {
    why = std::strerror(errno);
    return false;
  }
  std::string folder = resolved;
  while (folder.size() > 1) {
    folder.erase(std::max<std::size_t>(folder.rfind('/'), 1));
    if (::stat(folder.c_str(), &st) != 0) {
      why = std::strerror(errno);
      return false;
    }
    if ((st.st_uid != 0 && st.st_uid != ::geteuid()) ||
        ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))) {
      why = "in a folder others can change: " + folder;
      return false;
    }
  }
  return true;
}

}  // namespace fvlog
