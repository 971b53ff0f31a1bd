// The engine's command set: each method runs its entry of the command
// table (CommandSet.h) and adds what the table cannot say: a model's
// length, a side, the residue of a short read, the button's key events,
// the power-off time's rules.
//
// Divisions: running an entry; standard commands; vendor commands; sleep
// and power-off times; key events.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "api/LLDError.h"
#include "device/ByteOrder.h"
#include "device/CallGuard.h"
#include "device/CommandSet.h"
#include "device/FolvanixInterface.h"
#include "platform/sysinfo.h"
#include "platform/time.h"

namespace {

using lld::LoadBe16;
using lld::LoadBe24;
using lld::LoadBe32;
using lld::StoreBe16;
using lld::StoreBe24;
using lld::StoreBe32;

// -1 not asked yet, then 1 or 0; shared by every object of the process.
std::atomic<LONG> g_powerOffSupport{-1};

// The window byte of a 10-byte block picks the side: the back window when bBackSide is set, else
// the front one.
BYTE Window(bool bBackSide) { return bBackSide ? lld::kBackWindow : lld::kFrontWindow; }

// Entries of the supported-device table with model-specific commands.
bool IsLongFormModel(int entry) { return entry == 3 || entry == 4; }
// GetDeviceEntry gives -1 without a device; -1 is outside 0 to 2, so it counts as having a duplex
// LED and GetDuplexLED goes on to the exchange, which then fails.
bool HasNoDuplexLed(int entry) { return entry >= 0 && entry <= 2; }

// Packs 5-6-5 bits after clamping each channel to its field (red and blue at most 31, green at
// most 63); e.g. (40, 10, 3) gives 0xF800 | 0x0140 | 0x0003 = 0xF943.
WORD Rgb565(DWORD red, DWORD green, DWORD blue) {
  return static_cast<WORD>((std::min<DWORD>(red, 31) << 11) | (std::min<DWORD>(green, 63) << 5) |
                           std::min<DWORD>(blue, 31));
}

}  // namespace

// ---- Running an entry --------------------------------------------------------------

void CFolvanixInterface::DumpRecord(const lld::Operation& op, const void* record) {
  // Logs the record through its entry's field list to the data log or the main log, as the entry
  // asks; DumpTo::kNone logs nothing.
  if (op.dump == lld::DumpTo::kData && DataLogOn(LOG_INFO))
    _LogDataFmtInfo(L"%s", lld::Dump(record, op.fields).c_str());
  else if (op.dump == lld::DumpTo::kMain && LogOn(LOG_INFO))
    _LogFmtInfo(L"%s", lld::Dump(record, op.fields).c_str());
}

// Builds the command block from the entry, with nonzero arguments overriding its modifier and
// type, and moves the record in the entry's direction, converting between host and wire order with
// the entry's field list.
bool CFolvanixInterface::Exchange(const lld::Operation& op, void* pRecord, const lld::CommandArgs& args) {
  // `length` is the data phase's size; `asked` is only what the block requests and what a whole
  // answer must reach, so GetVersion on a long-form model asks 24 while reading into the entry's
  // length.
  const DWORD length = args.length ? args.length : op.length;
  const DWORD asked = args.blockLength ? args.blockLength : length;
  BYTE cdb[10] = {op.opcode};
  DWORD cdbLength = 6;
  // The 6-byte form carries only the one-byte allocation length at byte 4; the 10-byte form puts
  // the qualifier at 4, the window at 5 and the length as 24-bit big-endian at 6 to 8, e.g. 300
  // becomes 00 01 2C.
  if (op.form == lld::Cdb::k6) {
    cdb[4] = static_cast<BYTE>(asked);
  } else {
    cdbLength = 10;
    cdb[1] = args.modifier ? args.modifier : op.modifier;
    cdb[2] = args.type ? args.type : op.type;
    cdb[4] = args.qualifier;
    cdb[5] = args.window;
    StoreBe24(cdb + 6, asked);
  }
  auto* record = static_cast<BYTE*>(pRecord);
  if (op.direction == lld::kDirOut) {
    // Dumped before the copy is converted, so the log shows host order.
    DumpRecord(op, record);
    // The caller's record stays in host order: the wire form is a copy.
    std::vector<BYTE>& wire = m_recordCopy;
    wire.assign(record, record + length);
    lld::ToWire(wire.data(), op.fields);
    return DoSCSICommand(cdb, cdbLength, wire.data(), length, lld::kDirOut, true);
  }
  // A no-data entry gets a zero length; DoSCSICommand also drops the data phase when the buffer is
  // null or the length 0.
  bool ok =
      DoSCSICommand(cdb, cdbLength, record, op.direction == lld::kDirIn ? length : 0, op.direction, true);
  if (op.direction == lld::kDirIn) {
    // With `whole` set, an answer of fewer than `asked` bytes turns success into a check
    // condition; the record is converted to host order and dumped even when the exchange failed.
    if (args.whole) ok = WholeAnswer(ok, asked);
    lld::ToHost(record, op.fields);
    DumpRecord(op, record);
  }
  return ok;
}

