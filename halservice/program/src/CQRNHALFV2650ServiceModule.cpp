// Identity and registration of FV2650HS.
#include "CQRNHALFV2650ServiceModule.h"

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <vector>

#include "InstanceIdentity.h"
#include "ServiceSecurity.h"
#include "hal/QRNHAL.h"
#include "log/Utils.h"
#include "platform/codec.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/services.h"

namespace {

// Device keys are numbered subkeys of this class key. InitInstanceIdentity appends the
// four-character device key number to it, and every device key access opens the result under
// HKEY_LOCAL_MACHINE.
constexpr const wchar_t* kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

// A REG_SZ written with its terminating null.
void SetString(HKEY key, const wchar_t* name, const std::wstring& text) {
  // For L"OEM2" the count is (4 + 1) * 2 = 10 bytes. Any error from the write is dropped here.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * 2));  // 2 bytes per character, as stored
}

// Registry calls report a Win32 code as a LONG. The cast to DWORD lets HRESULT_FROM_WIN32 map it
// into the HRESULT space.
HRESULT FromWin32(LONG error) { return HRESULT_FROM_WIN32(static_cast<DWORD>(error)); }

}  // namespace

// The module object is global, so this hand-over to SetHALScannerModule happens before wWinMain
// runs.
CQRNHALFV2650ServiceModule::CQRNHALFV2650ServiceModule() { SetHALScannerModule(this); }

// Everything this copy needs comes from its own executable's file name, followed by reads from its
// device key. It answers -1 with m_strIdentityError set when the path is unreadable or too long,
// or when the name has no instance digit; otherwise it answers 0. wWinMain calls it before parsing
// the command line, because registration and serving both use the fields set here.
int CQRNHALFV2650ServiceModule::InitInstanceIdentity() {
  SetupMakerDllPath(kMakerPathMarker);
  wchar_t path[MAX_PATH + 1] = {};
  // When the path is cut off, GetModuleFileNameW returns the buffer size, MAX_PATH + 1, so a
  // length above MAX_PATH means an incomplete name. A length of 0 means the call failed.
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH) {
    m_strIdentityError = L"the program's own path could not be read, or is longer than " +
                         std::to_wstring(MAX_PATH) + L" characters";
    return -1;
  }
  const std::wstring fullPath(path, length);

  InstanceFileName name;
  const bool identified = ParseInstanceFileName(fullPath, &name);
  // The HAL and service names are set even when identification fails, so ReportError can title its
  // message with them. wcsncpy leaves a source that fills the array unterminated, hence the
  // explicit null in the last slot.
  m_strHALName = name.halName;
  wcsncpy(m_szServiceName, m_strHALName.c_str(), std::size(m_szServiceName) - 1);
  m_szServiceName[std::size(m_szServiceName) - 1] = L'\0';
  if (!identified) {
    const std::wstring fileName = fullPath.substr(fullPath.find_last_of(L"\\/") + 1);
    m_strIdentityError = L"the file name \"" + fileName +
                         L"\" names no scanner instance: each scanner runs its own copy of this program, "
                         L"named <name>_<nnnn>_<d> after its device key number nnnn and its instance digit d "
                         L"(0 to 9), as fv2650install places it";
    return -1;
  }
  // Without a device key number, the device key path and MODULE stay empty. Device key reads then
  // return E_FAIL, SetCLSID fails, and ParseCommandLine refuses every registration switch.
  if (!name.deviceKeyNumber.empty()) {
    m_strDeviceKeyNumber = name.deviceKeyNumber;
    m_strDeviceKeyPath = std::wstring(kClassKey) + L"\\" + m_strDeviceKeyNumber;
    m_strModulePath = fullPath;
  }

  m_lInstanceNumber = name.instance;
  // The instance digit, 0 to 9 from the file name, picks both the class and the application
  // identifier, so copies with different digits register distinct ones.
  m_clsid = QRNHAL_SERVICE_CLSIDS[name.instance];
  m_strClsid = fvp::GuidToString(m_clsid);
  m_strAppId = fvp::GuidToString(QRNHAL_SERVICE_APPIDS[name.instance]);
  m_strInstanceNumber = std::to_wstring(name.instance);
  m_strShortName = L"FV2650";
  m_strDriverFileName = L"FV2650LD.dll";
  m_strTypeLibId = fvp::GuidToString(LIBID_QRNHALFV2650ServiceLib);
  m_strCategoryId = fvp::GuidToString(CATID_QRNHALServices);

  // A value that is missing or unreadable leaves its string as it was, here empty.
  ReadDeviceKeyString(L"FIRMWARE_UPDATER", m_strFirmwareUpdater);
  ReadDeviceKeyString(L"FriendlyName", m_strFriendlyName);
  // Every entry except the selected class loses its class-object function, so this process hands
  // out only that class.
  for (_ATL_OBJMAP_ENTRY* entry : fvp::atl::ObjectMap())
    if (*entry->pclsid != m_clsid) entry->pfnGetClassObject = nullptr;
  ReadDeviceKeyString(L"SymbolicName", m_strSymbolicName);

  m_dwMessageLoopThread = 0;
  // Auto-reset and initially unsignaled, so each SetEvent releases one wait and then resets.
  m_hStopEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return 0;
}

