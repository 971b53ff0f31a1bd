/*
 * Turns result codes into texts through two lookup tables, one for the driver's own conditions and
 * one holding the scanner engine's texts, and builds the <Result> document from whichever applies.
 * ResultDocument(error, haveDevice) tries the driver table first and only falls back to the device
 * table when a device is present, so a code found in both tables (errTimeout) reads differently
 * depending on the caller. The file also renders command bytes for log lines and reads hex digits.
 * It derives the device-present event name by upper-casing a device path and keeping the text from
 * "VID_" up to the image interface suffix.
 */
#include "api/LLDError.h"

#include <algorithm>
#include <iterator>

#include "platform/hexdigit.h"

namespace lld {
namespace {

// One table row. Find answers the first row whose code matches, so a repeated code would hide its
// later rows.
struct ErrorText {
  LONG code;
  const wchar_t* text;
};

// Driver conditions as the result document describes them.
constexpr ErrorText kDriverTexts[] = {
    {errPaperJam, L"An item is jammed in the scanner."},
    {errCannotConnect, L"Cannot connect to the scanner."},
    {errTimeout, L"The scanner did not respond within a specified time period."},
    {errDriverCrashed, L"The LLD has stopped responding or an unexpected error has occurred."},
    {errInvalidHandle, L"An invalid device handle has been passed to the LLD."},
    {errInvalidXml, L"An invalid XML string has been passed to the LLD."},
    {errInvalidParameter, L"An LLD function has received an invalid parameter."},
    {errInvalidXmlValue, L"An XML string has an invalid value."},
    {errWrongSequence, L"Wrong command sequence"},
    {errScannerInUse, L"The scanner is in use by another application."},
    {errOutOfMemory, L"The LLD cannot allocate enough memory to complete the operation."},
    {errNotImplemented, L"The requested function is not implemented in the LLD."},
    {errLampWarmingUp, L"The scanner lamp is warming up."},
    {errValueAdjusted, L"The LLD accepted the settings but at least one value was adjusted to an allowed value."},
};

// The scanner engine's table. Texts are kept as the engine's own, spelling
// included, since front ends show them and logs are compared with them.
constexpr ErrorText kDeviceTexts[] = {
    {0, L"OK"},
    {1, L"Unknown Error"},
    {2, L"An item is jammed in the scanner."},
    {3, L"Device Not Ready"},
    {4, L"The ADF cover is open."},
    {6, L"Separation sheet detected."},
    {7, L"No documents are loaded in the scanner. Place a document in the scanner. Click on Retry to continue scanning."},
    {8, L"An item is jammed in the scanner."},
    {10, L"Multiple pages were fed through the ADF at one time."},
    {12, L"Invalid Field in Parameter List"},
    {13, L"Invalid Parameter List Length"},
    {14, L"Bad Parameter"},
    {15, L"The wrong parameter has been passed to the called function."},
    {19, L"Mechanical Error"},
    {21, L"Invalid Command"},
    {29, L"No Sense Information"},
    {30, L"Communication Error"},
    {31, L"The scan has been canceled by the user or by an application command."},
    {32, L"Device or Bus Reset Detected"},
    {33, L"Invalid Window Combination"},
    {34, L"Command Cleared"},
    {35, L"Write NVM operation failed."},
    {37, L"Target Failure"},
    {38, L"SCSI Parity Error"},
    {39, L"SCSI Messge Error"},
    {40, L"The scanner lamp cannot be turned on."},
    {41, L"The scanner lamp cannot be turned on."},
    {42, L"The scanner lamp cannot be turned on."},
    {43, L"Head Position Error"},
    {44, L"Firmware Mismatch"},
    {45, L"Multisource Feed"},
    {46, L"Filter Position Error"},
    {47, L"Mechanical Position Error"},
    {48, L"Flatbed Home Sensor Error"},
    {49, L"ADF Home Sensor Error"},
    {50, L"The scanner is locked."},
    {51, L"Invalid Identity Bit"},
    {52, L"Unknown Message"},
    {54, L"Scanner Busy"},
    {55, L"Vendor Specific"},
    {56, L"Invalid Operation Code"},
    {57, L"Invalid CDB Field"},
    {58, L"LUN Unsupported"},
    {59, L"A Read/Write operation to DRAM failed."},
    {60, L"A Read/Write operation to DRAM failed."},
    {61, L"An error occured while scanning a long document."},
    {62, L"ADF Pre-feeding"},
    {63, L"Flatbed Cover Open"},
    {64, L"ADF Paper Start"},
    {65, L"Mutli ADF Paper End Start"},
    {66, L"Mutli ADF Paper End"},
    {67, L"Skewed page detected."},
    {70, L"Multiple pages were fed through the ADF at one time."},
    {71, L"Folded corner detected on the last page scanned."},
    {72, L"Folded corner detected on the last page scanned."},
    {73, L"Stapled page detected."},
    {74, L"The imprinter cover is open."},
    {errCannotConnect, L"Cannot connect to the scanner."},
    {errTimeout, L"Timeout Expired"},
    {errDriverCrashed, L"Driver Crashed"},
};

// Used for codes that are missing from the device table, and for every code without a driver text
// when no device is present.
constexpr const wchar_t* kUnknownErrorCode = L"Unknown Error Code";

// Linear search over a small table. N is deduced from the array, so both tables share this one
// template, and the result is nullptr when the code is absent.
template <size_t N>
const wchar_t* Find(const ErrorText (&table)[N], LONG code) {
  auto it = std::find_if(std::begin(table), std::end(table), [code](const ErrorText& e) { return e.code == code; });
  return it == std::end(table) ? nullptr : it->text;
}

// The same class text as kImageInterfaceClassText, but upper-cased and with the leading '#'.
// DevicePresentEventName searches a path it has upper-cased first, so the match ignores the case
// the path was written in.
constexpr wchar_t kImageInterfaceSuffix[] = L"#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

}  // namespace

// Uses the driver table only, so errOK, the device conditions and unlisted codes such as 0x800D
// all answer nullptr.
const wchar_t* DriverErrorText(LONG error) { return Find(kDriverTexts, error); }

// Uses the device table only. errTimeout reads "Timeout Expired" here, while errInvalidHandle is
// not listed and reads "Unknown Error Code".
const wchar_t* DeviceErrorText(LONG error) {
  const wchar_t* text = Find(kDeviceTexts, error);
  return text ? text : kUnknownErrorCode;
}

std::wstring ResultDocument(LONG error, bool haveDevice) {
  const wchar_t* text = DriverErrorText(error);
  // For example, code 70 with a device gives "Multiple pages were fed through the ADF at one
  // time.", and without a device it gives "Unknown Error Code". errOK reads "OK" only when
  // haveDevice is true.
  if (!text) text = haveDevice ? DeviceErrorText(error) : kUnknownErrorCode;
  return ResultDocument(error, std::wstring(text));
}

// The description is inserted without escaping, and the code is written in decimal, so
// errScannerInUse appears as 32776.
std::wstring ResultDocument(LONG error, const std::wstring& description) {
  std::wstring doc = L"<Result><ErrorCode>";
  doc += std::to_wstring(error);
  doc += L"</ErrorCode><Description>";
  doc += description;
  doc += L"</Description></Result>";
  return doc;
}

std::wstring FormatHexBytes(const BYTE* bytes, size_t count) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring out;
  // Answers an empty string both for a zero count and for a null pointer.
  if (count == 0 || !bytes) return out;
  // Output is capped at ten bytes. With twelve bytes, bytes 0 to 9 are shown followed by " (...)";
  // with exactly ten bytes no marker is added.
  size_t shown = std::min<size_t>(count, 10);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += L',';
    out += L"0x";
    // The high nibble comes first and digits are upper-case, so byte 0x0A renders as "0A".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  if (count > 10) out += L" (...)";
  return out;
}

