// The sink base, the process-wide holder and the feature registry.
#include "log/LogInterface.h"

#include <cwchar>
#include <ctime>
#include <map>
#include <mutex>

#include "LogPrivate.h"
#include "log/Utils.h"

namespace {

// Never destroyed: log clients of other static objects may still bind
// features while the process's statics are torn down.
struct FeatureRegistry {
  std::mutex lock;
  std::map<std::wstring, std::unique_ptr<DWORD>> flags;  // a word keeps its address
  std::vector<std::wstring> names;                        // in order of first registration
};

// Function-local static initialization runs once even under concurrent first calls.
FeatureRegistry& Registry() {
  static FeatureRegistry* registry = new FeatureRegistry;
  return *registry;
}

}  // namespace

// The process-wide holder that GetLogObjectHolder hands to every new client.
CLogInterfacePtr g_LogObject;

CLogInterface::CLogInterface() = default;
CLogInterface::~CLogInterface() = default;

// Delegates to the shared registry, so the same name yields the same flag word no matter which
// sink asks.
DWORD* CLogInterface::GetFeatureFlagPtr(std::wstring featureName) { return RegisterFeature(featureName); }

std::wstring CLogInterface::GetLogTimestamp() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return fvlog::FormatLogTimestamp(now);
}

std::wstring CLogInterface::StringPrintf(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = fvlog::FormatOrEmpty(false, format, args);
  va_end(args);
  return text;
}

// Clears the holder only while it still holds expected. A null expected never clears it.
// compare_exchange_weak can fail spuriously or reload current, so the loop checks again. Returns
// true only when this call did the clearing.
bool CLogInterfacePtr::TakeIf(const CLogInterface* expected) {
  CLogInterfaceRef current = m_sink.load(std::memory_order_acquire);
  while (current.get() == expected && expected != nullptr) {
    if (m_sink.compare_exchange_weak(current, nullptr, std::memory_order_acq_rel)) return true;
  }
  return false;
}

CLogInterfacePtr* GetLogObjectHolder() { return &g_LogObject; }

// Nulls only the caller's pointer and leaves the sink in the holder untouched.
void ClearLogObjectRef(CLogInterfacePtr*& holder) { holder = nullptr; }

void ReleaseGlobalLogObject() { g_LogObject.Take(); }

// The first registration of a name creates a word set to zero and records the name. Later calls
// return the same pointer, which stays valid because each word has its own allocation and the
// registry is never destroyed.
DWORD* RegisterFeature(const std::wstring& featureName) {
  FeatureRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  auto [it, inserted] = registry.flags.try_emplace(featureName);
  if (inserted) {
    it->second = std::make_unique<DWORD>(0);
    registry.names.push_back(featureName);
  }
  return it->second.get();
}

std::vector<std::wstring> GetFeatureNames() {
  FeatureRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.names;
}

namespace fvlog {

// Year and month are shifted to tm's origins (year minus 1900, January as 0). The milliseconds are
// reduced mod 1000 and written as three digits, so 7 ms becomes "007".
std::wstring FormatLogTimestamp(const SYSTEMTIME& time) {
  std::tm tm{};
  tm.tm_year = time.wYear - 1900;
  tm.tm_mon = time.wMonth - 1;
  tm.tm_mday = time.wDay;
  tm.tm_hour = time.wHour;
  tm.tm_min = time.wMinute;
  tm.tm_sec = time.wSecond;
  tm.tm_wday = time.wDayOfWeek;
  wchar_t date[40] = {};
  std::wcsftime(date, 40, L"%Y-%m-%d %H:%M:%S", &tm);
  std::wstring text = date;
  text += L':';
  const unsigned ms = time.wMilliseconds % 1000;
  text += static_cast<wchar_t>(L'0' + ms / 100);
  text += static_cast<wchar_t>(L'0' + ms / 10 % 10);
  text += static_cast<wchar_t>(L'0' + ms % 10);
  return text;
}

}  // namespace fvlog
