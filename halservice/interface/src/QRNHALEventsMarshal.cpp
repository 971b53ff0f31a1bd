// The connection point of IQRNHALEvents between processes: the proxy and
// stub of the HAL objects' IConnectionPointContainer, whose connection
// point travels on the object's own connection.
//
// IQRNHALEvents has no operation and the service never calls a sink, so a
// client's sink does not cross: the client keeps it (one reference per
// advise, given back at Unadvise or with the object's proxy), and the
// object's connection point holds a stand-in in its place, released at
// Unadvise or with the object. Only IQRNHALEvents is carried.
//
// Methods on the wire: 0 EnumConnectionPoints (not sent: E_NOTIMPL),
// 1 FindConnectionPoint (GUID), and the connection point's
// 2 Advise (GUID; reply u32 cookie) and 3 Unadvise (GUID, u32 cookie).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "hal/QRNHAL.h"
#include "platform/atlcom.h"
#include "platform/rpc.h"

namespace {

using fvp::rpc::InterfaceProxy;
using fvp::rpc::ProxySite;
using fvp::rpc::Reader;
using fvp::rpc::Writer;

enum : DWORD { kEnumConnectionPoints, kFindConnectionPoint, kAdvise, kUnadvise };

// QueryInterface of an object that is its every interface: `self` when
// `answered` says so.
template <class I>
HRESULT Answer(I* self, bool answered, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = answered ? self : nullptr;
  if (!answered) return E_NOINTERFACE;
  self->AddRef();
  return S_OK;
}

// The server's stand-in for a client's sink: an IQRNHALEvents that nothing
// calls.
class SinkStandIn final : public IQRNHALEvents {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return Answer(this, riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IQRNHALEvents, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~SinkStandIn() = default;
  ULONG m_refs = 1;
};

class ContainerProxy;

// The client's connection point: its calls go to the object's connection.
class ConnectionPointProxy final : public IConnectionPoint {
 public:
  explicit ConnectionPointProxy(ContainerProxy* container);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return Answer(this, riid == IID_IUnknown || riid == IID_IConnectionPoint, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override {
    if (!pIID) return E_POINTER;
    *pIID = IID_IQRNHALEvents;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }

 private:
  ~ConnectionPointProxy() = default;
  ContainerProxy* m_container;  // held through the object's identity
  std::atomic<ULONG> m_refs{1};
};

class ContainerProxy final : public InterfaceProxy<IConnectionPointContainer> {
 public:
  using InterfaceProxy::InterfaceProxy;
  // The sinks still advised go with the object's proxy.
  ~ContainerProxy() override {
    for (auto& [cookie, sink] : m_sinks) sink->Release();
  }

  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    if (ppEnum) *ppEnum = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    if (!ppCP) return E_POINTER;
    *ppCP = nullptr;
    Writer in;
    in.PutGuid(riid);
    const HRESULT hr = Invoke(kFindConnectionPoint, in);
    if (hr != S_OK) return FAILED(hr) ? hr : CONNECT_E_NOCONNECTION;
    if (riid != IID_IQRNHALEvents) return CONNECT_E_NOCONNECTION;  // nothing else is carried
    *ppCP = new ConnectionPointProxy(this);
    return S_OK;
  }

  HRESULT Advise(IUnknown* sink, DWORD* cookie) {
    if (!sink || !cookie) return E_POINTER;
    *cookie = 0;
    IUnknown* events = nullptr;
    if (FAILED(sink->QueryInterface(IID_IQRNHALEvents, reinterpret_cast<void**>(&events))) || !events)
      return CONNECT_E_CANNOTCONNECT;
    Writer in;
    in.PutGuid(IID_IQRNHALEvents);
    DWORD given = 0;
    const HRESULT hr = Invoke(kAdvise, in, [&](Reader& out) { return out.GetU32(&given); });
    if (FAILED(hr) || given == 0) {
      events->Release();
      return FAILED(hr) ? hr : CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    IUnknown*& slot = m_sinks[given];
    if (slot) slot->Release();  // a cookie the object gave again: its first sink is gone there
    slot = events;
    *cookie = given;
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) {
    Writer in;
    in.PutGuid(IID_IQRNHALEvents);
    in.PutU32(cookie);
    const HRESULT hr = Invoke(kUnadvise, in);
    if (hr != S_OK) return hr;
    IUnknown* sink = nullptr;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (auto it = m_sinks.find(cookie); it != m_sinks.end()) {
        sink = it->second;
        m_sinks.erase(it);
      }
    }
    if (sink) sink->Release();
    return S_OK;
  }

 private:
  std::mutex m_lock;                   // the proxy is used from any thread
  std::map<DWORD, IUnknown*> m_sinks;  // by cookie, one reference each
};

ConnectionPointProxy::ConnectionPointProxy(ContainerProxy* container) : m_container(container) {
  m_container->AddRef();
}
ULONG ConnectionPointProxy::Release() {
  const ULONG left = --m_refs;
  if (left == 0) {
    ContainerProxy* container = m_container;
    delete this;
    container->Release();
  }
  return left;
}
HRESULT ConnectionPointProxy::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (!ppCPC) return E_POINTER;
  m_container->AddRef();
  *ppCPC = m_container;
  return S_OK;
}
HRESULT ConnectionPointProxy::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  return m_container->Advise(pUnkSink, pdwCookie);
}
HRESULT ConnectionPointProxy::Unadvise(DWORD dwCookie) { return m_container->Unadvise(dwCookie); }

HRESULT ContainerStub(IUnknown* object, DWORD method, Reader& in, Writer& out) {
  auto* container = static_cast<IConnectionPointContainer*>(object);
  IID iid{};
  DWORD cookie = 0;
  in.GetGuid(&iid);
  if (method == kUnadvise) in.GetU32(&cookie);
  if (method == kAdvise) out.PutU32(0);  // replaced below on success
  if ((method != kFindConnectionPoint && method != kAdvise && method != kUnadvise) || !in.Done()) {
    in.Fail();
    return E_FAIL;
  }
  IConnectionPoint* point = nullptr;
  HRESULT hr = container->FindConnectionPoint(iid, &point);
  if (FAILED(hr) || !point) return FAILED(hr) ? hr : CONNECT_E_NOCONNECTION;
  if (method == kAdvise) {
    if (iid != IID_IQRNHALEvents) {
      hr = CONNECT_E_CANNOTCONNECT;  // a sink of another interface cannot be stood in for
    } else {
      auto* standIn = new SinkStandIn;
      DWORD given = 0;
      hr = point->Advise(standIn, &given);
      standIn->Release();
      out = Writer();
      out.PutU32(SUCCEEDED(hr) ? given : 0);
    }
  } else if (method == kUnadvise) {
    hr = point->Unadvise(cookie);
  }
  point->Release();
  return hr;
}

std::unique_ptr<fvp::rpc::Proxy> MakeContainerProxy(const ProxySite& site) {
  return std::make_unique<ContainerProxy>(site);
}

}  // namespace

HRESULT RegisterQRNHALEventsContainer() {
  return fvp::rpc::RegisterInterface(IID_IConnectionPointContainer, &MakeContainerProxy, &ContainerStub);
}
