// The printf family: the Windows format rules, bounds and terminators, and
// the locale of floating-point conversions and parsing.
#include "platform/format.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/wait.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fvtest/temp_root.h"
#include "platform/env.h"
#include "platform/numparse.h"

namespace {

std::wstring W(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = L"<refused>";
  fvp::VFormat(out, nullptr, format, args);
  va_end(args);
  return out;
}

std::string N(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = "<refused>";
  fvp::VFormat(out, nullptr, format, args);
  va_end(args);
  return out;
}

std::wstring WC(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = L"<refused>";
  fvp::VFormat(out, fvp::CLocale(), format, args);
  va_end(args);
  return out;
}

struct Expect {
  std::wstring got, want;
};

// Cases where glibc's wide printf answers differently are marked "glibc:".
TEST(Format, WideStringAndCharacterArguments) {
  EXPECT_EQ(W(L"[%s]", L"wide"), L"[wide]");  // glibc: %s takes narrow text
  EXPECT_EQ(W(L"[%S]", "narrow"), L"[narrow]");
  EXPECT_EQ(W(L"[%ls|%hs|%ws]", L"a", "b", L"c"), L"[a|b|c]");
  EXPECT_EQ(W(L"[%c%C%lc%hc]", L'\u00e9', 'x', L'y', 'z'), L"[\u00e9xyz]");
  EXPECT_EQ(W(L"[%S]", "gr\xc3\xbc\xc3\x9f"), L"[gr\u00fc\u00df]");  // narrow text is UTF-8
  EXPECT_EQ(W(L"[%4S]", "\xc3\xa9"), L"[   \u00e9]");  // the width counts what is written
  EXPECT_EQ(W(L"[%s|%S]", static_cast<wchar_t*>(nullptr), static_cast<char*>(nullptr)), L"[(null)|(null)]");
  EXPECT_EQ(W(L"[%.3s]", L"abcdef"), L"[abc]");
  EXPECT_EQ(W(L"[%6s|%-6s|%06s]", L"ab", L"ab", L"ab"), L"[    ab|ab    |0000ab]");  // glibc: no zeros
  EXPECT_EQ(W(L"[%-3c]", L'q'), L"[q  ]");
  // A character outside the BMP is one wchar_t here and four UTF-8 bytes.
  EXPECT_EQ(N("[%S]", L"\U0001F600"), "[\xF0\x9F\x98\x80]");
  EXPECT_EQ(N("[%s|%ls|%C]", "n", L"w", L'\u00e9'), "[n|w|\xc3\xa9]");
}

TEST(Format, PrecisionBoundsWhatIsRead) {
  // Not terminated: only the precision may be read.
  const wchar_t wide[3] = {L'a', L'b', L'c'};
  const char narrow[2] = {'x', 'y'};
  EXPECT_EQ(W(L"[%.3s|%.2S]", wide, narrow), L"[abc|xy]");
}

TEST(Format, IntegerSizesFollowWindows) {
  long long big = 0x123456789LL;
  const Expect cases[] = {
      {W(L"%d", -5), L"-5"},
      {W(L"%ld %lu", static_cast<int>(-1), 4000000000u), L"-1 4000000000"},  // LONG is 32 bits
      {W(L"%I64d %I64u", big, static_cast<unsigned long long>(-1)), L"4886718345 18446744073709551615"},
      {W(L"%I64x %I64X", big, big), L"123456789 123456789"},
      {W(L"%lld %llx", -big, big), L"-4886718345 123456789"},
      {W(L"%I32d %I32u", -3, 3u), L"-3 3"},
#if INTPTR_MAX > INT32_MAX
      {W(L"%Id %Iu %zu", static_cast<std::intptr_t>(-big), static_cast<std::uintptr_t>(big), std::size_t{9}),
       L"-4886718345 4886718345 9"},
#else  // %I is pointer-sized: 32 bits in a 32-bit process
      {W(L"%Id %Iu %zu", static_cast<std::intptr_t>(-123456789), std::uintptr_t{4000000000u}, std::size_t{9}),
       L"-123456789 4000000000 9"},
#endif
      {W(L"%hd %hu %hhd %hhu", 70000, 70000, 200, 511), L"4464 4464 -56 255"},
      {W(L"%d %u", INT_MIN, 0xFFFFFFFFu), L"-2147483648 4294967295"},
      {W(L"%I64d", LLONG_MIN), L"-9223372036854775808"},
  };
  for (const Expect& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, FlagsWidthsAndPrecisions) {
  const Expect cases[] = {
      {W(L"[%5d|%-5d|%05d|%+d|% d]", 42, 42, -42, 42, 42), L"[   42|42   |-0042|+42| 42]"},
      {W(L"[%.3d|%8.3d|%08.3d]", 7, -7, 7), L"[007|    -007|     007]"},  // 0 ignored with precision
      {W(L"[%.0d|%.0x|%#.0o]", 0, 0, 0), L"[||0]"},
      {W(L"[%#x|%#X|%#o|%#x]", 255, 255, 8, 0), L"[0xff|0XFF|010|0]"},
      {W(L"[%#010x|%-#6x]", 255, 255), L"[0x000000ff|0xff  ]"},
      {W(L"[%*d|%-*d|%*d]", 4, 1, 3, 2, -3, 3), L"[   1|2  |3  ]"},  // negative width: left
      {W(L"[%.*d|%.*d]", 3, 5, -1, 5), L"[005|5]"},                  // negative precision: none
      {W(L"[%08X]", 0xBEEFu), L"[0000BEEF]"},
      {W(L"[%o]", 8u), L"[10]"},
      {W(L"100%%"), L"100%"},
#if INTPTR_MAX > INT32_MAX
      {W(L"[%p]", reinterpret_cast<void*>(0x12ab)), L"[00000000000012AB]"},  // glibc: 0x12ab
      {W(L"[%20p]", nullptr), L"[    0000000000000000]"},
#else
      {W(L"[%p]", reinterpret_cast<void*>(0x12ab)), L"[000012AB]"},
      {W(L"[%20p]", nullptr), L"[            00000000]"},
#endif
  };
  for (const Expect& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, FloatingPointInTheCLocale) {
  const Expect cases[] = {
      {WC(L"%f|%.2f|%.0f|%#.0f", 1.5, 2.346, 2.5, 3.0), L"1.500000|2.35|2|3."},
      {WC(L"%e|%E|%.2e", 12345.678, 0.00012, 0.0), L"1.234568e+04|1.200000E-04|0.00e+00"},
      {WC(L"%g|%G|%g|%#g", 0.0001, 1e-5, 100000.0, 1.0), L"0.0001|1E-05|100000|1.00000"},
      {WC(L"[%8.2f|%-8.2f|%08.2f|%+.1f]", -1.25, 1.25, -1.25, 2.0), L"[   -1.25|1.25    |-0001.25|+2.0]"},
      {WC(L"[%*.*f]", 7, 1, 3.14159), L"[    3.1]"},
      {WC(L"[%06f]", 1.0 / 0.0), L"[   inf]"},  // no zeros in front of a non-number
  };
  for (const Expect& c : cases) EXPECT_EQ(c.got, c.want);
  // Longer than any fixed buffer: 302 digits before the point.
  std::wstring huge = WC(L"%.3f", 1e301);
  EXPECT_EQ(huge.size(), 302u + 4u);
  EXPECT_EQ(huge.substr(huge.size() - 4), L".000");
}

TEST(Format, RefusedFormats) {
  int n = 0;
  wchar_t buffer[8] = L"xxxx";
  const wchar_t* refused[] = {L"%n", L"abc%", L"%5", L"%y", L"%l", L"%I64"};
  for (const wchar_t* format : refused) {
    errno = 0;
    EXPECT_EQ(_snwprintf_s(buffer, 8, _TRUNCATE, format, &n), -1) << format;
    EXPECT_EQ(errno, EINVAL) << format;
    EXPECT_EQ(buffer[0], L'\0') << format;
  }
  EXPECT_EQ(n, 0);
  EXPECT_EQ(_scwprintf(nullptr), -1);
}

// The bounded forms, case by case: what lands in a 6-character buffer.
TEST(Format, BoundsAndTerminators) {
  struct Case {
    const char* call;
    int result;
    std::wstring text;  // the buffer up to the first null, or all 6 when none
  };
  auto run = [](int which, const wchar_t* text) {
    wchar_t buffer[6];
    std::wmemset(buffer, L'#', 6);
    int r = 0;
    switch (which) {
      case 0:
        r = _snwprintf(buffer, 5, L"%s", text);
        break;
      case 1:
        r = _snwprintf_s(buffer, 6, _TRUNCATE, L"%s", text);
        break;
      case 2:
        r = _snwprintf_s(buffer, 6, 3, L"%s", text);
        break;
      case 3:
        r = _snwprintf_s(buffer, 6, 10, L"%s", text);
        break;
      case 4:
        r = swprintf_s(buffer, L"%s", text);
        break;
    }
    std::size_t n = 0;
    while (n < 6 && buffer[n]) ++n;
    return Case{"", r, std::wstring(buffer, n)};
  };
  const struct {
    int which;
    const wchar_t* text;
    Case want;
  } cases[] = {
      {0, L"abc", {"_snwprintf fits", 3, L"abc"}},
      {0, L"abcde", {"_snwprintf exactly count: no terminator", 5, L"abcde#"}},
      {0, L"abcdefg", {"_snwprintf cut: no terminator", -1, L"abcde#"}},
      {1, L"abcde", {"_TRUNCATE fits", 5, L"abcde"}},
      {1, L"abcdefg", {"_TRUNCATE cut", -1, L"abcde"}},
      {2, L"ab", {"count above text", 2, L"ab"}},
      {2, L"abcdefg", {"count cuts", -1, L"abc"}},
      {3, L"abcde", {"count and buffer fit", 5, L"abcde"}},
      {3, L"abcdef", {"no room: empty buffer", -1, L""}},
      {4, L"abcde", {"swprintf_s fits", 5, L"abcde"}},
      {4, L"abcdef", {"swprintf_s too long: empty buffer", -1, L""}},
  };
  for (const auto& c : cases) {
    Case got = run(c.which, c.text);
    EXPECT_EQ(got.result, c.want.result) << c.want.call;
    EXPECT_EQ(got.text, c.want.text) << c.want.call;
  }
  // Sizing by formatting: a null buffer with count 0 asks for the length.
  EXPECT_EQ(_snwprintf(nullptr, 0, L"%d-%s", 12345, L"xy"), 8);
  char narrow[4];
  EXPECT_EQ(_snprintf(narrow, 4, "%s", "abcd"), 4);
  EXPECT_EQ(sprintf_s(narrow, "%d", 12345), -1);
  EXPECT_EQ(narrow[0], '\0');
  EXPECT_EQ(sprintf_s(narrow, "%S", L"ab"), 2);
  EXPECT_STREQ(narrow, "ab");
}

// Makes a comma-decimal locale in a private folder when the system has
// none installed; empty when neither works.
std::string CommaLocale(const std::string& folder) {
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"}) {
    if (locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0))) {
      freelocale(l);
      return name;
    }
  }
  std::string command = "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return "";  // 1: warnings only
  fvp::EnvSet("LOCPATH", folder);
  if (locale_t l = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0))) {
    freelocale(l);
    return "de_DE.UTF-8";
  }
  return "";
}

