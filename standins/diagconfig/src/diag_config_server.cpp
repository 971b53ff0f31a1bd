// The diagnostics-configuration server: levels per component and feature
// and the logger library's path, read from
//   <common app data>/Quendrale/Diagnostics/DiagConfig.txt
// and watched with inotify; every change that alters the configuration is
// announced to the advised sinks from the watcher thread.
//
// Divisions: the file (trust check, parser); the settings object; the
// server object; the factory export.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "log/DiagConfig.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/shell.h"

namespace {

// Appended to the common application-data folder by ConfigFolder; the watcher watches this folder
// rather than the file, so a file created, renamed into place or deleted there is still noticed.
constexpr const char* kConfigFolder = "/Quendrale/Diagnostics";
constexpr const char* kConfigName = "DiagConfig.txt";

// ---- The file ----------------------------------------------------------------
struct Config {
  // Empty when the file names no logger, and also when the file is not trusted, since LoadConfig
  // clears it then.
  std::wstring loggerPath;
  // component -> features in file order with their levels
  std::map<std::wstring, std::vector<std::pair<std::wstring, DWORD>>> components;
  // Reload compares a freshly parsed Config with the current one using this, so saving a file with
  // no real change notifies no sink.
  bool operator==(const Config&) const = default;
};

// Returns an empty string when the common application-data folder cannot be found; otherwise the
// native form of that folder followed by kConfigFolder.
std::string ConfigFolder() {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) return {};
  return fvp::NativePath(folder) + kConfigFolder;
}

// Strips spaces, tabs and carriage returns at both ends, so a file with CRLF endings parses like
// one with LF; for example "  Trace = 3\r" becomes "Trace = 3".
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// Base 0 lets strtoull take decimal, "0x" hex or leading-zero octal: "0x1F" gives 31 and "010"
// gives 8. A leading '-' is refused even though strtoull would wrap it, trailing text is refused,
// and anything above 32 bits is refused whether it overflowed (errno) or not.
bool ParseLevel(const std::string& text, DWORD& level) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno || *end || text[0] == '-' || value > 0xFFFFFFFFull) return false;
  level = static_cast<DWORD>(value);
  return true;
}

// Written to standard error so a bad line is visible without stopping the parse; the output names
// the path and line, for example "OrvDiagConfig: <path>:7: no "="; line ignored".
void Complain(const std::string& path, int line, const char* what) {
  std::fprintf(stderr, "OrvDiagConfig: %s:%d: %s; line ignored\n", path.c_str(), line, what);
}

// Only a file that no one but root or this user can have written may name
// code to load.
bool IsTrusted(const struct stat& st) {
  // The owner must be root or the effective user, and no group or other write bit may be set; the
  // owner's own write bit is allowed.
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// A configuration larger than this is no configuration.
constexpr off_t kMaxConfigBytes = 1 << 20;

// The file's text when it is a regular file of a sane size. Opened without
// blocking: a FIFO or a device in its place must not hang every process
// that logs.
bool ReadConfigText(const std::string& path, std::string* text, struct stat* info) {
  // O_NONBLOCK keeps the open from waiting on a FIFO; fstat then refuses anything that is not a
  // regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat& st = *info;
  // The result depends only on the open, the fstat and these checks; a failing read simply ends
  // the loop below with less text.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxConfigBytes;
  if (ok) {
    // Reads at most the size fstat reported, so text appended after fstat is not read, and a file
    // that shrank yields only the bytes that remained.
    text->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    for (ssize_t n; got < text->size() && (n = ::read(fd, text->data() + got, text->size() - got)) > 0;)
      got += static_cast<size_t>(n);
    text->resize(got);
  }
  ::close(fd);
  return ok;
}

// Reads the file; false when there is none (or it cannot be read).
bool LoadConfig(Config& config) {
  // The path is rebuilt on every load, so each reload looks up the folder again.
  const std::string path = ConfigFolder() + "/" + kConfigName;
  std::string text;
  struct stat st {};
  if (!ReadConfigText(path, &text, &st)) return false;
  std::istringstream in(text);

  Config parsed;
  std::wstring component;
  bool inComponent = false;
  std::string raw;
  // Numbering starts at 1 and counts every line, including blank and comment lines, so Complain's
  // numbers match an editor's.
  for (int number = 1; std::getline(in, raw); ++number) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      // "[]" is refused because it is shorter than 3 characters, while "[ ]" passes and names the
      // empty component. A bad header ends the current component, so the feature lines that follow
      // are reported as outside a component rather than filed under the previous header.
      if (line.back() != ']' || line.size() < 3) {
        Complain(path, number, "bad component header");
        inComponent = false;
        continue;
      }
      component = fvp::WideFromUtf8(Trim(line.substr(1, line.size() - 2)));
      // Creates the component even when no feature follows, so an empty section still counts in
      // Config equality and yields a settings object with zero features.
      parsed.components[component];
      inComponent = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      Complain(path, number, "no \"=\"");
      continue;
    }
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (!inComponent) {
      // Outside any section, "logger" is the only key accepted; its value is taken as it stands,
      // with no check that the path exists.
      if (key == "logger") parsed.loggerPath = fvp::WideFromUtf8(value);
      else Complain(path, number, "unknown setting outside a component");
      continue;
    }
    DWORD level = 0;
    if (key.empty() || !ParseLevel(value, level)) {
      Complain(path, number, "not \"<feature> = <level>\"");
      continue;
    }
    auto& features = parsed.components[component];
    const std::wstring name = fvp::WideFromUtf8(key);
    // A feature repeated within a component keeps the position of its first occurrence and the
    // level of its last; the same holds across repeated headers for one component, since the map
    // merges them.
    bool replaced = false;
    for (auto& entry : features)
      if (entry.first == name) entry.second = level, replaced = true;
    if (!replaced) features.emplace_back(name, level);
  }
  // The trust check runs after parsing, so levels are still used from an untrusted file and only
  // the logger path is dropped.
  if (!parsed.loggerPath.empty() && !IsTrusted(st)) {
    std::fprintf(stderr, "OrvDiagConfig: %s may be written by other users; its logger library is not used\n",
                 path.c_str());
    parsed.loggerPath.clear();
  }
  config = std::move(parsed);
  return true;
}

