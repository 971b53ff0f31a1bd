// The HAL object a configuration host hands the plug-in: the scanner named
// by its HAL_CLSID, opened and ready for control codes.
//
// Contract:
// - ConnectHal finds the device key whose HAL_CLSID is `halClsid` (exactly),
//   makes a HAL object for it and opens the scanner (code 14); null with a
//   reason in `error` when any step fails. The link owns the object; the
//   destructor closes the scanner (code 15) and lets the object go.
// - HalRoute::Installed is the whole system, as a host on a real machine
//   has it: the in-process HAL named by the key's INPROC_CLSID, which
//   reaches the device's HAL service (COM starts a local server). It needs
//   `fv2650install --service`.
// - HalRoute::DriverOnly serves the scanner object of the HAL service in
//   this process, over the real driver, and keeps the device's present event
//   set itself, as the service would: no service needs to be installed.
// - This is the one place that knows how a host reaches a HAL. One link per
//   process at a time; GUI thread only.
#pragma once

#include <memory>
#include <string>

#include "hal/QRNHAL.h"
#include "platform/atl.h"
#include "scanner_key.h"

namespace fvcfg {

class HalLink {
 public:
  virtual ~HalLink() = default;
  // The object the plug-in queries for IQRNHAL.
  virtual IQRNHAL* Hal() = 0;
};

enum class HalRoute { Installed, DriverOnly };

std::unique_ptr<HalLink> ConnectHal(const std::wstring& halClsid, HalRoute route, std::wstring* error);

}  // namespace fvcfg
