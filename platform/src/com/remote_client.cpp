// The client of out-of-process COM: the object proxy (the proxy manager of
// one server object: its identity, its connection and the proxies of its
// interfaces) and the platform's own proxy of IClassFactory.
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "com/remote_internal.h"

namespace fvp::rpc::detail {
namespace {

constexpr DWORD kQueryInterface = 0;
constexpr DWORD kCreateInstance = 0;
constexpr DWORD kLockServer = 1;

HRESULT ServerGone() { return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE); }

std::unique_ptr<Proxy> MakeClassFactoryProxy(const ProxySite& site);

// One server object as this process sees it. Its references are the
// client's; the last Release closes the connection, which releases the
// server's object.
class ObjectProxy final : public IUnknown, public Channel {
 public:
  explicit ObjectProxy(UniqueFd socket) : m_socket(std::move(socket)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown) {
      AddRef();
      *ppv = static_cast<IUnknown*>(this);
      return S_OK;
    }
    std::lock_guard<std::mutex> hold(m_proxiesLock);
    if (void* known = FindProxy(riid)) {
      AddRef();
      *ppv = known;
      return S_OK;
    }
    if (!Factory(riid)) return E_NOINTERFACE;
    Writer in;
    in.PutGuid(riid);
    HRESULT hr = Call(IID_IUnknown, kQueryInterface, in, nullptr);
    if (FAILED(hr)) return hr;
    return AddProxy(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Call(REFIID iid, DWORD method, const Writer& in, const Unmarshal& unmarshal) override {
    return CallPassing(iid, method, in, unmarshal, nullptr);
  }

  // A call whose reply may carry a descriptor (only when `passed` is given).
  HRESULT CallPassing(REFIID iid, DWORD method, const Writer& in, const Unmarshal& unmarshal,
                      UniqueFd* passed) {
    std::lock_guard<std::mutex> hold(m_callLock);
    if (FAILED(m_broken)) return m_broken;
    Writer call;
    call.PutGuid(iid);
    call.PutU32(method);
    std::vector<BYTE> payload = call.Bytes();
    payload.insert(payload.end(), in.Bytes().begin(), in.Bytes().end());
    if (payload.size() + 1 > kMaxFrame) return E_INVALIDARG;  // nothing sent: the connection stays good
    if (!SendFrame(m_socket.Get(), FrameType::kCall, payload)) return Break(ServerGone(), ServerGone());

    std::vector<BYTE> body;
    UniqueFd descriptor;
    switch (ReceiveFrame(m_socket.Get(), &body, &descriptor, &m_carry)) {
      case ReceiveResult::kClosed:
        return Break(ServerGone(), ServerGone());
      case ReceiveResult::kMalformed:
        return Break(RPC_E_DISCONNECTED, RPC_E_INVALID_DATA);
      case ReceiveResult::kOk:
        break;
    }
    auto type = static_cast<FrameType>(body[0]);
    if ((type != FrameType::kReply && type != FrameType::kFault) || (descriptor.Valid() && !passed))
      return Break(RPC_E_DISCONNECTED, RPC_E_INVALID_DATA);
    Reader out(body.data() + 1, body.size() - 1);
    HRESULT hr = S_OK;
    out.GetHr(&hr);
    if (type == FrameType::kFault) return hr;
    if (unmarshal && !unmarshal(out)) out.Fail();
    if (!out.Done()) return Break(RPC_E_DISCONNECTED, RPC_E_INVALID_DATA);
    if (passed) *passed = std::move(descriptor);
    return hr;
  }

  // The first reference: the pointer for `riid`, which the server object is
  // known to implement.
  HRESULT Adopt(REFIID riid, void** ppv) {
    if (riid == IID_IUnknown) {
      AddRef();
      *ppv = static_cast<IUnknown*>(this);
      return S_OK;
    }
    std::lock_guard<std::mutex> hold(m_proxiesLock);
    return AddProxy(riid, ppv);
  }

 private:
  ~ObjectProxy() = default;

  static ProxyFactory Factory(REFIID riid) {
    if (riid == IID_IClassFactory) return &MakeClassFactoryProxy;
    InterfaceEntry entry;
    return FindInterface(riid, &entry) ? entry.proxy : nullptr;
  }

  void* FindProxy(REFIID riid) {
    for (auto& [iid, proxy] : m_proxies)
      if (iid == riid) return proxy->Interface();
    return nullptr;
  }

  // With m_proxiesLock held.
  HRESULT AddProxy(REFIID riid, void** ppv) {
    ProxyFactory factory = Factory(riid);
    if (!factory) return E_NOINTERFACE;
    std::unique_ptr<Proxy> proxy = factory(ProxySite{this, this});
    if (!proxy) return E_OUTOFMEMORY;
    void* pointer = proxy->Interface();
    m_proxies.emplace_back(riid, std::move(proxy));
    AddRef();
    *ppv = pointer;
    return S_OK;
  }

  // Closes the connection: this call fails with `now`, later ones with `later`.
  HRESULT Break(HRESULT later, HRESULT now) {
    m_broken = later;
    m_socket.Reset();
    return now;
  }

  std::atomic<ULONG> m_refs{0};
  std::mutex m_callLock;  // one call in flight; guards m_socket and m_broken
  UniqueFd m_socket;
  std::vector<BYTE> m_carry;  // read beyond the last reply (a server never sends that)
  HRESULT m_broken = S_OK;
  std::mutex m_proxiesLock;  // guards m_proxies
  std::vector<std::pair<IID, std::unique_ptr<Proxy>>> m_proxies;
};

class ClassFactoryProxy final : public InterfaceProxy<IClassFactory> {
 public:
  explicit ClassFactoryProxy(const ProxySite& site)
      : InterfaceProxy(site), m_object(static_cast<ObjectProxy*>(site.channel)) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    InterfaceEntry entry;
    if (riid != IID_IUnknown && riid != IID_IClassFactory && !FindInterface(riid, &entry))
      return E_NOINTERFACE;
    Writer in;
    in.PutGuid(riid);
    UniqueFd socket;
    HRESULT hr = m_object->CallPassing(IID_IClassFactory, kCreateInstance, in, nullptr, &socket);
    if (FAILED(hr)) return hr;
    int type = 0;
    socklen_t length = sizeof type;
    if (!socket.Valid() || ::getsockopt(socket.Get(), SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        type != SOCK_STREAM)
      return RPC_E_INVALID_DATA;
    HRESULT made = MakeObjectProxy(std::move(socket), riid, ppv);
    return FAILED(made) ? made : hr;
  }

  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override {
    Writer in;
    in.PutU32(fLock ? 1 : 0);
    return Invoke(kLockServer, in);
  }

 private:
  ObjectProxy* m_object;
};

std::unique_ptr<Proxy> MakeClassFactoryProxy(const ProxySite& site) {
  return std::make_unique<ClassFactoryProxy>(site);
}

}  // namespace

HRESULT MakeObjectProxy(UniqueFd socket, REFIID riid, void** ppv) {
  *ppv = nullptr;
  auto* object = new ObjectProxy(std::move(socket));
  HRESULT hr = object->Adopt(riid, ppv);
  if (FAILED(hr)) {
    object->AddRef();
    object->Release();
  }
  return hr;
}

}  // namespace fvp::rpc::detail
