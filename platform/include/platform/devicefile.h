// The still-image device file: CreateFileW on a device interface path,
// overlapped ReadFile/WriteFile on its bulk pipes, GetOverlappedResult,
// CancelIo, and DeviceIoControl for the pipe-reset and cancel-I/O controls.
// The bytes travel over a transport (devtransport.h).
//
// Contract:
// - CreateFileW opens only interface paths listed in the device table
//   (devtable.h) whose device is present; the path compares without case.
//   Anything else fails with ERROR_FILE_NOT_FOUND (a device that left
//   included), never opening a file. Only OPEN_EXISTING is accepted. The
//   handle is a kernel handle (handle.h); CloseHandle ends the connection.
// - WriteFile is one bulk-out transfer (pipe 2) and completes when the
//   device has taken it. ReadFile is one bulk-in transfer (pipe 1) and
//   delivers at most the requested length: the next transfer the device
//   sends, or, when that is longer than the request, its first part (the
//   rest is delivered by the next read). A write's data is copied when the
//   call is made; a read's arrives straight in the caller's buffer while
//   the transfer runs (its contents are defined once it ended).
// - With an OVERLAPPED, both return FALSE with ERROR_IO_PENDING (or fail
//   at once); the event in hEvent is reset when the transfer starts and
//   set when it ends, and GetOverlappedResult gives the outcome. Internal
//   holds the transfer's Win32 code (STATUS_PENDING while it runs) and
//   InternalHigh its byte count; the caller's OVERLAPPED and buffer must
//   stay valid until the transfer ended or was cancelled. Without an
//   OVERLAPPED the call waits for the transfer.
// - CancelIo ends every outstanding transfer of the handle (from any
//   thread) with ERROR_OPERATION_ABORTED and signals their events before
//   it returns. A cancel is complete when it returns: no later completion
//   writes into a buffer or an OVERLAPPED of a cancelled transfer. Closing
//   the handle cancels the same way.
// - Errors of a transfer: ERROR_GEN_FAILURE (31) when the device stalls
//   the pipe (until a pipe reset) or sends more than was asked for;
//   ERROR_ACCESS_DENIED (5) when the device says this handle is stale (it
//   was re-enumerated: reopen); ERROR_DEVICE_NOT_CONNECTED (1167) when the
//   device went away (its process ended, the connection dropped, or it
//   broke the wire protocol); every later transfer on the handle fails at
//   once with 1167. ERROR_NOACCESS (998) when the read's buffer could not be
//   written (the rest of that transfer is dropped, the connection serves
//   on); a view of a named mapping shrunk under the read takes the data
//   into its zero pages instead, and its unmap reports the loss (filemap.h).
// - DeviceIoControl knows IOCTL_RESET_PIPE (clears a stall, completes when
//   the device acknowledges) and IOCTL_CANCEL_IO (ends the handle's
//   outstanding transfers on that pipe at once, as CancelIo does); both
//   take the pipe number (1 or 2) as a 4-byte input. Other codes fail with
//   ERROR_INVALID_FUNCTION, a short or wrong input with
//   ERROR_INVALID_PARAMETER.
//
// Fault seams (faults.h): kDeviceOpen (with the interface path), kDeviceRead,
// kDeviceWrite and kDeviceIoControl fail a call before it reaches the
// device.
#pragma once


#include "platform/handle.h"
#include "platform/types.h"

struct OVERLAPPED {
  ULONG_PTR Internal;      // Win32 code of the transfer; STATUS_PENDING while it runs
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

constexpr ULONG_PTR STATUS_PENDING = 0x00000103;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;

// Controls of the still-image USB driver.
constexpr DWORD IOCTL_CANCEL_IO = 0x80002004u;
constexpr DWORD IOCTL_RESET_PIPE = 0x8000201Cu;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait);
BOOL CancelIo(HANDLE hFile);

namespace fvp {


}  // namespace fvp
