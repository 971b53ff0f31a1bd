// VARIANT and SAFEARRAY.
//
// An array descriptor lives in a block with a hidden header in front that
// carries the element type (Windows keeps it in front of the descriptor as
// well), so SafeArrayGetVartype works on arrays made by SafeArrayCreate*.
#include "platform/variant.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/unknown.h"

namespace {

struct ArrayHeader {
  VARTYPE vt;  // element type, valid when FADF_HAVEVARTYPE is set
  USHORT reserved[7];
};
static_assert(sizeof(ArrayHeader) == 16);

constexpr ULONG kMaxLocks = 65535;

// Element size of the types an array may hold; 0 for any other type.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_UI1:
      return 1;
    case VT_I4:
    case VT_UI4:
      return 4;
    case VT_I8:
      return 8;
    default:
      return 0;
  }
}

ArrayHeader* HeaderOf(SAFEARRAY* psa) {
  return reinterpret_cast<ArrayHeader*>(reinterpret_cast<unsigned char*>(psa) - sizeof(ArrayHeader));
}

// Bytes of data the bounds describe; false when the product overflows.
bool DataBytes(const SAFEARRAY* psa, std::size_t& bytes) {
  std::uint64_t total = psa->cbElements;
  for (USHORT i = 0; i < psa->cDims; ++i) {
    total *= psa->rgsabound[i].cElements;
    if (total > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  bytes = static_cast<std::size_t>(total);
  return true;
}

// Types VariantClear and VariantCopy know.
bool KnownType(VARTYPE vt) {
  if (vt & VT_ARRAY) return (vt & ~VT_ARRAY) != 0 && ElementSize(vt & ~VT_ARRAY) != 0;
  switch (vt) {
    case VT_EMPTY:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI1:
    case VT_BOOL:
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- SAFEARRAY -------------------------------------------------------------

HRESULT SafeArrayAllocDescriptor(UINT cDims, SAFEARRAY** ppsaOut) {
  if (!ppsaOut || cDims == 0 || cDims > 65535) return E_INVALIDARG;
  std::size_t size = sizeof(ArrayHeader) + sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<unsigned char*>(std::calloc(1, size));
  if (!block) return E_OUTOFMEMORY;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + sizeof(ArrayHeader));
  psa->cDims = static_cast<USHORT>(cDims);
  *ppsaOut = psa;
  return S_OK;
}

HRESULT SafeArrayAllocDescriptorEx(VARTYPE vt, UINT cDims, SAFEARRAY** ppsaOut) {
  const ULONG elementSize = ElementSize(vt);
  if (!elementSize) return E_INVALIDARG;
  HRESULT hr = SafeArrayAllocDescriptor(cDims, ppsaOut);
  if (FAILED(hr)) return hr;
  (*ppsaOut)->fFeatures = FADF_HAVEVARTYPE;
  (*ppsaOut)->cbElements = elementSize;
  HeaderOf(*ppsaOut)->vt = vt;
  return S_OK;
}

HRESULT SafeArrayAllocData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  std::size_t bytes;
  if (!DataBytes(psa, bytes)) return E_OUTOFMEMORY;
  void* data = std::calloc(1, bytes ? bytes : 1);
  if (!data) return E_OUTOFMEMORY;
  psa->pvData = data;
  return S_OK;
}

HRESULT SafeArrayDestroyData(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  // Static and embedded data belong to whoever laid them out.
  if (!(psa->fFeatures & (FADF_STATIC | FADF_EMBEDDED))) std::free(psa->pvData);
  psa->pvData = nullptr;
  return S_OK;
}

HRESULT SafeArrayDestroyDescriptor(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  std::free(HeaderOf(psa));
  return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  SafeArrayDestroyData(psa);
  return SafeArrayDestroyDescriptor(psa);
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  if (!rgsabound || cDims == 0) return nullptr;
  SAFEARRAY* psa;
  if (FAILED(SafeArrayAllocDescriptorEx(vt, cDims, &psa))) return nullptr;
  // Windows keeps the bounds last dimension first.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
  if (FAILED(SafeArrayAllocData(psa))) {
    SafeArrayDestroyDescriptor(psa);
    return nullptr;
  }
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND bound{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  SAFEARRAY* copy;
  HRESULT hr = SafeArrayAllocDescriptor(psa->cDims, &copy);
  if (FAILED(hr)) return hr;
  std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
  // The copy owns its data, whatever the source's storage was.
  copy->fFeatures = static_cast<USHORT>(psa->fFeatures & ~(FADF_STATIC | FADF_EMBEDDED | FADF_AUTO));
  copy->cbElements = psa->cbElements;
  HeaderOf(copy)->vt = HeaderOf(psa)->vt;
  std::size_t bytes = 0;
  if (psa->pvData) {
    hr = SafeArrayAllocData(copy);
    if (FAILED(hr)) {
      SafeArrayDestroyDescriptor(copy);
      return hr;
    }
    DataBytes(copy, bytes);
    std::memcpy(copy->pvData, psa->pvData, bytes);
  }
  *ppsaOut = copy;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks >= kMaxLocks) return E_UNEXPECTED;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  // Computed in 64 bits: an empty dimension at the lowest bound has its
  // upper bound one below it, which must not overflow here.
  *plUbound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  if (!(psa->fFeatures & FADF_HAVEVARTYPE)) return E_INVALIDARG;
  *pvt = HeaderOf(psa)->vt;
  return S_OK;
}

// ---- VARIANT ---------------------------------------------------------------

void VariantInit(VARIANTARG* pvarg) {
  if (!pvarg) return;
  pvarg->vt = VT_EMPTY;
  pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
  pvarg->llVal = 0;
}

HRESULT VariantClear(VARIANTARG* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  if (pvarg->vt & VT_BYREF) {
    pvarg->vt = VT_EMPTY;  // a reference owns nothing
    return S_OK;
  }
  if (!KnownType(pvarg->vt)) return DISP_E_BADVARTYPE;
  if (pvarg->vt & VT_ARRAY) {
    HRESULT hr = SafeArrayDestroy(pvarg->parray);
    if (FAILED(hr)) return hr;  // a locked array stays where it is
  } else if (pvarg->vt == VT_BSTR) {
    SysFreeString(pvarg->bstrVal);
  } else if ((pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) && pvarg->punkVal) {
    pvarg->punkVal->Release();
  }
  pvarg->vt = VT_EMPTY;
  pvarg->llVal = 0;
  return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  if (!(pvargSrc->vt & VT_BYREF) && !KnownType(pvargSrc->vt)) return DISP_E_BADVARTYPE;
  // Make the copy before the destination is cleared, so a failure leaves
  // the destination as it was apart from that clearing.
  VARIANT copy = *pvargSrc;
  if (!(pvargSrc->vt & VT_BYREF)) {
    if (pvargSrc->vt & VT_ARRAY) {
      HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    } else if (pvargSrc->vt == VT_BSTR && pvargSrc->bstrVal) {
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                           SysStringByteLen(pvargSrc->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    } else if ((pvargSrc->vt == VT_UNKNOWN || pvargSrc->vt == VT_DISPATCH) && pvargSrc->punkVal) {
      pvargSrc->punkVal->AddRef();
    }
  }
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  *pvargDest = copy;
  return S_OK;
}
