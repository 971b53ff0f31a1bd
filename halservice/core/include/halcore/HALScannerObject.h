// The service's COM objects: one per client connection, each owning one
// scanner object, for the ten instance classes QRNHALFV2650_0 .. _9.
//
// Contract:
// - An object is made by its instance's class factory (CreateHALScannerClassObject).
//   Right after creation it makes its CQRNHALScanner from the module's
//   instance identity and adds it to the module's scanner list; when the
//   scanner cannot be made the creation fails with E_OUTOFMEMORY.
// - QueryInterface answers IUnknown, IDispatch and IQRNHAL (one pointer).
//   Aggregation is refused (CLASS_E_NOAGGREGATION).
// - LockScanner runs the module's dead-client check first, and so does a
//   Control whose whole control word is 14 (open). Every entry point
//   answers E_FAIL once the object no longer owns a scanner: the check may
//   release it, even during the same call.
// - The final release (or ReleaseScanner from the dead-client check)
//   removes the scanner from the module, closes its button events and
//   destroys it, which unlocks and closes the device.
// - Calls run on the apartment's thread, one at a time.
#pragma once

#include <string>

#include "hal/QRNHAL.h"
#include "halcore/CQRNHALScanner.h"
#include "platform/com.h"

// What the service module offers its client objects: the instance
// identity the scanners are made with, the scanner list and the
// poll-disabled set. The module sets itself with SetHALScannerModule
// before it registers its class object.
struct IHALScannerModule {
  virtual const std::wstring& GetSymbolicName() = 0;
  virtual const std::wstring& GetFirmwareUpdater() = 0;
  virtual void AddScanner(CQRNHALScanner* pScanner) = 0;
  virtual void RemoveScanner(CQRNHALScanner* pScanner) = 0;
  virtual void PurgeDeadClients() = 0;
  virtual void DisableButtonPoll(CQRNHALScanner* pScanner, DWORD dwProcessId) = 0;
  virtual void EnableButtonPoll(CQRNHALScanner* pScanner) = 0;

 protected:
  ~IHALScannerModule() = default;
};

void SetHALScannerModule(IHALScannerModule* pModule);
IHALScannerModule* GetHALScannerModule();

// The class object of instance digit `instance` (0 to 9): an IClassFactory
// whose objects are that instance's class. E_INVALIDARG for another digit.
HRESULT CreateHALScannerClassObject(unsigned instance, REFIID riid, void** ppv);
