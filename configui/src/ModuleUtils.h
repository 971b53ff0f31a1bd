// Free helpers of the configuration plug-in: starting a program and waiting
// for it while the GUI keeps running, the maker's folders under Program
// Files and text for Qt's 8-bit calls. File versions and the machine-wide
// DisablePowerOff value are the driver's too: "log/ConfigServices.h".
//
// Contract: no helper throws; failures come back in the result.
#pragma once

#include <string>

#include "log/ConfigServices.h"

// Starts `application` (command line: its file name, then `arguments` after
// one blank) in `currentDirectory` and waits up to `waitSeconds` (-1: no
// limit; 0: no wait) while the GUI thread's events keep being handled. The
// result is the process's exit code, STILL_ACTIVE (259) when it outlived
// the wait, or the Win32 error when it could not be started.
int StartProcessAndWait(const std::wstring& application, const std::wstring& currentDirectory,
                        std::wstring arguments, int creationFlags, int waitSeconds);

// True on a 64-bit machine (kernel32 knows a 32-bit system folder).
bool Is64BitWindows();
// "<Program Files>\Quendrale\<subfolder>\"; false when the folder is unknown.
bool GetMakerProgramFilesDir(const std::wstring& subfolder, std::wstring& out);
// The same under "Program Files (x86)" on a 64-bit machine.
bool GetMakerProgramFilesX86Dir(const std::wstring& subfolder, std::wstring& out);
// Text for Qt's 8-bit calls (QString::fromLocal8Bit, file names): UTF-8, so
// nothing is lost whatever the characters.
std::string WideToAnsi(const std::wstring& text);
