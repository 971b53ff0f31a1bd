// BSTR blocks and the string holders built on them.
#include "platform/bstr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/atl.h"
#include "platform/comutil.h"

namespace {

// Reads the 32-bit byte count that sits in the four bytes just before the text pointer, copying it
// out with memcpy so the read needs no alignment; it is only meaningful for a non-null BSTR.
std::uint32_t Prefix(BSTR s) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<char*>(s) - 4, 4);
  return v;
}

TEST(Bstr, LengthsPrefixAndTerminator) {
  struct Case {
    const char* what;
    BSTR s;
    UINT len, bytes;
  };
  // Each row pairs a BSTR with its expected character and byte counts. wchar_t is four bytes here,
  // so "abc" is 3 × 4 = 12 bytes, and a byte-length string of 5 bytes reports 5 / 4 = 1 character,
  // rounded down.
  const Case cases[] = {
      {"null", nullptr, 0, 0},
      {"empty", SysAllocString(L""), 0, 0},
      {"text", SysAllocString(L"abc"), 3, 12},
      {"embedded null", SysAllocStringLen(L"a\0b", 3), 3, 12},
      {"zeroed", SysAllocStringLen(nullptr, 4), 4, 16},
      {"odd bytes", SysAllocStringByteLen("hello", 5), 1, 5},
      {"bytes below one character", SysAllocStringByteLen("ab", 2), 0, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SysStringLen(c.s), c.len) << c.what;
    EXPECT_EQ(SysStringByteLen(c.s), c.bytes) << c.what;
    // A null BSTR has no prefix and no terminator to read, so only the allocated rows check the
    // memory around the text.
    if (c.s) {
      EXPECT_EQ(Prefix(c.s), c.bytes) << c.what;  // the Windows layout
      // A whole null character follows the text, whatever the byte count.
      const char* end = reinterpret_cast<const char*>(c.s) + c.bytes;
      // For "hello" the null lands at byte offset 5, which is not on a character boundary; the
      // four zero bytes are one whole wchar_t.
      EXPECT_EQ(std::memcmp(end, "\0\0\0\0", 4), 0) << c.what;
    }
    SysFreeString(c.s);
  }
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  // 0x40000000 characters × 4 bytes is 0x100000000, which does not fit the 32-bit prefix, so the
  // allocation is refused with null.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x40000000u), nullptr);  // beyond the 32-bit prefix
  SysFreeString(nullptr);
}

TEST(Bstr, ReallocFromItsOwnText) {
  BSTR s = SysAllocString(L"hello world");
  // The source points into the block being replaced (offset 6 is "world"), so the new text has to
  // be read before the old block is freed.
  ASSERT_TRUE(SysReAllocString(&s, s + 6));
  EXPECT_STREQ(s, L"world");
  ASSERT_TRUE(SysReAllocStringLen(&s, s, 3));
  EXPECT_EQ(std::wstring(s, SysStringLen(s)), L"wor");
  // Reallocating to null text still succeeds and leaves the slot null rather than holding an empty
  // string.
  ASSERT_TRUE(SysReAllocString(&s, nullptr));
  EXPECT_EQ(s, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, L"x"));
}

TEST(CComBSTR, OwnershipCopiesAndOutParameters) {
  CComBSTR a(3, L"a\0b");
  CComBSTR b(a);
  EXPECT_EQ(b.Length(), 3u);  // copies keep embedded nulls
  EXPECT_NE(b.m_str, a.m_str);
  BSTR out = nullptr;
  EXPECT_EQ(a.CopyTo(&out), S_OK);
  EXPECT_EQ(SysStringByteLen(out), 12u);
  SysFreeString(out);
  // A null output slot is refused with E_POINTER, and nothing is allocated for it.
  EXPECT_EQ(a.CopyTo(static_cast<BSTR*>(nullptr)), E_POINTER);

  CComBSTR odd;
  // Three bytes make zero whole characters, so Copy must carry the byte length over rather than
  // rebuild the text from the character count.
  odd.Attach(SysAllocStringByteLen("xyz", 3));
  BSTR oddCopy = odd.Copy();
  EXPECT_EQ(SysStringByteLen(oddCopy), 3u);
  SysFreeString(oddCopy);

  BSTR raw = a.Detach();
  EXPECT_EQ(a.m_str, nullptr);
  a.Attach(raw);
  // Attaching the pointer already held would free it before storing it, leaving a dangling string.
  a.Attach(raw);  // attaching what it holds must not free it
  EXPECT_EQ(a.Length(), 3u);

  CComBSTR filled;
  // The address-of operator yields &m_str, so a callee can fill the holder as an out parameter;
  // the holder is empty here, so nothing is overwritten.
  BSTR* slot = &filled;
  EXPECT_EQ(slot, &filled.m_str);
  *slot = SysAllocString(L"from callee");
  EXPECT_EQ(filled, L"from callee");

  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(filled.CopyTo(&v), S_OK);
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_STREQ(v.bstrVal, L"from callee");
  VariantClear(&v);
}

