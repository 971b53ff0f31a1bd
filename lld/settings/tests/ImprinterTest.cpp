// The imprinter: template expansion (tokens, counters, room rules), the
// code page of its text, and the blocks built from the selected items.
#include "settings/Imprinter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ConversionFixture.h"
#include "platform/sysinfo.h"

namespace {

using namespace conversion_test;

constexpr wchar_t kProduct[] = L"Brelt Folvanix 2650";

// The expanded bytes, or "<refused>".
std::string Expand(const std::string& tmpl, ULONGLONG start = 1, DWORD step = 1) {
  BYTE text[72];
  std::memset(text, 0xAA, sizeof text);
  BYTE length = 0xAA;
  if (!ExpandImprinterTemplate(kProduct, start, step, tmpl, text, &length)) {
    EXPECT_EQ(length, 0xAA);
    EXPECT_EQ(text[0], 0xAA);
    return "<refused>";
  }
  EXPECT_LE(length, 71);
  for (size_t i = length; i < sizeof text; ++i) EXPECT_EQ(text[i], 0) << "byte " << i;
  return std::string(reinterpret_cast<const char*>(text), length);
}

class ImprinterTemplate : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fvp::SetSystemSetting("UserName", "alice"));
    ASSERT_TRUE(fvp::SetSystemSetting("ComputerName", "SCANHOST"));
  }
};

