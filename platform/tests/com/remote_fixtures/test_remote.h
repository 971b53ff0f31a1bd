// The interfaces the out-of-process COM tests call across processes, with
// their hand-written proxies and stubs (test_remote.cpp), and the class the
// test server serves.
#pragma once

#include "platform/com.h"
#include "platform/rpc.h"

struct ITestRemote : IUnknown {
  // *textOut = textIn; *valueInOut becomes *valueIn unless that is VT_EMPTY
  // (then it comes back as it went); returns `result` unchanged.
  virtual HRESULT STDMETHODCALLTYPE Exchange(LONG result, BSTR textIn, BSTR* textOut, VARIANT* valueIn,
                                             VARIANT* valueInOut) = 0;
  // The server's process and the caller the server sees.
  virtual HRESULT STDMETHODCALLTYPE Identify(DWORD* serverPid, DWORD* callerPid, DWORD* callerUid) = 0;
  // Live objects and server locks (LockServer) in the server process.
  virtual HRESULT STDMETHODCALLTYPE CountObjects(DWORD* objects, DWORD* locks) = 0;
  // Pumps the server thread's messages for `milliseconds`; *overlapped is
  // TRUE when another call was running when this one began.
  virtual HRESULT STDMETHODCALLTYPE Pump(DWORD milliseconds, BOOL* overlapped) = 0;
  // Keeps `value` and gives the one kept before (0 at first): the order
  // calls ran in.
  virtual HRESULT STDMETHODCALLTYPE Note(LONG value, LONG* previous) = 0;
  // From now on every wait of the server thread (in its loop, three seconds
  // each, and in Pump) also waits on a named event, which its messages
  // cannot be pumped with.
  virtual HRESULT STDMETHODCALLTYPE WaitOnNamedEvent() = 0;

 protected:
  ~ITestRemote() = default;
};
FV_DECLARE_UUID(ITestRemote, "6F1C2A3E-8B44-4D0A-9E51-2C7D0B9A4E11")

struct ITestOther : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Twice(LONG value, LONG* result) = 0;

 protected:
  ~ITestOther() = default;
};
FV_DECLARE_UUID(ITestOther, "6F1C2A3E-8B44-4D0A-9E51-2C7D0B9A4E12")

inline constexpr CLSID CLSID_TestRemote = fvp::GuidLiteral("{6F1C2A3E-8B44-4D0A-9E51-2C7D0B9A4E20}");

// Registers both interfaces' proxies and stubs in this process.
void RegisterTestInterfaces();
