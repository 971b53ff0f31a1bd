// Two services the configuration plug-in shares with the driver: a file's
// version text and the machine-wide switch that disables the device's
// power-off timer. Kept below both so neither includes the other.
//
// Include as "log/ConfigServices.h" (link `support_log`).
//
// Contract: neither raises nor changes state; both are safe from any thread.
#pragma once

#include <string>

#include "platform/types.h"

// The "FileVersion" text of a file (a path, or a bare name found by the
// library search), for the first language and code page of its version
// block; "X, X, X, X" when Version.dll, the block or a query is missing.
std::wstring GetFileVersionString(const std::wstring& file);

// Whether HKLM "software\quendrale" holds a nonzero 32-bit
// "DisablePowerOff" (read into four zeroed bytes). A missing key or value,
// or one longer than four bytes, gives false.
bool IsPowerOffDisabled();
