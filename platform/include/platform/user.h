// The window manager's calls this system uses without a desktop.
//
// Contract: MessageBoxW shows nothing: it writes "<caption>: <text>" as one
// line to standard error and an entry to the event log (source: the
// caption, or "Application" without one; error type for MB_ICONERROR,
// warning for MB_ICONWARNING, else information), and answers IDOK, as a
// user who confirms at once would.
#pragma once

#include "platform/types.h"

constexpr UINT MB_OK = 0x00000000;
constexpr UINT MB_OKCANCEL = 0x00000001;
constexpr UINT MB_ICONERROR = 0x00000010;
constexpr UINT MB_ICONWARNING = 0x00000030;
constexpr UINT MB_ICONINFORMATION = 0x00000040;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWDEFAULT = 10;

int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
