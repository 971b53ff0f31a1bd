/*
 * Finds present image-class device interfaces through SetupAPI and keeps those whose path names
 * the configured USB vendor and product. For each interface index, FindScanners opens a new device
 * information set and reads the interface's detail record in two calls. It copies the path out and
 * frees both holders before IsMatchingDevice sees it, so no handle or buffer outlives one step.
 * The holders free what they own on every early break.
 */
#include "device/ScannerEnum.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/errors.h"
#include "platform/setupapi.h"

namespace {

// {6BDD1FC6-810F-11D0-BEC7-08002BE2092F}: the image device interface class.
constexpr GUID kImageInterfaceClass = {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// The device information set of one enumeration step.
struct CDevInfoSetHolder {
  HDEVINFO hSet = INVALID_HANDLE_VALUE;
  GUID guid = kImageInterfaceClass;
  DWORD dwLastError = 0;

  ~CDevInfoSetHolder() { Release(); }
  void Release() {
    if (hSet != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(hSet);
    hSet = INVALID_HANDLE_VALUE;
  }
};

// One interface's detail record.
struct CInterfaceDetailHolder {
  CDevInfoSetHolder* pSet;
  SP_DEVICE_INTERFACE_DATA data{};
  SP_DEVICE_INTERFACE_DETAIL_DATA_W* pDetail = nullptr;

  explicit CInterfaceDetailHolder(CDevInfoSetHolder* set) : pSet(set) { data.cbSize = sizeof data; }
  ~CInterfaceDetailHolder() { Release(); }
  const wchar_t* DevicePath() const { return pDetail ? pDetail->DevicePath : nullptr; }
  void Release() {
    std::free(pDetail);
    pDetail = nullptr;
  }
};

// The id is written as at least four lowercase hex digits after the prefix: "vid_" and 0x4C5 give
// "vid_04c5", so a path spelled "VID_04C5" does not match.
std::wstring IdText(const wchar_t* prefix, DWORD id) {
  wchar_t text[24];
  std::swprintf(text, 24, L"%ls%04x", prefix, id);
  return text;
}

}  // namespace

CScannerEnum::CScannerEnum() : CLogClient(L"Scanner Enumerator") {}

bool CScannerEnum::IsMatchingDevice(const std::wstring& strDevicePath) {
  const std::wstring vendor = IdText(L"vid_", m_dwVendorId);
  const std::wstring product = IdText(L"pid_", m_dwProductId);
  if (m_dwVendorId == 0xFFFF) return false;
  const bool vendorFound = strDevicePath.find(vendor) != std::wstring::npos;
  if (m_dwProductId == 0xFFFF) return vendorFound;
  return vendorFound && strDevicePath.find(product) != std::wstring::npos;
}

bool CScannerEnum::FindScanners() {
  m_lstPaths.clear();
  bool result = false;
  for (DWORD index = 0;; ++index) {
    CDevInfoSetHolder set;
    // A new set is taken for each index, and the loop ends at the first index whose interface
    // enumeration fails.
    set.hSet = SetupDiGetClassDevsW(&set.guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set.hSet == INVALID_HANDLE_VALUE) break;
    CInterfaceDetailHolder detail(&set);
    if (!SetupDiEnumDeviceInterfaces(set.hSet, nullptr, &set.guid, index, &detail.data)) {
      set.dwLastError = ::GetLastError();
      break;
    }
    DWORD required = 0;
    // The first call, with no buffer, must fail with ERROR_INSUFFICIENT_BUFFER and report the full
    // size; a size below the fixed structure leaves no room for a path.
    if (SetupDiGetDeviceInterfaceDetailW(set.hSet, &detail.data, nullptr, 0, &required, nullptr) ||
        ::GetLastError() != ERROR_INSUFFICIENT_BUFFER || required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
      break;
    detail.pDetail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, required));
    if (!detail.pDetail) break;
    // cbSize is the size of the fixed structure, not of the allocation, as SetupAPI requires.
    detail.pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set.hSet, &detail.data, detail.pDetail, required, nullptr, nullptr))
      break;
    // The path is copied before Release frees the buffer it points into.
    const std::wstring path = detail.DevicePath();
    detail.Release();
    set.Release();
    if (IsMatchingDevice(path)) {
      m_lstPaths.push_back(path);
      result = true;
      if (LogOn(LOG_INFO)) _LogFmtInfo(L"Device %s recognized, adding to list", path.c_str());
    } else if (LogOn(LOG_INFO)) {
      _LogFmtInfo(L"Device %s not recognized, skipping", path.c_str());
    }
  }
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"FindScanners Exit [%s]", result ? L"TRUE" : L"FALSE");
  return result;
}