// ---- The settings object -----------------------------------------------------
class ComponentSettings final : public IOrvDiagComponentSettings {
 public:
  // The reference count starts at 1, owned by the caller of GetComponentSettings. The destructor
  // is private, so only Release can free the object.
  explicit ComponentSettings(std::vector<std::wstring> names) : m_names(std::move(names)) {}
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetFeatureCount(LONG* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(m_names.size());
    return S_OK;
  }
  HRESULT GetFeatureName(LONG index, std::wstring* name) override {
    if (!name) return E_POINTER;
    // Indexes are 1-based: with 3 names, indexes 1 to 3 are valid and 0 or 4 gives E_INVALIDARG.
    if (index < 1 || static_cast<size_t>(index) > m_names.size()) return E_INVALIDARG;
    *name = m_names[index - 1];
    return S_OK;
  }

 private:
  ~ComponentSettings() = default;
  std::atomic<ULONG> m_refs{1};
  const std::vector<std::wstring> m_names;
};

// ---- The server object -------------------------------------------------------
class DiagConfigServer final : public IOrvDiagConfig {
 public:
  static HRESULT Create(IOrvDiagConfig** out) {
    Config config;
    // A missing or unreadable file makes the class look unregistered to callers. Once created, the
    // server keeps running even if the file is later removed; Reload then gives an empty Config.
    if (!LoadConfig(config)) return REGDB_E_CLASSNOTREG;  // no configuration: not available
    auto* server = new DiagConfigServer(std::move(config));
    *out = server;
    return S_OK;
  }

  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT SetCompany(const wchar_t* company) override {
    if (!company) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    m_company = company;
    return S_OK;
  }

  HRESULT Advise(IOrvDiagConfigEvents* events, DWORD* cookie) override {
    if (!events || !cookie) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    *cookie = ++m_lastCookie;
    m_advised[*cookie] = events;
    return S_OK;
  }

