// VARIANT ownership, SAFEARRAY descriptors and the interface holders.
#include "platform/variant.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/atl.h"
#include "platform/comutil.h"
#include "platform/unknown.h"

namespace {

struct IProbe : IUnknown {};
FV_DECLARE_UUID(IProbe, "8f1a0a3e-0c2b-4d4e-9a51-3c7de1f0a001")

// Counts references; answers IUnknown and IProbe.
class Probe final : public IProbe {
 public:
  // IUnknown and IProbe are both answered with the same pointer plus one reference; every other
  // identifier gets null and E_NOINTERFACE.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(IProbe)) {
      *ppv = static_cast<IProbe*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  // Release only counts down and never deletes, because each Probe lives on the stack.
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  // The count starts at 1 for the stack owner, and each test expects it to return to 1.
  ULONG refs = 1;
};

// Builds a one-dimensional VT_UI1 vector with lower bound 0 holding the given bytes; the caller
// owns the result. The lock from SafeArrayAccessData is released before returning, so the array
// can later be destroyed.
SAFEARRAY* Bytes(std::initializer_list<BYTE> values) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(values.size()));
  void* data;
  SafeArrayAccessData(psa, &data);
  std::memcpy(data, values.begin(), values.size());
  SafeArrayUnaccessData(psa);
  return psa;
}

TEST(Variant, CopyIsDeepAndClearFrees) {
  VARIANT src, dst;
  VariantInit(&src);
  VariantInit(&dst);
  src.vt = VT_BSTR;
  // An embedded null makes the copy prove it uses the stored length rather than scanning for a
  // terminator.
  src.bstrVal = SysAllocStringLen(L"a\0b", 3);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(SysStringLen(dst.bstrVal), 3u);

  // Copying over a variant that holds a string frees that string first
  // (a leak here shows under the sanitizer).
  VARIANT arr;
  VariantInit(&arr);
  arr.vt = VT_ARRAY | VT_UI1;
  arr.parray = Bytes({1, 2, 3});
  // dst still holds the copied string, which must be released before the array replaces it.
  ASSERT_EQ(VariantCopy(&dst, &arr), S_OK);
  EXPECT_EQ(dst.vt, VT_ARRAY | VT_UI1);
  EXPECT_NE(dst.parray, arr.parray);
  // The copy gets its own descriptor and its own data block, and keeps the source's feature flags.
  EXPECT_NE(dst.parray->pvData, arr.parray->pvData);
  EXPECT_EQ(std::memcmp(dst.parray->pvData, "\1\2\3", 3), 0);
  EXPECT_EQ(dst.parray->fFeatures, arr.parray->fFeatures);

  // Copying a variant onto itself must not clear the source before reading it.
  EXPECT_EQ(VariantCopy(&dst, &dst), S_OK);  // onto itself: unchanged
  EXPECT_EQ(dst.vt, VT_ARRAY | VT_UI1);

  for (VARIANT* v : {&src, &dst, &arr}) {
    EXPECT_EQ(VariantClear(v), S_OK);
    EXPECT_EQ(v->vt, VT_EMPTY);
    // Clearing sets vt to VT_EMPTY, so the second clear has nothing left to free.
    EXPECT_EQ(VariantClear(v), S_OK);  // clearing twice frees nothing twice
  }
}

TEST(Variant, InterfacesAreCountedAndBadTypesRefused) {
  Probe probe;
  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_UNKNOWN;
  a.punkVal = &probe;
  // a.punkVal was stored by hand, so its reference is added here, making 2; the copy makes 3, and
  // the two clears bring it back to 1.
  probe.AddRef();
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_EQ(probe.refs, 3u);
  VariantClear(&a);
  VariantClear(&b);
  EXPECT_EQ(probe.refs, 1u);

  a.vt = 0x48;  // no such type
  b.vt = VT_I4;
  b.lVal = 7;
  // The bad type is rejected before the destination is cleared.
  EXPECT_EQ(VariantCopy(&b, &a), DISP_E_BADVARTYPE);
  EXPECT_EQ(b.lVal, 7);  // destination untouched
  EXPECT_EQ(VariantClear(&a), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);
}

