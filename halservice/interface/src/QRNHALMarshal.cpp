// The proxy and stub of IQRNHAL. Between processes they do the work the
// type-library marshaller does for the dual interface: arguments in
// declaration order, out values only where the caller gave a pointer, the
// server's HRESULT back unchanged (12 and 170 included).
#include "hal/QRNHAL.h"

#include <memory>

#include "platform/atl.h"
#include "platform/rpc.h"

namespace {

using fvp::rpc::InterfaceProxy;
using fvp::rpc::ProxySite;
using fvp::rpc::Reader;
using fvp::rpc::Writer;

enum : DWORD { kLockScanner, kUnlockScanner, kControl, kRead };

// A pointer argument travels as a presence flag, so the object sees a null
// pointer where the caller passed one and answers for it itself.
bool GetFlag(Reader& in, bool* present) {
  BYTE flag = 0;
  if (!in.GetU8(&flag)) return false;
  if (flag > 1) {
    in.Fail();
    return false;
  }
  *present = flag == 1;
  return true;
}

class QRNHALProxy final : public InterfaceProxy<IQRNHAL> {
 public:
  using InterfaceProxy::InterfaceProxy;

  HRESULT STDMETHODCALLTYPE LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout) override {
    Writer in;
    in.PutI32(lPID);
    in.PutU8(lpStatus ? 1 : 0);
    in.PutU32(dwTimeout);
    return Invoke(kLockScanner, in, [&](Reader& out) { return ReadStatus(out, lpStatus); });
  }

  HRESULT STDMETHODCALLTYPE UnlockScanner(LONG* lpStatus) override {
    Writer in;
    in.PutU8(lpStatus ? 1 : 0);
    return Invoke(kUnlockScanner, in, [&](Reader& out) { return ReadStatus(out, lpStatus); });
  }

  HRESULT STDMETHODCALLTYPE Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                    VARIANT* pvBufOut) override {
    Writer in;
    in.PutI32(lCC);
    in.PutBstr(strXMLIn);
    in.PutU8(strXMLOut ? 1 : 0);
    in.PutU8(pvBufIn ? 1 : 0);
    if (pvBufIn) {
      if (HRESULT hr = in.PutVariant(*pvBufIn); FAILED(hr)) return hr;
    }
    in.PutU8(pvBufOut ? 1 : 0);
    if (pvBufOut) {
      if (HRESULT hr = in.PutVariant(*pvBufOut); FAILED(hr)) return hr;
    }
    CComBSTR xmlOut;
    CComVariant bufOut;
    bool replied = false;
    HRESULT hr = Invoke(kControl, in, [&](Reader& out) {
      if (strXMLOut) out.GetBstr(&xmlOut.m_str);
      if (pvBufOut) out.GetVariant(&bufOut);
      replied = out.Ok();
      return replied;
    });
    if (replied) {
      if (strXMLOut) *strXMLOut = xmlOut.Detach();
      if (pvBufOut) bufOut.Detach(pvBufOut);  // clears the caller's value first
    }
    return hr;
  }

  HRESULT STDMETHODCALLTYPE Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary) override {
    Writer in;
    in.PutBstr(strMMRasterName);
    in.PutBstr(strMMMetaData);
    in.PutI32(lSessionBoundary);
    return Invoke(kRead, in);
  }

 private:
  static bool ReadStatus(Reader& out, LONG* lpStatus) {
    if (!lpStatus) return true;
    LONG status = 0;
    if (!out.GetI32(&status)) return false;
    *lpStatus = status;
    return true;
  }
};

HRESULT QRNHALStub(IUnknown* object, DWORD method, Reader& in, Writer& out) {
  auto* target = static_cast<IQRNHAL*>(object);
  switch (method) {
    case kLockScanner: {
      LONG pid = 0;
      bool hasStatus = false;
      DWORD timeout = 0;
      in.GetI32(&pid);
      GetFlag(in, &hasStatus);
      in.GetU32(&timeout);
      if (!in.Done()) break;
      LONG status = 0;
      HRESULT hr = target->LockScanner(pid, hasStatus ? &status : nullptr, timeout);
      if (hasStatus) out.PutI32(status);
      return hr;
    }
    case kUnlockScanner: {
      bool hasStatus = false;
      GetFlag(in, &hasStatus);
      if (!in.Done()) break;
      LONG status = 0;
      HRESULT hr = target->UnlockScanner(hasStatus ? &status : nullptr);
      if (hasStatus) out.PutI32(status);
      return hr;
    }
    case kControl: {
      LONG code = 0;
      CComBSTR xmlIn;
      bool hasXmlOut = false, hasBufIn = false, hasBufOut = false;
      CComVariant bufIn, bufOut;
      in.GetI32(&code);
      in.GetBstr(&xmlIn.m_str);
      GetFlag(in, &hasXmlOut);
      if (GetFlag(in, &hasBufIn) && hasBufIn) in.GetVariant(&bufIn);
      if (GetFlag(in, &hasBufOut) && hasBufOut) in.GetVariant(&bufOut);
      if (!in.Done()) break;
      CComBSTR xmlOut;
      HRESULT hr = target->Control(code, xmlIn, hasXmlOut ? &xmlOut.m_str : nullptr,
                                   hasBufIn ? &bufIn : nullptr, hasBufOut ? &bufOut : nullptr);
      if (hasXmlOut) out.PutBstr(xmlOut);
      if (hasBufOut && FAILED(out.PutVariant(bufOut))) {
        // The object answered a value that cannot travel: the caller gets
        // an empty one and learns why, rather than a success without it.
        CComVariant empty;
        out.PutVariant(empty);
        return DISP_E_BADVARTYPE;
      }
      return hr;
    }
    case kRead: {
      CComBSTR raster, meta;
      LONG level = 0;
      in.GetBstr(&raster.m_str);
      in.GetBstr(&meta.m_str);
      in.GetI32(&level);
      if (!in.Done()) break;
      return target->Read(raster, meta, level);
    }
  }
  in.Fail();
  return E_FAIL;
}

std::unique_ptr<fvp::rpc::Proxy> MakeProxy(const ProxySite& site) {
  return std::make_unique<QRNHALProxy>(site);
}

}  // namespace

HRESULT RegisterQRNHALEventsContainer();  // QRNHALEventsMarshal.cpp

HRESULT RegisterQRNHALInterface() {
  const HRESULT hr = fvp::rpc::RegisterInterface(IID_IQRNHAL, &MakeProxy, &QRNHALStub);
  RegisterQRNHALEventsContainer();  // goes in with IQRNHAL's, from the same code
  return hr;
}
