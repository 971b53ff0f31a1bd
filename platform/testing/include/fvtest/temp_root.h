// A fresh machine root per test: a temporary directory that FV2650_ROOT
// names for the test's lifetime and that is removed afterwards, so tests
// are independent and never touch the user's state.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fvtest {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  std::optional<std::string> m_previous;
};

// Fixture base for tests that need a root.
class RootTest : public ::testing::Test {
 protected:
  TempRoot m_root;
};

// Folder of the built programs and libraries: FV2650_TEST_BIN where it is
// set, else the test program's own (the build's bin/ folder).
std::string BinDir();

}  // namespace fvtest