// The traced form of Exchange, for entries that need nothing beyond their table entry and
// arguments.
bool CFolvanixInterface::Run(const lld::Operation& op, void* pRecord, const lld::CommandArgs& args) {
  lld::CommandCall trace(*this, op);
  return trace.Return(Exchange(op, pRecord, args));
}

// The next GetPowerOffSupport, in any object of the process, asks the device again.
void CFolvanixInterface::ResetProcessAnswers() { g_powerOffSupport = -1; }

// ---- Standard commands ---------------------------------------------------------

bool CFolvanixInterface::TestUnitReady() { return Run(lld::kTestUnitReady, nullptr); }

// FetchSense calls this into the sense cache while m_bSenseInProgress is set, which keeps
// PreparePackets from clearing the cache and FetchSense from running a second sense.
bool CFolvanixInterface::RequestSense(BYTE* pSense) {
  lld::CommandCall trace(*this, lld::kRequestSense);
  // The sense comes as far as the device sends it (the cache is cleared
  // before); an answer from the cache ends the same way.
  const bool ok = Exchange(lld::kRequestSense, pSense, {.whole = false});
  return trace.Return(ok);
}

bool CFolvanixInterface::Inquiry(BYTE* pInquiry) {
  lld::CommandCall trace(*this, lld::kInquiry);
  const bool ok = Exchange(lld::kInquiry, pInquiry);
  // The revision is kept from the first answer that carried one.
  auto* inquiry = reinterpret_cast<InquiryData*>(pInquiry);
  // The count of bytes received decides, not `ok`: a failed Inquiry whose answer reached past the
  // revision still supplies it, since FetchSense keeps the command's count. HasNewerFirmware reads
  // it.
  if (m_strFirmwareRevision.empty() && m_dwDataReceived >= offsetof(InquiryData, byVendorSpec_0x24))
    m_strFirmwareRevision.assign(reinterpret_cast<const char*>(inquiry->byProductRevLvl), 4);
  return trace.Return(ok);
}

bool CFolvanixInterface::ReleaseUnit() { return Run(lld::kReleaseUnit, nullptr); }

bool CFolvanixInterface::Scan() { return Run(lld::kScan, nullptr); }

// The block is built here because the 32-bit offset at bytes 2 to 5 does not fit the table's
// 10-byte layout; bytes 6 and 9 stay 0, and the data is neither converted nor dumped.
bool CFolvanixInterface::SendFirmware(const BYTE* pData, WORD wLength, DWORD dwOffset) {
  lld::CommandCall trace(*this, lld::kSendFirmware);
  // Its own block: the offset in bytes 2 to 5, the length in bytes 7 and 8.
  BYTE cdb[10] = {lld::kOpWriteBuffer, lld::kSendFirmware.modifier};
  StoreBe32(cdb + 2, dwOffset);
  StoreBe16(cdb + 7, wLength);
  // A data-out phase only reads the buffer.
  return trace.Return(DoSCSICommand(cdb, sizeof cdb, const_cast<BYTE*>(pData), wLength, lld::kDirOut, true));
}

