// The process's command line, console control handlers and the program
// entry wWinMain.
//
// Contract:
// - GetCommandLineW is the program's arguments as Windows keeps them: each
//   argument of /proc/self/cmdline, joined by blanks, quoted by the Windows
//   rules when it holds a blank, a tab or a quote (so SplitCommandLine in
//   process.h gives them back). The text lives as long as the process.
// - SetConsoleCtrlHandler(handler, TRUE) adds a handler, FALSE removes one;
//   (null, TRUE/FALSE) makes the process ignore / stop ignoring CTRL_C.
//   Signals become control types: SIGINT CTRL_C_EVENT, SIGHUP
//   CTRL_CLOSE_EVENT, SIGTERM CTRL_SHUTDOWN_EVENT. Handlers run on a
//   thread of their own, the last added first, until one answers TRUE;
//   when none does, the process ends at once with 128 + the signal number
//   (no static destructors run while other threads work). The signals are
//   caught from the first call on.
// - A program linked with the platform_winmain library gets main() from
//   it, which calls wWinMain(its module, null, the command line after the
//   program's name, SW_SHOWDEFAULT) and returns its result as exit code.
#pragma once

#include "platform/types.h"

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

using PHANDLER_ROUTINE = BOOL(WINAPI*)(DWORD dwCtrlType);

LPWSTR GetCommandLineW();
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// Defined by the program.
int wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
