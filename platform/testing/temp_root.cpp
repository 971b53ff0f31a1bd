/*
 * TempRoot makes a fresh directory under the system temp folder and points FV2650_ROOT at it for
 * its lifetime. Its destructor restores the previous value and deletes the tree. BinDir finds
 * where the test programs live.
 */
#include "fvtest/temp_root.h"

#include <filesystem>

#include "platform/env.h"

namespace fvtest {

TempRoot::TempRoot() {
  std::string pattern = (std::filesystem::temp_directory_path() / "fv2650-test-XXXXXX").string();
  // mkdtemp rewrites the six X's in place, which is why the pattern is a writable std::string.
  char* made = ::mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  m_path = made;
  m_previous = fvp::EnvGet("FV2650_ROOT");
  fvp::EnvSet("FV2650_ROOT", m_path);
}

TempRoot::~TempRoot() {
  fvp::EnvSet("FV2650_ROOT", m_previous);
  std::error_code ec;
  // Removal errors go into ec, so the destructor does not throw.
  std::filesystem::remove_all(m_path, ec);
}

std::string BinDir() {
  if (auto dir = fvp::EnvGet("FV2650_TEST_BIN"); dir && !dir->empty()) return *dir;
  // Every test program lives in its tree's bin/, beside the programs it runs.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Falls back to the current directory when /proc/self/exe cannot be read.
  return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace fvtest