// A null descriptor sends the clear-windows entry instead, with no data.
bool CFolvanixInterface::SetWindow(const WindowDescriptor* pWindow) {
  if (!pWindow) return Run(lld::kClearWindows, nullptr);
  lld::CommandCall trace(*this, lld::kSetWindow);
  WindowData data{};
  data.wBlockLengthInBytes = sizeof(WindowDescriptor);
  data.window = *pWindow;
  if (DataLogOn(LOG_INFO))
    _LogDataFmtInfo(L"%s\n%s", lld::Dump(&data, kWindowHeaderFields).c_str(),
                    lld::Dump(&data.window, kWindowDescriptorFields).c_str());
  // Header and descriptor are converted here with their own field lists; the entry's copy below
  // has its fields emptied so Exchange does not convert them a second time.
  lld::ToWire(&data, kWindowHeaderFields);
  lld::ToWire(&data.window, kWindowDescriptorFields);
  lld::Operation wire = lld::kSetWindow;
  wire.dump = lld::DumpTo::kNone;  // dumped above, header and window
  wire.fields = {};                // already in wire order
  return trace.Return(Exchange(wire, &data));
}

bool CFolvanixInterface::ReadWindowInfo(WindowInfo* pInfo, bool bBackSide) {
  return Run(lld::kReadWindowInfo, pInfo, {.window = Window(bBackSide)});
}

// On success dwBytesRead stays the full request; only a check condition with incorrect-length or
// end-of-medium in sense byte 2 becomes a partial read, and any other failure reports 0 bytes.
bool CFolvanixInterface::ReadImageData(DWORD dwLength, BYTE* pBuffer, bool bBackSide, bool& bEndOfPage,
                                       DWORD& dwBytesRead, bool& bShortRead, BYTE byPage) {
  lld::CommandCall trace(*this, lld::kReadImageData);
  dwBytesRead = dwLength;
  bEndOfPage = false;
  bShortRead = false;
  if (DataLogOn(LOG_INFO))
    _LogDataFmtInfo(L"ReadImageData Params: Bytes to Read = %d, pBuff=0x%08X", dwLength,
                    static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pBuffer)));
  bool ok = Exchange(lld::kReadImageData, pBuffer,
                     {.length = dwLength, .qualifier = byPage, .window = Window(bBackSide), .whole = false});
  if (!ok) {
    dwBytesRead = 0;
    const BYTE flags = m_bySenseCache[2];
    if (flags & (kSenseIncorrectLength | kSenseEndOfMedium)) {
      ok = true;
      DWORD residue;
      // Worked: a request of 1000 with residue 200 and 800 bytes received gives 800; a residue of
      // 1500 is capped at 1000 and gives 0; residue 100 with only 700 received gives 700.
      std::memcpy(&residue, m_bySenseCache + 3, 4);
      // The residue cannot exceed the request, nor count bytes that never came.
      dwBytesRead = std::min(dwLength - std::min(residue, dwLength), GetDataReceived());
      bEndOfPage = (flags & kSenseEndOfMedium) != 0;
      bShortRead = (flags & kSenseIncorrectLength) != 0;
    }
  }
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"ReadImageData Params: Bytes Read = %d", dwBytesRead);
  return trace.Return(ok);
}

bool CFolvanixInterface::ReadDocument(bool& bPresent, BYTE& bySize) {
  DocumentInfo info{};
  const bool ok = Run(lld::kReadDocument, &info);
  if (ok) {
    // Bit 0x20 of the size byte is presence and its low four bits the size; on failure both
    // outputs keep the caller's values.
    bPresent = (info.byDocumentSize & 0x20) != 0;
    bySize = info.byDocumentSize & 0x0F;
  }
  return ok;
}

bool CFolvanixInterface::ReadSupportInfo(SupportInfo* pInfo) { return Run(lld::kReadSupportInfo, pInfo); }

bool CFolvanixInterface::ReadPageInfo(BYTE byPage, bool bBackSide, BYTE* pRecord) {
  bool ok = Exchange(lld::kReadPageInfo, pRecord,
                     {.qualifier = byPage, .window = Window(bBackSide), .whole = false});
  // A short answer counts only with its residue in the sense.
  if (ok) return WholeAnswer(ok, kPageInfoSize);
  if (m_bySenseCache[2] & (kSenseIncorrectLength | kSenseEndOfMedium)) {
    DWORD residue;
    std::memcpy(&residue, m_bySenseCache + 3, 4);
    // Never before the record, nor over bytes the device did send.
    const DWORD kept = std::min(kPageInfoSize - std::min(residue, kPageInfoSize), GetDataReceived());
    // Exchange has already converted the record to host order; only the bytes past `kept` are
    // zeroed, e.g. the last 4 for a residue of 4.
    std::memset(pRecord + kept, 0, kPageInfoSize - kept);
    ok = true;
  }
  return ok;
}

