// Thread-local last error and the errno → Win32 mapping.
#include "platform/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
thread_local char t_linuxCause[160] = "";
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

namespace fvp {

DWORD Win32FromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_INVALID_NAME;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
    case ENODEV:
    case ENXIO: return ERROR_DEVICE_NOT_CONNECTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EBUSY: return ERROR_BUSY;
    case ENOSPC: return ERROR_CANTWRITE;
    case EIO: return ERROR_GEN_FAILURE;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_INVALID_FUNCTION;
  }
}

DWORD SetLastErrorFromErrno(int err) {
  DWORD code = Win32FromErrno(err);
  SetLastError(code);
  return code;
}

const char* LastLinuxCause() { return t_linuxCause; }

void SetLastLinuxCause(const char* what, int err) {
  if (!what) {
    t_linuxCause[0] = '\0';
    return;
  }
  char buf[96];
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  std::snprintf(t_linuxCause, sizeof t_linuxCause, "%s: %s", what, text);
}

}  // namespace fvp
