// Guarded access to the process environment (see env.h for why).
#include "platform/env.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace fvp {
namespace {
// There is one mutex for all environment access. The first call defines "Path" as empty, and
// because the overwrite flag is 0, an existing value is kept.
std::mutex& EnvLock() {
  static std::mutex m;
  static std::once_flag pathDefined;
  std::call_once(pathDefined, [] { ::setenv("Path", "", 0); });
  return m;
}
}  // namespace

std::optional<std::string> EnvGet(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(EnvLock());
  const char* v = std::getenv(key.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool EnvSet(std::string_view name, const std::optional<std::string>& value) {
  std::string key(name);
  // An empty name, or one containing '=', is refused before the lock is taken, and the environment
  // is left unchanged.
  if (key.empty() || key.find('=') != std::string::npos) return false;
  std::lock_guard lock(EnvLock());
  return (value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str())) == 0;
}

std::vector<std::string> EnvSnapshot() {
  std::lock_guard lock(EnvLock());
  std::vector<std::string> all;
  // Each "NAME=value" entry is copied while the lock is held, so the result stays valid after the
  // environment changes.
  for (char** entry = environ; *entry; ++entry) all.emplace_back(*entry);
  return all;
}

}  // namespace fvp
