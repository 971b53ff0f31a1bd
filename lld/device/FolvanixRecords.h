// Records of the engine's commands as the driver holds them: byte layouts
// of the answers and of the data the commands send. Multi-byte fields are
// in host order here; the command methods convert to and from the wire's
// big-endian order.
#pragma once

#include <cstddef>

#include "platform/types.h"

#pragma pack(push, 1)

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

// READ type 0x80.
struct WindowInfo {
  DWORD dwWidth;  // pixels per line
  DWORD dwLines;
  BYTE byReserved_0x08[8];
};

// GetCounter (E0 type 0x86).
struct TotalCounter {
  DWORD dwTotalCounter;
  BYTE byReserved_0x04[10];
};

// GetAllCounters (E0 type 0x9C). Entries 3 and 4 send 8 further bytes.
struct AllCounters {
  DWORD dwClearRollerScanCount;
  DWORD dwRollerScanCount;
  DWORD dwClearRollerScanWarning;
  DWORD dwRollerScanWarning;
  BYTE byExtra[8];
};

// SetTime (E1 type 0x85).
struct DeviceTime {
  BYTE byYear;  // years since 2000
  BYTE byMonth;
  BYTE byDay;
  BYTE byHour;
  BYTE byMinute;
  BYTE bySecond;
  BYTE byReserved_0x06[6];
};

// GetKeyEvent: the caller's 12-byte record.
struct KeyEvent {
  BYTE byReserved_0x00;
  BYTE byRemainAndNumEvents;  // Header
  BYTE byKeyData;             // Data
  BYTE byRest[9];
};

#pragma pack(pop)

static_assert(sizeof(SupportInfo) == 32);
static_assert(offsetof(SupportInfo, byBCode) == 20);
static_assert(sizeof(WindowInfo) == 16);
static_assert(sizeof(TotalCounter) == 14);
static_assert(sizeof(AllCounters) == 24);
static_assert(sizeof(DeviceTime) == 12);
static_assert(sizeof(KeyEvent) == 12);

// Sizes of the records that travel as plain bytes.
constexpr DWORD kWindowDataSize = 74;  // 8-byte header + WindowDescriptor
constexpr DWORD kGammaDataSize = 266;  // 10 zero bytes + 256 entries
constexpr DWORD kGammaTableSize = 256;
constexpr DWORD kDocumentInfoSize = 6;
constexpr DWORD kBufferStatusSize = 12;
constexpr DWORD kPageInfoSize = 6;
constexpr DWORD kPageStatusSize = 2;
constexpr DWORD kVersionSize = 28;
constexpr DWORD kSerialSize = 16;
constexpr DWORD kSensorFlagsSize = 4;
constexpr DWORD kLcdImageSize = 2560;
constexpr DWORD kImprinterHeaderSize = 7;
constexpr DWORD kImprinterTextMax = 72;
constexpr DWORD kBarcodeParamsSize = 86;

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
