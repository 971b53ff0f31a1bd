// The two routes from a host to a HAL object: the in-process HAL the
// device key names (the installed stack), or the service's scanner object
// served here over the driver.
#include "hal_link.h"

#include <algorithm>
#include <vector>

#include "device_key.h"
#include "halcore/HALScannerObject.h"
#include "platform/guid.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace fvcfg {
namespace {

// Opens the scanner `halClsid` names on `hal` (code 14); on failure the
// object goes and `error` says why.
bool OpenScanner(CComPtr<IQRNHAL>& hal, const std::wstring& halClsid, std::wstring* error) {
  CComVariant in, out;
  BSTR xml = nullptr;
  const std::wstring open = L"<HAL_CLSID>" + halClsid + L"</HAL_CLSID>";
  CComBSTR openXml(open.c_str());
  const HRESULT hr = hal->Control(QRNHAL_CC_OPEN_SCANNER, openXml, &xml, &in, &out);
  ::SysFreeString(xml);
  if (hr == S_OK) return true;
  *error = hr == QRNHAL_S_SCANNER_BUSY ? L"the scanner is in use by another application"
                                       : L"the scanner cannot be opened";
  hal.Release();
  return false;
}

void CloseScanner(CComPtr<IQRNHAL>& hal) {
  if (!hal) return;
  CComVariant in, out;
  BSTR xml = nullptr;
  hal->Control(QRNHAL_CC_CLOSE_SCANNER, nullptr, &xml, &in, &out);
  ::SysFreeString(xml);
  hal.Release();
}

// The HAL service's side of the scanner objects, kept in this process: the
// instance identity and the scanner list.
class InProcessServiceModule : public IHALScannerModule {
 public:
  const std::wstring& GetSymbolicName() override { return m_symbolicName; }
  const std::wstring& GetFirmwareUpdater() override { return m_updater; }
  void AddScanner(CQRNHALScanner* scanner) override { m_scanners.push_back(scanner); }
  void RemoveScanner(CQRNHALScanner* scanner) override {
    m_scanners.erase(std::remove(m_scanners.begin(), m_scanners.end(), scanner), m_scanners.end());
  }
  // Every client is this process.
  void PurgeDeadClients() override {}
  void DisableButtonPoll(CQRNHALScanner*, DWORD) override {}
  void EnableButtonPoll(CQRNHALScanner*) override {}
  HRESULT UpdateScannerRegistry(BOOL) override { return S_OK; }  // nothing is registered in process

  std::wstring m_symbolicName, m_updater;
  std::vector<CQRNHALScanner*> m_scanners;
};

class InProcessHalLink : public HalLink {
 public:
  ~InProcessHalLink() override {
    CloseScanner(m_hal);
    SetHALScannerModule(nullptr);
    if (m_present) ::CloseHandle(m_present);
  }
  IQRNHAL* Hal() override { return m_hal; }

  bool Connect(const std::wstring& halClsid, std::wstring* error) {
    CLSID clsid;
    if (FAILED(::CLSIDFromString(halClsid.c_str(), &clsid))) {
      *error = L"HAL_CLSID is no class identifier: " + halClsid;
      return false;
    }
    const auto digit = std::find(std::begin(QRNHAL_SERVICE_CLSIDS), std::end(QRNHAL_SERVICE_CLSIDS), clsid);
    if (digit == std::end(QRNHAL_SERVICE_CLSIDS)) {
      *error = L"HAL_CLSID names no HAL service class: " + halClsid;
      return false;
    }
    ScannerKey key;
    if (!FindScannerKey(L"", halClsid, &key)) {
      *error = L"no device key has the HAL_CLSID " + halClsid;
      return false;
    }
    m_module.m_symbolicName = key.symbolicName;
    m_module.m_updater = key.firmwareUpdater;
    // The service keeps the driver loaded for its whole life; so does this
    // process, since a driver thread may outlive a failed open.
    static HMODULE pinned = ::LoadLibraryW(L"FV2650LD.dll");
    if (pinned == nullptr) {
      *error = L"the driver FV2650LD cannot be loaded";
      return false;
    }
    m_present = fvinstall::CreatePresentEvent(m_module.m_symbolicName);
    SetHALScannerModule(&m_module);
    CComPtr<IClassFactory> factory;
    const unsigned instance = static_cast<unsigned>(digit - std::begin(QRNHAL_SERVICE_CLSIDS));
    if (FAILED(
            CreateHALScannerClassObject(instance, IID_IClassFactory, reinterpret_cast<void**>(&factory))) ||
        FAILED(factory->CreateInstance(nullptr, IID_IQRNHAL, reinterpret_cast<void**>(&m_hal)))) {
      *error = L"the HAL object cannot be made";
      return false;
    }
    CComVariant pid(static_cast<ULONG>(::GetCurrentProcessId())), out;
    BSTR xml = nullptr;
    m_hal->Control(QRNHAL_CC_SET_PROCESS_ID, nullptr, &xml, &pid, &out);
    ::SysFreeString(xml);
    return OpenScanner(m_hal, halClsid, error);
  }

 private:
  InProcessServiceModule m_module;
  CComPtr<IQRNHAL> m_hal;
  HANDLE m_present = nullptr;
};

// The whole system: the in-process HAL the device key names, in front of
// the device's HAL service.
class InstalledHalLink : public HalLink {
 public:
  ~InstalledHalLink() override { CloseScanner(m_hal); }
  IQRNHAL* Hal() override { return m_hal; }

  bool Connect(const std::wstring& halClsid, std::wstring* error) {
    ScannerKey key;
    if (!FindScannerKey(L"", halClsid, &key)) {
      *error = L"no device key has the HAL_CLSID " + halClsid;
      return false;
    }
    CLSID inproc;
    if (key.inprocClsid.empty() || FAILED(::CLSIDFromString(key.inprocClsid.c_str(), &inproc))) {
      *error = L"device key " + key.number +
               L" names no in-process HAL (INPROC_CLSID): install the service "
               L"with fv2650install --service, or use --driver-only";
      return false;
    }
    const HRESULT hr = ::CoCreateInstance(inproc, nullptr, CLSCTX_INPROC_SERVER, IID_IQRNHAL,
                                          reinterpret_cast<void**>(&m_hal.p));
    if (FAILED(hr) || !m_hal) {
      *error = L"the in-process HAL " + key.inprocClsid + L" cannot be made (is it registered?)";
      return false;
    }
    return OpenScanner(m_hal, halClsid, error);
  }

 private:
  CComPtr<IQRNHAL> m_hal;
};

}  // namespace

std::unique_ptr<HalLink> ConnectHal(const std::wstring& halClsid, HalRoute route, std::wstring* error) {
  if (route == HalRoute::Installed) {
    auto link = std::make_unique<InstalledHalLink>();
    if (!link->Connect(halClsid, error)) return nullptr;
    return link;
  }
  auto link = std::make_unique<InProcessHalLink>();
  if (!link->Connect(halClsid, error)) return nullptr;
  return link;
}

}  // namespace fvcfg
