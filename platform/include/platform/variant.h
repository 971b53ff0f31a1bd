// VARIANT and SAFEARRAY: the Automation values that cross the HAL's
// interface.
//
// Contract:
// - Types held: VT_EMPTY, VT_I4, VT_UI4, VT_I8, VT_BSTR, VT_BOOL, VT_UI1,
//   VT_UNKNOWN, VT_DISPATCH and arrays (VT_ARRAY | element type) of VT_UI1,
//   VT_I4, VT_UI4 and VT_I8. Any other type is refused with
//   DISP_E_BADVARTYPE by VariantClear and VariantCopy.
// - A VARIANT owns what it holds: VariantClear frees the BSTR, destroys the
//   array or releases the interface, then leaves VT_EMPTY; VariantCopy clears
//   the destination first and makes a deep copy (a BSTR keeps its exact byte
//   length; an array is copied with its bounds and features; an interface is
//   AddRef'd). Copying a variant onto itself does nothing.
// - SAFEARRAY keeps the Windows fields: cDims, fFeatures, cbElements, cLocks,
//   pvData and rgsabound, whose entries lie in reverse order of the
//   dimensions (rgsabound[0] is the last dimension), as on Windows.
//   Dimension numbers in the calls start at 1.
// - Errors as on Windows: a null array E_INVALIDARG, a dimension out of range
//   DISP_E_BADINDEX, destroying a locked array (or a variant holding one)
//   DISP_E_ARRAYISLOCKED with nothing freed, an unbalanced
//   SafeArrayUnaccessData E_UNEXPECTED, no memory E_OUTOFMEMORY.
#pragma once

#include "platform/bstr.h"
#include "platform/errors.h"
#include "platform/types.h"

struct IUnknown;
struct IDispatch;

using VARTYPE = USHORT;
enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_UI1 = 17,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
};

constexpr USHORT FADF_AUTO = 0x0001;
constexpr USHORT FADF_STATIC = 0x0002;
constexpr USHORT FADF_EMBEDDED = 0x0004;
constexpr USHORT FADF_FIXEDSIZE = 0x0010;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
using LPSAFEARRAYBOUND = SAFEARRAYBOUND*;

struct SAFEARRAY {
  USHORT cDims;                 // number of dimensions
  USHORT fFeatures;             // FADF_* flags
  ULONG cbElements;             // size of one element in bytes
  ULONG cLocks;                 // outstanding SafeArrayAccessData/SafeArrayLock calls
  PVOID pvData;                 // the elements, last dimension varying fastest
  SAFEARRAYBOUND rgsabound[1];  // cDims entries, last dimension first
};
using LPSAFEARRAY = SAFEARRAY*;
static_assert(offsetof(SAFEARRAY, pvData) == (sizeof(void*) == 8 ? 16 : 12) && sizeof(SAFEARRAYBOUND) == 8);

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;        // VT_I8
    LONG lVal;             // VT_I4
    ULONG ulVal;           // VT_UI4
    BYTE bVal;             // VT_UI1
    VARIANT_BOOL boolVal;  // VT_BOOL
    BSTR bstrVal;          // VT_BSTR
    IUnknown* punkVal;     // VT_UNKNOWN
    IDispatch* pdispVal;   // VT_DISPATCH
    SAFEARRAY* parray;     // VT_ARRAY | element type
    PVOID byref;           // VT_BYREF | type
  };
};
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;
static_assert(offsetof(VARIANT, llVal) == 8 && sizeof(VARIANT) == 16);

#define V_VT(v) ((v)->vt)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_I8(v) ((v)->llVal)
#define V_UI1(v) ((v)->bVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)

void VariantInit(VARIANTARG* pvarg);
HRESULT VariantClear(VARIANTARG* pvarg);
HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);

// A new array of `vt` elements (zeroed) with FADF_HAVEVARTYPE; null for an
// element type not listed above, zero dimensions, or no memory.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// The two-step form: a zeroed descriptor of cDims dimensions (1 to 65535),
// whose fields the caller fills, then the data for them.
HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut);
// The same with the element type recorded (FADF_HAVEVARTYPE) and the element
// size of `vt` filled in; E_INVALIDARG for a type not listed above.
HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut);
HRESULT SafeArrayAllocData(SAFEARRAY* psa);
HRESULT SafeArrayDestroyData(SAFEARRAY* psa);
HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa);
// Frees data and descriptor; null gives S_OK.
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
// The element type of an array made by SafeArrayCreate*; E_INVALIDARG for a
// descriptor that carries none (FADF_HAVEVARTYPE clear).
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
