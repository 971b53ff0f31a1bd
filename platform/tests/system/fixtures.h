// Helpers of the system facility's tests: where the fixture libraries are,
// and small file utilities.
#pragma once

#include <filesystem>
#include <string>

#include "platform/codec.h"

namespace systest {

inline std::string FixtureDir() { return FV_SYSTEM_FIXTURES; }
inline std::string ModulePath() { return FixtureDir() + "/SysFixModule.so"; }
inline std::string RefusePath() { return FixtureDir() + "/SysFixRefuse.so"; }

inline std::wstring Wide(const std::string& s) { return fvp::WideFromUtf8(s); }

// Copies a fixture into `folder` (created) and returns the copy's path.
inline std::string CopyInto(const std::string& from, const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  std::string to = folder + "/" + name;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

}  // namespace systest
