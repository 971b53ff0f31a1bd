/*
 * Writes, removes and reads this model's device keys below the image class in HKLM, and finds
 * processes by their program file. DevicePath and DeviceKeyPath turn one DeviceKeyOptions into the
 * SymbolicName text and the key's place, which InstallDeviceKey and RemoveDeviceKey use.
 * InstalledDevices enumerates the keys whose HAL_MODEL is FV2650, and InstanceOfClass and
 * DefaultFriendlyName build on its results. CreatePresentEvent makes the named event for a device
 * path. ProcessesRunning scans /proc.
 */
#include "device_key.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "api/DeviceIds.h"
#include "api/LLDError.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace fvinstall {
namespace {

constexpr wchar_t kClassKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Class\\";
constexpr wchar_t kImageClass[] = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// Lowercase hex, at least four digits: 42 gives "002a", and a value above 0xffff gives more
// digits.
std::wstring Hex4(DWORD value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%04x", static_cast<unsigned>(value));
  return text;
}

DWORD SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  // Registry string sizes count UTF-16 bytes: 2 per character, terminator included.
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * 2);
  return static_cast<DWORD>(
      ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes));
}

}  // namespace

std::wstring DevicePath(const DeviceKeyOptions& options) {
  // Zero stands for the model's id, so an id of 0 can never be written.
  const DWORD vid = options.vendorId ? options.vendorId : lld::kVendorId;
  const DWORD pid = options.productId ? options.productId : lld::kProductId;
  return L"\\\\?\\usb#vid_" + Hex4(vid) + L"&pid_" + Hex4(pid) + L"#" + options.serial + L"#" +
         lld::kImageInterfaceClassText;
}

std::wstring DeviceKeyPath(const DeviceKeyOptions& options) {
  wchar_t index[16];
  // Only the last four decimal digits are kept: index 7 gives "0007", and 12345 gives "2345", the
  // same key as index 2345.
  std::swprintf(index, 16, L"%04u", options.index % 10000);
  return std::wstring(kImageClass) + L"\\" + index;
}

DWORD InstallDeviceKey(const DeviceKeyOptions& options) {
  HKEY key = nullptr;
  const std::wstring path = kClassKey + DeviceKeyPath(options);
  DWORD disposition = 0;
  // disposition tells whether this call created the key, which decides below whether a failed fill
  // deletes it.
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_WRITE, nullptr, &key, &disposition);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  struct Value {
    const wchar_t* name;
    std::wstring text;
  } values[] = {
      {L"FriendlyName", options.friendlyName.empty() ? std::wstring(kModelName) : options.friendlyName},
      {L"SymbolicName", DevicePath(options)},
      {L"TWAIN_DS_PATH", options.twainDsPath},
      {L"TWAIN_64_PATH", options.twain64Path},
      {L"HAL_MODEL", L"FV2650"},
      {L"DriverDesc", lld::kDeviceDescription},
      {L"Vendor", L"Brelt"},
  };
  DWORD result = ERROR_SUCCESS;
  for (const auto& value : values) {
    result = SetText(key, value.name, value.text);
    if (result != ERROR_SUCCESS) break;
  }
  ::RegCloseKey(key);
  // A key this call made and could not fill is taken away again: half a
  // key would pass for an installed device.
  if (result != ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY)
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  return result;
}

DWORD RemoveDeviceKey(const DeviceKeyOptions& options) {
  const std::wstring path = kClassKey + DeviceKeyPath(options);
  // Removes the key with all its subkeys and values; the registry status is passed on unchanged.
  return static_cast<DWORD>(::RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()));
}

