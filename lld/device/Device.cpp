// CDevice: the device file opened for overlapped I/O, its transfers and their
// waits, and the recovery of a lost handle.
//
// Divisions: the device file; single transfers; a write and its queued reads;
// starting and waiting for a transfer; I/O errors.
#include "device/Device.h"

#include <stdexcept>

#include "log/Utils.h"
#include "platform/errors.h"
#include "platform/sync.h"

namespace {

unsigned Addr(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// What Linux said when a platform call failed, logged beside its Windows
// code; "none" when the call kept no cause (or the failure was injected).
const char* LinuxCause() {
  const char* cause = fvp::LastLinuxCause();
  return *cause ? cause : "none";
}

const wchar_t* DirectionName(LONG direction) {
  return direction == 1 ? L"Read" : direction == 2 ? L"Write" : L"None";
}

}  // namespace

// ---- The device file ------------------------------------------------------------------
CDevice::CDevice() : CLogClient(L"Device Driver") {}

CDevice::~CDevice() = default;

void CDevice::SetUniqueName(const std::wstring& path) {
  if (path == m_strUniqueName) return;
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"SetUniqueName called with %s", path.c_str());
  m_strUniqueName = path;
  UniqueNameChanged();
}

void CDevice::SetTimeout(DWORD dwTimeout) {
  m_dwTimeout = dwTimeout;
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"Timeout set to %d ms", dwTimeout);
}

bool CDevice::Open() {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device Open Entered");
  if (m_hFile == INVALID_HANDLE_VALUE) {
    fvp::SetLastLinuxCause(nullptr, 0);
    m_hFile =
        CreateFileW(m_strUniqueName.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
      m_dwLastError = ::GetLastError();
      if (LogOn(LOG_ERROR))
        _LogFmtError(L"Device Open failed.\nDevice %s.\nGetLastError = 0x%08X, Linux cause: %hs",
                     m_strUniqueName.c_str(), m_dwLastError, LinuxCause());
    }
  }
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device Open Exit Handle 0x%X", Addr(m_hFile));
  return m_hFile != INVALID_HANDLE_VALUE;
}

void CDevice::Close() {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Close Device called");
  if (m_hFile == INVALID_HANDLE_VALUE) return;
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Closing Device Handle 0x%X", Addr(m_hFile));
  CloseHandle(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
}

void CDevice::UniqueNameChanged() {
  if (m_hFile == INVALID_HANDLE_VALUE) return;
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"UniqueNameChanged Entered, closing and re-opening device");
  Close();
  Open();
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"UniqueNameChanged Exit");
}

// ---- Single transfers -----------------------------------------------------------------
DWORD CDevice::Read(LPVOID pBuffer, DWORD dwSize, bool bRecover) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device Read Entered.");
  if (DataLogOn(LOG_INFO))
    _LogDataFmtInfo(L"Device Read Params: Bufffer = 0x%X, Size = %d", Addr(pBuffer), dwSize);
  bool ok = false;
  const DWORD bytes = Transfer(Op::kRead, 0, nullptr, 0, pBuffer, dwSize, bRecover, &ok);
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device Read Exit. Bytes Read %d", bytes);
  return bytes;
}

DWORD CDevice::Write(LPCVOID pBuffer, DWORD dwSize, bool bRecover) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device Write Entered.");
  if (DataLogOn(LOG_INFO))
    _LogDataFmtInfo(L"Device Write Params: Buffer = 0x%X, Size = %d", Addr(pBuffer), dwSize);
  bool ok = false;
  const DWORD bytes = Transfer(Op::kWrite, 0, const_cast<LPVOID>(pBuffer), dwSize, nullptr, 0, bRecover, &ok);
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device Write Exit. Bytes Written %d", bytes);
  return bytes;
}

