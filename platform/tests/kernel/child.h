// Child processes for the kernel tests: the test binary runs itself with
// "--fv-child=<mode> args..." and the mode runs before GoogleTest starts.
//
// Modes (names are object names, `ready` a named event the child sets once
// it holds what it was asked to hold; then it sleeps until killed):
//   hold-event <name> <ready>      creates a manual-reset event
//   hold-semaphore <name> <ready>  opens the semaphore and takes one count
//   write-mapping <name> <ready>   opens the mapping and writes kChildText
//   exit <code>                    exits with that code
//   sleep                          sleeps until killed
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace kerneltest {

inline constexpr char kChildText[] = "written by the child";

// The command line that runs this test binary in a child mode.
std::wstring ChildCommandLine(const std::vector<std::wstring>& modeAndArgs);

// A child started with CreateProcessW; killed and closed at the end.
class Child {
 public:
  Child() = default;
  explicit Child(const std::vector<std::wstring>& modeAndArgs) { Start(modeAndArgs); }
  ~Child();
  bool Start(const std::vector<std::wstring>& modeAndArgs);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return m_info.hProcess != nullptr; }
  HANDLE Process() const { return m_info.hProcess; }
  DWORD Pid() const { return m_info.dwProcessId; }
  // kill -9, then waits until it is gone.
  void Kill();

 private:
  PROCESS_INFORMATION m_info{};
};

// Makes the event `ready` (the last argument), starts the child and waits
// (up to 10 s) until it sets it. False when the child ended or timed out.
bool StartAndAwait(Child& child, const std::vector<std::wstring>& modeAndArgs);

}  // namespace kerneltest
