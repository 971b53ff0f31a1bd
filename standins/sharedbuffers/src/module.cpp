// The in-process server FvSharedBuffers.so: class objects of the three
// components, unloading by the module's lock count, and registration from
// its own REGISTRY resource.
#include <new>

#include "platform/com.h"
#include "platform/loader.h"
#include "platform/registrar.h"
#include "raster_blocks.h"

// Gives the entry points below C names and default visibility, so a loader can find them in the
// shared object.
#define FVSB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// One static instance per component; CreateInstance makes a new Object on each call and returns
// the interface asked for.
template <class Object>
class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return *ppv = nullptr, E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    // No AddRef is needed: this factory's reference counts are fixed.
    return S_OK;
  }
  // Lives as long as the library; references to it do not lock the module.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  // Never deletes: each factory is a namespace-scope object that lives as long as the library.
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation is refused before any object is made.
    if (outer) return CLASS_E_NOAGGREGATION;
    Object* object = new (std::nothrow) Object;
    if (!object) return E_OUTOFMEMORY;
    // The query adds the caller's reference before the Release below, so a successful query keeps
    // the object alive; if the query fails, Release alone decides its fate.
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    // TRUE adds one and FALSE removes one from the module-wide count that DllCanUnloadNow tests.
    fvsb::g_moduleLocks += lock ? 1 : -1;
    return S_OK;
  }
};

// The three factories DllGetClassObject hands out, one per class id.
Factory<fvsb::SharedBuffer> g_bufferFactory;
Factory<fvsb::RasterBlockManager> g_managerFactory;
Factory<fvsb::RasterBlockDescriptor> g_descriptorFactory;

// Finds the loaded library's path from an address inside it, then runs REGISTRY resource 101 with
// MODULE and the three class ids substituted.
HRESULT UpdateRegistry(bool doRegister) {
  WCHAR path[4096];
  const DWORD n =
      GetModuleFileNameW(fvp::ThisModule(reinterpret_cast<const void*>(&UpdateRegistry)), path, 4096);
  // A result equal to the buffer size means the path was cut short, so nothing is registered with
  // it.
  if (n == 0 || n == 4096) return E_FAIL;
  CRegObject registrar;
  registrar.AddReplacement(L"MODULE", path);
  registrar.AddReplacement(L"CLSID_BUFFER", fvp::GuidToString(CLSID_SharedMemoryBuffer).c_str());
  registrar.AddReplacement(L"CLSID_MANAGER", fvp::GuidToString(CLSID_RasterBlockManager).c_str());
  registrar.AddReplacement(L"CLSID_DESCRIPTOR", fvp::GuidToString(CLSID_RasterBlockDescriptor).c_str());
  // The same replacements serve both registering and unregistering.
  return doRegister ? registrar.ResourceRegister(path, 101, L"REGISTRY")
                    : registrar.ResourceUnregister(path, 101, L"REGISTRY");
}

}  // namespace

// Chooses the factory by class id; its QueryInterface then checks the interface asked for.
FVSB_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  if (rclsid == CLSID_SharedMemoryBuffer) return g_bufferFactory.QueryInterface(riid, ppv);
  if (rclsid == CLSID_RasterBlockManager) return g_managerFactory.QueryInterface(riid, ppv);
  if (rclsid == CLSID_RasterBlockDescriptor) return g_descriptorFactory.QueryInterface(riid, ppv);
  *ppv = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Unloading is allowed only while g_moduleLocks is zero.
FVSB_EXPORT HRESULT DllCanUnloadNow() { return fvsb::g_moduleLocks == 0 ? S_OK : S_FALSE; }
FVSB_EXPORT HRESULT DllRegisterServer() { return UpdateRegistry(true); }
FVSB_EXPORT HRESULT DllUnregisterServer() { return UpdateRegistry(false); }
