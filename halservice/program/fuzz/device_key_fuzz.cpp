// The device key's values as anyone who may write the key could leave them
// (any type, any size, odd byte counts, lone surrogates, no terminator),
// read as the service reads them (ReadDeviceKeyValue) and as the driver
// reads them (CQRNBaseLLD::GetDeviceKeyValue), and then used as both use
// them: SymbolicName names the device-present event and is matched against
// a devnode's name, FriendlyName names the duplex button events, the class
// identifiers are parsed.
//
// Checks: a read refuses what is not a string of its size and takes every
// well-formed one whole; what the service takes the driver reads alike; the
// driver finds the key by the SymbolicName the service read; an event named
// from a value is found again under its name and is no other event.
//
// Input: records of a name byte (which value), a type byte, a little-endian
// 16-bit length and that many data bytes (UTF-16LE for string types); a
// later record of a name replaces an earlier one. The key is made anew for
// each input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "InstanceIdentity.h"
#include "api/LLDError.h"
#include "core/CQRNBaseLLD.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace {

constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr wchar_t kDeviceKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
constexpr const wchar_t* kNames[] = {L"SymbolicName", L"FriendlyName", L"FIRMWARE_UPDATER",
                                     L"TWAIN_64_PATH", L"HAL_CLSID",   L"INPROC_CLSID"};
constexpr std::size_t kNameCount = std::size(kNames);
constexpr DWORD kTypes[] = {REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, REG_NONE, REG_QWORD};
constexpr std::size_t kServiceBytes = 520;  // the service's buffer
constexpr std::size_t kDriverBytes = 1024;  // the driver's

struct Value {
  DWORD type;
  std::vector<std::uint8_t> bytes;  // as stored
};

[[noreturn]] void Fault() { std::abort(); }

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The stored bytes as the wide text a reader gets, up to its first null:
// UTF-16LE units with pairs joined; an odd last byte is a unit of its own.
std::wstring TextOf(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(bytes[i] | (bytes[i + 1] << 8));
  std::wstring text;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    if (c == 0) return text;
    text.push_back(static_cast<wchar_t>(c));
  }
  if (bytes.size() % 2 != 0 && bytes.back() != 0) text.push_back(static_cast<wchar_t>(bytes.back()));
  return text;
}

// A string the way a careful writer leaves it: text, an even count, a final null.
bool WellFormed(const Value& v, std::size_t limit) {
  const std::size_t n = v.bytes.size();
  return IsText(v.type) && n <= limit &&
         (n == 0 || (n % 2 == 0 && v.bytes[n - 1] == 0 && v.bytes[n - 2] == 0));
}

void Write(HKEY key, const wchar_t* name, const Value& v) {
  LONG rc;
  if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) {
    // The caller's wchar_t units, one per stored unit, so the store keeps the bytes as given.
    std::vector<wchar_t> units((v.bytes.size() + 1) / 2 + 1, 0);
    for (std::size_t i = 0; i < v.bytes.size(); ++i)
      units[i / 2] |= static_cast<wchar_t>(v.bytes[i]) << (8 * (i % 2));
    rc = RegSetValueExW(key, name, 0, v.type, reinterpret_cast<const BYTE*>(units.data()),
                        static_cast<DWORD>(v.bytes.size()));
  } else {
    rc = RegSetValueExW(key, name, 0, v.type, v.bytes.data(), static_cast<DWORD>(v.bytes.size()));
  }
  if (rc != ERROR_SUCCESS) Fault();
}

// The service's read of `name`, checked against what was stored.
std::optional<std::wstring> ServiceRead(const wchar_t* name, const std::optional<Value>& stored) {
  std::wstring out = L"untouched";
  const HRESULT hr = ReadDeviceKeyValue(kDeviceKey, name, out);
  if (hr != S_OK) {
    if (hr != E_FAIL || out != L"untouched") Fault();
    if (stored && WellFormed(*stored, kServiceBytes)) Fault();  // a good value refused
    return std::nullopt;
  }
  if (!stored || !IsText(stored->type) || stored->bytes.size() > kServiceBytes || stored->bytes.size() % 2 != 0)
    Fault();  // taken though it is no string of the size
  if (out != TextOf(stored->bytes)) Fault();
  return out;
}