class FormatLocale : public fvtest::RootTest {
#if defined(__SANITIZE_ADDRESS__)
  // glibc keeps a copy of its search path for every locale it loads while
  // LOCPATH is set; that is glibc's, not ours.
  struct LeakCheckOff {
    LeakCheckOff() { __lsan_disable(); }
    ~LeakCheckOff() { __lsan_enable(); }
  } m_leakCheckOff;
#endif
};

TEST_F(FormatLocale, CurrentLocaleOrCLocaleAsEachCallAsks) {
  std::string name = CommaLocale(m_root.Path());
  if (name.empty()) GTEST_SKIP() << "no de_DE locale and localedef could not make one";
  ASSERT_NE(setlocale(LC_ALL, name.c_str()), nullptr);  // as a Qt process does at start-up

  wchar_t buffer[32];
  EXPECT_EQ(W(L"%.2f", 1.5), L"1,50");
  EXPECT_EQ(WC(L"%.2f", 1.5), L"1.50");
  EXPECT_EQ(_snwprintf_s_l(buffer, 32, _TRUNCATE, L"%g|%d", fvp::CLocale(), 0.25, 1000), 9);
  EXPECT_STREQ(buffer, L"0.25|1000");  // no grouping in either locale
  EXPECT_EQ(N("%.1f", 2.0), "2,0");
  // Parsing follows the same split.
  EXPECT_DOUBLE_EQ(_wtof(L"1,5"), 1.5);
  EXPECT_DOUBLE_EQ(_wcstod_l(L"1,5", nullptr, fvp::CLocale()), 1.0);
  EXPECT_DOUBLE_EQ(_wtof_l(L"2.25", fvp::CLocale()), 2.25);

  // A locale made for the call is independent of the process locale.
  setlocale(LC_ALL, "C");
  _locale_t german = _create_locale(LC_ALL, name.c_str());
  ASSERT_NE(german, nullptr);
  EXPECT_EQ(_snwprintf_l(buffer, 32, L"%.1f", german, 0.5), 3);
  EXPECT_STREQ(buffer, L"0,5");
  EXPECT_EQ(W(L"%.1f", 0.5), L"0.5");
  _free_locale(german);

  EXPECT_EQ(_create_locale(LC_ALL, "xx_NOWHERE"), nullptr);
  _free_locale(fvp::CLocale());  // the cached locale outlives a stray free
  EXPECT_EQ(WC(L"%.1f", 0.5), L"0.5");
}

}  // namespace
