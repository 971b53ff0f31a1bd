// Proxies and stubs of the test interfaces, written as product code writes
// its own: arguments in declaration order, results always written back.
#include "test_remote.h"

#include "platform/atl.h"

namespace {

using fvp::rpc::InterfaceProxy;
using fvp::rpc::ProxySite;
using fvp::rpc::Reader;
using fvp::rpc::Writer;

// Method numbers follow declaration order. The proxy sends them and TestRemoteStub switches on
// them, so both sides must use the same list, and inserting a value shifts every later number.
enum : DWORD { kExchange, kIdentify, kCountObjects, kPump, kNote, kWaitOnNamedEvent };
// ITestOther's numbering starts again at 0, because each interface is registered with its own
// stub.
enum : DWORD { kTwice };

// Client side of ITestRemote. Each method packs its inputs into a Writer and calls Invoke with its
// method number. A lambda then reads the reply in the order the stub wrote it and returns whether
// every read succeeded.
class TestRemoteProxy final : public InterfaceProxy<ITestRemote> {
 public:
  using InterfaceProxy::InterfaceProxy;

  HRESULT STDMETHODCALLTYPE Exchange(LONG result, BSTR textIn, BSTR* textOut, VARIANT* valueIn,
                                     VARIANT* valueInOut) override {
    // Null out-pointers are refused before anything is sent.
    if (!textOut || !valueIn || !valueInOut) return E_POINTER;
    Writer in;
    in.PutI32(result);
    in.PutBstr(textIn);
    // Unlike the plain puts, PutVariant can refuse a value's type, for example VT_BOOL with
    // DISP_E_BADVARTYPE, so the call is dropped before Invoke. Both variants are sent, so the
    // object sees the in/out value as the caller had it.
    HRESULT hr = in.PutVariant(*valueIn);
    if (SUCCEEDED(hr)) hr = in.PutVariant(*valueInOut);
    if (FAILED(hr)) return hr;
    // Results land in owning locals first. If the reply cannot be read, nothing reaches the
    // caller's outputs and any partly read string or variant is freed here.
    CComBSTR text;
    CComVariant value;
    bool replied = false;
    hr = Invoke(kExchange, in, [&](Reader& out) {
      replied = out.GetBstr(&text.m_str) && out.GetVariant(&value);
      return replied;
    });
    // The outputs are handed over only once both reads succeeded. CComVariant::Detach clears the
    // caller's old *valueInOut before moving the reply into it.
    if (replied) {
      *textOut = text.Detach();
      value.Detach(valueInOut);
    }
    return hr;
  }

  HRESULT STDMETHODCALLTYPE Identify(DWORD* serverPid, DWORD* callerPid, DWORD* callerUid) override {
    if (!serverPid || !callerPid || !callerUid) return E_POINTER;
    // Identify has no inputs, so an empty Writer is sent. The three values are read in the order
    // the stub puts them.
    return Invoke(kIdentify, Writer(), [&](Reader& out) {
      return out.GetU32(serverPid) && out.GetU32(callerPid) && out.GetU32(callerUid);
    });
  }

  HRESULT STDMETHODCALLTYPE CountObjects(DWORD* objects, DWORD* locks) override {
    if (!objects || !locks) return E_POINTER;
    return Invoke(kCountObjects, Writer(),
                  [&](Reader& out) { return out.GetU32(objects) && out.GetU32(locks); });
  }

  HRESULT STDMETHODCALLTYPE Pump(DWORD milliseconds, BOOL* overlapped) override {
    if (!overlapped) return E_POINTER;
    Writer in;
    in.PutU32(milliseconds);
    // The flag travels as a 32-bit number and is turned back into TRUE or FALSE here.
    return Invoke(kPump, in, [&](Reader& out) {
      DWORD flag;
      if (!out.GetU32(&flag)) return false;
      *overlapped = flag ? TRUE : FALSE;
      return true;
    });
  }

  HRESULT STDMETHODCALLTYPE Note(LONG value, LONG* previous) override {
    if (!previous) return E_POINTER;
    Writer in;
    in.PutI32(value);
    return Invoke(kNote, in, [&](Reader& out) { return out.GetI32(previous); });
  }

