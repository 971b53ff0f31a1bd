// Thread-local last error and the errno → Win32 mapping.
#include "platform/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
// The last error is per thread, as on Windows, so one thread's failures never overwrite another's
// code. It starts as ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;
// This holds the per-thread "what: system text" cause. Anything longer than 159 characters is cut
// off by snprintf.
thread_local char t_linuxCause[160] = "";
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

namespace fvp {

DWORD Win32FromErrno(int err) {
  // Several errno values collapse into one Win32 code. Any value not listed becomes
  // ERROR_INVALID_FUNCTION, and 0 becomes ERROR_SUCCESS.
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    // A permission failure and a read-only filesystem both give the same code, so a caller cannot
    // tell them apart from the code alone.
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
    // Connection and device errors alike are all reported as the device not being connected.
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
    case ENODEV:
    case ENXIO: return ERROR_DEVICE_NOT_CONNECTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EBUSY: return ERROR_BUSY;
    // A full disk is reported as a failed write.
    case ENOSPC: return ERROR_CANTWRITE;
    case EIO: return ERROR_GEN_FAILURE;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_INVALID_FUNCTION;
  }
}

// The code is returned as well as stored, so a caller can set it and return it in one statement.
DWORD SetLastErrorFromErrno(int err) {
  DWORD code = Win32FromErrno(err);
  SetLastError(code);
  return code;
}

const char* LastLinuxCause() { return t_linuxCause; }

void SetLastLinuxCause(const char* what, int err) {
  // A null `what` clears the cause, so LastLinuxCause then returns an empty string.
  if (!what) {
    t_linuxCause[0] = '\0';
    return;
  }
  char buf[96];
  // The GNU strerror_r returns a pointer that may point to buf or to a static string, so `text`
  // must be used rather than buf.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU variant
  std::snprintf(t_linuxCause, sizeof t_linuxCause, "%s: %s", what, text);
}

const char* ErrorText(DWORD code) {
  // HRESULTs in the 0x8007 facility are reduced to their low 16 bits. For example, 0x80070002 is
  // looked up as code 2.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFF;  // HRESULT_FROM_WIN32
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    // These two out-of-memory codes share one message.
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return "Not enough memory resources are available to process this command.";
    case ERROR_BAD_FORMAT: return "An attempt was made to load a program with an incorrect format.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_BUSY: return "The requested resource is in use.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_NO_MORE_ITEMS: return "No more data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_TOO_MANY_POSTS: return "Too many posts were made to a semaphore.";
    case ERROR_OPERATION_ABORTED: return "The I/O operation has been aborted.";
    case ERROR_CANTOPEN: return "The configuration registry key could not be opened.";
    case ERROR_CANTREAD: return "The configuration registry key could not be read.";
    case ERROR_CANTWRITE: return "The configuration registry key could not be written.";
    case ERROR_FILE_INVALID: return "The volume for a file has been externally altered so that the opened file is no longer valid.";
    case ERROR_REGISTRY_CORRUPT: return "The structure of one of the files containing registry data is corrupted.";
    case ERROR_REGISTRY_IO_FAILED: return "An I/O operation initiated by the registry failed unrecoverably.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
    case ERROR_INVALID_SERVICE_ACCOUNT:
      return "The account name is invalid or does not exist, or the password is invalid for the account name "
             "specified.";
    case ERROR_SERVICE_LOGON_FAILED: return "The service did not start due to a logon failure.";
    case ERROR_SERVICE_DISABLED: return "The service cannot be started because it is disabled.";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
    case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
    case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_CANCELLED: return "The operation was canceled by the user.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.";
    // The HRESULT constants are cast to DWORD so they can sit in this switch on an unsigned code.
    // They are compared only after the reduction above.
    case static_cast<DWORD>(E_FAIL): return "Unspecified error";
    case static_cast<DWORD>(E_NOTIMPL): return "Not implemented";
    case static_cast<DWORD>(E_NOINTERFACE): return "No such interface supported";
    case static_cast<DWORD>(E_POINTER): return "Invalid pointer";
    case static_cast<DWORD>(E_ABORT): return "Operation aborted";
    case static_cast<DWORD>(E_UNEXPECTED): return "Catastrophic failure";
    case static_cast<DWORD>(REGDB_E_CLASSNOTREG): return "Class not registered";
    case static_cast<DWORD>(CO_E_SERVER_EXEC_FAILURE): return "Server execution failed";
    case static_cast<DWORD>(CLASS_E_CLASSNOTAVAILABLE): return "ClassFactory cannot supply requested class";
    // Any code with no entry gets this text instead of an empty string.
    default: return "Unknown error.";
  }
}

std::string DescribeError(DWORD code, const char* linuxCause) {
  char number[16];
  // Codes above 0xFFFF are printed as 8-digit hex and smaller ones in decimal; the longest, "0x"
  // plus 8 digits, fits in 16 bytes. For example, 0x80070002 prints as "0x80070002" followed by
  // the text of code 2.
  std::snprintf(number, sizeof number, code > 0xFFFF ? "0x%08X" : "%u", code);
  std::string text = std::string(number) + " (" + ErrorText(code) + ")";
  // The Linux cause is added after a colon only when it is non-null and non-empty.
  if (linuxCause && *linuxCause) text += std::string(": ") + linuxCause;
  return text;
}

}  // namespace fvp
