// Control-code dispatch and the pass-through of raw command blocks.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "core/CQRNFolvanixLLD.h"
#include "log/FuncTrace.h"

namespace {

// Codes that write a 32-bit value into pOut.
constexpr SIZE_T kValueSize = sizeof(DWORD);

// "0x" and exactly `digits` hexadecimal digits at `text`.
bool ReadHex(const wchar_t* text, int digits, DWORD* value) {
  if (text[0] != L'0' || (text[1] != L'x' && text[1] != L'X')) return false;
  const size_t length = std::wcslen(text + 2);
  const auto wanted = static_cast<size_t>(digits);
  return lld::ReadHexDigits(std::wstring_view(text + 2, std::min(length, wanted)), wanted, value) == wanted;
}

}  // namespace

namespace lld {

LLDError ParsePassThrough(const wchar_t* text, PassThroughCommand* pCommand) {
  if (!text) return errInvalidParameter;
  const size_t length = std::wcslen(text);
  if (length < kPassThroughHeaderLength) return errInvalidParameter;
  DWORD fields[3];
  for (int i = 0; i < 3; ++i) {
    const wchar_t* field = text + 11 * i;
    if (!ReadHex(field, 8, &fields[i]) || field[10] != L' ') return errInvalidParameter;
  }
  PassThroughCommand command;
  command.dwDirection = fields[0];
  command.dwCdbLength = fields[1];
  command.dwDataLength = fields[2];
  // The packet's command field holds 12 bytes; a longer block cannot be
  // sent, and one shorter than the shortest command (6 bytes) would leave
  // the device waiting for a command that never comes whole.
  if (command.dwCdbLength < kMinCdbLength || command.dwCdbLength > kMaxCdbLength) return errInvalidParameter;
  if (length < kPassThroughHeaderLength + 5 * command.dwCdbLength) return errInvalidParameter;
  for (DWORD i = 0; i < command.dwCdbLength; ++i) {
    const wchar_t* field = text + kPassThroughHeaderLength + 5 * i;
    DWORD byte;
    if (!ReadHex(field, 2, &byte) || field[4] != L' ') return errInvalidParameter;
    command.abyCdb[i] = static_cast<BYTE>(byte);
  }
  *pCommand = command;
  return errOK;
}

}  // namespace lld

namespace {

// The arguments of one control call, as DoControlCode got them.
struct ControlArgs {
  DWORD code;
  LPCWSTR xmlIn;
  BSTR* out;
  PVOID in;
  SIZE_T sizeIn;
  PVOID outBuffer;
  SIZE_T* outSize;
};

// Sensor and button polls write one 32-bit value; the size says how much.
LLDError Poll(CQRNFolvanixLLD& d, const ControlArgs& a,
              LLDError (CQRNFolvanixLLD::*operation)(PVOID, LPCWSTR)) {
  if (*a.outSize < kValueSize) return errInvalidParameter;
  const LLDError result = (d.*operation)(a.outBuffer, a.xmlIn);
  *a.outSize = result == errOK ? kValueSize : 0;
  return result;
}

LLDError Status(CQRNFolvanixLLD& d, const ControlArgs& a) {
  if (*a.outSize < kValueSize) return errInvalidParameter;
  const DWORD status = d.GetStatus();
  std::memcpy(a.outBuffer, &status, kValueSize);
  *a.outSize = kValueSize;
  return errOK;
}

LLDError NotImplemented(CQRNFolvanixLLD&, const ControlArgs&) { return errNotImplemented; }

struct Route {
  DWORD code;
  LLDError (*run)(CQRNFolvanixLLD& d, const ControlArgs& a);
};

// The device codes this driver object answers; the others go to its base.
// The pass-through is DoControlCode's own (it sets the command time-out).
const Route kRoutes[] = {
    {ccLockScanner, [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.LockScanner(a.in, a.sizeIn); }},
    {ccUnlockScanner, [](CQRNFolvanixLLD& d, const ControlArgs&) { return d.UnlockScanner(); }},
    {ccGetStatus, Status},
    {ccGetScannerInfo,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.GetScannerInfoString(a.out); }},
    {ccPollSensor,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return Poll(d, a, &CQRNFolvanixLLD::PollSensor); }},
    {ccGetSupportedSettings,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.GetScannerSupportedString(a.out); }},
    {ccGetCurrentSettings,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.GetScannerCurrentString(a.out); }},
    {ccSetCurrentSettings,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.SetScannerCurrentString(a.xmlIn); }},
    {ccResetCurrentSettings,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.ResetCurrentSettings(a.out); }},
    {ccResetHardware, [](CQRNFolvanixLLD& d, const ControlArgs&) { return d.ResetHardware(); }},
    {ccCancelOperation, [](CQRNFolvanixLLD& d, const ControlArgs&) { return d.CancelOperation(); }},
    {ccWriteFirmware,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.WriteFirmware(a.in, a.sizeIn, a.xmlIn); }},
    {ccPollButton,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return Poll(d, a, &CQRNFolvanixLLD::PollButton); }},
    {ccGetIndicator, [](CQRNFolvanixLLD& d,
                        const ControlArgs& a) { return d.GetIndicator(a.outBuffer, a.outSize, a.xmlIn); }},
    {ccSetIndicator,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.SetIndicator(a.in, a.sizeIn, a.xmlIn); }},
    {ccExecControl,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.ExecControl(a.in, a.sizeIn, a.xmlIn); }},
    {ccResetScannerCounter,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.ResetScannerCounter(a.in, a.sizeIn, a.xmlIn); }},
    {ccSessionStateChanged,
     [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.SessionStateChanged(a.in, a.sizeIn); }},
    {ccGetCalibrationStatus, NotImplemented},
    {ccStartCalibration, NotImplemented},
    {ccGetCleaningStatus, NotImplemented},
    {ccStartCleaning, NotImplemented},
    {ccPollButtons, [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.PollButtons(a.out); }},
    {ccWriteDefaultFirmware, [](CQRNFolvanixLLD& d, const ControlArgs&) { return d.WriteDefaultFirmware(); }},
    {ccLCDSplash, [](CQRNFolvanixLLD& d, const ControlArgs&) { return d.ShowLCDSplash(); }},
    {ccSetLCDColors, [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.SetLCDColors(a.in, a.sizeIn); }},
    {ccWriteToLCD, [](CQRNFolvanixLLD& d, const ControlArgs& a) { return d.WriteToLCD(a.in, a.sizeIn); }},
};

}  // namespace

