// The still-image device file (see devicefile.h): the Windows semantics of
// handles, OVERLAPPED records, events and cancellation, over a transport
// (devtransport.h) that moves the bytes.
//
// Every transfer's state lives under the file's lock, which the transport
// shares: a cancel that holds the lock ends transfers for good, since the
// transport touches a transfer's buffer only under the same lock and only
// while the transfer is registered. Only the outcome is read without it
// (its code stored last, with release). A transfer's event is held from
// its start to its end, and a thread waiting on it pumps the transport
// (takes in the device's answers itself).
//
// Divisions: the device file object; starting a transfer; the calls.
#include "platform/devicefile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "kernel/kernel_internal.h"
#include "platform/devtable.h"
#include "platform/devtransport.h"
#include "platform/devwire.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/sync.h"

namespace fvp {
namespace {

// ---- The device file object -----------------------------------------------------------
class DeviceFile : public KernelObject,
                   public kernel::WaitPump,
                   public std::enable_shared_from_this<DeviceFile>,
                   private TransferSink {
 public:
  // Opens the transport to the device at `endpoint`; the Win32 code.
  DWORD Open(const std::string& endpoint) {
    DWORD error = ERROR_SUCCESS;
    m_transport = OpenSocketTransport(endpoint, m_lock, *this, &error);
    return m_transport ? ERROR_SUCCESS : error;
  }
  ~DeviceFile() override {
    {
      std::lock_guard guard(m_lock);
      for (auto& [id, t] : m_pending) CompleteLocked(t, ERROR_OPERATION_ABORTED, 0);
      m_pending.clear();
    }
    if (m_transport) m_transport->Close();
  }
  const char* KindName() const override { return "device file"; }
  int Doorbell() override { return m_transport->Doorbell(); }
  bool Pump(int timeoutMs) override { return m_transport->Pump(timeoutMs); }

  // Starts a transfer; the outcome goes into `ov` (and its event).
  DWORD StartRead(void* buffer, DWORD size, OVERLAPPED* ov) {
    return Start(TransferPipe::kIn, false, ov,
                 [&](std::uint32_t id) { return m_transport->StartRead(id, buffer, size); });
  }
  DWORD StartWrite(const void* buffer, DWORD size, OVERLAPPED* ov) {
    return Start(TransferPipe::kOut, false, ov,
                 [&](std::uint32_t id) { return m_transport->StartWrite(id, buffer, size); });
  }
  DWORD StartReset(TransferPipe pipe, OVERLAPPED* ov) {
    return Start(pipe, true, ov, [&](std::uint32_t id) { return m_transport->StartReset(id, pipe); });
  }
  // Ends the outstanding transfers of one pipe (0: all), resets aside.
  // With `resetsToo` a reset is ended for its caller as well: it still runs
  // in the transport, but its answer no longer reaches the caller's
  // OVERLAPPED, which may be gone once CancelIo has returned.
  void Cancel(std::uint16_t pipe, bool resetsToo = false) {
    std::lock_guard guard(m_lock);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      Pending& t = it->second;
      if (pipe && static_cast<std::uint16_t>(t.pipe) != pipe) {
        ++it;
        continue;
      }
      if (t.reset) {
        if (resetsToo && t.ov) {
          CompleteLocked(t, ERROR_OPERATION_ABORTED, 0);
          t.ov = nullptr;
        }
        ++it;
        continue;
      }
      m_transport->Forget(it->first, t.pipe);
      CompleteLocked(t, ERROR_OPERATION_ABORTED, 0);
      it = m_pending.erase(it);
    }
  }
  // Reads the outcome of a transfer of this file. Without the lock: a
  // caller woken by the end's event would otherwise wait for the I/O
  // thread to leave it; the code is stored last and read first.
  static bool Outcome(OVERLAPPED* ov, DWORD* code, DWORD* bytes) {
    const ULONG_PTR internal = std::atomic_ref(ov->Internal).load(std::memory_order_acquire);
    if (internal == STATUS_PENDING) return false;
    *code = static_cast<DWORD>(internal);
    *bytes = static_cast<DWORD>(ov->InternalHigh);
    return true;
  }

