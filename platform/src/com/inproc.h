// The in-process half of COM, as far as its tests look inside.
#pragma once

#include <string>

#include "platform/guid.h"

namespace fvp::com {

// The ThreadingModel value InprocServer32 gave the class when its class
// object last came from its library ("" when the value is absent; nothing
// when the class never came from a library).
std::wstring InprocThreadingModel(REFCLSID rclsid);

}  // namespace fvp::com
