// The class of the fake HAL server the IQRNHAL tests start.
#pragma once

#include <atomic>

#include "hal/QRNHAL.h"
#include "platform/com.h"

inline constexpr CLSID kFakeHalClsid = QRNHAL_SERVICE_CLSIDS[3];
