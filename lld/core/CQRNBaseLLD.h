// CQRNBaseLLD: the model-independent base of a driver object, one per open
// device handle. It holds the identity strings, the status members, the
// background data and last metadata of a scan, the resource loader and the
// device-key lookup, and answers the device codes every model shares.
//
// Include as "core/CQRNBaseLLD.h" (link `lld_core`).
//
// Contract:
// - Construction reads the registry and file versions only; the device is
//   not touched. The TWAIN data source version comes from the file named by
//   the device key's "TWAIN_64_PATH" (64-bit processors) or "TWAIN_DS_PATH";
//   the driver version from this library's own file; "X, X, X, X" when
//   either is unknown.
// - One call at a time per object: the export layer's busy mark serialises
//   them. Nothing here takes a lock of its own.
// - Every string handed out is a new BSTR the caller frees.
#pragma once

#include <string>

#include "api/LLDTypes.h"
#include "log/LogClient.h"
#include "platform/bstr.h"
#include "platform/types.h"

class CQRNBaseLLD : public CLogClient {
 public:
  explicit CQRNBaseLLD(const std::wstring& devicePath);
  ~CQRNBaseLLD() override;

  // The base answers ccGetFirmwareVersion and ccGetBackgroundData and
  // errNotImplemented for every other code.
  virtual LLDError DoControlCode(DWORD dwControlCode, LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn,
                                 SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstOutBuffSize);
  virtual LLDError Read(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary);

  // The text of XML resource `id` of `module` as a new BSTR, without its
  // byte-order mark, ending at its first zero unit; false when the resource
  // is missing or has no mark.
  static bool GetXMLfromResources(HMODULE module, BSTR* pstrOut, UINT id);

  // A value of the device's key under the image class key: the subkey whose
  // "SymbolicName" equals `devicePath` exactly (case-sensitive). Empty when
  // there is no such key, or the value is missing, not text or longer than
  // 1024 bytes.
  static std::wstring GetDeviceKeyValue(const std::wstring& valueName, const std::wstring& devicePath);

  const std::wstring& GetDevicePath() const { return m_strDevicePath; }
  const std::wstring& GetTwainDSVersion() const { return m_strTwainDSVersion; }
  const std::wstring& GetDriverVersion() const { return m_strDriverVersion; }
  ULONG GetStatusMember() const { return m_ulStatus; }

 protected:
  LLDError GetFirmwareVersion(BSTR* pstrOut);
  LLDError GetBackgroundData(PVOID pOut, SIZE_T* pstOutBuffSize, BSTR* pstrOut);

  std::wstring m_strDevicePath;       // names the device file, semaphore and present event
  std::wstring m_strSemaphorePrefix;  // set by the model class
  HANDLE m_hSemaphore = nullptr;      // the device semaphore (held between lock and unlock)
  bool m_bSemaphoreHeld = false;
  std::wstring m_strTwainDSVersion = L"X, X, X, X";
  std::wstring m_strDriverVersion = L"X, X, X, X";
  std::wstring m_strFirmwareVersion;  // filled when the device is opened
  std::wstring m_strSerialNumber;     // filled when the device is opened
  BYTE* m_pbyBackground = nullptr;    // background data of the last image (new[])
  DWORD m_dwBackgroundSize = 0;
  BSTR m_strLastMetaData = nullptr;   // copy of the last metadata document
  ULONG m_ulStatus = statusClosed;
  ULONG m_ulBoundary = 0;
  DWORD m_dwDeviceTimeout = 5000;     // ms: semaphore at open, ordinary commands
  DWORD m_dwMaxIndicatorValue = 9;
};

// The module (FV2650LD) whose resources and file the driver objects read;
// set when the library is attached.
HMODULE LLDModule();
void SetLLDModule(HMODULE module);

namespace lld {
// Whether the device's present event exists and is set (tested, never
// waited for).
bool IsDevicePresent(const std::wstring& devicePath);
}  // namespace lld
