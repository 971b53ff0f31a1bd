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
  // A write and the read of its answer, both started before either is
  // waited for (as an asynchronous USB stack queues them), so the device
  // finds the read waiting once it has taken the write. With `bRecover` a
  // failed write is recovered as Write recovers it (the read then runs
  // after it); a write that fails or is taken short cancels the read.
  // Returns the bytes read, `*pdwWritten` the bytes written; 0 on failure
  // (see GetLastIoError).
  virtual DWORD WriteThenRead(LPCVOID pOut, DWORD dwOutSize, bool bRecover, LPVOID pIn, DWORD dwInSize,
                              DWORD* pdwWritten);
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
  // The shared pattern of Read, Write and DeviceIoControl.
  // `firstRetry` 1 continues after a first attempt made elsewhere.
  DWORD Transfer(Op op, DWORD dwControlCode, LPVOID pIn, DWORD dwInSize, LPVOID pOut, DWORD dwOutSize,
                 bool bRecover, bool* pbOk, LONG firstRetry = 0);
};