  // There are no results to read, so Invoke gets no reader lambda.
  HRESULT STDMETHODCALLTYPE WaitOnNamedEvent() override { return Invoke(kWaitOnNamedEvent, Writer()); }
};

// Server side of ITestRemote. It reads the arguments in the proxy's order and ignores each Get's
// result. A read that fails leaves Done false, so a request that is short or has bytes left over
// returns E_FAIL before the object is called.
HRESULT TestRemoteStub(IUnknown* object, DWORD method, Reader& in, Writer& out) {
  auto* target = static_cast<ITestRemote*>(object);
  switch (method) {
    case kExchange: {
      LONG result = 0;
      CComBSTR textIn;
      CComVariant valueIn;
      CComVariant valueInOut;
      in.GetI32(&result);
      in.GetBstr(&textIn.m_str);
      in.GetVariant(&valueIn);
      in.GetVariant(&valueInOut);
      if (!in.Done()) return E_FAIL;
      CComBSTR textOut;
      HRESULT hr = target->Exchange(result, textIn, &textOut.m_str, &valueIn, &valueInOut);
      // Outputs are written even when hr failed, because the proxy reads them regardless of the
      // HRESULT.
      out.PutBstr(textOut);
      // A variant the wire cannot carry writes nothing and returns a failure, so an empty variant
      // is put in its place. This keeps the reply in the shape the proxy's two reads expect.
      if (FAILED(out.PutVariant(valueInOut))) {
        CComVariant empty;
        out.PutVariant(empty);
      }
      return hr;
    }
    case kIdentify: {
      if (!in.Done()) return E_FAIL;
      DWORD serverPid = 0, callerPid = 0, callerUid = 0;
      HRESULT hr = target->Identify(&serverPid, &callerPid, &callerUid);
      out.PutU32(serverPid);
      out.PutU32(callerPid);
      out.PutU32(callerUid);
      return hr;
    }
    case kCountObjects: {
      if (!in.Done()) return E_FAIL;
      DWORD objects = 0, locks = 0;
      HRESULT hr = target->CountObjects(&objects, &locks);
      out.PutU32(objects);
      out.PutU32(locks);
      return hr;
    }
    case kPump: {
      DWORD milliseconds = 0;
      in.GetU32(&milliseconds);
      if (!in.Done()) return E_FAIL;
      BOOL overlapped = FALSE;
      HRESULT hr = target->Pump(milliseconds, &overlapped);
      // BOOL travels as exactly 0 or 1.
      out.PutU32(overlapped ? 1 : 0);
      return hr;
    }
    case kNote: {
      LONG value = 0;
      in.GetI32(&value);
      if (!in.Done()) return E_FAIL;
      LONG previous = 0;
      HRESULT hr = target->Note(value, &previous);
      out.PutI32(previous);
      return hr;
    }
    case kWaitOnNamedEvent:
      if (!in.Done()) return E_FAIL;
      return target->WaitOnNamedEvent();
  }
  // An unknown method number also puts the reader into its failed state.
  in.Fail();
  return E_FAIL;
}

class TestOtherProxy final : public InterfaceProxy<ITestOther> {
 public:
  using InterfaceProxy::InterfaceProxy;

  HRESULT STDMETHODCALLTYPE Twice(LONG value, LONG* result) override {
    if (!result) return E_POINTER;
    Writer in;
    in.PutI32(value);
    return Invoke(kTwice, in, [&](Reader& out) { return out.GetI32(result); });
  }
};

// Server side of ITestOther, whose only method is kTwice; any other number fails the same way as
// in TestRemoteStub.
HRESULT TestOtherStub(IUnknown* object, DWORD method, Reader& in, Writer& out) {
  if (method != kTwice) {
    in.Fail();
    return E_FAIL;
  }
  LONG value = 0;
  in.GetI32(&value);
  if (!in.Done()) return E_FAIL;
  LONG result = 0;
  HRESULT hr = static_cast<ITestOther*>(object)->Twice(value, &result);
  out.PutI32(result);
  return hr;
}

// Proxy factory handed to RegisterInterface. It builds a proxy of type P over the given site.
template <class P>
std::unique_ptr<fvp::rpc::Proxy> Make(const ProxySite& site) {
  return std::make_unique<P>(site);
}

}  // namespace

// The client calls this before CoInitializeEx, and the server calls it before serving, so both
// ends can marshal these interfaces.
void RegisterTestInterfaces() {
  fvp::rpc::RegisterInterface(__uuidof(ITestRemote), &Make<TestRemoteProxy>, &TestRemoteStub);
  fvp::rpc::RegisterInterface(__uuidof(ITestOther), &Make<TestOtherProxy>, &TestOtherStub);
}
