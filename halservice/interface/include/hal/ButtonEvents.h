// The names of a scanner's button events: the contract between the HAL
// service, whose button poll creates and signals them, and the
// button-application plug-in and its launcher, which open them.
//
// Contract:
// - A short press signals "Global\<FriendlyName> DuplexShort", a long one
//   "Global\<FriendlyName> DuplexLong", with the device key's FriendlyName
//   as it stands (spaces and "#n" included).
// - Headers only, with no link to the HAL's libraries: the 32-bit tree
//   includes it as "hal/ButtonEvents.h" (target `qrnhal_headers`).
#pragma once

#include <string>

namespace hal {

enum class ButtonPress { kShort, kLong };

inline std::wstring ButtonEventName(const std::wstring& friendlyName, ButtonPress press) {
  return L"Global\\" + friendlyName + (press == ButtonPress::kShort ? L" DuplexShort" : L" DuplexLong");
}

}  // namespace hal