// The driver's read of `name` for the device `path`.
void DriverRead(const wchar_t* name, const std::wstring& path, const std::optional<Value>& stored,
                const std::optional<std::wstring>& service) {
  const std::wstring value = CQRNBaseLLD::GetDeviceKeyValue(name, path);
  if (!stored || !IsText(stored->type) || stored->bytes.size() > kDriverBytes) {
    if (!value.empty()) Fault();
    return;
  }
  const std::wstring text = TextOf(stored->bytes);
  if (WellFormed(*stored, kDriverBytes) && value != text) Fault();
  if (text.compare(0, value.size(), value) != 0) Fault();  // never more than was stored
  if (service && value != *service) Fault();               // both sides read one value alike
}

// An event named `name` is found again under that name and is not `other`.
void NamedEvent(const std::wstring& name, HANDLE other) {
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (!made) return;  // refused (too long, say): the caller goes without it
  HANDLE found = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (!found) Fault();
  SetEvent(made);
  if (WaitForSingleObject(found, 0) != WAIT_OBJECT_0) Fault();
  if (other && WaitForSingleObject(other, 0) != WAIT_TIMEOUT) Fault();
  ResetEvent(made);
  CloseHandle(found);
  CloseHandle(made);
}

bool HasLowerAscii(const std::wstring& text) {
  for (wchar_t c : text)
    if (c >= L'a' && c <= L'z') return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::optional<Value> values[kNameCount];
  for (std::size_t at = 0; at + 4 <= size;) {
    const std::size_t which = data[at] % kNameCount;
    const DWORD type = kTypes[data[at + 1] % std::size(kTypes)];
    std::size_t length = data[at + 2] | (data[at + 3] << 8);
    at += 4;
    length = std::min(length, size - at);
    values[which] = Value{type, std::vector<std::uint8_t>(data + at, data + at + length)};
    at += length;
  }

  RegDeleteKeyW(HKEY_LOCAL_MACHINE, kDeviceKey);
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDeviceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    Fault();
  for (std::size_t i = 0; i < kNameCount; ++i)
    if (values[i]) Write(key, kNames[i], *values[i]);
  RegCloseKey(key);

  std::optional<std::wstring> read[kNameCount];
  for (std::size_t i = 0; i < kNameCount; ++i) read[i] = ServiceRead(kNames[i], values[i]);

  // The driver finds its device key by the path the service read.
  const std::optional<std::wstring>& path = read[0];
  if (path) {
    if (CQRNBaseLLD::GetDeviceKeyValue(L"SymbolicName", *path) != *path) Fault();
    for (std::size_t i = 1; i < kNameCount; ++i) DriverRead(kNames[i], *path, values[i], read[i]);
  }

  // The class identifiers: one that parses is the identifier it spells.
  for (std::size_t i : {std::size_t{4}, std::size_t{5}}) {
    CLSID clsid{};
    if (read[i] && CLSIDFromString(read[i]->c_str(), &clsid) == S_OK) {
      const std::wstring again = fvp::GuidToString(clsid);
      if (again.size() != read[i]->size()) Fault();
      for (std::size_t c = 0; c < again.size(); ++c)
        if (std::towupper(again[c]) != std::towupper((*read[i])[c])) Fault();
    }
  }

  // The events named from the values.
  HANDLE present = nullptr;
  if (path) {
    const std::wstring interfacePath = InterfacePathFromSymbolicName(*path);
    std::wstring upper = *path;
    UpperAscii(upper);
    if (HasLowerAscii(interfacePath) ||
        (upper.find(L"\\USB") != std::wstring::npos && interfacePath.rfind(L"\\\\?\\USB", 0) != 0))
      Fault();
    const std::wstring eventName = lld::DevicePresentEventName(*path);
    if (!eventName.empty()) {
      if (eventName.rfind(L"Global\\QRN_VID_", 0) != 0 || eventName.size() < 18 ||
          eventName.compare(eventName.size() - 3, 3, L"_ON") != 0 || eventName.find(L'&') != std::wstring::npos)
        Fault();
      NamedEvent(eventName, nullptr);
      present = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    }
  }
  if (read[1]) {
    const std::wstring stem = L"Global\\" + *read[1];
    NamedEvent(stem + L" DuplexShort", present);
    NamedEvent(stem + L" DuplexLong", present);
  }
  if (present) CloseHandle(present);
  return 0;
}