  HRESULT Unadvise(DWORD cookie) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_advised.erase(cookie)) return E_INVALIDARG;
    }
    // Wait for a delivery in progress, unless this is called from inside it.
    if (std::this_thread::get_id() != m_watcher.get_id()) std::lock_guard<std::mutex> wait(m_dispatchLock);
    return S_OK;
  }

  HRESULT GetComponentSettings(const wchar_t* component, IOrvDiagComponentSettings** settings) override {
    if (!component || !settings) return E_POINTER;
    std::vector<std::wstring> names;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // The snapshot copies only the names, so later reloads do not change a settings object that
      // was already handed out.
      auto it = m_config.components.find(component);
      if (it != m_config.components.end())
        for (const auto& entry : it->second) names.push_back(entry.first);
    }
    *settings = new ComponentSettings(std::move(names));
    return S_OK;
  }

  HRESULT GetLoggerPath(std::wstring* path) override {
    if (!path) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    *path = m_config.loggerPath;
    return S_OK;
  }

  HRESULT SetComponent(const wchar_t* component) override {
    if (!component) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    m_component = component;
    return S_OK;
  }

  // Both queries use the component last set with SetComponent. An unknown component or feature
  // gives level 0 with S_OK, so a caller cannot tell "absent" from "set to 0".
  HRESULT GetFeatureLevel(const wchar_t* feature, DWORD* level) override { return Level(feature, level); }
  HRESULT QueryFeatureLevel(const wchar_t* feature, DWORD* level) override { return Level(feature, level); }

 private:
  explicit DiagConfigServer(Config config) : m_config(std::move(config)) {
    m_stopFd = ::eventfd(0, EFD_CLOEXEC);
    m_inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_inotifyFd >= 0)
      ::inotify_add_watch(m_inotifyFd, ConfigFolder().c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE | IN_ATTRIB);
    // The watcher starts only when both descriptors exist; otherwise the configuration stays as it
    // was at Create.
    if (m_stopFd >= 0 && m_inotifyFd >= 0) m_watcher = std::thread([this] { Watch(); });
  }

  ~DiagConfigServer() {
    if (m_watcher.joinable()) {
      const uint64_t one = 1;
      // Writing to the eventfd wakes the watcher's poll, and Watch returns when it sees the stop
      // descriptor readable. The thread is joined, or detached when the last Release happens on
      // the watcher thread itself, because a thread cannot join itself.
      if (::write(m_stopFd, &one, sizeof one) < 0) {
      }
      if (std::this_thread::get_id() == m_watcher.get_id()) m_watcher.detach();
      else m_watcher.join();
    }
    if (m_inotifyFd >= 0) ::close(m_inotifyFd);
    if (m_stopFd >= 0) ::close(m_stopFd);
  }

  HRESULT Level(const wchar_t* feature, DWORD* level) {
    if (!feature || !level) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_lock);
    DWORD found = 0;
    auto it = m_config.components.find(m_component);
    if (it != m_config.components.end())
      for (const auto& entry : it->second)
        if (entry.first == feature) found = entry.second;
    *level = found;
    return S_OK;
  }

  void Watch() {
    // The stop descriptor is checked before any inotify data, so a stop request wins over a
    // pending change.
    pollfd fds[2] = {{m_inotifyFd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      bool ours = false;
      alignas(inotify_event) char buffer[4096];
      ssize_t n;
      // The inotify descriptor is non-blocking, so this loop drains every queued event and ends
      // when the queue is empty. Each record is sizeof(inotify_event) plus its name length.
      while ((n = ::read(m_inotifyFd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          if (event->len && std::strcmp(event->name, kConfigName) == 0) ours = true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      // Several events for the file in one wakeup, such as a create followed by a close-write,
      // lead to a single reload.
      if (ours) Reload();
    }
  }

  void Reload() {
    Config config;
    if (!LoadConfig(config)) config = Config{};  // a removed file switches everything off
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // m_lock is released before sinks are called, so a sink may call back into GetFeatureLevel
      // or Unadvise without deadlocking.
      if (config == m_config) return;
      m_config = std::move(config);
    }
    std::lock_guard<std::mutex> dispatch(m_dispatchLock);
    std::vector<DWORD> cookies;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (const auto& entry : m_advised) cookies.push_back(entry.first);
    }
    // The cookie list is a snapshot. Each cookie is looked up again just before its call, so a
    // sink removed during delivery is skipped rather than called.
    for (DWORD cookie : cookies) {
      IOrvDiagConfigEvents* events = nullptr;
      {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_advised.find(cookie);
        if (it == m_advised.end()) continue;  // unadvised meanwhile
        events = it->second;
      }
      events->OnConfigChanged();
    }
  }

  std::atomic<ULONG> m_refs{1};
  std::mutex m_lock;          // guards the members below it
  Config m_config;
  std::wstring m_company;
  std::wstring m_component;   // the component level queries are about
  DWORD m_lastCookie = 0;
  std::map<DWORD, IOrvDiagConfigEvents*> m_advised;
  std::mutex m_dispatchLock;  // held while change events are delivered
  int m_inotifyFd = -1;
  int m_stopFd = -1;
  std::thread m_watcher;
};

}  // namespace

// ---- The factory export ------------------------------------------------------

extern "C" __attribute__((visibility("default"))) HRESULT OrvDiagConfigCreate(IOrvDiagConfig** server) {
  if (!server) return E_POINTER;
  *server = nullptr;
  try {
    return DiagConfigServer::Create(server);
  } catch (...) {
    // Any exception, from allocation or from starting the watcher thread, is reported as
    // E_OUTOFMEMORY.
    return E_OUTOFMEMORY;
  }
}
