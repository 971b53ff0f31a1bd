// UTF-8 / UTF-16 / UTF-32 conversions. One loop per direction; invalid input
// becomes U+FFFD so a conversion never fails outright.
#include "platform/codec.h"

namespace fvp {
namespace {

// Every invalid input unit or sequence is turned into this character, so a conversion always
// produces output.
constexpr char32_t kReplacement = 0xFFFD;

// This is the whole surrogate range, D800 to DFFF, both high and low halves.
bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Accepts only scalar values; anything else is replaced.
char32_t Scalar(wchar_t w, bool& ok) {
  auto c = static_cast<char32_t>(w);
  if (c > 0x10FFFF || IsSurrogate(c)) {
    ok = false;
    return kReplacement;
  }
  return c;
}

// c must already be a scalar (at most 0x10FFFF), which Scalar ensures. For example, U+00E9 gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A high surrogate followed by a low surrogate makes one character. For example, D83D DE00 gives
// 0x10000 + (0x3D<<10) + 0x200 = U+1F600. A lone or reversed surrogate becomes U+FFFD.
template <typename Sink>
void DecodeUtf16(const char16_t* p, std::size_t n, bool& ok, Sink&& sink) {
  for (std::size_t i = 0; i < n; ++i) {
    char32_t u = p[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
      sink(0x10000 + ((u - 0xD800) << 10) + (static_cast<char32_t>(p[i + 1]) - 0xDC00));
      ++i;
    } else if (IsSurrogate(u)) {
      ok = false;
      sink(kReplacement);
    } else {
      sink(u);
    }
  }
}

}  // namespace

std::string Utf8FromWide(std::wstring_view text, bool* okOut) {
  bool ok = true;
  std::string out;
  // The input length is only a lower bound on the output length, since one character can take up
  // to 4 UTF-8 bytes.
  out.reserve(text.size());
  for (wchar_t w : text) AppendUtf8(out, Scalar(w, ok));
  if (okOut) *okOut = ok;
  return out;
}

std::wstring WideFromUtf8(std::string_view text, bool* okOut) {
  bool ok = true;
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    int len = 0;
    char32_t c = 0, min = 0;
    // A lead byte matching none of these patterns (a stray continuation byte, or F8 and above)
    // leaves len at 0 and is replaced below. min catches overlong forms: C0 80 decodes to 0, which
    // is below 0x80, so it is replaced.
    if ((b & 0xE0) == 0xC0) { len = 2; c = b & 0x1F; min = 0x80; }
    else if ((b & 0xF0) == 0xE0) { len = 3; c = b & 0x0F; min = 0x800; }
    else if ((b & 0xF8) == 0xF0) { len = 4; c = b & 0x07; min = 0x10000; }
    int got = 1;
    if (len) {
      while (got < len && i + got < n && (p[i + got] & 0xC0) == 0x80) {
        c = (c << 6) | (p[i + got] & 0x3F);
        ++got;
      }
    }
    if (!len || got < len || c < min || c > 0x10FFFF || IsSurrogate(c)) {
      ok = false;
      out.push_back(static_cast<wchar_t>(kReplacement));
      // The bytes already read are consumed together. For example, E2 82 41 gives one U+FFFD, and
      // then the 'A' is decoded normally.
      i += (len && got > 1) ? got : 1;  // skip the broken sequence as one unit
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += len;
  }
  if (okOut) *okOut = ok;
  return out;
}

std::u16string Utf16FromWide(std::wstring_view text, bool* okOut) {
  bool ok = true;
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = Scalar(w, ok);
    // For example, U+1F600 gives c = 0xF600, which splits into 0xD800+0x3D = D83D and 0xDC00+0x200
    // = DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  if (okOut) *okOut = ok;
  return out;
}

std::wstring WideFromUtf16(std::u16string_view text, bool* okOut) {
  bool ok = true;
  std::wstring out;
  out.reserve(text.size());
  DecodeUtf16(text.data(), text.size(), ok, [&](char32_t c) { out.push_back(static_cast<wchar_t>(c)); });
  if (okOut) *okOut = ok;
  return out;
}

// Bytes are written low byte first, so 'A' becomes 41 00. Bad characters become U+FFFD without any
// notice, because ok is not reported.
std::vector<std::uint8_t> Utf16LeFromWide(std::wstring_view text, bool terminator) {
  std::u16string u = Utf16FromWide(text);
  std::vector<std::uint8_t> out;
  out.reserve((u.size() + 1) * 2);
  for (char16_t c : u) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  if (terminator) {
    out.push_back(0);
    out.push_back(0);
  }
  return out;
}

std::wstring WideFromUtf16Le(const void* data, std::size_t bytes, bool stopAtNull, bool* okOut) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::u16string units;
  units.reserve(bytes / 2);
  bool stopped = false;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    auto u = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
    // With stopAtNull, the first zero unit ends the text, and any bytes after it are ignored.
    if (stopAtNull && u == 0) {
      stopped = true;
      break;
    }
    units.push_back(u);
  }
  bool ok = true;
  std::wstring out = WideFromUtf16(units, &ok);
  // An odd trailing byte is never read. For example, the bytes 41 00 42 give "A" followed by
  // U+FFFD. This does not happen if a terminator was found first.
  if (bytes % 2 != 0 && !stopped) {  // a dangling half unit
    ok = false;
    out.push_back(static_cast<wchar_t>(kReplacement));
  }
  if (okOut) *okOut = ok;
  return out;
}

std::size_t Utf16Length(std::wstring_view text) {
  std::size_t n = 0;
  // This counts the same units Utf16FromWide would produce. Out-of-range values count as 1 because
  // they become U+FFFD.
  for (wchar_t w : text) n += (static_cast<char32_t>(w) >= 0x10000 && static_cast<char32_t>(w) <= 0x10FFFF) ? 2 : 1;
  return n;
}

}  // namespace fvp

namespace fvp {

std::string NativePath(std::wstring_view path) {
  std::string out = Utf8FromWide(path);
  // Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so only real backslashes (0x5C) are
  // changed to '/'.
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::wstring WidePath(std::string_view nativePath) { return WideFromUtf8(nativePath); }

}  // namespace fvp
