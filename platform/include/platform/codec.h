// Text codec: lossless conversion between the wide strings held in memory
// (UTF-32 `wchar_t`), UTF-16 and UTF-8.
//
// Contract: valid input round-trips exactly, surrogate pairs included.
// Invalid input (a lone surrogate, a truncated or overlong UTF-8 sequence, a
// code point above U+10FFFF) becomes U+FFFD, one per bad unit, and the call
// reports it through `ok` when asked. The process locale is never consulted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fvp {

std::string Utf8FromWide(std::wstring_view text, bool* ok = nullptr);
std::wstring WideFromUtf8(std::string_view text, bool* ok = nullptr);

std::u16string Utf16FromWide(std::wstring_view text, bool* ok = nullptr);
std::wstring WideFromUtf16(std::u16string_view text, bool* ok = nullptr);

// UTF-16 little-endian bytes, as they leave the process. With `terminator`
// two zero bytes follow the text.
std::vector<std::uint8_t> Utf16LeFromWide(std::wstring_view text, bool terminator);
// Reads `bytes` bytes of UTF-16LE (an odd last byte is invalid input). Stops
// at the first zero unit when `stopAtNull` is set.
std::wstring WideFromUtf16Le(const void* data, std::size_t bytes, bool stopAtNull, bool* ok = nullptr);

// Number of UTF-16 units the text takes (characters outside the BMP count 2).
std::size_t Utf16Length(std::wstring_view text);

}  // namespace fvp

namespace fvp {

// A path as product code writes it (wide, with "\" or "/" separators) as
// the file system takes it: UTF-8 with "/" separators. Linux names that
// contain a backslash cannot be reached through the platform layer.
std::string NativePath(std::wstring_view path);
// The reverse for paths the platform hands out: "/" separators kept.
std::wstring WidePath(std::string_view nativePath);

}  // namespace fvp
