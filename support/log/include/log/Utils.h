// Small helpers every deliverable links: the maker's folders and its place
// in front of the DLL search path, a wait that keeps the thread's messages
// flowing, printf into strings and buffers, two string helpers.
//
// Include as "log/Utils.h" (link `support_log`).
//
// Contract: every helper reports failure through its result and leaves its
// outputs unchanged on failure; none throws. Formats follow the Windows
// wide-format rules (%s wide, %S narrow, %I64d 64-bit).
#pragma once

#include <string>

#include "platform/types.h"

// The marker variable the system uses with SetupMakerDllPath.
inline constexpr const wchar_t* kMakerPathMarker = L"Quendrale2010";

// InitMakerDllDir, then PrependToPathOnce(marker); true when both succeed.
bool SetupMakerDllPath(const wchar_t* markerName);
// Fills the maker folder: the Common Files folder, one backslash,
// "Quendrale\". False when the folder query fails.
bool InitMakerDllDir();
// Puts the maker folder and ";" in front of "Path" unless the marker
// variable exists; then sets the marker to "true". Fails, leaving no
// marker, when "Path" is not set or cannot be written.
bool PrependToPathOnce(const wchar_t* markerName);
// The maker folder as InitMakerDllDir left it (empty before).
std::wstring GetMakerDllDir();

// Waits for `handle` while dispatching the thread's messages. The remaining
// time shrinks by the time spent dispatching; once used up, each further
// wait lasts 50 ms, and the call returns after a wait that passes without a
// message. Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitWithMessagePump(HANDLE handle, DWORD milliseconds);

// <common app data>\<company>\<subfolder>\ (one leading and one trailing
// backslash of the subfolder dropped). Sets the last error to the folder
// query's result, 0 on success. The folder is neither created nor tested.
bool GetCommonAppDataDir(const std::wstring& company, const std::wstring& subfolder, std::wstring& out);
// The 32-bit Common Files folder, else the Common Files folder, then
// "Quendrale\" after one backslash. False when neither is known.
bool GetMakerCommonFilesDir(std::wstring& out);

// Wide printf into a new string, in the current locale / the "C" locale;
// the empty string when the text cannot be built.
std::wstring StringPrintf(const wchar_t* format, ...);
std::wstring StringPrintfC(const wchar_t* format, ...);
// Wide printf into `buffer` (size in characters) in the "C" locale. A text
// that does not fit leaves the buffer empty and returns a negative count.
int BufferPrintfC(wchar_t* buffer, size_t bufferCount, const wchar_t* format, ...);

// Every character through the single-byte toupper of the "C" locale: only
// a to z change.
std::wstring MakeUpper(const std::wstring& text);
// Replaces every `find` in place; returns the number replaced.
int ReplaceChar(std::wstring& text, wchar_t find, wchar_t replacement);

void SetModuleInstance(HMODULE module);
