// The owner a scanner object calls back: the client object for its own
// scanner, the service module for the poll scanner.
//
// Contract:
// - ReleaseScanner ends the calling scanner: the owner removes it from the
//   module's list, destroys it and forgets it. The scanner must not be
//   touched after the call (the dead-client check may call it during the
//   scanner's own entry point; the entry point then answers E_FAIL).
// - PurgeDeadClients releases the scanners of client processes that ended.
// - DisableButtonPoll/EnableButtonPoll add the scanner to / remove it from
//   the set of scanners whose clients switched button polling off; a
//   scanner is in the set at most once and keeps the first process id.
#pragma once

#include "platform/types.h"

class CQRNHALScanner;

struct IHALScannerParent {
  virtual void ReleaseScanner() = 0;
  virtual void PurgeDeadClients() = 0;
  virtual void DisableButtonPoll(CQRNHALScanner* pScanner, DWORD dwProcessId) = 0;
  virtual void EnableButtonPoll(CQRNHALScanner* pScanner) = 0;

 protected:
  ~IHALScannerParent() = default;
};