bool CFolvanixInterface::ReadPageStatus(BYTE byPage, bool bBackSide, BYTE* pRecord) {
  return Run(lld::kReadPageStatus, pRecord, {.qualifier = byPage, .window = Window(bBackSide)});
}

bool CFolvanixInterface::SendGammaCorrData(const BYTE* pTable, BYTE byChannel, bool bBackSide) {
  lld::CommandCall trace(*this, lld::kSendGammaCorrData);
  BYTE data[kGammaDataSize] = {};
  // The table goes in after ten zero bytes, and the rest of the block past it stays zero; pTable
  // must hold kGammaTableSize bytes.
  std::memcpy(data + 10, pTable, kGammaTableSize);
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"SendGammaCorrData Params: ");
  // Type 5 marks the back side and 3 the front, and the window byte carries the channel rather
  // than the side.
  return trace.Return(Exchange(lld::kSendGammaCorrData, data,
                               {.type = static_cast<BYTE>(bBackSide ? 5 : 3), .window = byChannel}));
}

bool CFolvanixInterface::ObjectPositionLoad() { return Run(lld::kObjectPositionLoad, nullptr); }

bool CFolvanixInterface::ObjectPositionUnLoad() { return Run(lld::kObjectPositionUnLoad, nullptr); }

bool CFolvanixInterface::GetDataBufferStatus(DWORD& dwFilled, BYTE& byWindow) {
  BufferStatus status{};
  const bool ok = Run(lld::kGetDataBufferStatus, &status);
  if (ok) {
    // The filled count is loaded as 24-bit big-endian here; outputs are set only on success.
    dwFilled = LoadBe24(status.byFilledDataInByte);
    byWindow = status.byWindowId;
  }
  return ok;
}

// ---- Vendor commands -------------------------------------------------------------

bool CFolvanixInterface::GetVersion(BYTE* pRecord) {
  // Only the block's requested length changes per model; the data phase keeps the entry's length.
  return Run(lld::kGetVersion, pRecord,
             {.blockLength = IsLongFormModel(GetDeviceEntry()) ? 24u : kVersionSize});
}

bool CFolvanixInterface::GetCounter(TotalCounter* pCounter) { return Run(lld::kGetCounter, pCounter); }

bool CFolvanixInterface::ClearWarning(BYTE byCleanRoller) {
  WarningClear data{byCleanRoller, {}};
  return Run(lld::kClearWarning, &data);
}

bool CFolvanixInterface::SetWarningThresholds(DWORD dwClearRollerWarning, DWORD dwRollerWarning) {
  BYTE data[12] = {};  // the long form's last four bytes stay 0
  StoreBe32(data, dwClearRollerWarning);
  StoreBe32(data + 4, dwRollerWarning);
  // Both thresholds are big-endian; long-form models send all 12 bytes, others only the first 8.
  return Run(lld::kSetWarningThresholds, data, {.length = IsLongFormModel(GetDeviceEntry()) ? 12u : 8u});
}

bool CFolvanixInterface::SetTime(const DeviceTime* pTime) {
  DeviceTime data = *pTime;
  lld::CommandCall trace(*this, lld::kSetTime);
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"SetTime Params: ");
  return trace.Return(Exchange(lld::kSetTime, &data));
}

bool CFolvanixInterface::SetManualFeedTimeout(WORD wTimeout) {
  lld::CommandCall trace(*this, lld::kSetManualFeedTimeout);
  BYTE data[2];
  StoreBe16(data, wTimeout);
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"SetManualFeedTimeout Params: Timeout = %d ms", wTimeout);
  return trace.Return(Exchange(lld::kSetManualFeedTimeout, data));
}

bool CFolvanixInterface::SetImprinterParams(const ImprinterParams* pParams, BYTE byTextLength,
                                            bool bSelector) {
  lld::CommandCall trace(*this, lld::kSetImprinterParams);
  // Refused before any exchange, with an invalid-list-field sense stored so GetLastError explains
  // it.
  if (byTextLength > kImprinterTextMax) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"SetImprinterParams failed because the text has %d bytes, more than %d", byTextLength,
                   kImprinterTextMax);
    StoreSense(lld::kSenseInvalidListField);
    return trace.Return(false);
  }
  ImprinterParams data = *pParams;
  data.byReserved_0x04[0] = 0;
  // Only the header and byTextLength text bytes go out; a false selector gives modifier 0, which
  // Exchange replaces by the entry's own modifier.
  return trace.Return(Exchange(lld::kSetImprinterParams, &data,
                               {.length = kImprinterHeaderSize + byTextLength, .modifier = BYTE{bSelector}}));
}