void CQRNHALFV2650ServiceModule::ReportError(const std::wstring& text) {
  // Falls back to the title "FV2650HS" when no service name was copied, for example when the
  // program's own path could not be read.
  MessageBoxW(nullptr, text.c_str(), m_szServiceName[0] ? m_szServiceName : L"FV2650HS", MB_OK | MB_ICONERROR);
}

// ---- Command line -----------------------------------------------------------------

bool CQRNHALFV2650ServiceModule::ParseCommandLine(LPCWSTR lpCmdLine, HRESULT* pnRetCode) {
  using fvp::atl::FindFirstSwitch;
  // Only these names pass the check below, compared without case. "Embedding" is accepted, though
  // the error text leaves it out, because COM passes it when it starts a local server.
  static constexpr const wchar_t* kSwitches[] = {L"UnregServer", L"RegServer", L"UnregServerPerUser",
                                                 L"RegServerPerUser", L"Service", L"Embedding"};
  // Each word after the program's name, whole.
  const std::vector<std::wstring> words = fvp::SplitCommandLine(lpCmdLine ? lpCmdLine : L"");
  // Starts at 1 to skip the program's name. A word passes only with a leading '-' or '/' and the
  // rest equal to a switch name: "/regserver" passes, while "-Reg" and a lone "-" do not.
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::wstring& word = words[i];
    const bool known = word.size() > 1 && (word[0] == L'-' || word[0] == L'/') &&
                       std::any_of(std::begin(kSwitches), std::end(kSwitches), [&](const wchar_t* name) {
                         return fvp::atl::WordEqualNoCase(word.c_str() + 1, word.size() - 1, name);
                       });
    if (!known) {
      ReportError(L"\"" + word +
                  L"\" is no switch of this program; it takes one of -RegServer, -RegServerPerUser, "
                  L"-UnregServer, -UnregServerPerUser or -Service, or none to run");
      *pnRetCode = E_INVALIDARG;
      return false;
    }
  }

  // first is the position in this list of the switch found, or negative for none. "-RegServer"
  // gives 1, so the copy registers. "-UnregServer" gives 0, which still needs a device key number
  // but opens no key. With only "-Service", the second lookup finds position 0, and that counts as
  // registering.
  const int first = FindFirstSwitch(lpCmdLine, {L"UnregServer", L"RegServer", L"UnregServerPerUser",
                                                L"RegServerPerUser"});
  const bool registers = first == 1 || first == 3 || (first < 0 && FindFirstSwitch(lpCmdLine, {L"Service"}) == 0);
  if (first >= 0 || registers) {
    if (m_strDeviceKeyNumber.empty()) {
      // Its class is the one of every copy of its digit: the scripts would
      // write an empty server path over that registration.
      ReportError(L"this copy's file name has no four-character device key number between its "
                  L"underscores (<name>_<nnnn>_<d>), so it has no device to register for; nothing was changed");
      *pnRetCode = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
      return false;
    }
    if (registers) {
      HKEY key = nullptr;
      // The device key is opened for writing before anything is registered, so a copy that could
      // not later write its device values stops with nothing changed. The key is closed at once,
      // since only the check matters.
      const LONG error =
          RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strDeviceKeyPath.c_str(), 0, KEY_READ | KEY_WRITE, &key);
      if (error != ERROR_SUCCESS) {
        ReportError(L"the device key HKEY_LOCAL_MACHINE\\" + m_strDeviceKeyPath +
                    L" cannot be written: " + fvp::WideFromUtf8(fvp::ErrorText(static_cast<DWORD>(error))) +
                    L" The scanner's device key comes first; nothing was changed");
        *pnRetCode = HRESULT_FROM_WIN32(static_cast<DWORD>(error));
        return false;
      }
      RegCloseKey(key);
    }
  }
  // With the checks passed, the class library does the actual registration or run.
  return CAtlServiceModuleT::ParseCommandLine(lpCmdLine, pnRetCode);
}

// ---- Scripts ------------------------------------------------------------------

