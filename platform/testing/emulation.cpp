/*
 * Tells whether a bus error reports the exact address that faulted. A forked child maps three
 * pages of a memory file, shrinks the file to one page and writes into the lost third page. Its
 * SIGBUS handler compares the fault address with the one written. The parent reads the answer from
 * the child's exit code and keeps it for the rest of the process.
 */
#include "fvtest/emulation.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace fvtest {
namespace {

volatile char* g_view = nullptr;
// 2 * 4096 + 5 = 8197 lies in the third page, past the 4096 bytes the file keeps after Probe
// shrinks it.
constexpr std::uintptr_t kOffset = 2 * 4096 + 5;

void OnBusError(int, siginfo_t* info, void*) {
  const bool exact = reinterpret_cast<std::uintptr_t>(info->si_addr) ==
                     reinterpret_cast<std::uintptr_t>(g_view) + kOffset;
  // Exit codes: 0 for the exact address, 1 for any other, 2 when setup failed, 3 when the write
  // did not fault; only 0 makes the answer true.
  _exit(exact ? 0 : 1);
}

// In a child: cuts a mapping's memory short and touches the lost part.
[[noreturn]] void Probe() {
  const int fd = memfd_create("fvtest-bus", 0);
  if (fd < 0 || ftruncate(fd, 3 * 4096) != 0) _exit(2);
  void* view = mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) _exit(2);
  g_view = static_cast<volatile char*>(view);
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigaction(SIGBUS, &action, nullptr);
  if (ftruncate(fd, 4096) != 0) _exit(2);
  g_view[kOffset] = 1;
  _exit(3);
}

}  // namespace

bool BusErrorsReportTheirAddress() {
  static const bool exact = [] {
    const pid_t child = fork();
    if (child == 0) Probe();
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return exact;
}

}  // namespace fvtest
