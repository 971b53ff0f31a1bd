// The command line as Windows keeps it and console control handlers over
// the three signals a console program gets.
#include "platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec.h"
#include "platform/errors.h"

namespace {

// One argument quoted so that the Windows split gives it back.
std::wstring Quote(const std::wstring& arg) {
  // Plain non-empty arguments pass unchanged; an empty one becomes "" so the split still yields an
  // argument for it.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // A quote needs the backslashes before it doubled plus one more: for a\"b the count 1 becomes
    // 3, giving a\\\"b inside the quotes.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so that the closing quote is not escaped.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// ---- Control handlers -------------------------------------------------------

std::mutex g_lock;
std::vector<PHANDLER_ROUTINE> g_handlers;  // the last added last
bool g_ignoreCtrlC = false;
// A self-pipe: OnSignal writes the signal number to g_pipe[1], and Dispatch reads it from
// g_pipe[0]; both stay -1 until StartCatching runs.
int g_pipe[2] = {-1, -1};

void OnSignal(int signal) {
  // The handler only writes one byte and restores errno, so the interrupted code sees its own
  // errno.
  const unsigned char number = static_cast<unsigned char>(signal);
  const int saved = errno;
  [[maybe_unused]] ssize_t ignored = ::write(g_pipe[1], &number, 1);
  errno = saved;
}

DWORD ControlTypeOf(int signal) {
  switch (signal) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGHUP:
      return CTRL_CLOSE_EVENT;
    default:
      return CTRL_SHUTDOWN_EVENT;
  }
}

void Dispatch() {
  for (;;) {
    unsigned char signal = 0;
    const ssize_t got = ::read(g_pipe[0], &signal, 1);
    if (got < 0 && errno == EINTR) continue;
    // End of file or an error other than EINTR ends the dispatch thread.
    if (got != 1) return;
    const DWORD type = ControlTypeOf(signal);
    std::vector<PHANDLER_ROUTINE> handlers;
    bool ignored = false;
    {
      std::lock_guard guard(g_lock);
      // Handlers run on a copy, outside g_lock, so they may call SetConsoleCtrlHandler themselves
      // without deadlock.
      handlers = g_handlers;
      ignored = type == CTRL_C_EVENT && g_ignoreCtrlC;
    }
    if (ignored) continue;
    bool handled = false;
    for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) handled = (*it)(type) != FALSE;
    // If no handler returned TRUE, the process exits with 128 plus the signal number, e.g. 130 for
    // SIGINT.
    if (!handled) ::_exit(128 + signal);
  }
}

// Catches the signals from the first handler on (caller holds g_lock).
bool StartCatching() {
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  // The pipe and reader exist before sigaction installs OnSignal, so no signal can write to -1.
  std::thread(Dispatch).detach();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) ::sigaction(signal, &action, nullptr);
  return true;
}

}  // namespace

LPWSTR GetCommandLineW() {
  // Built once, on the first call; every call returns the same buffer.
  static std::wstring line = [] {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::wstring joined;
    std::size_t start = 0;
    while (start < bytes.size()) {
      std::size_t end = bytes.find('\0', start);
      // The last argument may lack a trailing NUL.
      if (end == std::string::npos) end = bytes.size();
      if (!joined.empty()) joined += L' ';
      joined += Quote(fvp::WideFromUtf8(std::string_view(bytes).substr(start, end - start)));
      start = end + 1;
    }
    return joined;
  }();
  return line.data();
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
  std::lock_guard guard(g_lock);
  if (!HandlerRoutine) {
    // A null routine only sets whether Ctrl+C is ignored, yet still starts catching.
    g_ignoreCtrlC = Add != FALSE;
    return StartCatching() ? TRUE : (SetLastError(ERROR_NOT_ENOUGH_MEMORY), FALSE);
  }
  if (!Add) {
    // Searching from the end removes the newest copy of a handler added twice;
    // std::next(it).base() is the forward iterator to that element.
    auto it = std::find(g_handlers.rbegin(), g_handlers.rend(), HandlerRoutine);
    if (it == g_handlers.rend()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    g_handlers.erase(std::next(it).base());
    return TRUE;
  }
  if (!StartCatching()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  g_handlers.push_back(HandlerRoutine);
  return TRUE;
}
