// GUID text forms and interface identifiers.
#include "platform/guid.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/hexdigit.h"
#include "platform/unknown.h"

namespace {

// GuidLiteral is constexpr, so the reference GUID is parsed from braced text at compile time.
constexpr GUID kImage = fvp::GuidLiteral("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");

TEST(Guid, ClsidFromStringReadsTheBracedFormOnly) {
  struct Case {
    const wchar_t* text;
    HRESULT hr;
  };
  // Only the exact 38-character braced form parses, with hex digits in either case. Missing
  // braces, trailing text, a misplaced dash, a sign or a non-hex digit all give CO_E_CLASSSTRING.
  const Case cases[] = {
      {L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", S_OK},
      {L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}", S_OK},
      {L"{6bDD1Fc6-810F-11d0-BEC7-08002be2092F}", S_OK},
      {L"6BDD1FC6-810F-11D0-BEC7-08002BE2092F", CO_E_CLASSSTRING},
      {L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F", CO_E_CLASSSTRING},
      {L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}x", CO_E_CLASSSTRING},
      {L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092G}", CO_E_CLASSSTRING},
      {L"{6BDD1FC6-810F-11D0-BEC708-002BE2092F}", CO_E_CLASSSTRING},
      {L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F ", CO_E_CLASSSTRING},
      {L"{+BDD1FC6-810F-11D0-BEC7-08002BE2092F}", CO_E_CLASSSTRING},
      {L"{6BDD", CO_E_CLASSSTRING},
      {L"", CO_E_CLASSSTRING},
      {L"Some.ProgID", CO_E_CLASSSTRING},
  };
  for (const Case& c : cases) {
    // Starting from CLSID_NULL means id can equal kImage only when the parse succeeded.
    CLSID id = CLSID_NULL;
    EXPECT_EQ(CLSIDFromString(c.text, &id), c.hr) << c.text;
    EXPECT_EQ(id == kImage, c.hr == S_OK) << c.text;
  }
  CLSID id = kImage;
  // Null text is read as the null CLSID and overwrites the earlier value.
  EXPECT_EQ(CLSIDFromString(nullptr, &id), S_OK);
  EXPECT_EQ(id, CLSID_NULL);
  EXPECT_EQ(CLSIDFromString(L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}", nullptr), E_INVALIDARG);
}

// Every reader of hex text takes its digits here: no character but the
// sixteen digits of either case has a value, in narrow and wide text alike.
TEST(HexDigit, OnlyTheSixteenDigitsOfEitherCaseHaveAValue) {
  const std::string digits = "0123456789abcdef";
  for (int c = 0; c < 128; ++c) {
    // The expected value is worked out independently: A–F are folded to lower case and then looked
    // up among the sixteen digits, so 'C' (67) becomes 'c' at index 12, and anything absent gives
    // -1.
    const auto at = digits.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
    const int want = at == std::string::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(fvp::HexDigitValue(static_cast<char>(c)), want) << c;
    EXPECT_EQ(fvp::HexDigitValue(static_cast<wchar_t>(c)), want) << c;
  }
  EXPECT_EQ(fvp::HexDigitValue(static_cast<wchar_t>(0xFF10)), -1) << "a full-width digit";
  // Cut to 16 bits, 0x10041 would be 0x41, which is 'A', so the whole value must be checked.
  EXPECT_EQ(fvp::HexDigitValue(static_cast<wchar_t>(0x10041)), -1) << "beyond the 16-bit range";
}

TEST(Guid, StringFromGuid2WritesUpperCaseWithinTheBuffer) {
  wchar_t text[40];
  text[0] = L'#';
  // The text is 38 characters and needs a 39th for the terminator, so nothing is written and 0 is
  // returned.
  EXPECT_EQ(StringFromGUID2(kImage, text, 38), 0);  // no room for the terminator
  EXPECT_EQ(text[0], L'#');
  // The returned count includes the terminator.
  EXPECT_EQ(StringFromGUID2(kImage, text, 39), 39);
  EXPECT_STREQ(text, L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
  CLSID back;
  EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
  EXPECT_EQ(back, kImage);
  EXPECT_EQ(fvp::GuidToString(GUID_NULL), L"{00000000-0000-0000-0000-000000000000}");
}

struct IWidget : IUnknown {};
// The identifier is accepted without braces here and with braces on the inner interface.
FV_DECLARE_UUID(IWidget, "01234567-89ab-cdef-0123-456789abcdef")

namespace inner {
struct IGadget : IWidget {};
FV_DECLARE_UUID(IGadget, "{00000001-0000-0000-0000-000000000002}")
}  // namespace inner

TEST(Guid, InterfacesCarryTheirOwnIdentifiers) {
  static_assert(__uuidof(IUnknown) == IID_IUnknown);
  static_assert(IID_IUnknown.Data4[0] == 0xC0 && IID_IUnknown.Data4[7] == 0x46);
  static_assert(__uuidof(IWidget).Data1 == 0x01234567 && __uuidof(IWidget).Data4[7] == 0xef);
  // A derived interface answers its own identifier, not its base's.
  static_assert(__uuidof(inner::IGadget).Data1 == 1 && __uuidof(inner::IGadget).Data4[7] == 2);
  // A std::map keyed by GUID needs an ordering on GUID.
  std::map<GUID, int> byId{{kImage, 1}, {IID_IUnknown, 2}, {IID_IDispatch, 3}};
  EXPECT_EQ(byId.at(IID_IDispatch), 3);
}

TEST(TaskMemory, AllocResizeAndFree) {
  // A zero-byte request still returns a block that can be freed or resized.
  void* p = CoTaskMemAlloc(0);
  EXPECT_NE(p, nullptr);
  p = CoTaskMemRealloc(p, 232);
  ASSERT_NE(p, nullptr);
  // Resizing to zero frees p and returns null, so p is not used again.
  EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // freed
  CoTaskMemFree(nullptr);
}

}  // namespace
