// CQRNFolvanixLLD: the driver core for the scanner engine's command set,
// and CScannerLLD, the class of this model, which fills in its identity.
//
// Include as "core/CQRNFolvanixLLD.h" (link `lld_core`).
//
// Contract:
// - One object per open device handle; the export layer's busy mark gives
//   it to one call at a time. Every operation answers an LLDError (0 is
//   success) and logs its failures; a call in the wrong state answers
//   errWrongSequence and changes nothing.
// - Status: closed -> open (OpenScanner) -> locked (LockScanner) -> open
//   (UnlockScanner); the scan path moves locked <-> scanning; CloseScanner
//   ends in closed from any state. The destructor closes.
// - The device semaphore "Global\FV2650LLD_<instance>" (count 1, every
//   local user may open it) admits one handle of the machine between lock
//   and unlock; a holder that dies frees it. OpenScanner holds it only
//   while it initialises the device.
// - Process-wide device data (times, counters, support information, serial
//   number, firmware version: settings/DeviceStoredValues.h; the inquiry
//   data here) is read and written under its own lock; a second open in a
//   process that has initialised takes it from there without asking the
//   device when another handle holds the device.
// - Device answers are outside input: texts the device sends are put into
//   XML documents only after escaping, and loops driven by device bits are
//   bounded.
// - DoControlCode checks what the dispatcher owns (output sizes, the
//   pass-through buffers) before it calls an operation; the export layer
//   has checked the control word's flags. Codes not in the table, or sent
//   with other flag bits, answer errNotImplemented.
#pragma once

#include <optional>
#include <string>

#include "core/CQRNBaseLLD.h"
#include "device/CallGuard.h"
#include "device/FolvanixInterface.h"
#include "device/USBDevice.h"
#include "scan/ScanState.h"
#include "settings/CScannerSettings_Fvx.h"

// Sizes the open and the information query use.
constexpr DWORD kKeyEventDrainLimit = 64;        // events read at most while draining
constexpr DWORD kPassThroughTimeout = 600000;    // ms: the long limit of a raw command
constexpr size_t kPassThroughHeaderLength = 33;  // "0x%08X 0x%08X 0x%08X "

// A parsed pass-through command text.
struct PassThroughCommand {
  DWORD dwDirection = 0;  // kDirIn, kDirOut, or anything else for no data
  DWORD dwCdbLength = 0;  // 1 to kMaxCdbLength
  DWORD dwDataLength = 0;
  BYTE abyCdb[kMaxCdbLength] = {};
};

class MSXML6StoreBSTR;

namespace lld {

// Reads a pass-through command text: three "0x%08X " fields, then the
// command bytes as "0x%02X " each, the blank after the last one included.
// errInvalidParameter for a short or malformed text, a command length of 0
// or above the packet's 12-byte field.
LLDError ParsePassThrough(const wchar_t* text, PassThroughCommand* pCommand);

// Text for a CDATA section: characters XML cannot carry are dropped and
// "]]>" is split across two sections, so the document stays well formed.
std::wstring CDataText(const std::wstring& text);
// Text for element content: as CDataText, with "&", "<" and ">" escaped.
std::wstring XmlText(const std::wstring& text);
// The text without the characters XML cannot carry (control characters
// other than tab, line feed and carriage return; U+FFFE, U+FFFF; lone
// surrogates).
std::wstring XmlChars(const std::wstring& text);
// Device bytes as text, one character per byte up to the first zero,
// without the characters XML cannot carry.
std::wstring TextFromDeviceBytes(const BYTE* bytes, size_t count);
}  // namespace lld

class CQRNFolvanixLLD : public CQRNBaseLLD, protected CScanState {
 public:
  explicit CQRNFolvanixLLD(const std::wstring& devicePath);
  ~CQRNFolvanixLLD() override;

  LLDError DoControlCode(DWORD dwControlCode, LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn,
                         PVOID pOut, SIZE_T* pstOutBuffSize) override;
  LLDError Read(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary) override;

  // ---- Open, lock and status ----------------------------------------------
  // GetStatus asks the device only when locked; m_ulStatus never changes.
  virtual ULONG GetStatus();
  // `pIn` holds a 32-bit time-out in milliseconds (`stSizeIn` at least 4).
  virtual LLDError LockScanner(PVOID pIn, SIZE_T stSizeIn);
  virtual LLDError UnlockScanner();
  virtual LLDError OpenScanner();
  virtual LLDError CloseScanner();
  // Rebuilds the settings from the template and the stored values; sends
  // nothing. `*pstrOut` gets the new current-settings document.
  virtual LLDError ResetCurrentSettings(BSTR* pstrOut);
  virtual LLDError ResetHardware();
  virtual LLDError CancelOperation();