TEST(Variant, LockedArrayIsNeverFreed) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = Bytes({9});
  void* data;
  // While the data is accessed the array is locked, so destroying it or clearing its variant is
  // refused.
  ASSERT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
  EXPECT_EQ(SafeArrayDestroy(v.parray), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);  // still held, still readable
  EXPECT_EQ(*static_cast<BYTE*>(data), 9);
  EXPECT_EQ(SafeArrayUnaccessData(v.parray), S_OK);
  // A second unlock with no matching lock is refused rather than driving the lock count negative.
  EXPECT_EQ(SafeArrayUnaccessData(v.parray), E_UNEXPECTED);  // unbalanced
  // Once unlocked, clearing frees the array.
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);
}

TEST(SafeArray, BoundsDimensionsAndTypes) {
  // Each bound is {count, lower}: the upper bound is lower + count − 1, so 1 + 3 − 1 = 3 and −2 +
  // 4 − 1 = 1.
  SAFEARRAYBOUND bounds[2] = {{3, 1}, {4, -2}};  // [1..3][-2..1]
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 2u);
  EXPECT_EQ(SafeArrayGetElemsize(psa), 4u);
  EXPECT_EQ(psa->rgsabound[0].cElements, 4u);  // last dimension first, as on Windows
  LONG lo, hi;
  EXPECT_EQ(SafeArrayGetLBound(psa, 1, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 1, &hi), S_OK);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 3);
  EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lo), S_OK);
  EXPECT_EQ(SafeArrayGetUBound(psa, 2, &hi), S_OK);
  EXPECT_EQ(lo, -2);
  EXPECT_EQ(hi, 1);
  // Dimensions are numbered from 1 to the dimension count, so 0 and 3 are both out of range.
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lo), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(psa, 3, &hi), DISP_E_BADINDEX);
  VARTYPE vt;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
  EXPECT_EQ(vt, VT_I4);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);

  SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SafeArrayGetUBound(empty, 1, &hi), S_OK);
  // Zero elements from lower bound 0 give an upper bound of 0 + 0 − 1 = −1.
  EXPECT_EQ(hi, -1);
  SafeArrayDestroy(empty);

  EXPECT_EQ(SafeArrayCreateVector(VT_BSTR, 0, 1), nullptr);  // not an element type here
  EXPECT_EQ(SafeArrayCreate(VT_UI1, 0, bounds), nullptr);
  SAFEARRAYBOUND huge[2] = {{0x10000, 0}, {0x10000, 0}};
  // 0x10000 × 0x10000 elements × 8 bytes is 2^35 bytes.
  EXPECT_EQ(SafeArrayCreate(VT_I8, 2, huge), nullptr);  // size beyond 32 bits
  EXPECT_EQ(SafeArrayGetDim(nullptr), 0u);
  EXPECT_EQ(SafeArrayGetLBound(nullptr, 1, &lo), E_INVALIDARG);
  EXPECT_EQ(SafeArrayAccessData(nullptr, reinterpret_cast<void**>(&psa)), E_INVALIDARG);
}

TEST(SafeArray, TwoStepByteArray) {
  // Descriptor first, fields by hand, then the data: the fixed-size output
  // array of a pass-through command.
  SAFEARRAY* psa = nullptr;
  // The descriptor is allocated with no element type. The flags, element size and bound are set
  // before SafeArrayAllocData, which sizes the block as 1 × 512 bytes.
  ASSERT_EQ(SafeArrayAllocDescriptor(1, &psa), S_OK);
  psa->fFeatures = FADF_FIXEDSIZE;
  psa->cbElements = 1;
  psa->rgsabound[0] = {512, 0};
  ASSERT_EQ(SafeArrayAllocData(psa), S_OK);
  std::memset(psa->pvData, 0xAB, 512);
  VARTYPE vt;
  EXPECT_EQ(SafeArrayGetVartype(psa, &vt), E_INVALIDARG);  // the descriptor carries none
  SAFEARRAY* copy;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  EXPECT_EQ(copy->fFeatures, FADF_FIXEDSIZE);
  EXPECT_EQ(static_cast<BYTE*>(copy->pvData)[511], 0xAB);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  // Freeing the data first nulls pvData and leaves the descriptor, which needs its own separate
  // free.
  EXPECT_EQ(SafeArrayDestroyData(psa), S_OK);
  EXPECT_EQ(psa->pvData, nullptr);
  EXPECT_EQ(SafeArrayDestroyDescriptor(psa), S_OK);
  EXPECT_EQ(SafeArrayAllocDescriptor(0, &psa), E_INVALIDARG);
}

