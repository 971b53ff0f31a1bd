// The scanner logic of the button-application plug-in: finds the model's
// scanner among the still-image devices and reads its device key, keeps
// the friendly name that tells one scanner of the model from another,
// copies the application's profile for a second or further scanner, and
// answers the application's commands, scanning through the TWAIN wrapper.
//
// Everything runs on the application's thread, except that the watch
// thread reads the friendly name (FriendlyName() copies it under a lock).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "CTWAINwrap.h"
#include "log/LogClient.h"
#include "platform/atlbase.h"
#include "qp4/QPHardware.h"

class CQP4QRNHAL : public CLogClient {
 public:
  CQP4QRNHAL();
  ~CQP4QRNHAL() override;

  // The model's operations (results are _QPSTATUS values).
  virtual DWORD Initialize(_QPSCANINFO* pinfo);
  virtual DWORD Uninitialize(_QPSCANINFO* pinfo);
  virtual DWORD GetADFStatus();
  virtual DWORD Config(_QPSCANINFO* pinfo);
  virtual DWORD Start(_QPSCANINFO* pinfo);
  // Returns the byte count; `status` receives the read's status.
  virtual DWORD Read(_QPSCANINFO* pinfo, BYTE* buffer, DWORD size, DWORD* status);
  virtual DWORD Finish(_QPSCANINFO* pinfo);
  virtual DWORD Cancel();
  virtual DWORD CustomizeEvent(const char* name, _QPSCANINFO* pinfo);

  // Searches for a started scanner of the model whose name is the current
  // friendly name; `Status` (may be null) becomes 1 when one is found.
  HRESULT IsInstalled(LONG* Status);
  // Reads FriendlyName (`nameOnly`), or TWAIN_DS_PATH, INPROC_CLSID and
  // HAL_CLSID, of the device key `keyPath` under HKEY_LOCAL_MACHINE.
  bool ReadDriverKeyValues(const std::wstring& keyPath, bool nameOnly);
  // The friendly name becomes the ":"-separated list of the installed
  // scanners of the model; profiles are copied for numbered names.
  void PutListInFriendlyName();
  HRESULT Scan(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo, LONG size, BYTE* buffer, LONG* written);
  HRESULT ScanCommand(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo, _QPSTATUS* Status);

  std::wstring FriendlyName() const;
  DWORD LastStatus() const { return m_lastStatus; }
  const std::wstring& DataSourcePath() const { return m_strDataSourcePath; }
  CTWAINwrap* TwainWrapper() const { return m_pTwain.get(); }
  // The profile file of `friendlyName`, or empty when the name could reach
  // outside the profile folder or the folder is unknown.
  static std::wstring ProfilePath(const std::wstring& friendlyName);

 protected:
  void SetFriendlyName(const std::wstring& name);
  // Sleeps between two registry reads of a device key being written.
  virtual void RetryPause();

  DWORD m_lastStatus = 0;
  std::wstring m_strBaseFriendlyName;
  CComBSTR m_bstrSupportedImageCaps;
  CComBSTR m_bstrErrorMessage;  // never set
  std::wstring m_strHardwareId;
  std::wstring m_strDataSourcePath;
  _QPSCANINFO m_scanInfo{};
  LONG m_lMinWidth = 0;
  LONG m_lMinHeight = 0;
  bool m_bEndOfImage = false;
  DWORD m_lastScanStatus = 0;
  std::unique_ptr<CTWAINwrap> m_pTwain;

 private:
  // What the last ReadDriverKeyValues read.
  std::wstring m_strKeyFriendlyName;
  std::wstring m_strKeyTwainDsPath;
  std::wstring m_strKeyInprocClsid;
  std::wstring m_strKeyHalClsid;

  mutable std::mutex m_nameLock;  // guards m_strFriendlyName
  std::wstring m_strFriendlyName;
};
