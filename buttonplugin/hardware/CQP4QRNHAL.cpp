// CQP4QRNHAL: the scanner found among the still-image devices, its
// device key and friendly name, the application's profile, and its
// commands, scanning through the TWAIN wrapper.
// Divisions: names and profile; device key; operations forwarded to the TWAIN wrapper; commands.
#include "CQP4QRNHAL.h"

#include <cwctype>
#include <vector>

#include "platform/fileapi.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "platform/setupapi.h"
#include "platform/shell.h"
#include "platform/time.h"

namespace {

// The still-image device interface class.
constexpr GUID kImageInterfaceClass = fvp::GuidLiteral("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
// Parent of every device key. A driver key read from a device, such as "{class}\0001", goes after
// a backslash to form the full path under HKEY_LOCAL_MACHINE.
const wchar_t kClassKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Class";
// Attempts for each device-key read in IsInstalled. Six attempts leave five RetryPause calls
// between them.
constexpr int kReadAttempts = 6;
constexpr DWORD kRetryPauseMs = 500;
// Registry strings of the device key: at most 260 characters.
constexpr DWORD kValueChars = 260;

// Lowers each character through towlower, so the comparisons below ignore case for every character
// it maps.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Compares lowered copies, so "ABC" equals "abc"; the lengths must still match.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) { return Lower(a) == Lower(b); }

// One text property of a device: the first string of a list, bounded by
// what the call wrote.
bool DeviceText(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, std::wstring* text) {
  // A property longer than MAX_PATH characters makes the call fail, and every caller then skips
  // that device.
  WCHAR buffer[MAX_PATH] = {};
  DWORD type = 0, needed = 0;
  if (!::SetupDiGetDeviceRegistryPropertyW(set, device, property, &type, reinterpret_cast<BYTE*>(buffer),
                                           sizeof buffer, &needed))
    return false;
  // For a multi-string property such as the hardware IDs, stopping at the first null keeps only
  // the first ID.
  std::size_t length = 0;
  while (length < MAX_PATH && buffer[length] != 0) ++length;
  text->assign(buffer, length);
  return true;
}

// The device list of the still-image class, non-present devices included.
HDEVINFO ImageDevices() {
  // Gives INVALID_HANDLE_VALUE on failure, which the callers test. The caller must release the
  // list with SetupDiDestroyDeviceInfoList.
  return ::SetupDiGetClassDevsW(&kImageInterfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
}

// Case-insensitive substring test. For example, "USB\VID_2F3A&PID_0502&REV_0100" contains
// "USB\VID_2F3A&PID_0502", while an ID with PID_0503 does not.
bool HasIdentifier(const std::wstring& hardwareId, const std::wstring& modelId) {
  return Lower(hardwareId).find(Lower(modelId)) != std::wstring::npos;
}

// A REG_SZ value of at most kValueChars characters. The text ends at its
// first null or at the end of the data, whichever comes first, so a value
// stored without its terminator is never read past.
bool ReadText(HKEY key, const wchar_t* name, std::wstring* text) {
  WCHAR buffer[kValueChars] = {};
  DWORD type = 0;
  // Capacity on the way in, and bytes written on the way out.
  DWORD bytes = 2 * kValueChars;  // registry sizes count UTF-16 bytes
  // Any failure, including a value too long for the buffer or a type other than REG_SZ
  // (REG_EXPAND_SZ too), returns false and leaves *text unchanged.
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  // Example: 12 bytes of data give at most 6 characters. An odd byte count drops its last half
  // unit.
  const std::size_t available = std::min<std::size_t>(bytes / 2, kValueChars);
  std::size_t length = 0;
  while (length < available && buffer[length] != 0) ++length;
  text->assign(buffer, length);
  return true;
}

// The friendly name as the list reads it: a string whose data is whole
// UTF-16 units and ends with its terminator.
bool ReadListName(HKEY key, std::wstring* name) {
  WCHAR buffer[kValueChars] = {};
  DWORD type = 0;
  DWORD bytes = 2 * kValueChars;
  if (::RegQueryValueExW(key, L"FriendlyName", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
      ERROR_SUCCESS)
    return false;
  // Refuses an odd byte count, empty data, data larger than the buffer, or a last unit that is not
  // null. A 19-character name stored with its terminator is 40 bytes and buffer[19] is 0. Stored
  // without it, the name is 38 bytes and buffer[18] is a character, so it is refused.
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || bytes % 2 != 0 || bytes < 2 || bytes / 2 > kValueChars ||
      buffer[bytes / 2 - 1] != 0)
    return false;
  // The checks above guarantee a null inside the buffer, so assign stops there.
  name->assign(buffer);
  return true;
}

// Any attribute result counts, so a folder of that name also counts as existing.
bool FileExists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// ---- Names and profile ------------------------------------------------------------------

CQP4QRNHAL::CQP4QRNHAL() : CLogClient(L"QP4 QRN HAL") {}

CQP4QRNHAL::~CQP4QRNHAL() = default;

// Returns a copy taken under the lock, so a reader on the watch thread never sees a string in the
// middle of assignment.
std::wstring CQP4QRNHAL::FriendlyName() const {
  std::lock_guard<std::mutex> hold(m_nameLock);
  return m_strFriendlyName;
}

void CQP4QRNHAL::SetFriendlyName(const std::wstring& name) {
  std::lock_guard<std::mutex> hold(m_nameLock);
  m_strFriendlyName = name;
}

// Virtual, so the tests can count pauses instead of sleeping.
void CQP4QRNHAL::RetryPause() { ::Sleep(kRetryPauseMs); }

// Examples: "a/b #2" and "..#2" both give an empty path, because the name checks run before the
// folder lookup.
std::wstring CQP4QRNHAL::ProfilePath(const std::wstring& friendlyName) {
  // The name becomes a file name: no separator, no parent step.
  if (friendlyName.empty() || friendlyName.find_first_of(L"\\/") != std::wstring::npos ||
      friendlyName.find(L"..") != std::wstring::npos)
    return {};
  // If this lookup fails, the empty result makes every caller skip the profile copy.
  WCHAR folder[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, folder)))
    return {};
  // The name plus ".qp" lands in the Profiles folder below Program Files.
  return std::wstring(folder) + L"\\Quendrale\\Pushlane 4.0\\Profiles\\" + friendlyName + L".qp";
}

// ---- Device key ---------------------------------------------------------------------

bool CQP4QRNHAL::ReadDriverKeyValues(const std::wstring& keyPath, bool nameOnly) {
  HKEY key = nullptr;
  // A key that cannot be opened counts as a failed read, which the callers retry.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  bool ok;
  if (nameOnly) {
    // Reads only the name; the other three members keep their earlier content.
    ok = ReadText(key, L"FriendlyName", &m_strKeyFriendlyName);
  } else {
    // All three values are read even when one fails, and ok is true only when every one succeeds.
    // A value that fails keeps its earlier content.
    ok = ReadText(key, L"TWAIN_DS_PATH", &m_strKeyTwainDsPath);
    ok = ReadText(key, L"INPROC_CLSID", &m_strKeyInprocClsid) && ok;
    ok = ReadText(key, L"HAL_CLSID", &m_strKeyHalClsid) && ok;
  }
  ::RegCloseKey(key);
  return ok;
}

HRESULT CQP4QRNHAL::IsInstalled(LONG* Status) {
  // Status and the data source path are reset first, so any search that finds nothing leaves 0 and
  // an empty path.
  if (Status) *Status = 0;
  m_strDataSourcePath.clear();
  HDEVINFO set = ImageDevices();
  // The only failure result. A list without the model's scanner still returns S_OK with Status 0.
  if (set == INVALID_HANDLE_VALUE || !set) return E_FAIL;

  const std::wstring name = FriendlyName();
  std::wstring keyPath;
  bool found = false;
  SP_DEVINFO_DATA device{sizeof device};
  // The loop stops as soon as found is set, so keyPath still names the matched scanner's key when
  // it ends.
  for (DWORD index = 0; !found && ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    std::wstring driverKey;
    if (!DeviceText(set, &device, SPDRP_DRIVER, &driverKey)) continue;
    keyPath = std::wstring(kClassKey) + L"\\" + driverKey;
    // Cleared so that a name that never reads compares as empty. An empty name then fails the name
    // check against any non-empty friendly name.
    m_strKeyFriendlyName.clear();
    // Up to six reads, with a pause after each failure except the last. A name that never reads
    // stays empty.
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
      if (ReadDriverKeyValues(keyPath, true)) break;
      if (attempt < kReadAttempts) RetryPause();
    }
    // With the multi-scanner flag, only a device whose key name equals the current friendly name,
    // ignoring case, may match. Without the flag, the first started device of the model is taken.
    if ((m_scanInfo.SupportedDataTypes & QPSCANMODE_SUPPORT_MULTISCANNER) &&
        !EqualNoCase(m_strKeyFriendlyName, name))
      continue;
    std::wstring hardwareId;
    ULONG nodeStatus = 0, problem = 0;
    if (!DeviceText(set, &device, SPDRP_HARDWAREID, &hardwareId)) continue;
    // A device that is installed but not present fails here, either because its devnode status
    // cannot be read or because DN_STARTED is not set.
    found = ::CM_Get_DevNode_Status(&nodeStatus, &problem, device.DevInst, 0) == CR_SUCCESS &&
            HasIdentifier(hardwareId, m_strHardwareId) && (nodeStatus & DN_STARTED);
  }
  if (found) {
    if (Status) *Status = 1;
    // Cleared so that a key whose TWAIN_DS_PATH never reads yields an empty data source path.
    m_strKeyTwainDsPath.clear();
    for (int attempt = 1; attempt <= kReadAttempts; ++attempt) {
      // Each attempt rereads all three values, until every one succeeds or the attempts run out.
      if (ReadDriverKeyValues(keyPath, false)) break;
      if (attempt < kReadAttempts) RetryPause();
    }
    // Initialize later hands this path to the TWAIN wrapper.
    m_strDataSourcePath = m_strKeyTwainDsPath;
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return S_OK;
}

void CQP4QRNHAL::PutListInFriendlyName() {
  // Emptied first, so the name stays empty if the device list cannot be obtained.
  SetFriendlyName(L"");
  HDEVINFO set = ImageDevices();
  if (set == INVALID_HANDLE_VALUE || !set) return;
  std::wstring list;
  SP_DEVINFO_DATA device{sizeof device};
  for (DWORD index = 0; ::SetupDiEnumDeviceInfo(set, index, &device); ++index) {
    std::wstring hardwareId, driverKey;
    // Only devices whose first hardware ID contains the model ID are listed. A sibling model is
    // skipped before its key is opened.
    if (!DeviceText(set, &device, SPDRP_HARDWAREID, &hardwareId) ||
        !HasIdentifier(hardwareId, m_strHardwareId))
      continue;
    if (!DeviceText(set, &device, SPDRP_DRIVER, &driverKey)) continue;
    HKEY key = nullptr;
    const std::wstring keyPath = std::wstring(kClassKey) + L"\\" + driverKey;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    std::wstring name;
    bool read = ReadListName(key, &name);
    // One read plus up to six retries, which is seven reads and six pauses when the name never
    // reads.
    for (int retry = 0; !read && retry < kReadAttempts; ++retry) {
      RetryPause();
      read = ReadListName(key, &name);
    }
    // A device whose name cannot be read is left out of the list.
    if (!read) {
      ::RegCloseKey(key);
      continue;
    }
    // A '#' marks a numbered name such as "<base> #2".
    if (name.find(L'#') != std::wstring::npos) {
      // A second or further scanner starts with the base name's profile.
      const std::wstring profile = ProfilePath(name);
      // A profile that already exists is left alone. An empty path, from a name with a separator
      // or "..", skips the copy, but the name is still listed.
      if (!profile.empty() && !FileExists(profile)) {
        DWORD uninstalled = 0, type = 0, bytes = sizeof uninstalled;
        // A missing Uninstalled value, or one that is not a DWORD, counts as 0.
        if (::RegQueryValueExW(key, L"Uninstalled", nullptr, &type, reinterpret_cast<BYTE*>(&uninstalled),
                               &bytes) != ERROR_SUCCESS ||
            type != REG_DWORD)
          uninstalled = 0;
        const std::wstring base = ProfilePath(m_strBaseFriendlyName);
        // With TRUE, CopyFileW refuses to overwrite an existing file. If the base profile is
        // missing, nothing is copied. The copy's result is not checked.
        if (uninstalled == 0 && !base.empty()) ::CopyFileW(base.c_str(), profile.c_str(), TRUE);
      }
    }
    // Names are joined by ":" in enumeration order; "A" followed by "A #2" gives "A:A #2".
    if (!list.empty()) list += L":";
    list += name;
    ::RegCloseKey(key);
  }
  ::SetupDiDestroyDeviceInfoList(set);
  // The list is published only once it is complete, under the lock.
  SetFriendlyName(list);
}

// ---- Operations forwarded to the TWAIN wrapper -------------------------------------------

DWORD CQP4QRNHAL::Initialize(_QPSCANINFO* pinfo) {
  // The wrapper is created on first use and kept for later calls, including after Uninitialize.
  if (!m_pTwain) m_pTwain = std::make_unique<CTWAINwrap>();
  // The path is empty when the last IsInstalled found nothing.
  return m_pTwain->Initialize(pinfo, m_strDataSourcePath.c_str());
}

DWORD CQP4QRNHAL::Uninitialize(_QPSCANINFO* pinfo) {
  // Without a wrapper this reports OK, while GetADFStatus below reports FAIL.
  return m_pTwain ? m_pTwain->Uninitialize(pinfo) : QPHARDWARE_STATUS_OK;
}

DWORD CQP4QRNHAL::GetADFStatus() { return m_pTwain ? m_pTwain->GetADFStatus() : QPHARDWARE_STATUS_FAIL; }

DWORD CQP4QRNHAL::Config(_QPSCANINFO* pinfo) {
  // Checked before any field of pinfo is written.
  if (!m_pTwain || !pinfo) return QPHARDWARE_STATUS_FAIL;
  // A new configuration drops any pending end-of-image mark.
  m_bEndOfImage = false;
  // Example: xPos 10 and xExtent 110 give 100 pixels; yPos 20 and yExtent 220 give 200 lines.
  pinfo->WidthPixels = pinfo->Window.xExtent - pinfo->Window.xPos;
  pinfo->Lines = pinfo->Window.yExtent - pinfo->Window.yPos;
  pinfo->PagesScanned = 0;
  switch (pinfo->DataType) {
    case QPSCANMODE_GREY:
      pinfo->PixelBits = 8;
      break;
    case QPSCANMODE_COLOR:
      pinfo->PixelBits = 24;
      break;
    default:
      // Every other data type, bitonal and unknown values included, is taken as 1 bit per pixel.
      pinfo->PixelBits = 1;
      break;
  }
  // Rounds up to whole bytes. For 100 pixels: 13 bytes at 1 bit, 100 at 8 bits, 300 at 24 bits.
  pinfo->WidthBytes = (pinfo->WidthPixels * pinfo->PixelBits + 7) / 8;
  return m_pTwain->Config(pinfo);
}

DWORD CQP4QRNHAL::Start(_QPSCANINFO* pinfo) {
  if (!m_pTwain) return QPHARDWARE_STATUS_FAIL;
  m_bEndOfImage = false;
  return m_pTwain->Start(pinfo);
}

// status must not be null, because it is written before anything else.
DWORD CQP4QRNHAL::Read(_QPSCANINFO* pinfo, BYTE* buffer, DWORD size, DWORD* status) {
  *status = 0;
  // After a read that delivered the last bytes of an image, the next read returns 0 bytes with
  // status 0 without asking the wrapper. Clearing the mark sends the read after it to the wrapper
  // again.
  if (m_bEndOfImage) {
    m_bEndOfImage = false;
    m_lastStatus = 0;
    return 0;
  }
  if (!m_pTwain) {
    *status = QPHARDWARE_STATUS_FAIL;
    m_lastStatus = *status;
    return 0;
  }
  bool end = false;
  const DWORD bytes = m_pTwain->Read(pinfo, buffer, size, status, &end);
  // An end flag that comes with zero bytes sets no mark, since the caller already sees that read
  // as empty.
  if (end && bytes != 0) m_bEndOfImage = true;
  // OK and BACKSIDE leave m_lastStatus as it was; any other status is recorded.
  if (*status != QPHARDWARE_STATUS_OK && *status != QPHARDWARE_STATUS_BACKSIDE) m_lastStatus = *status;
  return bytes;
}

DWORD CQP4QRNHAL::Finish(_QPSCANINFO* pinfo) {
  if (pinfo) pinfo->LinesScanned = 0;
  m_bEndOfImage = false;
  return m_pTwain ? m_pTwain->Finish(pinfo) : QPHARDWARE_STATUS_FAIL;
}

DWORD CQP4QRNHAL::Cancel() { return m_pTwain ? m_pTwain->Cancel() : QPHARDWARE_STATUS_OK; }

DWORD CQP4QRNHAL::CustomizeEvent(const char* name, _QPSCANINFO* pinfo) {
  if (!name || !pinfo) return QPHARDWARE_STATUS_FAIL;
  const std::string event = name;
  // Names are compared exactly, so "duplex" changes nothing. DUPLEX only raises 0 to 1 and keeps
  // any other nonzero value, such as 3.
  if (event == "DUPLEX" && pinfo->Duplex == 0) pinfo->Duplex = 1;
  if (event == "SIMPLEX") pinfo->Duplex = 0;
  // Any other name is accepted with OK and changes nothing.
  return QPHARDWARE_STATUS_OK;
}

// ---- Commands ----------------------------------------------------------------------------

HRESULT CQP4QRNHAL::ScanCommand(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo, _QPSTATUS* Status) {
  // Commands that only answer a value leave status at 0, which means OK.
  DWORD status = 0;
  switch (cmd) {
    case QPSCAN_INITIALIZE:
      status = Initialize(pinfo);
      break;
    case QPSCAN_UNINITIALIZE:
      status = Uninitialize(pinfo);
      break;
    case QPSCAN_GETADFSTATUS:
    case QPSCAN_GETADFSTATUSEX:
      status = GetADFStatus();
      break;
    case QPSCAN_CANCELSCAN:
      status = Cancel();
      break;
    case QPSCAN_CUSTOMIZE_EVENT:
      // Value holds the address of the event's name (the module is 32-bit).
      status =
          pinfo ? CustomizeEvent(reinterpret_cast<const char*>(static_cast<ULONG_PTR>(pinfo->Value)), pinfo)
                : QPHARDWARE_STATUS_FAIL;
      break;
    case QPSCAN_GETBORDERFILLSUPPORT:
    case QPSCAN_ISBORDERFILLENABLED:
    case QPSCAN_CONTROLBORDERFILL:
      // Border fill is reported as neither supported nor enabled.
      if (pinfo) pinfo->Value = 0;
      break;
    case QPSCAN_GETMINHEIGHT:
      if (pinfo) pinfo->Value = m_lMinHeight;
      break;
    case QPSCAN_GETMINWIDTH:
      if (pinfo) pinfo->Value = m_lMinWidth;
      break;
    case QPSCAN_PUT_LIST_IN_FRIENDLY_NAME:
      PutListInFriendlyName();
      break;
    case QPSCAN_SET_FRIENDLY_NUMBER:
      if (pinfo) {
        const LONG n = pinfo->Value;
        wchar_t numbered[MAX_PATH + 16] = {};
        _snwprintf_s(numbered, MAX_PATH + 16, _TRUNCATE, L"%s #%i", m_strBaseFriendlyName.c_str(), n);
        // Number 0 selects the base name; any other n gives "<base> #n", truncated to the buffer.
        // The search that follows picks the scanner of that name and its data source, and its
        // result is not checked.
        SetFriendlyName(n == 0 ? m_strBaseFriendlyName : std::wstring(numbered));
        IsInstalled(nullptr);
      }
      break;
    // Any other command is accepted with status 0 and leaves pinfo untouched.
    default:
      break;
  }
  if (Status) *Status = static_cast<_QPSTATUS>(status);
  // Overwrites whatever Read recorded, so LastStatus reflects this command.
  m_lastStatus = status;
  return S_OK;
}

HRESULT CQP4QRNHAL::Scan(_QPSCANCOMMAND cmd, _QPSCANINFO* pinfo, LONG size, BYTE* buffer, LONG* written) {
  // written is optional; a null pointer is simply not written.
  auto put = [&](DWORD value) {
    if (written) *written = static_cast<LONG>(value);
  };
  switch (cmd) {
    case QPSCAN_CONFIG: {
      // A new configuration forgets the failure of the previous scan.
      m_lastScanStatus = 0;
      const DWORD status = Config(pinfo);
      put(status);
      // written receives the status itself, not a byte count. A lamp warm-up counts as success.
      return !QPStatusFailed(status) || status == QPHARDWARE_STATUS_LAMPWARMUP ? S_OK : E_FAIL;
    }
    case QPSCAN_START:
    case QPSCAN_SCAN: {
      // Image data goes only into a buffer that is there.
      if (size <= 0 || !buffer) return static_cast<HRESULT>(QPHARDWARE_STATUS_FAIL);
      // START starts the scan and reads the first block in the same call; SCAN only reads.
      if (cmd == QPSCAN_START) {
        m_lastScanStatus = 0;
        const DWORD started = Start(pinfo);
        if (QPStatusFailed(started)) {
          m_lastScanStatus = started;
          // A start failure returns before any read, with written untouched.
          return static_cast<HRESULT>(started);
        }
      }
      DWORD status = 0;
      const DWORD bytes = Read(pinfo, buffer, static_cast<DWORD>(size), &status);
      put(bytes);
      if (QPStatusFailed(status)) {
        // Kept so that FINISH can report a skew.
        m_lastScanStatus = status;
        return static_cast<HRESULT>(status);
      }
      return S_OK;
    }
    case QPSCAN_FINISH: {
      const DWORD status = Finish(pinfo);
      put(0);
      if (!QPStatusFailed(status)) return S_OK;
      // A skew recorded during the scan takes the place of Finish's own failure status.
      return static_cast<HRESULT>(m_lastScanStatus == QPHARDWARE_STATUS_DOCSKEW ? QPHARDWARE_STATUS_DOCSKEW
                                                                                : status);
    }
    default:
      // Any other command is accepted and written is left untouched.
      return S_OK;
  }
}