TEST(CComVariant, ValuesClearThemselves) {
  CComVariant s(L"text");
  CComVariant t = s;
  EXPECT_EQ(t.vt, VT_BSTR);
  EXPECT_NE(t.bstrVal, s.bstrVal);
  EXPECT_TRUE(t == s);
  // Assigning a new value frees the copied string held before it.
  t = CComVariant(ULONG{5});
  EXPECT_EQ(t.vt, VT_UI4);
  EXPECT_FALSE(t == CComVariant(LONG{5}));  // types differ
  EXPECT_EQ(CComVariant(LONGLONG{-1}).vt, VT_I8);

  SAFEARRAY* bytes = Bytes({4, 5});
  // Construction copies the array, so destroying the original leaves a's copy readable.
  CComVariant a(bytes);
  EXPECT_EQ(a.vt, VT_ARRAY | VT_UI1);
  SafeArrayDestroy(bytes);
  EXPECT_EQ(static_cast<BYTE*>(a.parray->pvData)[1], 5);

  VARIANT out;
  VariantInit(&out);
  // Detach moves the value out and leaves a empty; Attach moves it back and empties out, so the
  // array has one owner throughout.
  EXPECT_EQ(a.Detach(&out), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  CComVariant back;
  EXPECT_EQ(back.Attach(&out), S_OK);
  EXPECT_EQ(out.vt, VT_EMPTY);
  EXPECT_EQ(back.vt, VT_ARRAY | VT_UI1);
}

TEST(CComPtr, HoldsOneReferenceAndQueries) {
  Probe probe;
  {
    CComPtr<IUnknown> unk(&probe);
    EXPECT_EQ(probe.refs, 2u);
    // The successful query adds a reference, making 3.
    CComQIPtr<IProbe> typed(unk.p);
    EXPECT_EQ(probe.refs, 3u);
    EXPECT_TRUE(typed);
    CComPtr<IProbe> copy = typed;
    EXPECT_EQ(probe.refs, 4u);
    copy = copy;  // self-assignment keeps the reference
    EXPECT_EQ(probe.refs, 4u);
    // Moving transfers the reference without AddRef, so the count stays 4.
    CComPtr<IProbe> moved = std::move(copy);
    EXPECT_EQ(probe.refs, 4u);
    IProbe* raw = nullptr;
    EXPECT_EQ(moved.CopyTo(&raw), S_OK);
    EXPECT_EQ(probe.refs, 5u);
    raw->Release();
    // CopyTo added one (5) and raw->Release removed it (4); releasing the holder gives 3 and nulls
    // its pointer.
    moved.Release();
    EXPECT_EQ(moved.p, nullptr);
    EXPECT_EQ(probe.refs, 3u);
  }
  // Leaving the block releases unk and typed, returning the count to 1.
  EXPECT_EQ(probe.refs, 1u);

  CComQIPtr<IDispatch> none(static_cast<IUnknown*>(&probe));
  EXPECT_FALSE(none);  // no such interface: null, nothing held
  EXPECT_EQ(probe.refs, 1u);
}

// Defines IProbePtr as the _com_ptr_t for IProbe.
_COM_SMARTPTR_TYPEDEF(IProbe, __uuidof(IProbe));

TEST(ComPtr, QueriesAndThrowsOnNull) {
  Probe probe;
  {
    IProbePtr typed(static_cast<IUnknown*>(&probe));  // by QueryInterface
    EXPECT_EQ(probe.refs, 2u);
    IProbePtr copy = typed;
    EXPECT_EQ(probe.refs, 3u);
    IProbe** slot = &copy;  // releases before handing out the address
    EXPECT_EQ(*slot, nullptr);
    EXPECT_EQ(probe.refs, 2u);
    // The query for IDispatch fails, so none stays null and holds no reference.
    _com_ptr_t<IDispatch> none(static_cast<IUnknown*>(&probe));
    EXPECT_FALSE(none);
    EXPECT_EQ(probe.refs, 2u);
    try {
      // Using -> on a null pointer throws _com_error with E_POINTER instead of dereferencing it.
      none->AddRef();
      FAIL();
    } catch (const _com_error& e) {
      EXPECT_EQ(e.Error(), E_POINTER);
    }
    // Assigning null releases the reference, bringing the count back to 1.
    typed = nullptr;
    EXPECT_EQ(probe.refs, 1u);
    // Calling Release on a null _com_ptr_t throws rather than doing nothing.
    EXPECT_THROW(typed.Release(), _com_error);
  }
  EXPECT_EQ(probe.refs, 1u);
}

}  // namespace