HRESULT CQRNHALFV2650ServiceModule::AddCommonRGSReplacements(IRegistrarBase* pRegistrar) {
  // This replacement is added to every script the module runs.
  return pRegistrar->AddReplacement(L"APPID", m_strAppId.c_str());
}

// Static, so it reads the identity through the global _AtlModule. HAL_NAME hands the script the
// name that also serves as the service name.
HRESULT WINAPI CQRNHALFV2650ServiceModule::UpdateRegistryAppId(BOOL bRegister) {
  _ATL_REGMAP_ENTRY entries[] = {{L"APPID", _AtlModule.m_strAppId.c_str()},
                                 {L"HAL_NAME", _AtlModule.m_strHALName.c_str()},
                                 {nullptr, nullptr}};
  return _AtlModule.UpdateRegistryFromResource(IDR_APPID_SCRIPT, bRegister, entries);
}

// Each replacement comes from InitInstanceIdentity. MODULE is empty for a copy without a device
// key number.
HRESULT CQRNHALFV2650ServiceModule::UpdateScannerRegistry(BOOL bRegister) {
  _ATL_REGMAP_ENTRY entries[] = {{L"APPID", m_strAppId.c_str()},
                                 {L"SHORT_NAME", m_strShortName.c_str()},
                                 {L"INSTANCE_NUMBER", m_strInstanceNumber.c_str()},
                                 {L"HAL_CLSID", m_strClsid.c_str()},
                                 {L"TLB_ID", m_strTypeLibId.c_str()},
                                 {L"MODULE", m_strModulePath.c_str()},
                                 {L"QRN_HAL_CATEGORY_ID", m_strCategoryId.c_str()},
                                 {nullptr, nullptr}};
  return UpdateRegistryFromResource(IDR_CLASS_SCRIPT, bRegister, entries);
}

// ---- Application identifier and service -----------------------------------------

bool CQRNHALFV2650ServiceModule::BuildComPermissions(std::vector<BYTE>* descriptor) {
  // The same rights go to each of the three SIDs below, and one descriptor serves for both launch
  // and access.
  constexpr ACCESS_MASK kRights = COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL | COM_RIGHTS_ACTIVATE_LOCAL;
  return BuildServiceDescriptor({{fvp::SidFromString(L"S-1-5-11"), kRights},
                                 {fvp::SidFromString(L"S-1-5-18"), kRights},
                                 {fvp::SidFromString(L"S-1-5-32-544"), kRights}},
                                false, descriptor);
}

HRESULT CQRNHALFV2650ServiceModule::RegisterAppId(bool bService) {
  // If Uninstall fails, the result is E_FAIL before any script or key is touched.
  if (!Uninstall()) return E_FAIL;
  HRESULT hr = UpdateRegistryAppId(TRUE);
  if (FAILED(hr)) return hr;
  // The machine's AppID key unless per user, as the script's: through the
  // merged view an AppID key of the user's would take the values.
  bool perUser = false;
  AtlGetPerUserRegistration(&perUser);
  HKEY appIds = nullptr;
  LONG error = perUser ? RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_WRITE, &appIds)
                       : RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes\\AppID", 0, KEY_WRITE, &appIds);
  if (error != ERROR_SUCCESS) return FromWin32(error);
  HKEY appId = nullptr;
  error = RegCreateKeyExW(appIds, m_strAppId.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &appId,
                          nullptr);
  RegCloseKey(appIds);
  if (error != ERROR_SUCCESS) return FromWin32(error);
  // LocalService is deleted on every registration, so a plain server registration also drops one
  // left by an earlier service registration.
  RegDeleteValueW(appId, L"LocalService");
  if (!bService) {
    RegCloseKey(appId);
    return S_OK;
  }
  const std::wstring serviceName = m_szServiceName;
  error =
      RegSetValueExW(appId, L"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(serviceName.c_str()),
                     static_cast<DWORD>((serviceName.size() + 1) * 2));
  std::vector<BYTE> permissions;
  // A descriptor that cannot be built becomes ERROR_INVALID_SECURITY_DESCR, so every failure below
  // leaves through the single FromWin32 return.
  if (error == ERROR_SUCCESS && !BuildComPermissions(&permissions)) error = ERROR_INVALID_SECURITY_DESCR;
  if (error == ERROR_SUCCESS) {
    // The old permission values go first, and both new values get the same descriptor bytes.
    RegDeleteValueW(appId, L"LaunchPermission");
    RegDeleteValueW(appId, L"AccessPermission");
    const DWORD size = static_cast<DWORD>(permissions.size());
    error = RegSetValueExW(appId, L"LaunchPermission", 0, REG_BINARY, permissions.data(), size);
    if (error == ERROR_SUCCESS)
      error = RegSetValueExW(appId, L"AccessPermission", 0, REG_BINARY, permissions.data(), size);
  }
  RegCloseKey(appId);
  if (error != ERROR_SUCCESS) return FromWin32(error);
  // The service is created only after every AppID value was written.
  return Install() ? S_OK : E_FAIL;
}

