// Processes: starting programs, process handles, exit codes.
//
// Contract:
// - CreateProcessW starts a program without a shell. The program is
//   lpApplicationName when given, else the first argument of lpCommandLine;
//   the command line is split into argv by the Windows rules (quotes,
//   backslashes before quotes; see SplitCommandLine) and argv[0] is kept as
//   written. Paths may use "\" or "/"; a name without a separator is looked
//   up in PATH. A trailing ".exe" that names no file is dropped, since
//   programs here have no suffix. lpEnvironment null inherits the
//   environment; lpCurrentDirectory null inherits the directory. The child
//   gets no handle of ours; with DETACHED_PROCESS it has no console either:
//   its standard input, output and error are /dev/null. A program that cannot be started fails the call
//   (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...), never a running child
//   that exits at once.
// - PROCESS_INFORMATION gets a process handle and a thread handle; the
//   thread handle stands for the child's main thread and is signalled when
//   the process ends. Both must be closed.
// - Children are reaped by the platform as soon as they end, whether or not
//   anyone waits or still holds a handle: no zombie is left behind. The
//   exit code is kept for the handles.
// - OpenProcess gives a handle on a pidfd: a wait on it tells a live process
//   from a dead one of any user, and a reused pid never revives a handle.
//   A pid that names no process: ERROR_INVALID_PARAMETER, as Windows gives.
// - GetExitCodeProcess: STILL_ACTIVE (259) while the process runs; after it
//   ended, its exit code (a signal's death gives 128 + signal number, as a
//   shell reports it) when it was started by this process; for a process
//   that is not our child the code cannot be known: FALSE with
//   ERROR_NOT_SUPPORTED.
// - TerminateProcess sends SIGKILL through the pidfd; the exit code passed
//   becomes the child's exit code for our own children.
// - GetCurrentProcess returns the pseudo handle (HANDLE)-1, which
//   GetProcessId understands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/types.h"

constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

constexpr DWORD DEBUG_PROCESS = 0x00000001;
constexpr DWORD DETACHED_PROCESS = 0x00000008;
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;  // the child leads a process group of its own
constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;
static_assert(sizeof(STARTUPINFOW) == (sizeof(void*) == 8 ? 104 : 68), "the layout callers size it by");

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);
HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
BOOL TerminateProcess(HANDLE hProcess, UINT uExitCode);
DWORD GetProcessId(HANDLE Process);
HANDLE GetCurrentProcess();

namespace fvp {
// Splits a command line into arguments by the Windows rules: blanks and
// tabs separate; "..." groups; 2n backslashes before a quote give n and
// the quote toggles grouping, 2n+1 give n and a literal quote; "" inside a
// group is a literal quote; other backslashes are literal. The first
// argument (the program) ends at the next blank or closing quote, taking
// backslashes literally.
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);
}  // namespace fvp
