// The plug-in's free helpers: a program started and waited for while the
// GUI's events keep running, the maker's folders, file versions and the
// DisablePowerOff value.
#include "ModuleUtils.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>
#include <vector>

#include "log/Utils.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/shell.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/version.h"

namespace {

// Waits for `process` while Qt goes on handling the GUI thread's events
// (timers, repaints, input): the thread's messages here are Qt's. Without
// an application there is nothing to keep running and the wait is plain.
DWORD WaitKeepingGuiAlive(HANDLE process, DWORD milliseconds) {
  // A zero wait only tests the handle and returns at once, and without an application there is no
  // event loop to run, so both cases call WaitForSingleObject directly.
  if (milliseconds == 0 || QCoreApplication::instance() == nullptr)
    return ::WaitForSingleObject(process, milliseconds);
  // INFINITE gives a deadline that never expires; any other value counts down from now, e.g. a 30
  // s wait arrives as 30000 ms.
  const QDeadlineTimer deadline = milliseconds == INFINITE
                                      ? QDeadlineTimer(QDeadlineTimer::Forever)
                                      : QDeadlineTimer(static_cast<qint64>(milliseconds));
  DWORD result = WAIT_TIMEOUT;
  QEventLoop loop;
  QTimer poll;
  // Every 20 ms the timer polls the handle from inside the nested loop; the loop quits once the
  // process has signalled or the wait failed, or the deadline has passed, and result keeps the
  // last poll, so an expired deadline returns WAIT_TIMEOUT.
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    result = ::WaitForSingleObject(process, 0);
    if (result != WAIT_TIMEOUT || deadline.hasExpired()) loop.quit();
  });
  poll.start();
  // One check before the loop, so a process that has already ended returns without entering the
  // event loop or waiting for the first tick.
  result = ::WaitForSingleObject(process, 0);
  if (result == WAIT_TIMEOUT) loop.exec();
  return result;
}

// Builds "<shell folder>\Quendrale\<subfolder>\" from the CSIDL folder, e.g. "C:\Program Files"
// and "Tools" give "C:\Program Files\Quendrale\Tools\"; out is left untouched on any failure.
bool MakerDir(int csidl, const std::wstring& subfolder, std::wstring& out) {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, 0, folder))) return false;
  std::wstring path = folder;
  if (path.empty()) return false;
  // The separator is added only when missing, so a root such as "C:\" does not get a second
  // backslash.
  if (path.back() != L'\\') path += L'\\';
  out = path + L"Quendrale\\" + subfolder + L"\\";
  return true;
}

}  // namespace

int StartProcessAndWait(const std::wstring& application, const std::wstring& currentDirectory,
                        std::wstring arguments, int creationFlags, int waitSeconds) {
  // Exactly one blank separates the file name from the arguments: "-v" becomes " -v", " -v" stays
  // as it is, and an empty string stays empty, leaving the file name alone on the command line.
  if (!arguments.empty() && arguments.front() != L' ') arguments.insert(arguments.begin(), L' ');
  const size_t slash = application.find_last_of(L"\\/");
  const std::wstring fileName = slash == std::wstring::npos ? application : application.substr(slash + 1);
  // CreateProcessW may write into the command line: it gets a buffer of its own.
  std::vector<wchar_t> commandLine(fileName.begin(), fileName.end());
  commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
  commandLine.push_back(L'\0');

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        static_cast<DWORD>(creationFlags), nullptr,
                        currentDirectory.empty() ? nullptr : currentDirectory.c_str(), &startup, &info))
    return static_cast<int>(::GetLastError());

  // -1 means no limit; any other count is seconds turned into milliseconds, e.g. 5 gives 5000.
  const DWORD wait = waitSeconds == -1 ? INFINITE : static_cast<DWORD>(waitSeconds) * 1000u;
  DWORD result = WaitKeepingGuiAlive(info.hProcess, wait);
  DWORD exitCode = 0;
  // GetExitCodeProcess also succeeds for a process still running, so its value replaces the wait
  // result whenever the call works; the wait code is returned only when that call fails.
  if (::GetExitCodeProcess(info.hProcess, &exitCode)) result = exitCode;
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(result);
}

bool Is64BitWindows() {
  HMODULE kernel = ::LoadLibraryW(L"kernel32.dll");
  if (kernel == nullptr) return false;
  using Wow64DirProc = UINT (*)(LPWSTR, UINT);
  auto proc = reinterpret_cast<Wow64DirProc>(::GetProcAddress(kernel, "GetSystemWow64DirectoryW"));
  bool result = false;
  if (proc != nullptr) {
    wchar_t folder[MAX_PATH];
    // On a 32-bit system the call returns 0 with ERROR_CALL_NOT_IMPLEMENTED; a nonzero length or
    // any other error counts as 64-bit, and a kernel32 without the export counts as 32-bit.
    result = proc(folder, MAX_PATH) != 0 || ::GetLastError() != ERROR_CALL_NOT_IMPLEMENTED;
  }
  ::FreeLibrary(kernel);
  return result;
}

bool GetMakerProgramFilesDir(const std::wstring& subfolder, std::wstring& out) {
  return MakerDir(CSIDL_PROGRAM_FILES, subfolder, out);
}

bool GetMakerProgramFilesX86Dir(const std::wstring& subfolder, std::wstring& out) {
  // A 32-bit machine has no separate x86 folder, so the plain Program Files folder is used.
  if (Is64BitWindows()) return MakerDir(CSIDL_PROGRAM_FILESX86, subfolder, out);
  return GetMakerProgramFilesDir(subfolder, out);
}

std::string WideToAnsi(const std::wstring& text) { return fvp::Utf8FromWide(text); }