 private:
  struct Pending {
    TransferPipe pipe;
    bool reset;
    OVERLAPPED* ov;
    std::shared_ptr<Waitable> event;  // ov's, set at the end
  };

  template <typename StartFn>
  DWORD Start(TransferPipe pipe, bool reset, OVERLAPPED* ov, StartFn start) {
    // Not an event the caller may set: ended without a signal, as SetEvent
    // would fail.
    auto event = ov->hEvent ? kernel::StartCompletionEvent(ov->hEvent, weak_from_this()) : nullptr;
    std::lock_guard guard(m_lock);
    const std::uint32_t id = m_nextId++;
    // Registered first, so the transport's answer always finds it; dropped
    // again when the transfer never began.
    m_pending.emplace(id, Pending{pipe, reset, ov, std::move(event)});
    std::atomic_ref(ov->Internal).store(STATUS_PENDING, std::memory_order_relaxed);
    ov->InternalHigh = 0;
    DWORD code;
    try {
      code = start(id);
    } catch (...) {  // no memory: the transfer never began
      m_pending.erase(id);
      std::atomic_ref(ov->Internal).store(ERROR_NOT_ENOUGH_MEMORY, std::memory_order_relaxed);
      throw;
    }
    if (code != ERROR_IO_PENDING) {
      m_pending.erase(id);
      std::atomic_ref(ov->Internal).store(code, std::memory_order_relaxed);
    }
    return code;
  }

  // Called by the transport with the lock held.
  void Done(std::uint32_t id, DWORD code, DWORD bytes) override {
    auto it = m_pending.find(id);
    if (it == m_pending.end()) return;  // cancelled: the answer is dropped
    const Pending t = std::move(it->second);
    m_pending.erase(it);
    CompleteLocked(t, code, bytes);
  }

  static void CompleteLocked(const Pending& t, DWORD code, DWORD bytes) {
    if (!t.ov) return;  // a reset its caller has given up
    t.ov->InternalHigh = bytes;
    std::atomic_ref(t.ov->Internal).store(code, std::memory_order_release);
    if (t.event) kernel::SetCompletionEvent(*t.event);
  }

  std::mutex m_lock;
  std::map<std::uint32_t, Pending> m_pending;
  std::uint32_t m_nextId = 1;
  std::unique_ptr<DeviceTransport> m_transport;
};

// ---- Starting a transfer --------------------------------------------------------------
// Runs a call that has no OVERLAPPED of the caller's: with one of its own,
// waiting for the end.
template <typename StartFn>
BOOL RunSynchronously(HANDLE file, const std::shared_ptr<DeviceFile>& device, LPDWORD bytesOut,
                      StartFn start) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return FALSE;
  DWORD code = start(&ov);
  DWORD bytes = 0;
  if (code == ERROR_IO_PENDING) {
    WaitForSingleObject(ov.hEvent, INFINITE);
    device->Outcome(&ov, &code, &bytes);
  }
  CloseHandle(ov.hEvent);
  if (bytesOut) *bytesOut = bytes;
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return FALSE;
  }
  return TRUE;
}

template <typename StartFn>
BOOL StartTransfer(HANDLE file, LPDWORD bytesOut, LPOVERLAPPED ov, FaultPoint point, StartFn start) {
  auto device = LookupHandleAs<DeviceFile>(file);
  if (!device) return FALSE;
  if (DWORD code = InjectedFault(point)) {
    SetLastError(code);
    return FALSE;
  }
  try {
    if (!ov)
      return RunSynchronously(file, device, bytesOut, [&](OVERLAPPED* own) { return start(*device, own); });
    if (bytesOut) *bytesOut = 0;
    const DWORD code = start(*device, ov);
    SetLastError(code);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // nothing was started
  }
  return FALSE;  // pending, or failed at once
}

}  // namespace

}  // namespace fvp