  // ---- Scanner information and settings -------------------------------------
  // The <QRNScanner> document; read from the device when the call can lock
  // it, else from the process-wide cache.
  virtual LLDError GetScannerInfoString(BSTR* pstrOut);
  virtual LLDError GetScannerSupportedString(BSTR* pstrOut);
  virtual LLDError GetScannerCurrentString(BSTR* pstrOut);
  // Merges a settings request. Changed sleep and power-off times go to the
  // device at once, only when the merge answered 0; when they cannot be
  // sent, the previous times and current document are restored.
  virtual LLDError SetScannerCurrentString(LPCWSTR strXML);

  // ---- Buttons, sensors, indicators, firmware, LCD (other parts) -------------
  virtual LLDError PollSensor(PVOID pOut, LPCWSTR strXMLIn);
  virtual LLDError PollButton(PVOID pOut, LPCWSTR strXMLIn);
  virtual LLDError ReadButtons();
  virtual LLDError DownloadFirmware(const BYTE* pMaster, DWORD dwMasterSize, const BYTE* pSlave,
                                    DWORD dwSlaveSize);
  virtual LLDError WriteFirmware(PVOID pIn, SIZE_T stSizeIn, LPCWSTR strXMLIn);
  virtual LLDError WriteDefaultFirmware();
  virtual LLDError GetIndicator(PVOID pOut, SIZE_T* pstOutBuffSize, LPCWSTR strXMLIn);
  virtual LLDError SetIndicator(PVOID pIn, SIZE_T stSizeIn, LPCWSTR strXMLIn);
  virtual LLDError ResetScannerCounter(PVOID pIn, SIZE_T stSizeIn, LPCWSTR strXMLIn);
  virtual LLDError ExecControl(PVOID pIn, SIZE_T stSizeIn, LPCWSTR strXMLIn);
  virtual LLDError SessionStateChanged(PVOID pIn, SIZE_T stSizeIn);
  virtual LLDError ShowLCDSplash();
  virtual LLDError SetLCDColors(PVOID pIn, SIZE_T stSizeIn);
  virtual LLDError WriteToLCD(PVOID pIn, SIZE_T stSizeIn);
  virtual LLDError PollButtons(BSTR* pstrOut);
  LLDError ParseFirmwareImage(const BYTE* pImage, DWORD dwSize, char* pVersion, DWORD dwVersionLength);
  virtual bool CheckFirmwareBuffers(const BYTE* pMaster, DWORD dwMasterSize, const BYTE* pSlave,
                                    DWORD dwSlaveSize);

  // ---- Pass-through and power-off limits ------------------------------------
  // Only when locked. `*pstrOut` gets "0x00000000" or "0xFFFFFFFF".
  virtual LLDError PassThrough(LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn, PVOID pOut,
                               SIZE_T* pstOutBuffSize);
  // Sets the process-wide power-off limits from the 96-byte inquiry answer
  // and the system's region; true when limits apply to this device.
  virtual bool UpdatePowerOffLimits(const BYTE* pInquiry);

  // ---- Scan path (lld/scan) ---------------------------------------------------
  // Starts a session when none runs (m_ulBoundary is boundarySession):
  // copies what the settings give, sends windows, tables and parameters,
  // checks for paper and sends SCAN; 0 when the scan has started.
  virtual LLDError PrepareScan();
  // Describes one block of `dwBytes` in a new document (*pstrMetaData,
  // null on failure); false when the document cannot be built.
  virtual bool GenerateMetaData(DWORD dwBytes, bool bEndOfImage, BSTR* pstrMetaData, LPCWSTR strSourceId,
                                bool bBack);

  // The device text of a result code (the engine's table).
  std::wstring GetLastErrorString(LONG error);

  // Copies of the process-wide cache and the settings model's default
  // firmware version.
  static std::wstring GetCachedSerialNumber();
  static std::wstring GetCachedFirmwareVersion();
  std::wstring GetDefaultFirmwareVersion() const { return m_Settings.m_strDefaultFirmwareVersion; }

