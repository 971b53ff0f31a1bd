// Marshaling of values: the bytes on the wire and the reader's bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/atl.h"
#include "platform/rpc.h"

namespace {

using fvp::rpc::Reader;
using fvp::rpc::Writer;

// For each case, the test checks the exact bytes written and then reads them back.
TEST(RemoteWire, StringsAreUtf16WithNullDistinctFromEmpty) {
  struct Case {
    const char* name;
    BSTR text;
    std::vector<BYTE> bytes;
  };
  CComBSTR empty(L"");
  CComBSTR astral(L"A\U0001F600");
  // The length-taking constructor keeps the embedded null, which a plain wide-string constructor
  // would stop at.
  CComBSTR withNull(3, L"a\0b");
  const Case cases[] = {
      {"null", nullptr, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"empty", empty.m_str, {0, 0, 0, 0}},
      {"surrogate pair", astral.m_str, {3, 0, 0, 0, 'A', 0, 0x3D, 0xD8, 0x00, 0xDE}},
      {"embedded null", withNull.m_str, {3, 0, 0, 0, 'a', 0, 0, 0, 'b', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer;
    writer.PutBstr(c.text);
    EXPECT_EQ(writer.Bytes(), c.bytes);
    Reader reader(writer.Bytes().data(), writer.Bytes().size());
    // back starts as a non-null value, so the null case proves that GetBstr writes nullptr rather
    // than leaving the pointer as it was.
    BSTR back = reinterpret_cast<BSTR>(1);
    ASSERT_TRUE(reader.GetBstr(&back));
    EXPECT_TRUE(reader.Done());
    if (!c.text) {
      EXPECT_EQ(back, nullptr);
    } else {
      ASSERT_NE(back, nullptr);
      // Strings are compared by SysStringLen, not up to the first null, so the embedded null and
      // both halves of the surrogate pair are checked.
      EXPECT_EQ(std::wstring(back, SysStringLen(back)), std::wstring(c.text, SysStringLen(c.text)));
    }
    SysFreeString(back);
  }
}

// Six variants go back to back into one buffer: the extreme 64-bit and unsigned 32-bit values, a
// string with a surrogate pair, a byte array with lower bound 3, and an array variant with a null
// parray. They are read back, and then every shorter prefix of the buffer is read again.
TEST(RemoteWire, VariantsRoundTripAndEveryTruncationFails) {
  CComVariant i4(static_cast<LONG>(-5));
  CComVariant ui4;
  ui4.vt = VT_UI4;
  ui4.ulVal = 0xFFFFFFFFu;
  CComVariant i8;
  i8.vt = VT_I8;
  // The minimum is written as minus the maximum minus one, because its magnitude as a single
  // literal does not fit in long long.
  i8.llVal = -0x7FFFFFFFFFFFFFFFLL - 1;
  CComVariant text(L"x\U0001F600");
  CComVariant bytes;
  bytes.vt = VT_ARRAY | VT_UI1;
  // The array has lower bound 3 and five elements, 0xF0 to 0xF4; the read-back checks element 4,
  // which is 0xF4.
  bytes.parray = SafeArrayCreateVector(VT_UI1, 3, 5);
  for (int i = 0; i < 5; ++i) static_cast<BYTE*>(bytes.parray->pvData)[i] = static_cast<BYTE>(0xF0 + i);
  CComVariant nullArray;
  nullArray.vt = VT_ARRAY | VT_UI1;
  // A null parray must come back as null, not as an empty array.
  nullArray.parray = nullptr;

  Writer writer;
  for (const VARIANT* v : {static_cast<const VARIANT*>(&i4), static_cast<const VARIANT*>(&ui4),
                           static_cast<const VARIANT*>(&i8), static_cast<const VARIANT*>(&text),
                           static_cast<const VARIANT*>(&bytes), static_cast<const VARIANT*>(&nullArray)})
    ASSERT_EQ(writer.PutVariant(*v), S_OK);
  const std::vector<BYTE>& wire = writer.Bytes();

  Reader reader(wire.data(), wire.size());
  CComVariant back[6];
  for (CComVariant& v : back) ASSERT_TRUE(reader.GetVariant(&v));
  EXPECT_TRUE(reader.Done());
  EXPECT_EQ(back[0].vt, VT_I4);
  EXPECT_EQ(back[0].lVal, -5);
  EXPECT_EQ(back[1].ulVal, 0xFFFFFFFFu);
  EXPECT_EQ(back[2].llVal, i8.llVal);
  EXPECT_EQ(std::wstring(back[3].bstrVal), L"x\U0001F600");
  ASSERT_EQ(back[4].vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(back[4].parray->rgsabound[0].lLbound, 3);
  ASSERT_EQ(back[4].parray->rgsabound[0].cElements, 5u);
  EXPECT_EQ(static_cast<BYTE*>(back[4].parray->pvData)[4], 0xF4);
  EXPECT_EQ(back[5].vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(back[5].parray, nullptr);

  // Every cut short of the whole fails at the cut, never reads past it.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    // For a prefix of length cut, fewer than six reads succeed. With cut 0, the very first read
    // fails.
    std::vector<BYTE> prefix(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut));
    Reader partial(prefix.data(), prefix.size());
    int read = 0;
    for (; read < 6; ++read) {
      CComVariant v;
      if (!partial.GetVariant(&v)) break;
    }
    EXPECT_LT(read, 6) << "cut at " << cut;
    // Done stays false even when the cut falls exactly between two variants, because the read of
    // the next variant then fails.
    EXPECT_FALSE(partial.Done());
  }
}

TEST(RemoteWire, ByteArraysKeepTheirShape) {
  // Two dimensions, 2-byte elements, odd lower bounds and a fixed size: the
  // receiver sees the array as it was made (storage features aside).
  SAFEARRAY* made = nullptr;
  ASSERT_EQ(SafeArrayAllocDescriptor(2, &made), S_OK);
  made->cbElements = 2;
  made->fFeatures = FADF_FIXEDSIZE | FADF_AUTO;
  // Each SAFEARRAYBOUND is {cElements, lLbound}. Three elements from -1 times two from 7 gives 6
  // elements of 2 bytes, which is the 12 bytes filled with 1 to 12.
  made->rgsabound[0] = {3, -1};
  made->rgsabound[1] = {2, 7};
  ASSERT_EQ(SafeArrayAllocData(made), S_OK);
  for (int i = 0; i < 12; ++i) static_cast<BYTE*>(made->pvData)[i] = static_cast<BYTE>(i + 1);
  CComVariant shaped;
  shaped.vt = VT_ARRAY | VT_UI1;
  shaped.parray = made;

  Writer writer;
  ASSERT_EQ(writer.PutVariant(shaped), S_OK);
  Reader reader(writer.Bytes().data(), writer.Bytes().size());
  CComVariant back;
  ASSERT_TRUE(reader.GetVariant(&back));
  EXPECT_TRUE(reader.Done());
  ASSERT_EQ(back.vt, VT_ARRAY | VT_UI1);
  const SAFEARRAY& array = *back.parray;
  EXPECT_EQ(array.cDims, 2);
  EXPECT_EQ(array.cbElements, 2u);
  // FADF_AUTO is a storage feature and is dropped, so only FADF_FIXEDSIZE comes back.
  EXPECT_EQ(array.fFeatures, FADF_FIXEDSIZE);
  EXPECT_EQ(array.rgsabound[0].cElements, 3u);
  EXPECT_EQ(array.rgsabound[0].lLbound, -1);
  EXPECT_EQ(array.rgsabound[1].cElements, 2u);
  EXPECT_EQ(array.rgsabound[1].lLbound, 7);
  EXPECT_EQ(std::memcmp(array.pvData, made->pvData, 12), 0);

  // A shape whose data would not fit a frame is refused before sending.
  SAFEARRAY* huge = nullptr;
  ASSERT_EQ(SafeArrayAllocDescriptor(2, &huge), S_OK);
  huge->cbElements = 1;
  // The shape is 65536 by 65536 one-byte elements. pvData points at a single static byte marked
  // FADF_STATIC, so the refusal must come from the shape alone and leave the writer empty.
  huge->rgsabound[0] = {1u << 16, 0};
  huge->rgsabound[1] = {1u << 16, 0};
  static BYTE storage[1];
  huge->pvData = storage;
  huge->fFeatures = FADF_STATIC;
  VARIANT big;
  big.vt = VT_ARRAY | VT_UI1;
  big.parray = huge;
  Writer refused;
  EXPECT_EQ(refused.PutVariant(big), E_INVALIDARG);
  EXPECT_TRUE(refused.Bytes().empty());
  // The storage is a static byte, so pvData is cleared before the descriptor is destroyed.
  huge->pvData = nullptr;
  SafeArrayDestroyDescriptor(huge);
}

// The writer refuses VT_BOOL and writes nothing. Then each hand-made byte stream, named for what
// is wrong with it, must fail to read, leave the reader not Ok, and leave the target variant
// VT_EMPTY.
TEST(RemoteWire, RefusesWhatItCannotCarry) {
  CComVariant boolean;
  boolean.vt = VT_BOOL;
  boolean.boolVal = -1;
  Writer writer;
  EXPECT_EQ(writer.PutVariant(boolean), DISP_E_BADVARTYPE);
  EXPECT_TRUE(writer.Bytes().empty());

  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
  };
  const Case cases[] = {
      {"unknown type", {11, 0, 1, 0}},
      {"array flag neither 0 nor 1", {0x11, 0x20, 2}},
      {"array longer than the body",
       {0x11, 0x20, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1}},
      {"array of no dimensions", {0x11, 0x20, 1, 0, 0, 0, 0, 1, 0, 0, 0}},
      {"array elements of no size", {0x11, 0x20, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"array with storage features", {0x11, 0x20, 1, 1, 0, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"array bounds longer than the body", {0x11, 0x20, 1, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"array whose counts multiply past a frame",
       {0x11, 0x20, 1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"string longer than the body", {8, 0, 0xFE, 0xFF, 0xFF, 0xFF, 'a', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader(c.bytes.data(), c.bytes.size());
    CComVariant v;
    EXPECT_FALSE(reader.GetVariant(&v));
    EXPECT_FALSE(reader.Ok());
    EXPECT_EQ(v.vt, VT_EMPTY);
  }
}

}  // namespace