BOOL CDevice::DeviceIoControl(DWORD dwControlCode, LPVOID pIn, DWORD dwInSize, LPVOID pOut, DWORD dwOutSize,
                              LPDWORD pdwBytesReturned, bool bRecover) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"DeviceIoControl Entered.");
  if (DataLogOn(LOG_INFO))
    _LogDataFmtInfo(
        L"DeviceIoControl Params: CC=0x%X, InBuff=0x%X, Size=%d, OutBuff=0x%X, Size=%d, ptrBytesReturned 0x%X",
        dwControlCode, Addr(pIn), dwInSize, Addr(pOut), dwOutSize, Addr(pdwBytesReturned));
  bool ok = false;
  const DWORD bytes = Transfer(Op::kIoControl, dwControlCode, pIn, dwInSize, pOut, dwOutSize, bRecover, &ok);
  if (pdwBytesReturned) *pdwBytesReturned = bytes;
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"DeviceIoControl Exit. Bytes Returned %d", pdwBytesReturned ? bytes : 0);
  return ok ? TRUE : FALSE;
}

// ---- A write and its queued reads -----------------------------------------------------
CDevice::ReadQueue::~ReadQueue() {
  bool pending = false;
  for (int i = 0; i < m_count; ++i) pending |= m_reads[i].state == State::kPending;
  if (pending) ::CancelIo(m_hFile);
  for (int i = 0; i < m_count; ++i)
    if (m_reads[i].ov.hEvent) ::CloseHandle(m_reads[i].ov.hEvent);
}

void CDevice::ReadQueue::Add(LPVOID pBuffer, DWORD dwSize) {
  if (m_count == kMaxReads) throw std::logic_error("ReadQueue: more reads than it holds");
  m_reads[m_count].buffer = pBuffer;
  m_reads[m_count].size = dwSize;
  ++m_count;
}

DWORD CDevice::WriteBehindReads(LPCVOID pOut, DWORD dwOutSize, bool bRecover, ReadQueue& reads) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device WriteBehindReads Entered.");
  const DWORD written = StartBehindReads(pOut, dwOutSize, bRecover, reads);
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device WriteBehindReads Exit. Bytes Written %d", written);
  return written;
}

DWORD CDevice::StartBehindReads(LPCVOID pOut, DWORD dwOutSize, bool bRecover, ReadQueue& reads) {
  using State = ReadQueue::State;
  reads.m_hFile = m_hFile;
  // Every read the wait of the write ended (it cancels all on failure)
  // or that was never started runs one by one after the write.
  const auto oneByOne = [&] {
    for (int i = reads.m_next; i < reads.m_count; ++i) reads.m_reads[i].state = State::kIdle;
  };
  m_dwLastError = 0;
  fvp::SetLastLinuxCause(nullptr, 0);
  // The reads are asked for first: the device meets them before the write
  // and sends the write's acknowledgement and the answers together. Reads
  // that cannot be started go one by one behind a lone write, which says
  // why and recovers what can be.
  bool queued = true;
  DWORD bytes = 0;
  for (int i = reads.m_next; i < reads.m_count && queued; ++i) {
    auto& slot = reads.m_reads[i];
    if (!slot.ov.hEvent) slot.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    queued = slot.ov.hEvent && !ReadFile(m_hFile, slot.buffer, slot.size, &bytes, &slot.ov) &&
             ::GetLastError() == ERROR_IO_PENDING;
    if (queued) slot.state = State::kPending;
  }
  // The write has ended when this returns, also when an exception leaves
  // its wait (no memory).
  struct InFlight {
    HANDLE file;
    OVERLAPPED ov{};
    bool pending = false;
    ~InFlight() {
      if (pending) ::CancelIo(file);
      if (ov.hEvent) ::CloseHandle(ov.hEvent);
    }
  } write{m_hFile};
  if (queued) write.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!queued || !write.ov.hEvent || WriteFile(m_hFile, pOut, dwOutSize, &bytes, &write.ov) ||
      ::GetLastError() != ERROR_IO_PENDING) {
    if (reads.HasNext()) ::CancelIo(m_hFile);
    oneByOne();
    return Write(pOut, dwOutSize, bRecover);
  }
  write.pending = true;
  m_dwLastError = ERROR_IO_PENDING;
  DWORD written = 0;
  const bool wrote = WaitOverlappedResult(&write.ov, m_dwTimeout, &written);
  write.pending = false;
  if (!wrote) {
    // The wait cancelled the reads with the write.
    oneByOne();
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"Device Write failed, GetLastError = 0x%08X, Linux cause: %hs", m_dwLastError,
                   LinuxCause());
    if (!bRecover || !IoErrorOccurred(m_dwLastError, 0, 2)) return 0;
    bool ok = false;
    written = Transfer(Op::kWrite, 0, const_cast<LPVOID>(pOut), dwOutSize, nullptr, 0, true, &ok, 1);
    return ok ? written : 0;
  }
  m_dwLastError = 0;
  // A write taken short: what the device answers to it is read afresh.
  if (written != dwOutSize && reads.HasNext()) {
    ::CancelIo(m_hFile);
    oneByOne();
  }
  return written;
}

