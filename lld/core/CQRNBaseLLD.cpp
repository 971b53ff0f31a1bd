/*
 * Works out the model-independent driver state that needs no device. The constructor finds the
 * device's subkey under the image class key to locate the TWAIN data source file and read its
 * version, and reads the version of the module recorded by SetLLDModule. The dispatcher answers
 * the firmware-version and background-data codes from members that model classes fill during open
 * and scanning, and hands every other code back as not implemented. The registry lookup and the
 * resource loader are static, so they work without an object. A free function tests the device's
 * present event without waiting.
 */
#include "core/CQRNBaseLLD.h"

#include <cstring>
#include <memory>

#include "api/LLDError.h"
#include "device/CallGuard.h"
#include "log/ConfigServices.h"
#include "log/FuncTrace.h"
#include "platform/codec.h"
#include "platform/loader.h"
#include "platform/registry.h"
#include "platform/resource.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"

namespace {

// Set when the library attaches; every driver object reads it through LLDModule, for its file name
// and its resources.
HMODULE g_hLLDModule = nullptr;

constexpr wchar_t kImageClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
// Byte size handed to RegQueryValueExW; ReadKeyText turns it into 512 UTF-16 units plus one spare
// unit.
constexpr DWORD kKeyValueBytes = 1024;  // SymbolicName and the value asked for
constexpr DWORD kSubkeyNameLength = 256;

// Pointer as an integer for the trace formats, which print it with %X.
UINT_PTR Addr(const void* p) { return reinterpret_cast<UINT_PTR>(p); }

// A string value of an open key, read into 1024 bytes (UTF-16 count); false
// when it is missing, not text or does not fit.
bool ReadKeyText(HKEY key, const wchar_t* name, std::wstring* text) {
  // The spare unit past the 512 passed to the registry stays zero, so a value that fills all 1024
  // bytes still ends in a terminator.
  constexpr DWORD kUnits = kKeyValueBytes / 2;
  WCHAR buffer[kUnits + 1] = {};
  DWORD type = 0;
  DWORD bytes = kKeyValueBytes;  // registry byte counts are 2 per character
  // On success `bytes` becomes the stored size; a value larger than 1024 bytes makes the call
  // fail, so it reads as missing.
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS)
    return false;
  // Only string types count: a number or binary value of the same name answers false.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  *text = std::wstring(buffer, ::wcsnlen(buffer, bytes / 2));
  return true;
}

}  // namespace

HMODULE LLDModule() { return g_hLLDModule; }
void SetLLDModule(HMODULE module) { g_hLLDModule = module; }

CQRNBaseLLD::CQRNBaseLLD(const std::wstring& devicePath)
    : CLogClient(L"QRN Base LLD"), m_strDevicePath(devicePath) {
  // The native architecture, not the process's, picks the value name, so a 32-bit process on a
  // 64-bit system still reads TWAIN_64_PATH.
  SYSTEM_INFO info = {};
  ::GetNativeSystemInfo(&info);
  const bool wide = info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                    info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
  std::wstring twain = GetDeviceKeyValue(wide ? L"TWAIN_64_PATH" : L"TWAIN_DS_PATH", devicePath);
  // With no device key or no entry, the member keeps its default text.
  if (!twain.empty()) m_strTwainDSVersion = GetFileVersionString(twain);

  WCHAR file[1024] = {};
  DWORD length = ::GetModuleFileNameW(LLDModule(), file, 1024);
  // A result of 1024 means the path was cut to fit the buffer, so only 1 to 1023 counts as a whole
  // name.
  if (length > 0 && length < 1024) {
    std::wstring name(file, length);
    size_t slash = name.find_last_of(L"\\/");  // the platform's paths use "/"
    // Only the file name is passed on: "C:\d\a.dll" gives "a.dll".
    if (slash != std::wstring::npos) name.erase(0, slash + 1);
    m_strDriverVersion = GetFileVersionString(name);
  }
}

CQRNBaseLLD::~CQRNBaseLLD() {
  // The background buffer comes from new[]; the metadata BSTR is freed with SysFreeString, which
  // accepts null.
  delete[] m_pbyBackground;
  ::SysFreeString(m_strLastMetaData);
}

// The unnamed parameters are used by no base code; derived classes override the whole dispatcher.
LLDError CQRNBaseLLD::DoControlCode(DWORD dwControlCode, LPCWSTR, BSTR* pstrOut, PVOID, SIZE_T, PVOID pOut,
                                    SIZE_T* pstOutBuffSize) {
  switch (dwControlCode) {
    case ccGetFirmwareVersion:
      return GetFirmwareVersion(pstrOut);
    case ccGetBackgroundData:
      return GetBackgroundData(pOut, pstOutBuffSize, pstrOut);
    default:
      return errNotImplemented;
  }
}

LLDError CQRNBaseLLD::Read(PBYTE, SIZE_T*, BSTR*, DWORD*) { return errNotImplemented; }

