// Number parsing with the C run-time's widths and rules.
#include "platform/numparse.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace {

TEST(NumParse, IntegersTable) {
  struct Case {
    const wchar_t* text;
    int base;
    long long want;
    int used;  // characters consumed
    int err;
  };
  // Each row gives the text, the base, the value, the characters consumed (end minus text) and
  // errno. When no digits are found, end is reset to the start, so "-" consumes 0, not 1. In base
  // 36, "zz" is 35 × 36 + 35 = 1295. Overflow clamps to the 32-bit limit but still consumes every
  // digit.
  const Case cases[] = {
      {L"  42xyz", 10, 42, 4, 0},
      {L"\t\n-17", 10, -17, 5, 0},
      {L"+8", 10, 8, 2, 0},
      {L"abc", 10, 0, 0, 0},
      {L"-", 10, 0, 0, 0},
      {L"", 10, 0, 0, 0},
      {L"0x1A", 0, 26, 4, 0},
      {L"0X1a", 16, 26, 4, 0},
      {L"1a", 16, 26, 2, 0},
      {L"0xg", 16, 0, 1, 0},  // "0" is the number, the x is not part of it
      {L"017", 0, 15, 3, 0},
      {L"zz", 36, 1295, 2, 0},
      {L"2147483647", 10, 2147483647, 10, 0},
      {L"2147483648", 10, 2147483647, 10, ERANGE},  // 32-bit LONG, clamped
      {L"-2147483648", 10, -2147483648LL, 11, 0},
      {L"-2147483649", 10, -2147483648LL, 11, ERANGE},
      {L"99999999999999999999 rest", 10, 2147483647, 20, ERANGE},
      {L"5", 1, 0, 0, EINVAL},
      {L"5", 37, 0, 0, EINVAL},
  };
  for (const Case& c : cases) {
    wchar_t* end = nullptr;
    // errno is reset before each call because a successful parse does not clear it.
    errno = 0;
    EXPECT_EQ(_wcstol_l(c.text, &end, c.base, fvp::CLocale()), c.want) << c.text;
    EXPECT_EQ(end - c.text, c.used) << c.text;
    EXPECT_EQ(errno, c.err) << c.text;
  }
}

TEST(NumParse, WidthsAndUnsignedNegation) {
  errno = 0;
  // "-1" is accepted and negated in unsigned arithmetic, giving 2^32 − 1 without ERANGE.
  EXPECT_EQ(_wcstoul_l(L"-1", nullptr, 10, fvp::CLocale()), 4294967295u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(_wcstoul_l(L"4294967296", nullptr, 10, fvp::CLocale()), 4294967295u);
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  // The magnitude 2^32 overflows before the sign is applied, so the result clamps with ERANGE.
  EXPECT_EQ(_wcstoul_l(L"-4294967296", nullptr, 10, fvp::CLocale()), 4294967295u);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(_wcstoi64_l(L"-9223372036854775808", nullptr, 10, fvp::CLocale()), INT64_MIN);
  errno = 0;
  EXPECT_EQ(_wcstoi64(L"9223372036854775808", nullptr, 10), INT64_MAX);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(_wcstoui64_l(L"0xFFFFFFFFFFFFFFFF", nullptr, 16, fvp::CLocale()), UINT64_MAX);
  EXPECT_EQ(_wcstoui64(L"18446744073709551616", nullptr, 10), UINT64_MAX);

  EXPECT_EQ(_wtoi(L" -12abc"), -12);
  // The 32-bit conversions clamp 3000000000 to INT_MAX, while _wtoi64 at 626 keeps it.
  EXPECT_EQ(_wtoi(L"3000000000"), 2147483647);
  EXPECT_EQ(_wtol(L"-3000000000"), -2147483647 - 1);
  EXPECT_EQ(_wtoi64(L"3000000000"), 3000000000LL);
  errno = 0;
  // A null string gives 0 and sets EINVAL.
  EXPECT_EQ(_wtoi(nullptr), 0);
  EXPECT_EQ(errno, EINVAL);
}

// The locale side (a comma-decimal process locale) is in format_test.cpp.
TEST(NumParse, DoublesInTheCLocale) {
  wchar_t* end = nullptr;
  // Leading spaces are skipped and end stops at the first character that cannot continue the
  // number.
  EXPECT_DOUBLE_EQ(_wcstod_l(L"  3.25mm", &end, fvp::CLocale()), 3.25);
  EXPECT_STREQ(end, L"mm");
  EXPECT_DOUBLE_EQ(_wcstod_l(L"-1e3", nullptr, fvp::CLocale()), -1000.0);
  // In the C locale the comma is not a decimal point, so parsing stops at it.
  EXPECT_DOUBLE_EQ(_wcstod_l(L"1,5", &end, fvp::CLocale()), 1.0);
  EXPECT_STREQ(end, L",5");
  EXPECT_DOUBLE_EQ(_wtof_l(L".5", fvp::CLocale()), 0.5);
  EXPECT_EQ(_wcstod_l(L"x", &end, fvp::CLocale()), 0.0);
  EXPECT_STREQ(end, L"x");
  errno = 0;
  // A value beyond double range comes back as infinity with ERANGE.
  EXPECT_TRUE(std::isinf(_wcstod_l(L"1e999", nullptr, fvp::CLocale())));
  EXPECT_EQ(errno, ERANGE);
  errno = 0;
  EXPECT_EQ(_wcstod_l(nullptr, &end, fvp::CLocale()), 0.0);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
