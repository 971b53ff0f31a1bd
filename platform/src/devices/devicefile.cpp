// The still-image device file over the device wire (see devicefile.h).
//
// Each open file is a connection to the device's endpoint and one I/O
// thread that sends queued frames and completes transfers from the
// device's answers. Every transfer's state lives under the file's lock, so
// a cancel that holds the lock ends transfers for good: the I/O thread
// looks a transfer up under the same lock before it touches its buffer.
#include "platform/devicefile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/devtable.h"
#include "platform/devwire.h"
#include "platform/errors.h"
#include "platform/sync.h"

namespace fvp {
namespace {

namespace w = wire;

std::mutex g_hookLock;
DeviceFileFaultHook g_hook;

DWORD Fault(DeviceFileCall call) {
  std::lock_guard guard(g_hookLock);
  return g_hook ? g_hook(call) : 0;
}

DWORD Win32FromStatus(std::uint32_t status) {
  switch (static_cast<w::TransferStatus>(status)) {
    case w::TransferStatus::kOk:
      return ERROR_SUCCESS;
    case w::TransferStatus::kStale:
      return ERROR_ACCESS_DENIED;
    case w::TransferStatus::kStall:
    default:
      return ERROR_GEN_FAILURE;
  }
}

class DeviceFile : public KernelObject {
 public:
  explicit DeviceFile(int fd);
  ~DeviceFile() override;
  const char* KindName() const override { return "device file"; }

  // Starts a transfer; the outcome goes into `ov` (and its event).
  DWORD StartRead(void* buffer, DWORD size, OVERLAPPED* ov);
  DWORD StartWrite(const void* buffer, DWORD size, OVERLAPPED* ov);
  DWORD StartReset(std::uint16_t pipe, OVERLAPPED* ov);
  // Ends the outstanding transfers of one pipe (0: all).
  void Cancel(std::uint16_t pipe);
  // Reads the outcome of a transfer of this file under the lock.
  bool Outcome(const OVERLAPPED* ov, DWORD* code, DWORD* bytes);

 private:
  enum class Kind { kRead, kWrite, kReset };
  struct Transfer {
    Kind kind;
    std::uint16_t pipe;
    OVERLAPPED* ov;
    std::uint8_t* buffer;  // reads
    DWORD size;
  };

  DWORD Start(Transfer t, std::vector<std::uint8_t> frame, std::uint32_t seq);
  // Completes under the lock: outcome into the OVERLAPPED, then its event.
  void CompleteLocked(const Transfer& t, DWORD code, DWORD bytes);
  void Broken();  // the connection is gone: fail everything
  void Run();
  bool HandleFrame(const w::FrameView& frame);
  void Wake();