LLDError CQRNFolvanixLLD::DoControlCode(DWORD dwControlCode, LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn,
                                        SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstOutBuffSize) {
  lld::Call call(this, L"DoControlCode", L"dwControlCode = %d", static_cast<int>(dwControlCode));
  if (dwControlCode == ccPassThrough) {
    // A raw command may take long, but never for ever: the command lock it
    // holds stops every other handle of the process.
    SetCommandTimeout(kPassThroughTimeout);
    const LLDError result = PassThrough(strXMLIn, pstrOut, pIn, stSizeIn, pOut, pstOutBuffSize);
    SetCommandTimeout(m_dwCommandTimeout);
    return call.Return(result);
  }
  const ControlArgs args{dwControlCode, strXMLIn, pstrOut, pIn, stSizeIn, pOut, pstOutBuffSize};
  for (const Route& route : kRoutes)
    if (route.code == dwControlCode) return call.Return(route.run(*this, args));
  return call.Return(
      CQRNBaseLLD::DoControlCode(dwControlCode, strXMLIn, pstrOut, pIn, stSizeIn, pOut, pstOutBuffSize));
}

LLDError CQRNFolvanixLLD::PassThrough(LPCWSTR strXMLIn, BSTR* pstrOut, PVOID pIn, SIZE_T stSizeIn, PVOID pOut,
                                      SIZE_T* pstOutBuffSize) {
  lld::Call call(this, L"PassThrough");
  if (!call.RequireStatus(m_ulStatus == statusLocked, m_ulStatus)) return call.Result();
  *pstrOut = nullptr;
  PassThroughCommand command;
  if (const LLDError e = lld::ParsePassThrough(strXMLIn, &command); e != errOK) return call.Return(e);

  // The data phase moves the caller's buffer: into pOut up to its size, or
  // the stSizeIn bytes of pIn. The header's data length is what the
  // command block asks for; one that the buffer cannot hold is refused.
  BYTE* buffer = nullptr;
  DWORD length = 0;
  int direction = kDirNone;
  if (command.dwDirection == kDirIn) {
    if (!pOut || !pstOutBuffSize || *pstOutBuffSize == 0 || *pstOutBuffSize > kMaxDataLength ||
        command.dwDataLength > *pstOutBuffSize)
      return call.Return(errInvalidParameter);
    buffer = static_cast<BYTE*>(pOut);
    length = static_cast<DWORD>(*pstOutBuffSize);
    direction = kDirIn;
  } else if (command.dwDirection == kDirOut) {
    if (!pIn || stSizeIn == 0 || stSizeIn > kMaxDataLength || command.dwDataLength > stSizeIn)
      return call.Return(errInvalidParameter);
    buffer = static_cast<BYTE*>(pIn);
    length = static_cast<DWORD>(stSizeIn);
    direction = kDirOut;
  }

  // The caller's REQUEST SENSE goes to the device, not to the stored sense.
  const bool ok =
      m_FolvanixScanner.DoSCSICommand(command.abyCdb, command.dwCdbLength, buffer, length, direction, false);
  const wchar_t* answer = ok ? L"0x00000000" : L"0xFFFFFFFF";
  *pstrOut = ::SysAllocString(answer);
  return call.Return(ok ? errOK : FailedCommandError());
}
