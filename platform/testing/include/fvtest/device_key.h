// The device key the installer writes by default (the first scanner of the
// image class), for tests that read or change its values directly.
#pragma once

#include <string>

namespace fvtest {

inline const std::wstring kFirstDeviceKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";

}  // namespace fvtest