  int m_fd;
  int m_wakeFd;
  std::mutex m_lock;
  std::map<std::uint32_t, Transfer> m_pending;  // by sequence number
  std::vector<std::uint8_t> m_out;              // frames not yet sent
  std::uint32_t m_nextSeq = 1;
  bool m_broken = false;
  bool m_closing = false;
  std::thread m_thread;
};

DeviceFile::DeviceFile(int fd) : m_fd(fd), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  m_thread = std::thread([this] { Run(); });
}

DeviceFile::~DeviceFile() {
  {
    std::lock_guard guard(m_lock);
    m_closing = true;
    for (auto& [seq, t] : m_pending) CompleteLocked(t, ERROR_OPERATION_ABORTED, 0);
    m_pending.clear();
  }
  Wake();
  m_thread.join();
  ::close(m_fd);
  ::close(m_wakeFd);
}

void DeviceFile::Wake() {
  const std::uint64_t one = 1;
  (void)!::write(m_wakeFd, &one, sizeof one);
}

void DeviceFile::CompleteLocked(const Transfer& t, DWORD code, DWORD bytes) {
  t.ov->InternalHigh = bytes;
  t.ov->Internal = code;
  if (t.ov->hEvent) SetEvent(t.ov->hEvent);
}

DWORD DeviceFile::Start(Transfer t, std::vector<std::uint8_t> frame, std::uint32_t seq) {
  // Caller holds m_lock. What can fail comes before the transfer is
  // registered: a registered transfer always completes or is cancelled,
  // so its OVERLAPPED is never left behind.
  m_out.reserve(m_out.size() + frame.size());
  m_pending.emplace(seq, t);
  t.ov->Internal = STATUS_PENDING;
  t.ov->InternalHigh = 0;
  if (t.ov->hEvent) ResetEvent(t.ov->hEvent);
  m_out.insert(m_out.end(), frame.begin(), frame.end());  // within the reserved room
  Wake();
  return ERROR_IO_PENDING;
}

DWORD DeviceFile::StartRead(void* buffer, DWORD size, OVERLAPPED* ov) {
  std::lock_guard guard(m_lock);
  if (m_broken) return ERROR_DEVICE_NOT_CONNECTED;
  const std::uint32_t seq = m_nextSeq++;
  return Start({Kind::kRead, w::kPipeIn, ov, static_cast<std::uint8_t*>(buffer), size},
               w::EncodeWordFrame(w::FrameType::kInRequest, w::kPipeIn, seq, size), seq);
}

DWORD DeviceFile::StartWrite(const void* buffer, DWORD size, OVERLAPPED* ov) {
  if (size > w::kMaxTransfer) return ERROR_INVALID_PARAMETER;
  std::lock_guard guard(m_lock);
  if (m_broken) return ERROR_DEVICE_NOT_CONNECTED;
  const std::uint32_t seq = m_nextSeq++;
  return Start({Kind::kWrite, w::kPipeOut, ov, nullptr, size},
               w::EncodeFrame(w::FrameType::kOut, w::kPipeOut, seq, buffer, size), seq);
}

DWORD DeviceFile::StartReset(std::uint16_t pipe, OVERLAPPED* ov) {
  std::lock_guard guard(m_lock);
  if (m_broken) return ERROR_DEVICE_NOT_CONNECTED;
  const std::uint32_t seq = m_nextSeq++;
  return Start({Kind::kReset, pipe, ov, nullptr, 0},
               w::EncodeFrame(w::FrameType::kResetPipe, pipe, seq, nullptr, 0), seq);
}

void DeviceFile::Cancel(std::uint16_t pipe) {
  std::lock_guard guard(m_lock);
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    const Transfer t = it->second;
    const std::uint32_t seq = it->first;
    if (t.kind == Kind::kReset || (pipe && t.pipe != pipe)) {
      ++it;
      continue;
    }
    // The transfer ends first; telling the device is a courtesy that may
    // fail for want of memory (its answer is dropped either way).
    CompleteLocked(t, ERROR_OPERATION_ABORTED, 0);
    it = m_pending.erase(it);
    if (m_broken) continue;
    try {
      auto frame = w::EncodeFrame(w::FrameType::kCancel, t.pipe, seq, nullptr, 0);
      m_out.insert(m_out.end(), frame.begin(), frame.end());
    } catch (const std::bad_alloc&) {
    }
  }
  Wake();
}

bool DeviceFile::Outcome(const OVERLAPPED* ov, DWORD* code, DWORD* bytes) {
  std::lock_guard guard(m_lock);
  if (ov->Internal == STATUS_PENDING) return false;
  *code = static_cast<DWORD>(ov->Internal);
  *bytes = static_cast<DWORD>(ov->InternalHigh);
  return true;
}

void DeviceFile::Broken() {
  std::lock_guard guard(m_lock);
  m_broken = true;
  m_out.clear();
  for (auto& [seq, t] : m_pending) CompleteLocked(t, ERROR_DEVICE_NOT_CONNECTED, 0);
  m_pending.clear();
}

bool DeviceFile::HandleFrame(const w::FrameView& frame) {
  std::lock_guard guard(m_lock);
  auto it = m_pending.find(frame.header.seq);
  if (it == m_pending.end()) return true;  // cancelled: the answer is dropped
  const Transfer t = it->second;
  const std::uint32_t status = w::LoadLe32(frame.payload);
  DWORD code = Win32FromStatus(status);
  DWORD bytes = 0;
  switch (frame.header.type) {
    case w::FrameType::kIn: {
      if (t.kind != Kind::kRead) return false;
      const std::size_t length = frame.header.length - 4;
      if (code == ERROR_SUCCESS && length > t.size) {
        code = ERROR_GEN_FAILURE;  // the device sent more than was asked for
      } else if (code == ERROR_SUCCESS) {
        if (length) std::memcpy(t.buffer, frame.payload + 4, length);
        bytes = static_cast<DWORD>(length);
      }
      break;
    }
    case w::FrameType::kOutDone: {
      if (t.kind != Kind::kWrite) return false;
      const std::uint32_t taken = w::LoadLe32(frame.payload + 4);
      if (taken > t.size) return false;
      if (code == ERROR_SUCCESS) bytes = taken;
      break;
    }
    case w::FrameType::kResetDone:
      if (t.kind != Kind::kReset || frame.header.pipe != t.pipe) return false;
      break;
    default:
      return false;
  }
  m_pending.erase(it);
  CompleteLocked(t, code, bytes);
  return true;
}

