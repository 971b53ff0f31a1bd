// What a copy of the service program learns of its identity: from its own
// file name <base>_<nnnn>_<d>[.<ext>] its HAL name, device key number and
// digit; from its device key the strings that name its device.
#pragma once

#include <string>

#include "platform/errors.h"

struct InstanceFileName {
  std::wstring halName;          // the file name cut before its last "." (whole without one)
  std::wstring deviceKeyNumber;  // nnnn, or empty
  int instance = -1;             // d, 0 to 9
};

// False when the file name has no two underscores or no digit right after
// the last one. "\" and "/" both separate folders; only the file name is
// searched, so folders never reach the device key number.
bool ParseInstanceFileName(const std::wstring& fullPath, InstanceFileName* out);

// A string of the device key (a path under HKEY_LOCAL_MACHINE): REG_SZ or
// REG_EXPAND_SZ (not expanded) of at most 520 bytes, an even count ending
// in a null, or empty. E_FAIL otherwise, `out` left as it was.
HRESULT ReadDeviceKeyValue(const std::wstring& keyPath, const wchar_t* name, std::wstring& out);

// Letters a-z made upper case; nothing else changes.
void UpperAscii(std::wstring& text);

// The device interface path that a devnode's SymbolicName names, upper
// case: "\??\USB#VID_...#{USB device class}" is the same device as
// "\\?\USB#VID_...#{image class}"; from "\USB" on, the text is kept with
// "\\?" before it and the USB device class replaced by the image class.
// A name without "\USB" is only made upper case.
std::wstring InterfacePathFromSymbolicName(std::wstring name);
