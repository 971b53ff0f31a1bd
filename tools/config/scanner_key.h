// The device keys of installed scanners, as a host of the configuration
// plug-in reads them.
#pragma once

#include <string>

namespace fvcfg {

// A scanner's device key below the image class, with the values a host reads.
struct ScannerKey {
  std::wstring number;  // nnnn
  std::wstring halClsid;
  std::wstring friendlyName;
  std::wstring symbolicName;
  std::wstring configUi;     // CONFIG_UI: the plug-in file
  std::wstring inprocClsid;  // INPROC_CLSID: the in-process HAL
  std::wstring firmwareUpdater;
};
// The key whose HAL_CLSID is `halClsid` exactly; with an empty `halClsid`
// the key `number`, or with both empty the first key that has a HAL_CLSID.
bool FindScannerKey(const std::wstring& number, const std::wstring& halClsid, ScannerKey* out);

}  // namespace fvcfg