void DeviceFile::Run() {
  w::FrameParser parser(w::Direction::kToHost);
  std::vector<std::uint8_t> sending;  // frames taken from m_out, partly sent
  std::size_t sent = 0;
  for (;;) {
    {
      std::lock_guard guard(m_lock);
      if (m_closing) return;
      if (sent == sending.size() && !m_out.empty()) {
        sending.swap(m_out);
        m_out.clear();
        sent = 0;
      }
    }
    pollfd fds[2] = {{m_fd, static_cast<short>(POLLIN | (sent < sending.size() ? POLLOUT : 0)), 0},
                     {m_wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      (void)!::read(m_wakeFd, &count, sizeof count);
    }
    if (fds[0].revents & POLLOUT) {
      const ssize_t n =
          ::send(m_fd, sending.data() + sent, sending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      // Straight into the parser: a whole image block can come in one call.
      const std::size_t room = std::max<std::size_t>(parser.Wanted(), 65536);
      const ssize_t n = ::recv(m_fd, parser.Space(room), room, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) {
        if (!parser.Commit(static_cast<std::size_t>(n))) break;
        w::FrameView frame;
        bool good = true;
        while (good && parser.Next(&frame)) good = HandleFrame(frame);
        if (!good || parser.Failed()) break;
      }
    }
  }
  ::shutdown(m_fd, SHUT_RDWR);
  Broken();
}

int ConnectEndpoint(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    SetLastLinuxCause("connect", errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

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
BOOL StartTransfer(HANDLE file, LPDWORD bytesOut, LPOVERLAPPED ov, DeviceFileCall call, StartFn start) {
  auto device = LookupHandleAs<DeviceFile>(file);
  if (!device) return FALSE;
  if (DWORD code = Fault(call)) {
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

void SetDeviceFileFaultHook(DeviceFileFaultHook hook) {
  std::lock_guard guard(g_hookLock);
  g_hook = std::move(hook);
}

}  // namespace fvp

using fvp::DeviceFile;

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (!lpFileName || dwCreationDisposition != OPEN_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (DWORD code = fvp::Fault(fvp::DeviceFileCall::kOpen)) {
    SetLastError(code);
    return INVALID_HANDLE_VALUE;
  }
  auto entry = fvp::FindDeviceInterface(lpFileName);
  if (!entry || !entry->present) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const int fd = fvp::ConnectEndpoint(entry->endpoint);
  if (fd < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // the device left between the look-up and the connect
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<DeviceFile> file;
  try {
    file = std::make_shared<DeviceFile>(fd);
  } catch (const std::exception&) {  // no memory, or no thread for the file
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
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
      hFile, lpNumberOfBytesRead, lpOverlapped, fvp::DeviceFileCall::kRead,
      [&](DeviceFile& d, OVERLAPPED* ov) { return d.StartRead(lpBuffer, nNumberOfBytesToRead, ov); });
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
  if (!lpBuffer && nNumberOfBytesToWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return fvp::StartTransfer(
      hFile, lpNumberOfBytesWritten, lpOverlapped, fvp::DeviceFileCall::kWrite,
      [&](DeviceFile& d, OVERLAPPED* ov) { return d.StartWrite(lpBuffer, nNumberOfBytesToWrite, ov); });
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
  auto device = fvp::LookupHandleAs<DeviceFile>(hDevice);
  if (!device) return FALSE;
  if (DWORD code = fvp::Fault(fvp::DeviceFileCall::kIoControl)) {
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
    return d.StartReset(static_cast<std::uint16_t>(pipe), ov);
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
  device->Cancel(0);
  return TRUE;
}
