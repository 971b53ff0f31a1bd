// The records the engine's commands carry, as the driver holds them: each a
// packed struct in host order and, beside it, its table of fields
// (RecordLayout.h) with the wire's byte order and how a dump shows it.
// The command methods convert copies with ToWire/ToHost; nothing else
// knows a record's layout.
//
// Divisions: answers the device sends (sense, inquiry, support
// information, window information, document information, buffer status,
// counters, key event, LED); records the host sends (window data, clock,
// warning clear, colours, imprinter and barcode parameters); plain sizes.
#pragma once

#include <cstddef>

#include "device/RecordLayout.h"
#include "platform/types.h"

#pragma pack(push, 1)

// ---- Answers the device sends ---------------------------------------------------

// Sense data, the fixed 18-byte format. InfoBytes is big-endian on the wire
// and in host order in the sense cache; the rest stays as received.
struct SenseData {
  BYTE ErrCode;
  BYTE SegmentNum;
  BYTE SenseKey;  // key in bits 0-3, incorrect length 0x20, end of medium 0x40
  DWORD InfoBytes;
  BYTE SenseLen;
  BYTE CmdSpecificInfo[4];
  BYTE SenseCode;
  BYTE SenseQualifier;
  BYTE FRUCode;
  BYTE SenseKeySpecific[3];
};
inline constexpr lld::Field kSenseDataFields[] = {
    FV_FIELD(SenseData, ErrCode),
    FV_FIELD(SenseData, SegmentNum),
    FV_FIELD(SenseData, SenseKey),
    FV_FIELD(SenseData, InfoBytes, lld::Order::kBig, lld::Show::kDecimal),
    FV_FIELD(SenseData, SenseLen),
    FV_FIELD(SenseData, CmdSpecificInfo, lld::Order::kAsIs, lld::Show::kBigHex),
    FV_FIELD(SenseData, SenseCode),
    FV_FIELD(SenseData, SenseQualifier),
    FV_FIELD(SenseData, FRUCode),
    FV_FIELD(SenseData, SenseKeySpecific, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(SenseData, kSenseDataFields, 18);

// INQUIRY.
struct InquiryData {
  BYTE byQualifierDevType;  // 6: a scanner
  BYTE byRMBDevType;
  BYTE byVersions;
  BYTE byResponseDataFormat;
  BYTE byAdditionalLength;
  BYTE byReserved_0x05[2];
  BYTE bySupportedFeatures;
  BYTE byVendorID[8];
  BYTE byProductID[16];
  BYTE byProductRevLvl[4];  // the firmware revision
  BYTE byVendorSpec_0x24[20];
  BYTE bySupportedFeatures2;
  BYTE byReserved_0x38[39];
};
inline constexpr lld::Field kInquiryDataFields[] = {
    FV_FIELD(InquiryData, byQualifierDevType),
    FV_FIELD(InquiryData, byRMBDevType),
    FV_FIELD(InquiryData, byVersions),
    FV_FIELD(InquiryData, byResponseDataFormat),
    FV_FIELD(InquiryData, byAdditionalLength),
    FV_FIELD(InquiryData, byReserved_0x05, lld::Order::kAsIs, lld::Show::kBytes),
    FV_FIELD(InquiryData, bySupportedFeatures),
    FV_FIELD(InquiryData, byVendorID, lld::Order::kAsIs, lld::Show::kBytes),
    FV_FIELD(InquiryData, byProductID, lld::Order::kAsIs, lld::Show::kBytes),
    FV_FIELD(InquiryData, byProductRevLvl, lld::Order::kAsIs, lld::Show::kBytes),
    FV_FIELD(InquiryData, byVendorSpec_0x24, lld::Order::kAsIs, lld::Show::kBytes),
    FV_FIELD(InquiryData, bySupportedFeatures2),
    FV_FIELD(InquiryData, byReserved_0x38, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(InquiryData, kInquiryDataFields, 96);

// READ type 0x93.
struct SupportInfo {
  BYTE bySupportedFeatures;
  BYTE byReserved_0x01;
  WORD wTotalMemorySize;
  WORD wMinXRes;
  WORD wMinYRes;
  WORD wMaxXRes;
  WORD wMaxYRes;
  WORD wStepXRes;
  WORD wStepYRes;
  BYTE byReserved_0x10[4];
  BYTE byBCode;
  BYTE byPCode;
  BYTE byDskw;
  BYTE byLamp;
  BYTE bySpeed;
  BYTE byWarning;
  BYTE byDfAction;
  BYTE byPOrient;
  BYTE byPFont;
  BYTE byDisco;
  BYTE bysRGB;
  BYTE byReserved_0x1F;
};
inline constexpr lld::Field kSupportInfoFields[] = {
    FV_FIELD(SupportInfo, bySupportedFeatures),
    FV_FIELD(SupportInfo, byReserved_0x01),
    FV_FIELD(SupportInfo, wTotalMemorySize, lld::Order::kBig),
    FV_FIELD(SupportInfo, wMinXRes, lld::Order::kBig),
    FV_FIELD(SupportInfo, wMinYRes, lld::Order::kBig),
    FV_FIELD(SupportInfo, wMaxXRes, lld::Order::kBig),
    FV_FIELD(SupportInfo, wMaxYRes, lld::Order::kBig),
    FV_FIELD(SupportInfo, wStepXRes, lld::Order::kBig),
    FV_FIELD(SupportInfo, wStepYRes, lld::Order::kBig),
    FV_FIELD(SupportInfo, byReserved_0x10, lld::Order::kAsIs, lld::Show::kFirstByte),
    FV_FIELD(SupportInfo, byBCode),
    FV_FIELD(SupportInfo, byPCode),
    FV_FIELD(SupportInfo, byDskw),
    FV_FIELD(SupportInfo, byLamp),
    FV_FIELD(SupportInfo, bySpeed),
    FV_FIELD(SupportInfo, byWarning),
    FV_FIELD(SupportInfo, byDfAction),
    FV_FIELD(SupportInfo, byPOrient),
    FV_FIELD(SupportInfo, byPFont),
    FV_FIELD(SupportInfo, byDisco),
    FV_FIELD(SupportInfo, bysRGB),
    FV_FIELD(SupportInfo, byReserved_0x1F),
};
FV_CHECK_LAYOUT(SupportInfo, kSupportInfoFields, 32);

// READ type 0x80.
struct WindowInfo {
  DWORD dwWidth;  // pixels per line
  DWORD dwLines;
  BYTE byReserved_0x08[8];
};
inline constexpr lld::Field kWindowInfoFields[] = {
    FV_FIELD(WindowInfo, dwWidth, lld::Order::kBig),
    FV_FIELD(WindowInfo, dwLines, lld::Order::kBig),
    FV_FIELD(WindowInfo, byReserved_0x08, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(WindowInfo, kWindowInfoFields, 16);

// READ type 0x81.
struct DocumentInfo {
  BYTE byDocumentSize;  // bit 5: a document is present; bits 0-3: its size code
  BYTE byReserved_0x01[5];
};
inline constexpr lld::Field kDocumentInfoFields[] = {
    FV_FIELD(DocumentInfo, byDocumentSize),
    FV_FIELD(DocumentInfo, byReserved_0x01, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(DocumentInfo, kDocumentInfoFields, 6);

// GET DATA BUFFER STATUS.
struct BufferStatus {
  BYTE byBufStatusLen[3];
  BYTE byReserved_0x03;
  BYTE byWindowId;
  BYTE byReserved_0x05[4];
  BYTE byFilledDataInByte[3];  // the filled byte count, big-endian
};
inline constexpr lld::Field kBufferStatusFields[] = {
    FV_FIELD(BufferStatus, byBufStatusLen, lld::Order::kAsIs, lld::Show::kBytes),
    FV_FIELD(BufferStatus, byReserved_0x03),
    FV_FIELD(BufferStatus, byWindowId),
    FV_FIELD(BufferStatus, byReserved_0x05, lld::Order::kAsIs, lld::Show::kBytes),
    FV_FIELD(BufferStatus, byFilledDataInByte, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(BufferStatus, kBufferStatusFields, 12);

// GetCounter (E0 type 0x86).
struct TotalCounter {
  DWORD dwTotalCounter;
  BYTE byReserved_0x04[10];
};
inline constexpr lld::Field kTotalCounterFields[] = {
    FV_FIELD(TotalCounter, dwTotalCounter, lld::Order::kBig),
    FV_FIELD(TotalCounter, byReserved_0x04, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(TotalCounter, kTotalCounterFields, 14);

// GetAllCounters (E0 type 0x9C). Entries 3 and 4 send 8 further bytes.
struct AllCounters {
  DWORD dwClearRollerScanCount;
  DWORD dwRollerScanCount;
  DWORD dwClearRollerScanWarning;
  DWORD dwRollerScanWarning;
  BYTE byExtra[8];
};
inline constexpr lld::Field kAllCountersFields[] = {
    FV_FIELD(AllCounters, dwClearRollerScanCount, lld::Order::kBig),
    FV_FIELD(AllCounters, dwRollerScanCount, lld::Order::kBig),
    FV_FIELD(AllCounters, dwClearRollerScanWarning, lld::Order::kBig),
    FV_FIELD(AllCounters, dwRollerScanWarning, lld::Order::kBig),
    FV_FIELD(AllCounters, byExtra, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(AllCounters, kAllCountersFields, 24);

// GetKeyEvent: the caller's 12-byte record.
struct KeyEvent {
  BYTE byReserved_0x00;
  BYTE byRemainAndNumEvents;  // Header
  BYTE byKeyData;             // Data
  BYTE byRest[9];
};
inline constexpr lld::Field kKeyEventFields[] = {
    FV_FIELD(KeyEvent, byReserved_0x00, lld::Order::kAsIs, lld::Show::kHidden),
    FV_NAMED_FIELD(KeyEvent, byRemainAndNumEvents, L"Header.byRemainAndNumEvents"),
    FV_NAMED_FIELD(KeyEvent, byKeyData, L"Data.byKeyData"),
    FV_FIELD(KeyEvent, byRest, lld::Order::kAsIs, lld::Show::kHidden),
};
FV_CHECK_LAYOUT(KeyEvent, kKeyEventFields, 12);

// GetDuplexLED (E0 type 0xB2).
struct DuplexLed {
  BYTE byDuplexLED;  // bit 7: the LED is on
  BYTE byReserved_0x01;
};
inline constexpr lld::Field kDuplexLedFields[] = {
    FV_FIELD(DuplexLed, byDuplexLED),
    FV_FIELD(DuplexLed, byReserved_0x01, lld::Order::kAsIs, lld::Show::kHidden),
};
FV_CHECK_LAYOUT(DuplexLed, kDuplexLedFields, 2);

// ---- Records the host sends ---------------------------------------------------------

// One window of the SET WINDOW command (66 bytes). Lengths and positions in
// 1/1200 inch, resolutions in dots per inch.
struct WindowDescriptor {
  BYTE byWindowIdentifier;  // 0x00 front, 0x80 back
  BYTE byReserved_0x01;
  WORD wXRes;
  WORD wYRes;
  DWORD dwUpperLeftX;
  DWORD dwUpperLeftY;
  DWORD dwWidth;
  DWORD dwLength;
  BYTE byBrightness;
  BYTE byThreshold;
  BYTE byContrast;
  BYTE byImgComposition;  // 0 line art, 1 halftone, 2 gray, 5 colour
  BYTE byBitsPerPixel;
  WORD wHalfTonePattern;
  BYTE byRIF_Padding;  // 0x80 inverted image
  WORD wBitOrdering;
  BYTE byCompressionType;     // 0x81 JPEG
  BYTE byCompressionTypeArg;  // JPEG quality
  BYTE byReserved_0x22[6];
  BYTE byVendorID;
  BYTE bySupportedFeatures_0x29;
  BYTE byMirrorImage;
  BYTE byImageEmphasis;
  BYTE byGammaCorrection;
  BYTE bySupportedFeatures_0x2D;
  BYTE bySupportedFeatures_0x2E;
  BYTE byDocumentSize;
  DWORD dwDocumentWidth;
  DWORD dwDocumentLength;
  BYTE bySupportedFeatures_0x38;
  BYTE byContinuScanningPage;  // 1 one sheet, 0xFF continuous
  BYTE byAutoThresholdMode;
  BYTE byAutoSeparatonMode;
  BYTE byStdWhiteLevelMode;
  BYTE byNoiseReduction;
  BYTE bySupportedFeatures_0x3E;
  BYTE byStopMode;
  BYTE byRedChoroma;
  BYTE byBlueChoroma;
};
inline constexpr lld::Field kWindowDescriptorFields[] = {
    FV_FIELD(WindowDescriptor, byWindowIdentifier),
    FV_FIELD(WindowDescriptor, byReserved_0x01),
    FV_FIELD(WindowDescriptor, wXRes, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, wYRes, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, dwUpperLeftX, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, dwUpperLeftY, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, dwWidth, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, dwLength, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, byBrightness),
    FV_FIELD(WindowDescriptor, byThreshold),
    FV_FIELD(WindowDescriptor, byContrast),
    FV_FIELD(WindowDescriptor, byImgComposition),
    FV_FIELD(WindowDescriptor, byBitsPerPixel),
    FV_FIELD(WindowDescriptor, wHalfTonePattern, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, byRIF_Padding),
    FV_FIELD(WindowDescriptor, wBitOrdering, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, byCompressionType),
    FV_FIELD(WindowDescriptor, byCompressionTypeArg),
    FV_FIELD(WindowDescriptor, byReserved_0x22, lld::Order::kAsIs, lld::Show::kBytes),
    FV_FIELD(WindowDescriptor, byVendorID),
    FV_FIELD(WindowDescriptor, bySupportedFeatures_0x29),
    FV_FIELD(WindowDescriptor, byMirrorImage),
    FV_FIELD(WindowDescriptor, byImageEmphasis),
    FV_FIELD(WindowDescriptor, byGammaCorrection),
    FV_FIELD(WindowDescriptor, bySupportedFeatures_0x2D),
    FV_FIELD(WindowDescriptor, bySupportedFeatures_0x2E),
    FV_FIELD(WindowDescriptor, byDocumentSize),
    FV_FIELD(WindowDescriptor, dwDocumentWidth, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, dwDocumentLength, lld::Order::kBig),
    FV_FIELD(WindowDescriptor, bySupportedFeatures_0x38),
    FV_FIELD(WindowDescriptor, byContinuScanningPage),
    FV_FIELD(WindowDescriptor, byAutoThresholdMode),
    FV_FIELD(WindowDescriptor, byAutoSeparatonMode),
    FV_FIELD(WindowDescriptor, byStdWhiteLevelMode),
    FV_FIELD(WindowDescriptor, byNoiseReduction),
    FV_FIELD(WindowDescriptor, bySupportedFeatures_0x3E),
    FV_FIELD(WindowDescriptor, byStopMode),
    FV_FIELD(WindowDescriptor, byRedChoroma),
    FV_FIELD(WindowDescriptor, byBlueChoroma),
};
FV_CHECK_LAYOUT(WindowDescriptor, kWindowDescriptorFields, 66);

// The window record's bits and codes, by field.
namespace win {
// byWindowIdentifier (and byte 5 of a 10-byte block)
constexpr BYTE kFrontWindow = 0x00;
constexpr BYTE kBackWindow = 0x80;
// byImgComposition
constexpr BYTE kLineArt = 0;
constexpr BYTE kHalftone = 1;
constexpr BYTE kGray = 2;
constexpr BYTE kColour = 5;
// byRIF_Padding
constexpr BYTE kInverted = 0x80;
// byCompressionType
constexpr BYTE kJpeg = 0x81;
// bySupportedFeatures_0x29
constexpr BYTE kDoubleFeedStops = 0x01;
constexpr BYTE kCropToPaper = 0x08;
constexpr BYTE kSkewStops = 0x10;
constexpr BYTE kStapleDetection = 0x40;
// byMirrorImage
constexpr BYTE kRightSensorOff = 0x01;  // double-feed sensors switched off
constexpr BYTE kCenterSensorOff = 0x02;
constexpr BYTE kLeftSensorOff = 0x04;
constexpr BYTE kDoubleFeedGoesOn = 0x08;  // 70 instead of 10
constexpr BYTE kFoldedCornerDetection = 0x10;
constexpr BYTE kSlowExit = 0x20;
constexpr BYTE kRightToLeft = 0x80;
// byGammaCorrection
constexpr BYTE kGammaSrgb = 0x00;
constexpr BYTE kGammaCrt = 0x01;
constexpr BYTE kGammaLinear = 0x02;
constexpr BYTE kAutoBrightness = 0x0F;
constexpr BYTE kGammaSent = 0x80;  // the device applies the tables the host sends
// bySupportedFeatures_0x2D: the double-feed sensitivity (bits 0-1), the dropout colour
constexpr BYTE kSensitivityMask = 0x03;
constexpr BYTE kDropoutRed = 0x10;
constexpr BYTE kDropoutGreen = 0x20;
constexpr BYTE kDropoutBlue = 0x30;
// bySupportedFeatures_0x2E
constexpr BYTE kSrgb = 0x01;
constexpr BYTE kSubsampling422 = 0x10;
constexpr BYTE kSubsampling420 = 0x30;  // also the CRT tuning
// byDocumentSize
constexpr BYTE kLongDocument = 0x20;  // no page status, no patch code
constexpr BYTE kLengthDetection = 0x40;
// bySupportedFeatures_0x38
constexpr BYTE kFragilePaper = 0x02;
constexpr BYTE kDoubleFeedDetection = 0x10;
constexpr BYTE kSkewDetection = 0x20;
constexpr BYTE kSkewCorrection = 0x40;
// byStdWhiteLevelMode
constexpr BYTE kWhiteFromPaper = 0x80;
// byAutoSeparatonMode
constexpr BYTE kTextAndGraphics = 0x80;
// bySupportedFeatures_0x3E
constexpr BYTE kControlSheets = 0x02;
constexpr BYTE kSeparationEndsSession = 0x04;
constexpr BYTE kSeparationSheets = 0x08;
constexpr BYTE kSheetDetection = kControlSheets | kSeparationEndsSession | kSeparationSheets;
constexpr BYTE kOverscanMargins = 0x30;
constexpr BYTE kManualFeed = 0x40;
// byContinuScanningPage
constexpr BYTE kOneSheet = 1;
constexpr BYTE kContinuous = 0xFF;
}  // namespace win

// SET WINDOW's data: the header, then one window.
struct WindowData {
  BYTE byReserved_0x00[6];
  WORD wBlockLengthInBytes;  // 66
  WindowDescriptor window;
};
inline constexpr lld::Field kWindowHeaderFields[] = {
    FV_NAMED_FIELD(WindowData, byReserved_0x00, L"Header.byReserved_0x00", lld::Order::kAsIs,
                   lld::Show::kBytes),
    FV_NAMED_FIELD(WindowData, wBlockLengthInBytes, L"Header.wBlockLengthInBytes", lld::Order::kBig,
                   lld::Show::kDecimal),
    FV_FIELD(WindowData, window, lld::Order::kAsIs, lld::Show::kHidden),
};
FV_CHECK_LAYOUT(WindowData, kWindowHeaderFields, 74);

// SetTime (E1 type 0x85).
struct DeviceTime {
  BYTE byYear;  // years since 1900
  BYTE byMonth;
  BYTE byDay;
  BYTE byHour;
  BYTE byMinute;
  BYTE bySecond;
  BYTE byReserved_0x06[6];
};
inline constexpr lld::Field kDeviceTimeFields[] = {
    FV_FIELD(DeviceTime, byYear),
    FV_FIELD(DeviceTime, byMonth),
    FV_FIELD(DeviceTime, byDay),
    FV_FIELD(DeviceTime, byHour),
    FV_FIELD(DeviceTime, byMinute),
    FV_FIELD(DeviceTime, bySecond),
    FV_FIELD(DeviceTime, byReserved_0x06, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(DeviceTime, kDeviceTimeFields, 12);

// ClearWarning (E1 type 0x91).
struct WarningClear {
  BYTE byCleanRoller;  // kClearRollerScanCount or kClearRollerScan
  BYTE byReserved_0x01[3];
};
inline constexpr lld::Field kWarningClearFields[] = {
    FV_FIELD(WarningClear, byCleanRoller),
    FV_FIELD(WarningClear, byReserved_0x01, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(WarningClear, kWarningClearFields, 4);

// SetColor (E1 type 0xB4): 5-6-5 RGB values.
struct LcdColors {
  WORD wBackGround;
  WORD wText;
};
inline constexpr lld::Field kLcdColorsFields[] = {
    FV_FIELD(LcdColors, wBackGround, lld::Order::kBig),
    FV_FIELD(LcdColors, wText, lld::Order::kBig),
};
FV_CHECK_LAYOUT(LcdColors, kLcdColorsFields, 4);

// Data of SetImprinterParams (79 bytes).
struct ImprinterParams {
  BYTE byStartPosition;
  BYTE byOrientation;
  BYTE byCounterDigit;
  BYTE byFontAtr;
  BYTE byReserved_0x04[3];  // byte 4: length of the expanded text
  BYTE byText[72];
};
inline constexpr lld::Field kImprinterParamsFields[] = {
    FV_FIELD(ImprinterParams, byStartPosition),
    FV_FIELD(ImprinterParams, byOrientation),
    FV_FIELD(ImprinterParams, byCounterDigit),
    FV_FIELD(ImprinterParams, byFontAtr),
    FV_FIELD(ImprinterParams, byReserved_0x04, lld::Order::kAsIs, lld::Show::kBytes),
    FV_FIELD(ImprinterParams, byText, lld::Order::kAsIs, lld::Show::kText),
};
FV_CHECK_LAYOUT(ImprinterParams, kImprinterParamsFields, 79);

// Data of SetBarcodeParams (86 bytes).
struct BarcodeParams {
  BYTE byReserved0;
  BYTE byReserved1;
  WORD wLeft;  // search area in pixels
  WORD wTop;
  WORD wWidth;
  WORD wLength;
  BYTE byThreshold;
  BYTE byFixed_0x80;
  BYTE byDirection;  // bit 0 vertical, bit 1 reverse search
  BYTE byReserved_0x0D[73];
};
inline constexpr lld::Field kBarcodeParamsFields[] = {
    FV_FIELD(BarcodeParams, byReserved0),
    FV_FIELD(BarcodeParams, byReserved1),
    FV_FIELD(BarcodeParams, wLeft, lld::Order::kBig),
    FV_FIELD(BarcodeParams, wTop, lld::Order::kBig),
    FV_FIELD(BarcodeParams, wWidth, lld::Order::kBig),
    FV_FIELD(BarcodeParams, wLength, lld::Order::kBig),
    FV_FIELD(BarcodeParams, byThreshold),
    FV_FIELD(BarcodeParams, byFixed_0x80),
    FV_FIELD(BarcodeParams, byDirection),
    FV_FIELD(BarcodeParams, byReserved_0x0D, lld::Order::kAsIs, lld::Show::kBytes),
};
FV_CHECK_LAYOUT(BarcodeParams, kBarcodeParamsFields, 86);

#pragma pack(pop)

// ---- Plain sizes --------------------------------------------------------------------

// Records that travel as bytes, read where they are used.
constexpr DWORD kGammaTableSize = 256;
constexpr DWORD kGammaDataSize = 10 + kGammaTableSize;  // ten zero bytes, then the table
constexpr DWORD kPageInfoSize = 6;
constexpr DWORD kPageStatusSize = 2;
constexpr DWORD kVersionSize = 28;
constexpr DWORD kSerialSize = 16;
constexpr DWORD kSensorFlagsSize = 4;
constexpr DWORD kLcdImageSize = 2560;
constexpr DWORD kImprinterHeaderSize = offsetof(ImprinterParams, byText);
constexpr DWORD kImprinterTextMax = sizeof(ImprinterParams::byText);

// ClearWarning's selector (byte 0).
constexpr BYTE kClearRollerScanCount = 0x80;  // ClearRollerScanCount
constexpr BYTE kClearRollerScan = 0x40;       // RollerScanCount

// Gamma channels of SendGammaCorrData.
constexpr BYTE kGammaMono = 0;
constexpr BYTE kGammaRed = 1;
constexpr BYTE kGammaGreen = 2;
constexpr BYTE kGammaBlue = 3;
constexpr BYTE kGammaGray = 4;

// Keys GetKeyEvent reports (record byte 2) with their headers (byte 1).
constexpr BYTE kKeyPress = 0x34;      // header 0x01
constexpr BYTE kKeyRelease = 0x70;    // header 0x01
constexpr BYTE kKeyLongPress = 0xB4;  // header 0x81

// Sense bits of byte 2 that make a short read count as read.
constexpr BYTE kSenseIncorrectLength = 0x20;
constexpr BYTE kSenseEndOfMedium = 0x40;
