/*
 * Checks the driver's result texts, the hex byte rendering and the device-present event name
 * derivation against fixed expected strings.
 */
#include "api/LLDError.h"

#include <gtest/gtest.h>

namespace {

// Covers a driver text without a device, errOK reading "OK" only with a device, a device-only code
// (70), a code absent from the device table (68), errTimeout taking the driver's text over the
// device's, and codes outside both tables (0x800D, -5).
TEST(ResultDocument, Texts) {
  struct Case {
    LONG error;
    bool haveDevice;
    const wchar_t* description;
  } cases[] = {
      {errScannerInUse, false, L"The scanner is in use by another application."},
      {errOK, true, L"OK"},
      {errOK, false, L"Unknown Error Code"},
      {70, true, L"Multiple pages were fed through the ADF at one time."},
      {68, true, L"Unknown Error Code"},
      {errPaperJam, false, L"An item is jammed in the scanner."},
      {errTimeout, true, L"The scanner did not respond within a specified time period."},
      {0x800D, true, L"Unknown Error Code"},
      {-5, true, L"Unknown Error Code"},
  };
  for (const auto& c : cases) {
    std::wstring expected = L"<Result><ErrorCode>" + std::to_wstring(c.error) + L"</ErrorCode><Description>" +
                            c.description + L"</Description></Result>";
    EXPECT_EQ(lld::ResultDocument(c.error, c.haveDevice), expected) << c.error;
  }
  // Spells out 0x8008 as decimal 32776, which pins that the code is written in decimal.
  EXPECT_EQ(lld::ResultDocument(errScannerInUse, false),
            L"<Result><ErrorCode>32776</ErrorCode><Description>The scanner is in use by another "
            L"application.</Description></Result>");
}

// The device table alone: errTimeout has its own shorter text, errInvalidHandle is not listed, and
// code 8 shares the text of code 2.
TEST(ResultDocument, DeviceTableDiffersFromDriverTable) {
  EXPECT_STREQ(lld::DeviceErrorText(errTimeout), L"Timeout Expired");
  EXPECT_STREQ(lld::DeviceErrorText(errInvalidHandle), L"Unknown Error Code");
  EXPECT_STREQ(lld::DeviceErrorText(8), L"An item is jammed in the scanner.");
}

// Covers the comma separators, upper-case digits, a zero count, and the ten-byte cap both with and
// without the marker.
TEST(FormatHexBytes, Rendering) {
  const BYTE three[] = {0x01, 0x0A, 0xFF};
  EXPECT_EQ(lld::FormatHexBytes(three, 3), L"0x01,0x0A,0xFF");
  EXPECT_EQ(lld::FormatHexBytes(three, 0), L"");
  BYTE twelve[12];
  for (int i = 0; i < 12; ++i) twelve[i] = static_cast<BYTE>(i);
  EXPECT_EQ(lld::FormatHexBytes(twelve, 12), L"0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09 (...)");
  EXPECT_EQ(lld::FormatHexBytes(twelve, 10), L"0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09");
}

// The lower-case paths check that matching ignores case. The cases cover a full derivation, a
// missing "VID_", a missing suffix, a suffix that appears only before "VID_", and an empty path.
TEST(DevicePresentEventName, Derivation) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
  } cases[] = {
      {L"\\\\?\\usb#vid_1234&pid_5678#5&1a2b&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
       L"Global\\QRN_VID_1234_PID_5678#5_1A2B_0_1_ON"},
      {L"\\\\?\\usb#pid_5678#5&1a2b#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", L""},  // no VID_
      {L"\\\\?\\usb#vid_1234&pid_5678#5&1a2b", L""},                               // no class suffix
      {L"#{6bdd1fc6-810f-11d0-bec7-08002be2092f}vid_1234", L""},                    // suffix before VID_
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(lld::DevicePresentEventName(c.path), c.name) << c.path;
}

}  // namespace
