// Files by path over POSIX calls.
#include "platform/fileapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/codec.h"
#include "platform/errors.h"

namespace {

// ENOENT on a missing folder on the way is ERROR_PATH_NOT_FOUND.
DWORD FailFromErrno(const std::string& path, int err) {
  // Stores the mapped code as the last error as well as returning it, so callers may discard the
  // return value.
  DWORD code = fvp::Win32FromErrno(err);
  // For ENOENT the parent folder is probed. For "/a/b/c" with "/a/b" missing, the code becomes
  // ERROR_PATH_NOT_FOUND. A name with no slash, or only a leading one, keeps the mapped code.
  if (err == ENOENT) {
    const std::size_t slash = path.find_last_of('/');
    struct stat folder {};
    if (slash != std::string::npos && slash > 0 && ::stat(path.substr(0, slash).c_str(), &folder) != 0)
      code = ERROR_PATH_NOT_FOUND;
  }
  ::SetLastError(code);
  return code;
}

// Retries short writes and EINTR until every byte is out; any other write error returns false.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  const std::string path = fvp::NativePath(lpFileName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    FailFromErrno(path, errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // access() checks against the real user id, so read-only means that user could not write the
  // file.
  return ::access(path.c_str(), W_OK) == 0 ? FILE_ATTRIBUTE_NORMAL
                                           : FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_READONLY;
}

BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
  if (!lpExistingFileName || !lpNewFileName) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string from = fvp::NativePath(lpExistingFileName);
  const std::string to = fvp::NativePath(lpNewFileName);
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return FailFromErrno(from, errno), FALSE;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    ::SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Exclusive create, or a temporary beside the target renamed over it.
  const std::string target = bFailIfExists ? to : to + ".copy-" + std::to_string(::getpid());
  const int out =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    if (err == EEXIST) {
      ::SetLastError(ERROR_FILE_EXISTS);
      return FALSE;
    }
    return FailFromErrno(to, err), FALSE;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !WriteAll(out, buffer, static_cast<std::size_t>(n)))) ok = false;
    if (n <= 0) break;
  }
  const int err = errno;
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (ok && !bFailIfExists && ::rename(target.c_str(), to.c_str()) != 0) ok = false;
  // On any failure the created file is unlinked, so no partial copy stays behind.
  if (!ok) {
    ::unlink(target.c_str());
    fvp::SetLastErrorFromErrno(err ? err : EIO);
    return FALSE;
  }
  return TRUE;
}