using fvp::DeviceFile;

// ---- The calls ------------------------------------------------------------------------
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName || dwCreationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (DWORD code = fvp::InjectedFault(fvp::FaultPoint::kDeviceOpen, lpFileName)) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  auto entry = fvp::FindDeviceInterface(lpFileName);
  if (!entry || !entry->present) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<DeviceFile> file;
  try {
    file = std::make_shared<DeviceFile>();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  if (const DWORD code = file->Open(entry->endpoint); code != ERROR_SUCCESS) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  try {
    HANDLE handle = fvp::InsertHandle(std::move(file));
    return handle ? handle : INVALID_HANDLE_VALUE;
  } catch (const std::bad_alloc&) {  // the file closes with its last reference
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
  if (!lpBuffer && nNumberOfBytesToRead) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return fvp::StartTransfer(
      hFile, lpNumberOfBytesRead, lpOverlapped, fvp::FaultPoint::kDeviceRead,
      [&](DeviceFile& d, OVERLAPPED* ov) { return d.StartRead(lpBuffer, nNumberOfBytesToRead, ov); });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  if (!lpBuffer && nNumberOfBytesToWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return fvp::StartTransfer(
      hFile, lpNumberOfBytesWritten, lpOverlapped, fvp::FaultPoint::kDeviceWrite,
      [&](DeviceFile& d, OVERLAPPED* ov) { return d.StartWrite(lpBuffer, nNumberOfBytesToWrite, ov); });
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  auto device = fvp::LookupHandleAs<DeviceFile>(hDevice);
  if (!device) return FALSE;
  if (DWORD code = fvp::InjectedFault(fvp::FaultPoint::kDeviceIoControl)) {
    SetLastError(code);
    return FALSE;
  }
  if (dwIoControlCode != IOCTL_RESET_PIPE && dwIoControlCode != IOCTL_CANCEL_IO) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  ULONG pipe = 0;
  if (!lpInBuffer || nInBufferSize < sizeof pipe) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(&pipe, lpInBuffer, sizeof pipe);
  if (pipe != fvp::wire::kPipeIn && pipe != fvp::wire::kPipeOut) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (lpBytesReturned) *lpBytesReturned = 0;
  if (dwIoControlCode == IOCTL_CANCEL_IO) {
    device->Cancel(static_cast<std::uint16_t>(pipe));
    if (lpOverlapped) {  // completed at once, and reported as Windows does
      lpOverlapped->Internal = ERROR_SUCCESS;
      lpOverlapped->InternalHigh = 0;
      if (lpOverlapped->hEvent) SetEvent(lpOverlapped->hEvent);
    }
    return TRUE;
  }
  auto start = [&](DeviceFile& d, OVERLAPPED* ov) {
    return d.StartReset(static_cast<fvp::TransferPipe>(pipe), ov);
  };
  try {
    if (!lpOverlapped)
      return fvp::RunSynchronously(hDevice, device, lpBytesReturned,
                                   [&](OVERLAPPED* ov) { return start(*device, ov); });
    SetLastError(start(*device, lpOverlapped));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return FALSE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait) {
  auto device = fvp::LookupHandleAs<DeviceFile>(hFile);
  if (!device) return FALSE;
  if (!lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD code = 0, bytes = 0;
  while (!device->Outcome(lpOverlapped, &code, &bytes)) {
    if (!bWait || !lpOverlapped->hEvent) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (WaitForSingleObject(lpOverlapped->hEvent, INFINITE) != WAIT_OBJECT_0) return FALSE;
  }
  if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = bytes;
  if (code != ERROR_SUCCESS) {
    SetLastError(code);
    return FALSE;
  }
  return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
  auto device = fvp::LookupHandleAs<DeviceFile>(hFile);
  if (!device) return FALSE;
  device->Cancel(0, true);
  return TRUE;
}