bool CFolvanixInterface::SetBarcodeParams(const BarcodeParams* pParams) {
  BarcodeParams data = *pParams;
  return Run(lld::kSetBarcodeParams, &data);
}

bool CFolvanixInterface::Wakup_Sleep(bool bWake) {
  BYTE data[2] = {static_cast<BYTE>(bWake ? 0x05 : 0x85), 0x00};
  return Run(lld::kWakupSleep, data);
}

bool CFolvanixInterface::GetDuplexLED(bool& bLedOn) {
  lld::CommandCall trace(*this, lld::kGetDuplexLED);
  bLedOn = false;
  // Models 0 to 2 report the LED off and succeed with no exchange.
  if (HasNoDuplexLed(GetDeviceEntry())) return trace.Return(true);
  DuplexLed answer{};
  const bool ok = Exchange(lld::kGetDuplexLED, &answer);
  // Bit 0x80 of the answer is the LED; a failed read reports it off.
  bLedOn = ok && (answer.byDuplexLED & 0x80) != 0;
  return trace.Return(ok);
}

bool CFolvanixInterface::SetIndicator(BYTE byValue) {
  lld::CommandCall trace(*this, lld::kSetIndicator);
  // Unlike GetDuplexLED, models 0 to 2 fail here, as does an object without a device.
  if (HasNoDuplexLed(GetDeviceEntry()) || !m_pDevice) return trace.Return(false);
  // The LED is read with the shorter kLedReadTimeout, and the time-out is restored before the
  // result is checked, so a failed read does not leave it shortened.
  const DWORD saved = m_pDevice->GetTimeout();
  SetTimeout(lld::kLedReadTimeout);
  bool led = false;
  const bool ledOk = GetDuplexLED(led);
  SetTimeout(saved);
  if (!ledOk) return trace.Return(false);
  // Keeps the duplex LED's bit and takes byValue's low four bits: LED on and byValue 0x13 give
  // 0x83.
  BYTE data[2] = {static_cast<BYTE>((led ? 0x80 : 0x00) | (byValue & 0x0F)), 0x00};
  return trace.Return(Exchange(lld::kSetIndicator, data));
}

bool CFolvanixInterface::GetSensorFlags(BYTE* pRecord) { return Run(lld::kGetSensorFlags, pRecord); }

bool CFolvanixInterface::SetLCDImage(const BYTE* pImage) {
  lld::CommandCall trace(*this, lld::kSetLCDImage);
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"SetLCDImage Params: ");
  return trace.Return(Exchange(lld::kSetLCDImage, const_cast<BYTE*>(pImage)));
}

bool CFolvanixInterface::SetColor(DWORD dwTextRed, DWORD dwTextGreen, DWORD dwTextBlue, DWORD dwBackRed,
                                  DWORD dwBackGreen, DWORD dwBackBlue) {
  // The background color comes first in the record, then the text color, the reverse of the
  // argument order.
  LcdColors colors{Rgb565(dwBackRed, dwBackGreen, dwBackBlue), Rgb565(dwTextRed, dwTextGreen, dwTextBlue)};
  return Run(lld::kSetColor, &colors);
}

bool CFolvanixInterface::GetSN(std::wstring& strSerial) {
  BYTE answer[kSerialSize] = {};
  // The serial number may be shorter than its field: what came counts.
  const bool ok = Run(lld::kGetSN, answer, {.whole = false});
  if (ok) {
    strSerial.clear();
    // Stops at the first zero byte or at the received count; each byte becomes one wide character,
    // and the string is cleared only on success.
    for (DWORD i = 0; i < GetDataReceived() && answer[i]; ++i) strSerial += static_cast<wchar_t>(answer[i]);
  }
  return ok;
}