bool AnyDeviceKeyOfTheModel() {
  HKEY imageClass = nullptr;
  const std::wstring path = std::wstring(kClassKey) + kImageClass;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &imageClass) != ERROR_SUCCESS)
    return false;
  bool found = false;
  // Stops at the first subkey whose HAL_MODEL is exactly FV2650, or when enumeration fails at the
  // end of the subkeys.
  for (DWORD i = 0; !found; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (::RegEnumKeyExW(imageClass, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    wchar_t model[32] = {};
    DWORD bytes = sizeof model / 2;
    // A missing HAL_MODEL, one that is not REG_SZ, or one too long for model makes the read fail,
    // and that key does not count.
    found = ::RegGetValueW(imageClass, name, L"HAL_MODEL", RRF_RT_REG_SZ, nullptr, model, &bytes) ==
                ERROR_SUCCESS &&
            std::wstring(model) == L"FV2650";
  }
  ::RegCloseKey(imageClass);
  return found;
}

namespace {

std::optional<std::wstring> ReadText(HKEY root, const std::wstring& key, const wchar_t* name) {
  wchar_t text[1024] = {};
  DWORD bytes = sizeof text - sizeof text[0];
  if (::RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(text);
}

}  // namespace

std::optional<unsigned> InstanceOfClass(const std::wstring& clsid) {
  const auto progId = ReadText(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid + L"\\ProgID", nullptr);
  if (!progId) return std::nullopt;
  std::wstring text = *progId;
  // A trailing ".1" is dropped first, then the text must end in '_' and one digit: "X_7.1" and
  // "X_7" give 7, while "X_12" gives nothing.
  if (text.size() > 2 && text.ends_with(L".1")) text.resize(text.size() - 2);
  if (text.size() < 2 || text[text.size() - 2] != L'_' || text.back() < L'0' || text.back() > L'9')
    return std::nullopt;
  return static_cast<unsigned>(text.back() - L'0');
}

std::vector<InstalledDevice> InstalledDevices() {
  std::vector<InstalledDevice> devices;
  HKEY imageClass = nullptr;
  const std::wstring path = std::wstring(kClassKey) + kImageClass;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &imageClass) != ERROR_SUCCESS)
    return devices;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (::RegEnumKeyExW(imageClass, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    const std::wstring key = path + L"\\" + name;
    const std::wstring keyName(name, length);
    // Only names of exactly four decimal digits whose HAL_MODEL is FV2650 count, so "12" and
    // "00a1" are skipped.
    if (keyName.size() != 4 || keyName.find_first_not_of(L"0123456789") != std::wstring::npos ||
        ReadText(HKEY_LOCAL_MACHINE, key, L"HAL_MODEL").value_or(L"") != L"FV2650")
      continue;
    InstalledDevice device;
    // "0042" gives index 42.
    device.index = static_cast<unsigned>(std::wcstoul(keyName.c_str(), nullptr, 10));
    device.friendlyName = ReadText(HKEY_LOCAL_MACHINE, key, L"FriendlyName").value_or(L"");
    // instance stays empty when there is no HAL_CLSID or its class has no ProgID of the "_<d>"
    // form.
    if (auto clsid = ReadText(HKEY_LOCAL_MACHINE, key, L"HAL_CLSID")) device.instance = InstanceOfClass(*clsid);
    devices.push_back(std::move(device));
  }
  ::RegCloseKey(imageClass);
  return devices;
}

std::wstring DefaultFriendlyName(unsigned index) {
  const std::vector<InstalledDevice> devices = InstalledDevices();
  // The key with the same index is ignored, so reinstalling a device keeps the name it already
  // has.
  auto taken = [&](const std::wstring& name) {
    for (const auto& device : devices)
      if (device.index != index && device.friendlyName == name) return true;
    return false;
  };
  std::wstring name = kModelName;
  // When other keys hold kModelName and kModelName " #2", the loop tries #2, then #3, and returns
  // kModelName " #3".
  for (unsigned n = 2; taken(name); ++n) name = std::wstring(kModelName) + L" #" + std::to_wstring(n);
  return name;
}

HANDLE CreatePresentEvent(const std::wstring& devicePath) {
  const std::wstring name = lld::DevicePresentEventName(devicePath);
  if (name.empty()) return nullptr;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, fvp::AnyLocalUserDescriptor(), FALSE};
  // Manual reset and created set, so every waiter sees the device as present until the event is
  // reset.
  HANDLE event = ::CreateEventW(&attributes, TRUE, TRUE, name.c_str());
  if (event) ::SetEvent(event);  // an existing event keeps its state otherwise
  return event;
}

std::vector<int> ProcessesRunning(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<int> found;
  std::error_code error;
  // Canonical form lets a relative or linked path match the absolute target that /proc/<pid>/exe
  // reports.
  const std::string program = fs::weakly_canonical(path, error).string();
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code unreadable;
    const std::string exe = fs::read_symlink(entry.path() / "exe", unreadable).string();
    // Links that cannot be read are skipped, and Linux adds " (deleted)" to the target of a
    // removed program file.
    if (unreadable || (exe != program && exe != program + " (deleted)")) continue;
    const int pid = static_cast<int>(std::strtol(name.c_str(), nullptr, 10));
    // This process is left out, even when it runs the same program.
    if (pid != ::getpid()) found.push_back(pid);
  }
  return found;
}

}  // namespace fvinstall