TEST_F(ImprinterTemplate, TokensExpand) {
  using namespace std::string_literals;
  struct Case {
    std::string tmpl;
    ULONGLONG start;
    DWORD step;
    std::string bytes;
  } cases[] = {
      {"Page {#_b}", 1, 1,
       "Page \x1B\x00"s
       "00000011"},
      {"{#0b}", 1234567, 9,
       "\x1B\x01"s
       "12345679"},
      {"{YYYY/MM/DD} {HH:mm}", 1, 1, "\x1B\x11 \x1B\x20"},
      {"{YY/MM/DD}{MM/DD/YY}{DD MMM., YYYY}{HH:mm:ss}", 1, 1, "\x1B\x10\x1B\x12\x1B\x13\x1B\x21"},
      {"{FN}/{Mach}/{User}", 1, 1, "Brelt Folvanix 2650/SCANHOST/alice"},
      // Not tokens: copied as they stand, braces included.
      {"{Date}", 1, 1, "{Date}"},
      {"{fn}{User }", 1, 1, "{fn}{User }"},
      {"{a{b}c", 1, 1, "{a{b}c"},
      // A brace outside a token is text; a token left open is dropped.
      {"}x{", 1, 1, "}x"},
      {"ab{User", 1, 1, "ab"},
      {"", 1, 1, ""},
      // Counter digits never run past the token: start and step clamped.
      {"{#_b}", 4294967295ull, 3,
       "\x1B\x00"s
       "99999993"},
      {"{#_b}!", 10000000, 12,
       "\x1B\x00"s
       "99999999!"},
      {"{#_b}", 0, 0,
       "\x1B\x00"s
       "00000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.tmpl, c.start, c.step), c.bytes) << c.tmpl;
}

TEST_F(ImprinterTemplate, RoomRules) {
  // The user name fills the line up to a chosen length; what comes after it
  // must fit as a whole.
  struct Case {
    size_t name;  // length of the user name
    std::string after;
    std::string tail;  // what was written after the name
  } cases[] = {
      {69, "{HH:mm}", "\x1B\x20"},
      {70, "{HH:mm}", ""},                                  // date or time at <= 69
      {61, "{#0b}", std::string("\x1B\x01") + "00000011"},  // counter at <= 61
      {62, "{#0b}", ""},
      {70, "ab", "a"},  // literal at <= 70
      {65, "{Date}", "{Date}"},
      {66, "{Date}x", ""},  // copied token, then nothing
      {70, "{User}", ""},
      {71, "", ""},
  };
  for (const Case& c : cases) {
    std::string name(c.name, 'n');
    ASSERT_TRUE(fvp::SetSystemSetting("UserName", name));
    EXPECT_EQ(Expand("{User}" + c.after), name + c.tail) << c.name << " + " << c.after;
  }
  ASSERT_TRUE(fvp::SetSystemSetting("UserName", std::string(72, 'n')));
  EXPECT_EQ(Expand("{User}"), "") << "a name that does not fit is left out";
}

TEST_F(ImprinterTemplate, LengthLimits) {
  EXPECT_EQ(Expand(std::string(72, 'x')), std::string(71, 'x'));
  EXPECT_EQ(Expand(std::string(73, 'x')), "<refused>");
  // Seven counters: six take 60 bytes, the seventh starts at 60 and fits.
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "{#0b}";
  EXPECT_EQ(Expand(seven).size(), 70u);
  EXPECT_EQ(Expand(seven + "{#0b}").size(), 70u);
}

TEST_F(ImprinterTemplate, NamesFallBackWhenTheSystemCannotGiveThem) {
  ASSERT_TRUE(fvp::SetSystemSetting("ComputerName", "ABCDEFGHIJKLMNOP"));  // 16: no room
  EXPECT_EQ(Expand("{Mach}"), "MYCOMPUTER");
  ASSERT_TRUE(fvp::SetSystemSetting("ComputerName", "ABCDEFGHIJKLMNO"));
  EXPECT_EQ(Expand("{Mach}"), "ABCDEFGHIJKLMNO");
  ASSERT_TRUE(fvp::SetSystemSetting("UserName", std::string(300, 'u')));
  EXPECT_EQ(Expand("{User}"), "USER");
}

TEST(Windows1252, MapsTheCodePageAndMarksTheRest) {
  EXPECT_EQ(ToWindows1252(L"A\u00e9\u00ff\u20ac\u2122\u0178\u0081"), "A\xE9\xFF\x80\x99\x9F\x81");
  EXPECT_EQ(ToWindows1252(L"\u0100\u2713\U0001F600\u0080"), "????");
}

TEST(ImprinterStartPosition, StepsOfTheHead) {
  struct Case {
    double offset;
    LONG rotation;
    int steps;
  } cases[] = {
      {0.4, 90, 0},   {2.0, 0, 12},    {2.0, 180, 12},  {2.0, 270, 17},  {0.0, 0, 0},     {-3.0, 90, 0},
      {25.9, 0, 188}, {24.0, 90, 252}, {25.9, 90, 255}, {25.9, -1, 255}, {1e300, 0, 255},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ImprinterStartPosition(c.offset, c.rotation), c.steps) << c.offset << " at " << c.rotation;
}

class Imprinters : public ConversionTest {
 protected:
  const std::wstring kTop = kFront1 + L"/Imprinters/List/Item[@ID=\"TopBefore\"]";
  const std::wstring kBottom = kBack1 + L"/Imprinters/List/Item[@ID=\"BottomAfter\"]";

  bool Convert() {
    std::memset(m_blocks, 0xAA, sizeof m_blocks);
    m_present[0] = m_present[1] = 0xAA;
    return ConvertImprinters(m_model, Doc(), &m_present[0], &m_present[1], &m_blocks[0], &m_blocks[1]);
  }
  BYTE m_present[2] = {};
  ImprinterParams m_blocks[2] = {};
};

TEST_F(Imprinters, SelectedItemsBecomeBlocks) {
  ASSERT_TRUE(fvp::SetSystemSetting("ComputerName", "SCANHOST"));
  Build(0x03);
  ASSERT_TRUE(Convert());
  EXPECT_EQ(m_present[0], 0);
  EXPECT_EQ(m_present[1], 0);

  SetAttribute(kTop, L"IsSet", L"true");
  SetAttribute(kBottom, L"IsSet", L"true");
  SetText(kBottom + L"/CounterStart/Range/Value", L"4294967295");
  SetText(kBottom + L"/CounterDigits/Range/Value", L"7");
  SetText(kBottom + L"/TopOffset/Range/Value", L"2.0");
  Choose(kBottom + L"/FontRotations", L"0");
  Choose(kBottom + L"/FontType", L"1");
  SetText(kBottom + L"/PrinterEscString", L"\u20ac{#_b} {Mach}");
  ASSERT_TRUE(Convert());
  ASSERT_EQ(m_present[0], 1);
  ASSERT_EQ(m_present[1], 1);

  // The template's front item as it stands: rotation 90, normal font, one
  // digit, offset 0.4 inch, "Text format".
  BYTE front[79] = {0, 0, 1, 0x10, 11, 0, 0, 'T', 'e', 'x', 't', ' ', 'f', 'o', 'r', 'm', 'a', 't'};
  EXPECT_EQ(std::memcmp(&m_blocks[0], front, sizeof front), 0);

  const std::string text = "\x80\x1B" + std::string(1, '\0') + "99999991 SCANHOST";
  BYTE back[79] = {12, 2, 7, 0, BYTE(text.size()), 0, 0};
  std::memcpy(back + 7, text.data(), text.size());
  EXPECT_EQ(std::memcmp(&m_blocks[1], back, sizeof back), 0);
}

TEST_F(Imprinters, MissingValuesLeaveZeroAndABadTemplateFails) {
  Build(0x03);
  SetAttribute(kTop, L"IsSet", L"true");
  SetAttribute(kBottom, L"IsSet", L"true");
  for (const wchar_t* setting :
       {L"/FontRotations", L"/FontType", L"/CounterDigits", L"/TopOffset", L"/CounterStart", L"/CounterStep"})
    Delete(kTop + setting);
  SetText(kTop + L"/PrinterEscString", L"{#_b}");
  ASSERT_TRUE(Convert());
  // Orientation 0 and the 2.38 mm step; font not normal; counter 0 by 0.
  BYTE front[79] = {0, 0, 0, 0, 10, 0, 0, 0x1B, 0, '0', '0', '0', '0', '0', '0', '0', '0'};
  EXPECT_EQ(std::memcmp(&m_blocks[0], front, sizeof front), 0);
  EXPECT_TRUE(m_sink->Saw(L"ConvertXmlToSettings cannot find FontRotations"));
  EXPECT_TRUE(m_sink->Saw(L"ConvertXmlToSettings failed to find current TopOffset"));

  // Without its template, or with one the device cannot hold, the front
  // imprinter fails the conversion even though the back one is fine.
  SetText(kTop + L"/PrinterEscString", std::wstring(73, L'x'));
  EXPECT_FALSE(Convert());
  EXPECT_TRUE(m_sink->Saw(L"PrinterEscString has 73 characters"));
  SetText(kTop + L"/PrinterEscString", std::wstring(72, L'x'));
  EXPECT_TRUE(Convert());
  Delete(kTop + L"/PrinterEscString");
  EXPECT_FALSE(Convert());
  EXPECT_TRUE(m_sink->Saw(L"ConvertXmlToSettings failed to find current PrinterEscString"));
  EXPECT_EQ(m_present[0], 1);
}

}  // namespace
