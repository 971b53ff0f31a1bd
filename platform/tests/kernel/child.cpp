/*
 * Lets the test binary run copies of itself as child processes. ChildCommandLine joins the path
 * from /proc/self/exe, a --fv-child=<mode> flag and quoted extra arguments, and Child::Start runs
 * that line through CreateProcessW. In the child, a static initializer reads /proc/self/cmdline
 * before main and passes everything from the flag on to RunChild, which never returns.
 * StartAndAwait creates the named ready event first, so the child can set it once it holds its
 * object.
 */
#include "child.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/codec.h"
#include "platform/filemap.h"
#include "platform/sync.h"

namespace kerneltest {
namespace {

std::string SelfPath() {
  char buffer[4096];
  // readlink does not NUL-terminate, so the string is built from the returned length; on failure
  // the path is empty.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

void SignalReady(const std::wstring& ready) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready.c_str());
  // Exit code 90 makes the parent's wait end on the process instead of on the event.
  if (!event || !SetEvent(event)) _exit(90);
  CloseHandle(event);
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

// args[0] is the mode with the flag prefix removed. Exit codes 91 to 95 tell which step failed,
// and handles are left open so the object stays held until the process is killed.
[[noreturn]] void RunChild(const std::vector<std::wstring>& args) {
  const std::wstring& mode = args[0];
  if (mode == L"exit" && args.size() == 2) _exit(std::atoi(fvp::Utf8FromWide(args[1]).c_str()));
  if (mode == L"sleep") SleepForever();
  if (args.size() != 3) _exit(91);
  if (mode == L"hold-event") {
    if (!CreateEventW(nullptr, TRUE, FALSE, args[1].c_str())) _exit(92);
  } else if (mode == L"hold-semaphore") {
    HANDLE semaphore = OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, args[1].c_str());
    if (!semaphore || WaitForSingleObject(semaphore, 0) != WAIT_OBJECT_0) _exit(93);
  } else if (mode == L"write-mapping") {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, args[1].c_str());
    void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    if (!view) _exit(94);
    std::memcpy(view, kChildText, sizeof kChildText);
  } else {
    _exit(95);
  }
  SignalReady(args[2]);
  SleepForever();
}

// Runs before main: a child never reaches GoogleTest.
[[maybe_unused]] const bool g_childDispatch = [] {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::wstring> args;
  bool child = false;
  for (std::size_t start = 0; start < all.size();) {
    // Arguments are NUL-separated, and the last may lack its NUL. From the first argument carrying
    // the flag on, every argument is kept, so "prog\0--fv-child=exit\03\0" yields {exit, 3}.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    std::string arg = all.substr(start, end - start);
    if (arg.rfind("--fv-child=", 0) == 0) {
      child = true;
      arg = arg.substr(11);
    }
    if (child) args.push_back(fvp::WideFromUtf8(arg));
    start = end + 1;
  }
  if (child) RunChild(args);
  return true;
}();

}  // namespace

std::wstring ChildCommandLine(const std::vector<std::wstring>& modeAndArgs) {
  // The mode follows the flag unquoted, so it must contain no spaces; at(0) throws on an empty
  // list.
  std::wstring line = L"\"" + fvp::WideFromUtf8(SelfPath()) + L"\" --fv-child=" + modeAndArgs.at(0);
  for (std::size_t i = 1; i < modeAndArgs.size(); ++i) line += L" \"" + modeAndArgs[i] + L"\"";
  return line;
}

bool Child::Start(const std::vector<std::wstring>& modeAndArgs) {
  std::wstring line = ChildCommandLine(modeAndArgs);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // On failure m_info is zeroed, so Started() is false and the destructor does nothing.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_info))
    m_info = {};
  return Started();
}

Child::~Child() {
  if (!Started()) return;
  Kill();
  CloseHandle(m_info.hProcess);
  CloseHandle(m_info.hThread);
}

void Child::Kill() {
  // Exit code 137 is what the process reports; the wait of up to 10 s lets later checks see the
  // process gone, and its result is ignored.
  TerminateProcess(m_info.hProcess, 137);
  WaitForSingleObject(m_info.hProcess, 10000);
}

bool StartAndAwait(Child& child, const std::vector<std::wstring>& modeAndArgs) {
  // The last argument names both the event created here and the one the child opens. It is
  // manual-reset and starts unset.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, modeAndArgs.back().c_str());
  if (!ready) return false;
  if (!child.Start(modeAndArgs)) {
    CloseHandle(ready);
    return false;
  }
  HANDLE both[] = {ready, child.Process()};
  // Only the ready event, the first handle, gives WAIT_OBJECT_0. The child ending or the 10-second
  // timeout makes the call return false.
  const DWORD result = WaitForMultipleObjects(2, both, FALSE, 10000);
  CloseHandle(ready);
  return result == WAIT_OBJECT_0;
}

}  // namespace kerneltest