TEST(CComBSTR, AppendAndCompare) {
  CComBSTR s;
  EXPECT_EQ(s.Append(L"ab"), S_OK);
  // Appending its own text reads the source before the block grows: "ab" becomes "abab".
  EXPECT_EQ(s.Append(s), S_OK);  // from its own text
  EXPECT_EQ(s.Append(L'c'), S_OK);
  EXPECT_EQ(s.Append("\xc3\xa9"), S_OK);  // UTF-8
  s += L"!";
  EXPECT_EQ(s, L"ababc\u00e9!");
  // A null source with a nonzero length is refused.
  EXPECT_EQ(s.Append(static_cast<LPCOLESTR>(nullptr), 1), E_INVALIDARG);
  // Four bytes are one wchar_t here, so the seven characters of "ababcé!" become 8.
  EXPECT_EQ(s.AppendBytes("\0\0\0\0", 4), S_OK);
  EXPECT_EQ(s.Length(), 8u);

  CComBSTR empty(L""), null;
  EXPECT_TRUE(empty == null);  // null and empty are one value
  EXPECT_TRUE(null == L"");
  EXPECT_TRUE(null == nullptr);
  // Comparing with nullptr compares the pointer, and the empty holder has a real block.
  EXPECT_FALSE(empty == nullptr);
  // A length of 2 against a length of 1 makes the two unequal even though both read as "a" up to
  // the null.
  EXPECT_FALSE(CComBSTR(2, L"a\0") == CComBSTR(L"a"));  // lengths count
  EXPECT_TRUE(CComBSTR(L"ab") < CComBSTR(L"b"));
  // 'B' is 0x42 and 'a' is 0x61, so comparing code units puts "B" first.
  EXPECT_TRUE(CComBSTR(L"B") < CComBSTR(L"a"));  // ordinal, not linguistic

  null.Append(L"", 0);
  EXPECT_NE(null.m_str, nullptr);  // appending nothing makes an empty string
  EXPECT_THROW(CComBSTR(-1), CAtlException);
}

TEST(BstrT, SharedTextNarrowCopiesAndDetach) {
  _bstr_t a(L"gr\u00fc\u00df");
  _bstr_t b = a;
  // Copies of a _bstr_t share one text block rather than holding separate copies.
  EXPECT_EQ(static_cast<const wchar_t*>(a), static_cast<const wchar_t*>(b));  // one shared text
  // Each of ü and ß becomes two UTF-8 bytes in the narrow view.
  EXPECT_STREQ(static_cast<const char*>(b), "gr\xc3\xbc\xc3\x9f");

  // Detaching from a shared holder hands out a separate BSTR and leaves b null.
  BSTR taken = b.Detach();
  EXPECT_EQ(static_cast<const wchar_t*>(b), nullptr);
  EXPECT_STREQ(static_cast<const wchar_t*>(a), L"gr\u00fc\u00df");  // the other holder keeps its text
  EXPECT_NE(taken, static_cast<const wchar_t*>(a));
  SysFreeString(taken);

  _bstr_t joined = a + L"e";
  joined += _bstr_t("!");
  // "grüß" has 4 characters, plus "e" and "!" gives 6.
  EXPECT_EQ(joined.length(), 6u);
  EXPECT_STREQ(static_cast<const char*>(joined),
               "gr\xc3\xbc\xc3\x9f"
               "e!");

  EXPECT_TRUE(_bstr_t() == _bstr_t(L""));
  EXPECT_TRUE(!_bstr_t(static_cast<const wchar_t*>(nullptr)));
  EXPECT_TRUE(_bstr_t(L"a") < _bstr_t(L"b"));

  _bstr_t out(L"old");
  BSTR* slot = out.GetAddress();
  // GetAddress frees the held text before handing out the slot, so "old" is gone and the slot
  // reads null.
  EXPECT_EQ(*slot, nullptr);
  *slot = SysAllocString(L"new");
  EXPECT_STREQ(static_cast<const wchar_t*>(out), L"new");
  BSTR copy = out.copy();
  EXPECT_NE(copy, static_cast<const wchar_t*>(out));
  SysFreeString(copy);

  // With false the allocated BSTR is attached without a copy, so the holder frees it and no
  // SysFreeString follows.
  _bstr_t owner(SysAllocString(L"owned"), false);
  EXPECT_STREQ(static_cast<const wchar_t*>(owner), L"owned");
}

TEST(ComError, CarriesTheResult) {
  try {
    _com_issue_error(E_OUTOFMEMORY);
    // Reaching this line means _com_issue_error returned instead of throwing.
    FAIL();
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
    EXPECT_EQ(e.Description().length(), 0u);
  }
}

}  // namespace
