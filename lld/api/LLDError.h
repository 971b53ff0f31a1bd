// Texts of the driver's result codes, the <Result> document, the hex
// rendering of command bytes for protocol log lines and the one reader of
// hexadecimal digits the driver's texts use.
#pragma once

#include <string>
#include <string_view>

#include "api/LLDTypes.h"

namespace lld {

// Text of a driver condition in the result document (2 and 0x8000..0x800C),
// or nullptr when the code takes its text from the device table.
const wchar_t* DriverErrorText(LONG error);

// Text of a code in the scanner engine's table (what GetLastErrorString
// answers): "OK" for 0, "Unknown Error Code" for codes without a text.
const wchar_t* DeviceErrorText(LONG error);

// "<Result><ErrorCode>n</ErrorCode><Description>text</Description></Result>".
// With `haveDevice` the device table describes the codes that have no
// driver text; without it they read "Unknown Error Code". The text goes in
// as it stands: every text of both tables is plain.
std::wstring ResultDocument(LONG error, bool haveDevice);
// The same document with the description given.
std::wstring ResultDocument(LONG error, const std::wstring& description);

// At most ten bytes as "0x01,0x0A,0xFF"; " (...)" after the tenth when more
// were given. Independent of the locale.
std::wstring FormatHexBytes(const BYTE* bytes, size_t count);

// Up to `maxDigits` hexadecimal digits from `text` (none past its end or
// terminator) into `*value`; answers how many were read.
size_t ReadHexDigits(std::wstring_view text, size_t maxDigits, DWORD* value);

// Name of the device-present event for a device path, or empty when the
// path lacks "VID_" or the image-class interface suffix after it:
// "Global\QRN_" + upper-cased text from "VID_" up to the suffix with every
// "&" replaced by "_" + "_ON".
std::wstring DevicePresentEventName(const std::wstring& devicePath);

}  // namespace lld
