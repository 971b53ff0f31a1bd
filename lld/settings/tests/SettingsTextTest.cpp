// The strict readers of matrix, gamma and number texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "settings/CScannerSettings_Fvx.h"
#include "settings/SettingsText.h"

namespace {

// Nine tokens of "0x" and three hex digits with one blank between each, 9*5 + 8 = 53 characters;
// the cases below change this length or its tokens.
constexpr wchar_t kIdentityMatrix[] = L"0x400 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0x400";

// Token i reads "0x" and two upper-case hex digits of i & 0xFF. With the default one-blank
// separator, token k starts at 5*k, so 256 tokens take 256*4 + 255 = 1279 characters.
std::wstring GammaText(int tokens, const wchar_t* separator = L" ") {
  std::wstring text;
  for (int i = 0; i < tokens; ++i) {
    // Eight wide characters hold the four of a token and its terminator.
    wchar_t token[8];
    swprintf(token, 8, L"0x%02X", i & 0xFF);
    if (i) text += separator;
    text += token;
  }
  return text;
}

TEST(ParseMatrix, Cases) {
  CScannerSettings_Fvx settings;
  struct Case {
    std::wstring text;
    bool ok;
  } cases[] = {
      {kIdentityMatrix, true},
      {L"0x400\r\n0x000 0x000\n0x000 0x400  0x000 0x000 0x000 0x400", true},  // line breaks, double blank
      {L"0xfff 0x0 0x1 0x2 0x3 0x4 0x5 0x6 0x7", false},                      // too short
      {L"0xfff 0x000 0x001 0x002 0x003 0x004 0x005 0x006 0x007 trailing", true},
      {std::wstring(L" ") + kIdentityMatrix, false},                           // leading blank: bad value
      {L"0x40 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0x400 0x400", false},  // two digits shift the rest
      {L"0x400 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0x40", false},        // 52 characters
      {L"0x400 0x-00 0x000 0x000 0x400 0x000 0x000 0x000 0x400", false},       // a sign is no digit
      {L"0x400 0x 00 0x000 0x000 0x400 0x000 0x000 0x000 0x400", false},       // nor is a blank
      {L"0X400 0x000 0x000 0x000 0x400 0x000 0x000 0x000 0x400", false},       // the prefix is "0x"
      {L"0x400 0xG00 0x000 0x000 0x400 0x000 0x000 0x000 0x400", false},
      {L"", false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh zeroed output, so no case sees what an earlier one wrote.
    WORD matrix[9] = {};
    EXPECT_EQ(settings.ParseMatrix(c.text.c_str(), matrix), c.ok) << c.text;
  }
  WORD matrix[9] = {};
  // Lower- and upper-case hex digits read alike: "0x12b" and "0x12B" both give 0x12B.
  ASSERT_TRUE(settings.ParseMatrix(L"0x12B 0x24B 0x072 0x12b 0xfff 0x000 0x001 0x002 0x003", matrix));
  const WORD expected[9] = {0x12B, 0x24B, 0x072, 0x12B, 0xFFF, 0, 1, 2, 3};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(matrix[i], expected[i]) << i;
  // A null output or a null text is refused, not read or written.
  EXPECT_FALSE(settings.ParseMatrix(kIdentityMatrix, nullptr));
  EXPECT_FALSE(settings.ParseMatrix(nullptr, matrix));
}

TEST(ParseGamma, Cases) {
  CScannerSettings_Fvx settings;
  BYTE table[512];
  // The separator "\r\n  " shows that line breaks and runs of blanks between tokens are accepted.
  ASSERT_TRUE(settings.ParseGamma(GammaText(256, L"\r\n  ").c_str(), table));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(table[i], i);
  // The table starts uninitialized, so these zeros show that a successful parse also clears the
  // upper 256 entries.
  for (int i = 256; i < 512; ++i) ASSERT_EQ(table[i], 0);

  // Refusals leave the output as it was.
  std::memset(table, 0xAA, sizeof table);
  EXPECT_FALSE(settings.ParseGamma(GammaText(255).c_str(), table));           // wrong length
  EXPECT_FALSE(settings.ParseGamma((L" " + GammaText(256)).c_str(), table));  // leading blank
  std::wstring badToken = GammaText(256);
  // Token 200, "0xC8", starts at 5*200 = 1000, and index 1002 is its first digit, so the text
  // keeps its length but holds a bad digit.
  badToken[5 * 200 + 2] = L'Z';
  EXPECT_FALSE(settings.ParseGamma(badToken.c_str(), table));
  EXPECT_FALSE(settings.ParseGamma(nullptr, table));
  // None of the four refusals above wrote a byte.
  for (BYTE b : table) ASSERT_EQ(b, 0xAA);
  EXPECT_FALSE(settings.ParseGamma(GammaText(256).c_str(), nullptr));
}

TEST(ParseDoubleC, Cases) {
  struct Case {
    const wchar_t* text;
    double value;
  } cases[] = {
      {L"0.5", 0.5},
      {L"0,5", 0.0},
      {L"  -1.5e2x", -150.0},
      {L"+2", 2.0},
      {L".5", 0.5},
      {L"5.", 5.0},
      {L".", 0.0},
      {L"1e", 1.0},
      {L"1e+", 1.0},
      {L"abc", 0.0},
      {L"inf", 0.0},
      {L"nan", 0.0},
      {L"0x1p3", 0.0},
      {L"", 0.0},
      {L"\t\n16.4", 16.4},
      {L"1e-999", 0.0},
      {L"0.000001e-400", 0.0},
      {L"25.9 ", 25.9},
  };
  // Taken together, the cases show the reader skips leading white space and takes the longest
  // decimal prefix, with "." as the point. A comma, "inf", "nan" and hex give 0, "1e" stops before
  // the exponent, and an underflowing exponent gives 0.
  for (const Case& c : cases) EXPECT_EQ(settings_text::ParseDoubleC(c.text), c.value) << c.text;
  // Overflow gives a signed HUGE_VAL, not 0.
  EXPECT_EQ(settings_text::ParseDoubleC(L"1e999"), HUGE_VAL);
  EXPECT_EQ(settings_text::ParseDoubleC(L"-1e999"), -HUGE_VAL);
  EXPECT_EQ(settings_text::ParseDoubleC(nullptr), 0.0);
  // Under any locale of the process the decimal point stays ".".
  EXPECT_EQ(CQRNScannerSettingsBase::ParseDoubleC(L"4.0"), 4.0);
}

}  // namespace