DWORD CDevice::WaitQueuedRead(ReadQueue& reads) {
  using State = ReadQueue::State;
  if (!reads.HasNext()) return 0;
  auto& slot = reads.m_reads[reads.m_next++];
  if (slot.state == State::kIdle) {
    slot.state = State::kDone;
    return Read(slot.buffer, slot.size, false);
  }
  if (slot.state == State::kDone) return 0;  // ended by a failed wait before it
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device Read Entered.");
  m_dwLastError = ERROR_IO_PENDING;
  DWORD got = 0;
  const bool ok = WaitOverlappedResult(&slot.ov, m_dwTimeout, &got);
  slot.state = State::kDone;
  if (ok) {
    m_dwLastError = 0;
  } else {
    got = 0;
    // The failed wait cancelled every transfer of the file.
    for (int i = reads.m_next; i < reads.m_count; ++i) reads.m_reads[i].state = State::kDone;
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"Device Read failed, GetLastError = 0x%08X, Linux cause: %hs", m_dwLastError,
                   LinuxCause());
  }
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device Read Exit. Bytes Read %d", got);
  return got;
}

DWORD CDevice::CancelQueuedReads(ReadQueue& reads) {
  using State = ReadQueue::State;
  bool pending = false;
  for (int i = reads.m_next; i < reads.m_count; ++i) pending |= reads.m_reads[i].state == State::kPending;
  if (pending) ::CancelIo(reads.m_hFile);
  // Once CancelIo returns each read has ended: with what it brought before,
  // or aborted.
  DWORD brought = 0;
  for (; reads.m_next < reads.m_count; ++reads.m_next) {
    auto& slot = reads.m_reads[reads.m_next];
    DWORD got = 0;
    if (slot.state == State::kPending && GetOverlappedResult(reads.m_hFile, &slot.ov, &got, FALSE))
      brought += got;
    slot.state = State::kDone;
  }
  return brought;
}

// ---- Starting and waiting for a transfer ----------------------------------------------
DWORD CDevice::Transfer(Op op, DWORD dwControlCode, LPVOID pIn, DWORD dwInSize, LPVOID pOut, DWORD dwOutSize,
                        bool bRecover, bool* pbOk, LONG firstRetry) {
  const wchar_t* failLine = op == Op::kRead ? L"Device Read failed, GetLastError = 0x%08X, Linux cause: %hs"
                            : op == Op::kWrite
                                ? L"Device Write failed, GetLastError = 0x%08X, Linux cause: %hs"
                                : L"DeviceIoControl failed, GetLastError = 0x%08X, Linux cause: %hs";
  const LONG direction = op == Op::kRead ? 1 : op == Op::kWrite ? 2 : (pOut ? 1 : 2);
  // A transfer still running when an exception leaves the wait (no memory)
  // is cancelled, so nothing completes into this frame's OVERLAPPED.
  struct InFlight {
    HANDLE file;
    OVERLAPPED& ov;
    bool pending = false;
    ~InFlight() {
      if (pending) ::CancelIo(file);
      if (ov.hEvent) ::CloseHandle(ov.hEvent);
      ov.hEvent = nullptr;
    }
  };
  OVERLAPPED ov{};
  DWORD bytes = 0;
  for (LONG retry = firstRetry;; ++retry) {
    m_dwLastError = 0;
    fvp::SetLastLinuxCause(nullptr, 0);
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    InFlight flight{m_hFile, ov};
    if (!ov.hEvent) {
      m_dwLastError = ::GetLastError() ? ::GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
      if (LogOn(LOG_ERROR)) _LogFmtError(failLine, m_dwLastError, LinuxCause());
    } else {
      BOOL started = FALSE;
      switch (op) {
        case Op::kRead:
          started = ReadFile(m_hFile, pOut, dwOutSize, &bytes, &ov);
          break;
        case Op::kWrite:
          started = WriteFile(m_hFile, pIn, dwInSize, &bytes, &ov);
          break;
        case Op::kIoControl:
          started = ::DeviceIoControl(m_hFile, dwControlCode, pIn, dwInSize, pOut, dwOutSize, &bytes, &ov);
          break;
      }
      if (!started) {
        m_dwLastError = ::GetLastError();
        flight.pending = m_dwLastError == ERROR_IO_PENDING;
        // The wait ends the transfer: completed, or cancelled by it.
        if (flight.pending && WaitOverlappedResult(&ov, m_dwTimeout, &bytes)) {
          m_dwLastError = 0;
        } else if (LogOn(LOG_ERROR)) {
          _LogFmtError(failLine, m_dwLastError, LinuxCause());
        }
        flight.pending = false;
      }
    }
    if (m_dwLastError == 0 || !bRecover) break;
    // A failed attempt transferred nothing the caller may use.
    bytes = 0;
    if (!IoErrorOccurred(m_dwLastError, retry, direction)) break;
  }
  *pbOk = m_dwLastError == 0;
  return m_dwLastError == 0 ? bytes : 0;
}

