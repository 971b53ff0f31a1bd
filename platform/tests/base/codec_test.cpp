/*
 * Table-driven checks of the conversions among UTF-8, wide strings, UTF-16 and little-endian
 * UTF-16 bytes. Each malformed input must yield U+FFFD in place of the bad sequence and clear the
 * optional ok flag, while valid input must round-trip. NativePath is checked for turning
 * backslashes into slashes.
 */
#include "platform/codec.h"

#include <gtest/gtest.h>

namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::wstring wide;
  bool valid;
};

TEST(Codec, Utf8ToWideTable) {
  // The invalid rows each cover one way UTF-8 goes wrong, as their names say. In the
  // truncated-then-ascii row the 'a' survives, so one replacement stands for the whole cut
  // sequence.
  const Utf8Case cases[] = {
      {"ascii", "abc", L"abc", true},
      {"empty", "", L"", true},
      {"two byte", "\xC3\xA9", L"\u00E9", true},
      {"three byte", "\xE2\x82\xAC", L"\u20AC", true},
      {"four byte", "\xF0\x9F\x98\x80", std::wstring(1, wchar_t(0x1F600)), true},
      {"embedded nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3), true},
      {"lone continuation", "\x80", L"\uFFFD", false},
      {"truncated", "\xE2\x82", L"\uFFFD", false},
      {"truncated then ascii", "\xE2\x82" "a", L"\uFFFDa", false},
      {"overlong slash", "\xC0\xAF", L"\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", L"\uFFFD", false},
      {"above max", "\xF4\x90\x80\x80", L"\uFFFD", false},
      {"bad lead", "\xFF", L"\uFFFD", false},
  };
  for (const auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(fvp::WideFromUtf8(c.utf8, &ok), c.wide) << c.name;
    EXPECT_EQ(ok, c.valid) << c.name;
    // Only valid rows are encoded back, since a replacement character cannot reproduce the invalid
    // bytes.
    if (c.valid) {
      EXPECT_EQ(fvp::Utf8FromWide(c.wide), c.utf8) << c.name;
    }
  }
}

TEST(Codec, Utf16SurrogatePairsRoundTrip) {
  std::wstring wide = L"A";
  wide.push_back(wchar_t(0x1F600));
  wide.push_back(wchar_t(0x10FFFF));
  std::u16string u16 = fvp::Utf16FromWide(wide);
  // Each code point above U+FFFF takes a surrogate pair, so 'A' plus two pairs gives the length 5
  // checked below.
  ASSERT_EQ(u16, (std::u16string{u'A', 0xD83D, 0xDE00, 0xDBFF, 0xDFFF}));
  EXPECT_EQ(fvp::WideFromUtf16(u16), wide);
  EXPECT_EQ(fvp::Utf16Length(wide), 5u);
}

TEST(Codec, Utf16InvalidUnitsBecomeReplacement) {
  bool ok = true;
  // A high surrogate followed by a non-surrogate becomes one replacement, and the 'x' is kept.
  EXPECT_EQ(fvp::WideFromUtf16(std::u16string{0xD800, u'x'}, &ok), L"\uFFFDx");
  EXPECT_FALSE(ok);
  EXPECT_EQ(fvp::WideFromUtf16(std::u16string{0xDC00}, &ok), L"\uFFFD");
  EXPECT_FALSE(ok);
  std::wstring lone(1, wchar_t(0xD800));
  EXPECT_EQ(fvp::Utf16FromWide(lone, &ok), std::u16string{0xFFFD});
  EXPECT_FALSE(ok);
}

TEST(Codec, Utf16LeBytes) {
  auto bytes = fvp::Utf16LeFromWide(L"A\u20AC", true);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x41, 0, 0xAC, 0x20, 0, 0}));
  EXPECT_EQ(fvp::WideFromUtf16Le(bytes.data(), bytes.size(), true), L"A\u20AC");
  // Without stopping, the terminator is a character of its own.
  EXPECT_EQ(fvp::WideFromUtf16Le(bytes.data(), bytes.size(), false), std::wstring(L"A\u20AC\0", 3));
  bool ok = true;
  // Three bytes hold one whole unit and half of the next; the odd byte becomes a replacement.
  EXPECT_EQ(fvp::WideFromUtf16Le(bytes.data(), 3, false, &ok), L"A\uFFFD");
  EXPECT_FALSE(ok);
}

}  // namespace

TEST(Codec, NativePathTurnsBackslashes) {
  EXPECT_EQ(fvp::NativePath(L"/root\\ProgramData\\Quendrale\\x.txt"), "/root/ProgramData/Quendrale/x.txt");
  EXPECT_EQ(fvp::NativePath(L"plain"), "plain");
}
