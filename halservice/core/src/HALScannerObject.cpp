// The module seam of the client objects and their class objects by digit.
#include "halcore/HALScannerObject.h"

#include <utility>

namespace {

// Module pointer read by GetHALScannerModule; stays null until SetHALScannerModule stores one, and
// a later call replaces it.
IHALScannerModule* g_pModule = nullptr;

template <unsigned N>
HRESULT ClassObjectOf(REFIID riid, void** ppv) {
  using Class = CQRNHALScannerObjectT<N>;
  return Class::_ClassFactoryCreatorClass::CreateInstance(
      reinterpret_cast<void*>(&Class::_CreatorClass::CreateInstance), riid, ppv);
}

template <std::size_t... N>
HRESULT ClassObjectByDigit(unsigned instance, REFIID riid, void** ppv, std::index_sequence<N...>) {
  using Maker = HRESULT (*)(REFIID, void**);
  // Built once for each index sequence: entry N makes the class object of
  // CQRNHALScannerObjectT<N>, so the digit picks the class at run time.
  static constexpr Maker kMakers[] = {&ClassObjectOf<N>...};
  return kMakers[instance](riid, ppv);
}

}  // namespace

void SetHALScannerModule(IHALScannerModule* pModule) { g_pModule = pModule; }
IHALScannerModule* GetHALScannerModule() { return g_pModule; }

HRESULT CreateHALScannerClassObject(unsigned instance, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (instance >= QRNHAL_SERVICE_CLASS_COUNT) return E_INVALIDARG;
  // For example, instance 2 calls ClassObjectOf<2>, provided the class count is at least 3.
  return ClassObjectByDigit(instance, riid, ppv, std::make_index_sequence<QRNHAL_SERVICE_CLASS_COUNT>{});
}