bool CDevice::WaitOverlappedResult(OVERLAPPED* pOverlapped, DWORD dwTimeout, DWORD* pdwBytesXfer) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"WaitOverlappedResult Entered.");
  if (DataLogOn(LOG_INFO))
    _LogDataFmtInfo(L"WaitOverlappedResult Params: Timeout = %d ms, dwBytesXfer Pointer = 0x%X", dwTimeout,
                    Addr(pdwBytesXfer));
  bool result = false;
  const DWORD r = WaitWithMessagePump(pOverlapped->hEvent, dwTimeout);
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"WaitObject result 0x%08X", r);
  if (r == WAIT_OBJECT_0) {
    if (GetOverlappedResult(m_hFile, pOverlapped, pdwBytesXfer, FALSE)) {
      ResetEvent(pOverlapped->hEvent);
      result = true;
    } else {
      m_dwLastError = ::GetLastError();
      CancelIo(m_hFile);
    }
  } else {
    if (r == WAIT_TIMEOUT) m_dwLastError = WAIT_TIMEOUT;
    // Once CancelIo returns, nothing writes into the caller's buffer.
    CancelIo(m_hFile);
  }
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"WaitOverlappedResult Exit [%s]", result ? L"TRUE" : L"FALSE");
  return result;
}

// ---- I/O errors -----------------------------------------------------------------------
bool CDevice::IoErrorOccurred(DWORD dwError, LONG lRetry, LONG lDirection) {
  if (LogOn(LOG_ERROR)) _LogFmtError(L"IoErrorOccurred Entered");
  if (DataLogOn(LOG_ERROR))
    _LogDataFmtError(L"Params: Error = 0x%08X, Retry = %d, Direction = %s", dwError, lRetry,
                     DirectionName(lDirection));
  bool result = false;
  if (m_hFile != INVALID_HANDLE_VALUE && lRetry < 1 &&
      (dwError == ERROR_ACCESS_DENIED || dwError == ERROR_DEVICE_NOT_CONNECTED)) {
    if (LogOn(LOG_WARNING)) _LogFmtWarn(L"Attempting recovery from possible device disconnection");
    Close();
    result = Open();
    if (result) {
      if (LogOn(LOG_WARNING)) _LogFmtWarn(L"Recovered from device disconnection");
    } else if (LogOn(LOG_ERROR)) {
      _LogFmtError(L"Failed to recover from device disconnection");
    }
  }
  if (LogOn(LOG_ERROR)) _LogFmtError(L"IoErrorOccurred Exit [%s]", result ? L"TRUE" : L"FALSE");
  return result;
}
