// CDevice: one device file opened for overlapped I/O. Every transfer is
// started overlapped and waited for with the device's time-out while the
// calling thread's messages keep flowing; a transfer that does not finish
// in time is cancelled (nothing writes into the caller's buffer after
// that), and a recoverable transfer that fails with a lost handle is
// repeated once after reopening.
#pragma once

#include <string>

#include "log/LogClient.h"
#include "platform/devicefile.h"
#include "platform/types.h"

class CDevice : public CLogClient {
 public:
  CDevice();
  // Does not close the file: the driver's close does.
  ~CDevice() override;

  void SetUniqueName(const std::wstring& path);
  std::wstring GetUniqueName() const { return m_strUniqueName; }

  virtual BOOL DeviceIoControl(DWORD dwControlCode, LPVOID pIn, DWORD dwInSize, LPVOID pOut, DWORD dwOutSize,
                               LPDWORD pdwBytesReturned, bool bRecover);
  // Bytes read or written; 0 on failure (see GetLastIoError).
  virtual DWORD Read(LPVOID pBuffer, DWORD dwSize, bool bRecover);
  virtual DWORD Write(LPCVOID pBuffer, DWORD dwSize, bool bRecover);
  // The reads of a write's answer, queued behind it as an asynchronous USB
  // stack queues its transfers: WriteBehindReads starts them in order, then
  // the write, so the device finds each read waiting as it answers. The
  // caller waits for them in order (WaitQueuedRead) and ends those it no
  // longer needs (CancelQueuedReads). The queue's end cancels what is
  // still running, so nothing completes into a buffer after it: it must
  // end before its buffers do.
  class ReadQueue {
   public:
    static constexpr int kMaxReads = 3;
    ReadQueue() = default;
    ~ReadQueue();
    ReadQueue(const ReadQueue&) = delete;
    ReadQueue& operator=(const ReadQueue&) = delete;

    void Add(LPVOID pBuffer, DWORD dwSize);
    // Reads not yet waited for (or cancelled).
    bool HasNext() const { return m_next < m_count; }
    LPVOID NextBuffer() const { return m_reads[m_next].buffer; }
    DWORD NextSize() const { return m_reads[m_next].size; }

   private:
    friend class CDevice;
    // kIdle: not started (WaitQueuedRead runs it as a plain Read).
    enum class State { kIdle, kPending, kDone };
    struct Slot {
      LPVOID buffer = nullptr;
      DWORD size = 0;
      State state = State::kIdle;
      OVERLAPPED ov{};
    };
    Slot m_reads[kMaxReads];
    int m_count = 0;
    int m_next = 0;  // the read the caller waits for next
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
  };
  // Starts the queue's reads, then the write, and waits for the write;
  // the bytes written. With `bRecover` a failed write is recovered as
  // Write recovers it; after a failed or short write, and when the reads
  // cannot be started, the reads run one by one after it (WaitQueuedRead).
  virtual DWORD WriteBehindReads(LPCVOID pOut, DWORD dwOutSize, bool bRecover, ReadQueue& reads);
  // Waits for the queue's next read: the bytes it brought into its buffer,
  // 0 on failure (see GetLastIoError) or when none is left. A failed wait
  // ends the reads behind it.
  virtual DWORD WaitQueuedRead(ReadQueue& reads);
  // Ends the reads not waited for; the bytes those had brought before the
  // cancel (they lie in their buffers, in queue order).
  virtual DWORD CancelQueuedReads(ReadQueue& reads);
  virtual bool Open();
  virtual void Close();
  virtual void UniqueNameChanged();
  // True asks the caller to try the transfer again. Direction 1 read, 2 write.
  virtual bool IoErrorOccurred(DWORD dwError, LONG lRetry, LONG lDirection);

  bool WaitOverlappedResult(OVERLAPPED* pOverlapped, DWORD dwTimeout, DWORD* pdwBytesXfer);

  // The time-out of each transfer, in milliseconds.
  void SetTimeout(DWORD dwTimeout);
  DWORD GetTimeout() const { return m_dwTimeout; }
  // Win32 error of the latest transfer attempt (0x102 after a time-out).
  DWORD GetLastIoError() const { return m_dwLastError; }
  bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }

 protected:
  std::wstring m_strUniqueName;  // the device path given to CreateFileW
  DWORD m_dwTimeout = 10000;     // wait for each overlapped transfer
  HANDLE m_hFile = INVALID_HANDLE_VALUE;
  DWORD m_dwLastError = 0;

 private:
  enum class Op { kRead, kWrite, kIoControl };
  // WriteBehindReads between its trace lines.
  DWORD StartBehindReads(LPCVOID pOut, DWORD dwOutSize, bool bRecover, ReadQueue& reads);
  // The shared pattern of Read, Write and DeviceIoControl.
  // `firstRetry` 1 continues after a first attempt made elsewhere.
  DWORD Transfer(Op op, DWORD dwControlCode, LPVOID pIn, DWORD dwInSize, LPVOID pOut, DWORD dwOutSize,
                 bool bRecover, bool* pbOk, LONG firstRetry = 0);
};