 protected:
  LLDError OpenDeviceSemaphore();
  LLDError ReserveDeviceSemaphore(DWORD dwMilliseconds);
  void ReleaseDeviceSemaphore();
  LLDError GetScannerCfg(bool bSemaphoreHeld);
  // Reads key events until none is pending, at most kKeyEventDrainLimit,
  // ending at the first failed read.
  void DrainKeyEvents();
  void SetCommandTimeout(DWORD dwMilliseconds);
  // The condition the sense cache holds (errOK after a command that
  // succeeded).
  LLDError LastDeviceError();
  // The answer for every device command that failed: its condition, or
  // errDriverCrashed when the device gave none (a check condition with no
  // sense, a refusal without I/O), so that a failure never reads as
  // success.
  LLDError FailedCommandError();
  // Reads the times, counters and support information into the cache.
  bool ReadDeviceValues();
  // Reads the counters and support information, then stores them with the
  // given times and applies them to the settings model; false (logged)
  // when a read fails, with nothing stored.
  bool ReadCountersAndSupport(WORD wSleepTime, WORD wOffTime);
  std::wstring BuildScannerInfo();

  // Scan path helpers (lld/scan).
  LLDError WaitScannerReady(DWORD dwTimeout);
  // GenerateMetaData's steps.
  bool MetaFailure(const std::wstring& why);
  lld::MetaTemplate PrepareMetaTemplate();
  lld::MetaStream PrepareMetaStream(LPCWSTR strSourceId, int side);
  std::optional<std::wstring> ReadStreamFormat(MSXML6StoreBSTR& settings, lld::MetaStream* pStream);
  bool AppendImageEnd(const lld::MetaTemplate& form, int side, std::wstring* pOut);
  // PrepareScan's steps.
  LLDError CopySessionSettings();
  static DWORD BackgroundLineBytes(const WindowDescriptor& front);
  void SendClock();
  LLDError SendGammaTables();
  LLDError SendWindows();
  LLDError SendParameters(BYTE features);
  LLDError WaitForDataBuffer(DWORD dwTimeout, DWORD* pdwAvailable);
  // How a session ends: after its last sheet (or the image limit), after a
  // failed read, before any block when the device did not start again, or
  // aborted with the device released.
  enum class SessionEnd { kLastSheet, kReadFailed, kRestartFailed, kAborted };
  // The one end of every session: the boundary 6, and what `how` adds;
  // answers `code`.
  LLDError EndSession(SessionEnd how, LONG code, DWORD* pdwBoundary);
  // EndSession(kAborted) for a Read that delivers nothing: no data, no
  // description.
  LLDError AbortRead(LONG code, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary);
  // Read's phases.
  LLDError ReadOneBlock(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary);
  LLDError StartSessionOrSheet();
  std::optional<LLDError> RestartAfterWait(DWORD* pdwBoundary);
  std::optional<LLDError> CheckHandFedSheet();
  LLDError FinishBlock(LLDError result, int startSide, bool bCompressed, SIZE_T* pstActualSizeOut,
                       BSTR* pstrMetaOut, DWORD* pdwBoundary);
  // The read loop and its phases.
  struct ReadCall;
  enum class LoopStep { kAgain, kDone, kReturn };
  LLDError ReadScanData(PBYTE pbyBuffer, SIZE_T* pstSize, BSTR* pstrMeta, DWORD* pdwBoundary,
                        bool bCompressed);
  std::optional<LLDError> WaitForSideData(ReadCall& c);
  std::optional<LLDError> BeginSideBlock(ReadCall& c, int side);
  LoopStep AfterFailedRead(ReadCall& c, int side, LLDError* pEnded);
  std::optional<LLDError> EndImage(ReadCall& c, int side, DWORD n, LONG* pResult, bool* pSideStillOpen);
  LoopStep BackOnlyStep(ReadCall& c, int side);
  LLDError OnImageEnd();
  LLDError PrepareNextSheet(DWORD* pdwAvailable);
  // `iSide`: the side that was current when the Read began.
  void ApplyControlSheet(int iSide);

  CUSBDevice m_ScannerDevice;
  CFolvanixInterface m_FolvanixScanner;
  CScannerSettings_Fvx m_Settings;
  DWORD m_dwCommandTimeout = 500;      // restored after long operations
  DWORD m_dwFirmwareTimeout = 300000;  // while firmware is sent
  DWORD m_dwCancelTimeout = 10000;     // set by a cancel and after a failed read
  LONG m_errDFDErrWait = errOK;        // deferred double-feed or folded-corner condition
  UINT m_uSettingsResource = 110;
  UINT m_uMetaDataResource = 120;
  UINT m_uMasterFirmwareResource = 0;
  UINT m_uSlaveFirmwareResource = 0;
};

class CScannerLLD : public CQRNFolvanixLLD {
 public:
  explicit CScannerLLD(const std::wstring& devicePath);
  ~CScannerLLD() override;
};
