// CScannerEnum: the device-interface paths of the connected scanners of
// one USB vendor and product, through SetupAPI over the image device
// interface class. The device-list control code makes one per call, sets
// both identifiers, calls FindScanners and reads m_lstPaths.
#pragma once

#include <string>
#include <vector>

#include "log/LogClient.h"
#include "platform/types.h"

class CScannerEnum : public CLogClient {
 public:
  CScannerEnum();

  // Rebuilds the path list; true when at least one path was accepted. The
  // first failing SetupAPI step ends the enumeration; paths found before
  // it stay in the list.
  bool FindScanners();
  // "vid_vvvv" (and "pid_pppp" unless the product is 0xFFFF) occur in the
  // path, case-sensitively; vendor 0xFFFF matches nothing.
  bool IsMatchingDevice(const std::wstring& strDevicePath);

  std::vector<std::wstring> m_lstPaths;  // accepted paths, in enumeration order
  DWORD m_dwVendorId = 0;
  DWORD m_dwProductId = 0;
};