bool CFolvanixInterface::GetAllCounters(AllCounters* pCounters) {
  const bool ok =
      Run(lld::kGetAllCounters, pCounters, {.length = IsLongFormModel(GetDeviceEntry()) ? 24u : 16u});
  // A failed read zeroes the whole record, not just the 16 or 24 bytes requested.
  if (!ok) std::memset(pCounters, 0, sizeof *pCounters);
  return ok;
}

// ---- Sleep and power-off times ---------------------------------------------------

DWORD CFolvanixInterface::SleepTimeLength() {
  // Long-form models send sleep and power-off times in 4 bytes; entries 1 and 2 only when
  // power-off is supported, which may ask the device the first time; all others, no device
  // included, send only the 2-byte sleep time.
  const int entry = GetDeviceEntry();
  if (IsLongFormModel(entry)) return 4;
  if (entry == 1 || entry == 2) return GetPowerOffSupport() ? 4 : 2;
  return 2;
}

bool CFolvanixInterface::GetSleepTime(WORD& wSleepTime, WORD& wPowerOffTime) {
  lld::CommandCall trace(*this, lld::kGetSleepTime);
  wSleepTime = 0;
  wPowerOffTime = 0;
  BYTE answer[4] = {};
  const DWORD length = SleepTimeLength();
  const bool ok = Exchange(lld::kGetSleepTime, answer, {.length = length});
  if (ok) {
    wSleepTime = LoadBe16(answer);
    // The power-off time is read only from a 4-byte answer; with 2 bytes it stays 0.
    if (length == 4) wPowerOffTime = LoadBe16(answer + 2);
  }
  if (GetPowerOffSupport()) {
    // The device stores one more than the user chose from 30 to 59 (see
    // SetSleepTime); its factory 30 means "never" or 240 by region and
    // firmware.
    if (wPowerOffTime == 30) {
      // A stored 30 can only be the factory value, since SetSleepTime stores a chosen 30 as 31:
      // North American systems map it to 0, else newer firmware to 240, else it stays 30.
      WORD chosen = 30;
      if (IsNorthAmericanRegion()) {
        chosen = 0;
      } else if (HasNewerFirmware()) {
        chosen = 240;
      }
      if (chosen != wPowerOffTime) {
        wPowerOffTime = chosen;
        // Only a changed value is written back; 0 and 240 lie outside 30 to 59 and are stored
        // unchanged, and the write's result does not affect what this returns.
        SetSleepTime(wSleepTime, wPowerOffTime);
      }
    } else if (wPowerOffTime >= 31 && wPowerOffTime <= 59) {
      // Undoes SetSleepTime's offset: a stored 46 reads back as the chosen 45.
      --wPowerOffTime;
    }
  }
  return trace.Return(ok);
}

bool CFolvanixInterface::SetSleepTime(WORD wSleepTime, WORD wPowerOffTime) {
  lld::CommandCall trace(*this, lld::kSetSleepTime);
  // Worked: a chosen 45 is stored as 46, while 0, 240 and values under 30 are stored unchanged;
  // with a 2-byte length only the sleep time reaches the device.
  if (GetPowerOffSupport() && wPowerOffTime >= 30 && wPowerOffTime <= 59) ++wPowerOffTime;
  BYTE data[4];
  StoreBe16(data, wSleepTime);
  StoreBe16(data + 2, wPowerOffTime);
  return trace.Return(Exchange(lld::kSetSleepTime, data, {.length = SleepTimeLength()}));
}

bool CFolvanixInterface::GetPowerOffSupport() {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"GetPowerOffSupport Entered");
  if (g_powerOffSupport.load() == -1) {
    BYTE answer[4] = {};
    // Support means the command succeeded; any failure, one without a device included, is cached
    // as 0 for every object until ResetProcessAnswers.
    g_powerOffSupport = Run(lld::kGetPowerOffSupport, answer) ? 1 : 0;
    if (LogOn(LOG_INFO))
      _LogFmtInfo(L"GetPowerOffSupport Exit. [%s]", g_powerOffSupport.load() == 1 ? L"TRUE" : L"FALSE");
  }
  return g_powerOffSupport.load() == 1;
}

bool CFolvanixInterface::HasNewerFirmware() {
  const std::string revision = m_strFirmwareRevision.substr(0, 4);
  const int entry = GetDeviceEntry();
  // char_traits<char> compares as unsigned bytes.
  if (IsLongFormModel(entry)) return revision > "1.02";
  if (entry == 1 || entry == 2) return revision > "1.10";
  return false;
}