BOOL CQRNHALFV2650ServiceModule::Install() {
  // An existing service counts as installed unless the service manager has it marked for deletion.
  if (IsInstalled()) {
    // A name still taken by a service that is going away is no installation.
    const auto record = fvp::ReadServiceRecord(m_szServiceName);
    if (record && record->markedForDelete) return Fail(L"Service is marked for deletion");
    return TRUE;
  }
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  // A failed or cut-off path read returns FALSE before the service manager is opened.
  if (length == 0 || length >= MAX_PATH) return FALSE;
  // The quotes keep a path containing spaces from being split at its first space when the service
  // starts.
  const std::wstring quoted = std::wstring(L"\"") + path + L"\"";
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return Fail(L"Could not open Service Manager");
  // Dependencies are null-terminated names closed by one extra null. The explicit \0 plus the
  // literal's own terminator gives "RPCSS" followed by two nulls.
  static const wchar_t kDependencies[] = L"RPCSS\0";
  // The display name and the service name are both the HAL name. The service starts automatically
  // in its own process.
  SC_HANDLE service = CreateServiceW(manager, m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                     quoted.c_str(), nullptr, nullptr, kDependencies, nullptr, nullptr);
  CloseServiceHandle(manager);
  if (!service) return Fail(L"Could not start service");
  CloseServiceHandle(service);
  return TRUE;
}

// ---- Classes and device key ---------------------------------------------------------

HRESULT CQRNHALFV2650ServiceModule::RegisterServer(BOOL bRegTypeLib, const CLSID* pCLSID) {
  const HRESULT hr = CAtlModuleT::RegisterServer(bRegTypeLib, pCLSID);  // the type library never
  if (FAILED(hr)) return hr;
  // The device key values are written only after the base registration succeeded, and SetCLSID's
  // result becomes the result of the whole call.
  return SetCLSID();
}

HRESULT CQRNHALFV2650ServiceModule::UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID) {
  return CAtlModuleT::UnregisterServer(bUnRegTypeLib, pCLSID);  // the device key values stay
}

// Writes this copy's values into its device key. It answers E_FAIL when the copy has no device key
// path or the key cannot be opened for writing.
HRESULT CQRNHALFV2650ServiceModule::SetCLSID() {
  HKEY key = nullptr;
  if (m_strDeviceKeyPath.empty() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strDeviceKeyPath.c_str(), 0,
                                                  KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
    return E_FAIL;
  wchar_t clsid[64];
  // Braced uppercase form: 38 characters plus the null fit well within 64.
  swprintf_s(clsid, std::size(clsid), L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", m_clsid.Data1,
             m_clsid.Data2, m_clsid.Data3, m_clsid.Data4[0], m_clsid.Data4[1], m_clsid.Data4[2],
             m_clsid.Data4[3], m_clsid.Data4[4], m_clsid.Data4[5], m_clsid.Data4[6], m_clsid.Data4[7]);
  SetString(key, L"HAL_CLSID", clsid);
  SetString(key, L"INPROC_CLSID", fvp::GuidToString(INPROC_CLSID));
  SetString(key, L"CONFIG_UI", L"FV2650CFG.dll");
  SetString(key, L"WIA_DRIVER", L"FV2650WIAT.DLL");
  SetString(key, L"WIA_UI", L"FV2650WUI.DLL");
  SetString(key, L"FIRMWARE_UPDATER", L"QRNFWUpd.exe");
  SetString(key, L"COLOR_QA", L"MonitorColorQA.xml");
  // STI_ESC is stored as DWORD 1 once SetStiEsc has been called, and 0 otherwise.
  const DWORD stiEsc = m_bStiEsc ? 1 : 0;
  RegSetValueExW(key, L"STI_ESC", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&stiEsc), sizeof stiEsc);
  SetString(key, L"IMAGE_PROCESSING", L"OEM2");
  RegCloseKey(key);
  return S_OK;
}

// Goes through ReadDeviceKeyValue with this copy's device key path. An empty path, meaning no
// device key number, yields E_FAIL.
HRESULT CQRNHALFV2650ServiceModule::ReadDeviceKeyString(LPCWSTR name, std::wstring& out) {
  return ReadDeviceKeyValue(m_strDeviceKeyPath, name, out);
}
