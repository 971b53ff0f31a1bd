// The TWAIN scan wrapper: turns the button application's scan commands
// into a conversation with the product's data source through one session
// (open, configure, enable without user interface, wait for a transfer,
// memory transfer of whole rows into the application's buffer, end of
// transfer page by page), and maps TWAIN results to _QPSTATUS values.
// CTWAINwrapOver is the model's subclass with its fixed tone tables.
//
// All operations run on the application's thread; the wait in Start pumps
// that thread's messages.
#pragma once

#include <cstdint>
#include <memory>

#include "CTWAINSession.h"
#include "log/LogClient.h"
#include "qp4/QPHardware.h"

class CTWAINwrap : public CLogClient {
 public:
  CTWAINwrap();
  ~CTWAINwrap() override;

  virtual DWORD Initialize(_QPSCANINFO* pinfo, const wchar_t* dataSourcePath);
  virtual DWORD Uninitialize(_QPSCANINFO* pinfo);
  virtual DWORD GetADFStatus();
  virtual DWORD Config(_QPSCANINFO* pinfo);
  virtual DWORD Start(_QPSCANINFO* pinfo);
  // Delivers whole rows into `buffer`; the answer is the byte count.
  virtual DWORD Read(_QPSCANINFO* pinfo, BYTE* buffer, DWORD size, DWORD* status, bool* end);
  virtual DWORD Finish(_QPSCANINFO* pinfo);
  virtual DWORD Cancel();
  // True when `buffer` (of `length` bytes) received the 256-byte tone table
  // of `type` (1 red, 2 green, 3 blue, else grey). The base has none.
  virtual bool GetToneTable(int type, _QPSCANINFO* pinfo, BYTE* buffer, DWORD length);
  virtual DWORD MapTWAINResult(TW_UINT32 result);

  // The session, for tests and the scan configuration; null without one.
  CTWAINSession* Session() const { return m_session.get(); }
  TW_UINT32 InstanceId() const { return m_instanceId; }

 protected:
  // The application identity handed to the session for `instanceId`.
  static TW_IDENTITY ApplicationIdentity(TW_UINT32 instanceId);

 private:
  void CloseSessionAfterFailure();
  void ReadPageAddress(_QPSCANINFO* pinfo, bool early);
  DWORD WaitForTransfer(HANDLE event);

  std::unique_ptr<CTWAINSession> m_session;
  std::uint64_t m_bytesDone = 0;   // bytes of the current image delivered
  std::uint64_t m_imageBytes = 0;  // Lines x WidthBytes of the current image
  bool m_transferActive = false;   // enabled, a transfer sequence under way
  bool m_feederDone = false;       // the last page delivered, or cancelled
  bool m_morePending = false;      // further transfers at the last end of transfer
  TW_UINT32 m_instanceId = 0;      // key in the session map; 0 without a session
  DWORD m_lastReadStatus = 0;      // status of the last Read
};

class CTWAINwrapOver : public CTWAINwrap {
 public:
  bool GetToneTable(int type, _QPSCANINFO* pinfo, BYTE* buffer, DWORD length) override;
};