size_t ReadHexDigits(std::wstring_view text, size_t maxDigits, DWORD* value) {
  DWORD v = 0;
  size_t n = 0;
  // Reading stops at maxDigits, at the end of the view, or at the first character whose
  // HexDigitValue is negative. For example, "12Z" with maxDigits 4 gives 0x12 and answers 2.
  for (; n < maxDigits && n < text.size(); ++n) {
    const int d = fvp::HexDigitValue(text[n]);
    if (d < 0) break;
    // The value is a 32-bit DWORD, so with maxDigits above 8 the earliest digits are shifted out.
    v = (v << 4) | static_cast<DWORD>(d);
  }
  *value = v;
  return n;
}

std::wstring DevicePresentEventName(const std::wstring& devicePath) {
  std::wstring upper = devicePath;
  // Only ASCII letters are upper-cased. That is enough for matching "VID_" and the upper-case
  // suffix.
  for (wchar_t& c : upper)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  size_t start = upper.find(L"VID_");
  if (start == std::wstring::npos) return {};
  // The search for the suffix starts at "VID_", so a path whose suffix appears only before "VID_"
  // yields an empty name.
  size_t end = upper.find(kImageInterfaceSuffix, start);
  if (end == std::wstring::npos) return {};
  std::wstring ids = upper.substr(start, end - start);
  std::replace(ids.begin(), ids.end(), L'&', L'_');
  return L"Global\\QRN_" + ids + L"_ON";
}

}  // namespace lld