LLDError CQRNBaseLLD::GetFirmwareVersion(BSTR* pstrOut) {
  lld::Call call(this, L"GetFirmwareVersion", L"pstrOut = 0x%X", static_cast<unsigned>(Addr(pstrOut)));
  *pstrOut = ::SysAllocStringLen(m_strFirmwareVersion.data(), static_cast<UINT>(m_strFirmwareVersion.size()));
  call.Output(L"*pstrOut = \r\n%s", pstrOut, TRACE_PTR);
  return errOK;
}

LLDError CQRNBaseLLD::GetBackgroundData(PVOID pOut, SIZE_T* pstOutBuffSize, BSTR* pstrOut) {
  // A null size pointer counts as a zero-capacity buffer, so it takes the too-small branch below.
  SIZE_T size = pstOutBuffSize ? *pstOutBuffSize : 0;
  lld::Call call(this, L"GetBackgroundData", L"pOut = 0x%X, *pstOutBuffSize = %d",
                 static_cast<unsigned>(Addr(pOut)), static_cast<int>(size));
  // All three are set only once a scan has produced an image; before that the call answers
  // errWrongSequence.
  if (!m_strLastMetaData || !m_pbyBackground || m_dwBackgroundSize == 0)
    return call.Fail(errWrongSequence, L"GetBackgroundData failed because ");
  // With 4096 bytes stored and a capacity of 1000, *pstOutBuffSize becomes 4096 and the answer is
  // errInvalidParameter; a null pOut does the same for any capacity.
  if (size < m_dwBackgroundSize || !pOut) {
    // A caller learns the size it needs this way.
    if (pstOutBuffSize) *pstOutBuffSize = m_dwBackgroundSize;
    if (pOut && LogOn(LOG_ERROR)) _LogFmtError(L"GetBackgroundData failed because ");
    return call.Return(errInvalidParameter);
  }
  std::memcpy(pOut, m_pbyBackground, m_dwBackgroundSize);
  if (pstOutBuffSize) *pstOutBuffSize = m_dwBackgroundSize;
  // The metadata copy is optional: a null pstrOut receives the data only.
  if (pstrOut) *pstrOut = ::SysAllocStringLen(m_strLastMetaData, ::SysStringLen(m_strLastMetaData));
  return errOK;
}

bool CQRNBaseLLD::GetXMLfromResources(HMODULE module, BSTR* pstrOut, UINT id) {
  HRSRC res = ::FindResourceW(module, MAKEINTRESOURCEW(id), L"XML");
  if (!res) return false;
  HGLOBAL loaded = ::LoadResource(module, res);
  const auto* bytes = static_cast<const BYTE*>(::LockResource(loaded));
  DWORD size = ::SizeofResource(module, res);
  // The data must start with the UTF-16 little-endian mark FF FE; fewer than two bytes, or any
  // other start, answers false.
  if (!bytes || size < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) return false;
  // The text ends at its first zero unit, as a copy into a zero-filled
  // buffer of the resource's size would end it.
  std::wstring text = fvp::WideFromUtf16Le(bytes + 2, size - 2, true);
  BSTR result = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  // *pstrOut is written only after the allocation succeeds, so on failure it keeps whatever the
  // caller had in it.
  if (!result) return false;
  *pstrOut = result;
  return true;
}

std::wstring CQRNBaseLLD::GetDeviceKeyValue(const std::wstring& valueName, const std::wstring& devicePath) {
  HKEY classKey = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, &classKey) != ERROR_SUCCESS) return {};
  std::wstring result;
  // Subkeys are read by index until enumeration fails, which ends the list.
  for (DWORD index = 0;; ++index) {
    WCHAR name[kSubkeyNameLength] = {};
    // Set again on each pass, because the call overwrites it with the name's length.
    DWORD nameLength = kSubkeyNameLength;
    if (::RegEnumKeyExW(classKey, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    HKEY deviceKey = nullptr;
    // A subkey that cannot be opened ends the whole search instead of being skipped.
    if (::RegOpenKeyExW(classKey, name, 0, KEY_READ, &deviceKey) != ERROR_SUCCESS) break;
    std::wstring symbolicName;
    const bool match = ReadKeyText(deviceKey, L"SymbolicName", &symbolicName) && symbolicName == devicePath;
    // On a match the result is the asked-for value, or empty when it cannot be read.
    if (match && !ReadKeyText(deviceKey, valueName.c_str(), &result)) result.clear();
    ::RegCloseKey(deviceKey);
    // Stops at the first match; the subkey has already been closed on either path.
    if (match) break;
  }
  ::RegCloseKey(classKey);
  return result;
}

namespace lld {

bool IsDevicePresent(const std::wstring& devicePath) {
  std::wstring name = DevicePresentEventName(devicePath);
  // Without a name no event can be opened, so the device counts as absent.
  if (name.empty()) return false;
  HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (!event) return false;
  // A zero time-out tests the state without blocking.
  bool present = ::WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
  ::CloseHandle(event);
  return present;
}

}  // namespace lld