bool IsNorthAmericanRegion() {
  // The default stays when the lookup fails, and it is one of the three accepted ids, so a failed
  // lookup reads as North American.
  DWORD geo = 244;
  GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IGEOID | LOCALE_RETURN_NUMBER, reinterpret_cast<LPWSTR>(&geo),
                 sizeof(DWORD) / sizeof(WCHAR));
  return geo == 39 || geo == 166 || geo == 244;
}

// ---- Key events -----------------------------------------------------------------

bool CFolvanixInterface::GetKeyEvent(KeyEvent* pEvent) {
  lld::CommandCall trace(*this, lld::kGetKeyEvent);
  pEvent->byReserved_0x00 = 0;
  const int entry = GetDeviceEntry();
  bool ok;
  // Entry 1 polls its button, entries 0 and 2 read the event pair into the record from
  // byRemainAndNumEvents on, and every other entry, no device included, reads the engine's key
  // queue.
  if (entry == 1) {
    ok = KeyEventFromButton(pEvent);
  } else if (entry == 0 || entry == 2) {
    ok = Exchange(lld::kReadKeyPair, &pEvent->byRemainAndNumEvents);
  } else {
    ok = KeyEventFromQueue(pEvent);
  }
  // Dumped with the key-event fields whatever the source, even after a failure.
  DumpRecord(lld::kGetKeyEvent, pEvent);
  return trace.Return(ok);
}

// This product tells only whether its button is down; the events come from
// the hold time.
bool CFolvanixInterface::KeyEventFromButton(KeyEvent* pEvent) {
  BYTE answer[6] = {};
  if (!Exchange(lld::kReadButton, answer)) return false;
  // Bit 0 of the answer's second byte is the button state.
  const bool down = (answer[1] & 0x01) != 0;
  auto report = [&](BYTE header, BYTE key) {
    pEvent->byRemainAndNumEvents = header;
    pEvent->byKeyData = key;
  };
  // A long press reported on the last poll is followed now by its release, before any new press is
  // seen.
  if (!m_bKeyPressed) {
    if (m_bLongPress) {
      report(0x01, kKeyRelease);
      m_bLongPress = false;
    } else if (down) {
      report(0x01, kKeyPress);
      m_bKeyPressed = true;
      m_ullKeyPressTime = GetTickCount64();
    }
    return true;
  }
  // Still held: no event, and the record's event fields keep what they held.
  if (down) return true;
  const ULONGLONG now = GetTickCount64();
  const ULONGLONG held = now - m_ullKeyPressTime;
  m_bKeyPressed = false;
  // Hold times in ms: up to 1000 is a plain release, up to 4000 a long press (header 0x81) whose
  // release comes on the next poll, longer gives no event; e.g. held 2500 reports the long press
  // now and the release next call.
  if (held <= 1000) {
    report(0x01, kKeyRelease);
  } else if (held <= 4000) {
    report(0x81, kKeyLongPress);
    m_bLongPress = true;
  } else {
    m_bLongPress = false;
    m_ullKeyPressTime = now;
  }
  return true;
}

bool CFolvanixInterface::KeyEventFromQueue(KeyEvent* pEvent) {
  BYTE state[12] = {};
  if (!Exchange(lld::kReadEngineState, state)) return false;
  // Bytes 4 to 7 of the engine state, big-endian, decide whether pending events are kept; the
  // three listed values count as idle.
  DWORD word = LoadBe32(state + 4);
  if (word == 0x10000000 || word == 0x0A000000 || word == 0x0B000000) word = 0;
  std::memset(pEvent, 0, sizeof *pEvent);
  bool ok = Exchange(lld::kReadKeyQueue, pEvent);
  // Idle: the one event read is returned as it came.
  if (word == 0) return ok;
  // Busy engine: the pending events are discarded. A device that never
  // runs out of events must not keep the caller here for ever.
  constexpr int kMaxDrain = 64;
  for (int i = 0; ok && pEvent->byRemainAndNumEvents != 0 && i < kMaxDrain; ++i) {
    std::memset(pEvent, 0, sizeof *pEvent);
    ok = Exchange(lld::kReadKeyQueue, pEvent);
  }
  // The caller gets an empty event after draining, even when a queue read failed.
  std::memset(pEvent, 0, sizeof *pEvent);
  return ok;
}
