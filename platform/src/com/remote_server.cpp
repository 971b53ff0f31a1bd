// The server of out-of-process COM: the published classes (one listener
// each), the connections of clients, the I/O thread that reads their
// frames, and the dispatch of calls on the registering thread.
//
// Divided into: 1. the I/O loop, 2. connections and their calls,
// 3. published classes, 4. the seam (PublishClassObject and
// WithdrawClassObject) and the caller's peer.
//
// Threads: frames are read, and closed peers noticed, by the registering
// thread as it waits for its messages, else by the I/O thread; every
// reference count, every call and every release happens on the thread that
// registered the class (serialized callbacks), so objects of a
// single-threaded apartment see one thread only. A connection has at most
// one frame in flight: its reading stops until the reply is written.
//
// Divisions: the I/O loop; connections and their calls; published classes; the
// caller's peer.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "com/com_internal.h"
#include "com/remote_internal.h"
#include "kernel/kernel_internal.h"
#include "platform/message.h"
#include "platform/root.h"
#include "platform/sysinfo.h"
#include "platform/thread.h"

namespace fvp::rpc::detail {
namespace {

constexpr DWORD kQueryInterface = 0;
constexpr DWORD kCreateInstance = 0;
constexpr DWORD kLockServer = 1;
// A client that does not read its reply for this long is dropped.
constexpr int kReplyTimeoutMs = 10000;
// Frames are read into memory as their bytes arrive, in steps of this, so
// a size field alone reserves nothing.
constexpr std::size_t kReadStep = 64 * 1024;
// What one receive takes while a frame's size is not yet known: a small
// frame arrives whole with its size field.
constexpr std::size_t kSmallFrame = 4096;
constexpr std::uint32_t kReading = EPOLLIN | EPOLLONESHOT;

thread_local const CallPeer* t_callPeer = nullptr;

// ---- The I/O loop ------------------------------------------------------------------

class Watch {
 public:
  virtual ~Watch() = default;
  virtual void OnReady(std::uint32_t events) = 0;
};

// An epoll set of watches, each reported to its OnReady.
class WatchSet {
 public:
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  bool Add(const std::shared_ptr<Watch>& watch, int fd, std::uint32_t events) {
    std::lock_guard<std::mutex> hold(m_lock);
    epoll_event event{};
    event.events = events;
    event.data.ptr = watch.get();
    if (m_epoll < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    m_watches[watch.get()] = watch;
    return true;
  }

  // Changes what wakes `watch` (0: nothing, not even a hang-up).
  void Arm(Watch* watch, int fd, std::uint32_t events) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_watches.count(watch)) return;
    epoll_event event{};
    event.events = events;
    event.data.ptr = watch;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event);
  }

  void Remove(Watch* watch, int fd) {
    std::shared_ptr<Watch> last;  // destroyed outside the lock
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_watches.find(watch);
    if (found == m_watches.end()) return;
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    last = std::move(found->second);
    m_watches.erase(found);
  }

 protected:
  WatchSet() : m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~WatchSet() {
    if (m_epoll >= 0) ::close(m_epoll);
  }

  // Waits at most `timeoutMs` (-1: no limit) and reports what is ready.
  void Dispatch(int timeoutMs) {
    epoll_event events[32];
    int count = ::epoll_wait(m_epoll, events, 32, timeoutMs);
    for (int i = 0; i < count; ++i) {
      std::shared_ptr<Watch> watch;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_watches.find(static_cast<Watch*>(events[i].data.ptr));
        if (found != m_watches.end()) watch = found->second;
      }
      if (watch) watch->OnReady(events[i].events);
    }
  }

  const int m_epoll;

 private:
  std::mutex m_lock;  // guards m_watches and the epoll set
  std::unordered_map<Watch*, std::shared_ptr<Watch>> m_watches;
};

// One epoll thread per process, started with the first published class and
// never ended (it owns nothing a process exit must clean up).
class IoLoop final : public WatchSet {
 public:
  static IoLoop& Get() {
    static auto* loop = new IoLoop;
    return *loop;
  }

 private:
  IoLoop() {
    if (m_epoll < 0) return;
    std::thread([this] {
      pthread_setname_np(pthread_self(), "com-io");
      for (;;) Dispatch(-1);
    }).detach();
  }
};

// The connections whose calls run on one apartment thread. That thread
// takes their frames in itself whenever it waits for its messages (it is
// the input pump of its message waits), so a call wakes the thread that
// runs it and no other. While a message wait of the thread cannot pump
// them (it waits on a named object, or pumps a device file), or once the
// thread is gone, the I/O loop reads them instead. Either way a frame is
// read and posted under one lock, so calls are posted in the order their
// frames came.
class Apartment final : public WatchSet, public Watch, public kernel::WaitPump {
 public:
  ~Apartment() override {
    if (m_doorbell >= 0) ::close(m_doorbell);
  }

  // The apartment of `thread`, watched (while lent) by the I/O loop; null
  // when it cannot be made.
  static std::shared_ptr<Apartment> Of(DWORD thread) {
    static auto* lock = new std::mutex;
    static auto* all = new std::unordered_map<DWORD, std::shared_ptr<Apartment>>;
    std::lock_guard<std::mutex> hold(*lock);
    auto& apartment = (*all)[thread];
    if (!apartment || apartment->m_ownerGone) {  // a gone thread's stays lent for its connections
      auto made = std::shared_ptr<Apartment>(new Apartment);
      if (made->m_epoll < 0 || made->m_doorbell < 0 || !IoLoop::Get().Add(made, made->m_epoll, 0)) return nullptr;
      apartment = std::move(made);
    }
    return apartment;
  }

  // I/O thread.
  void OnReady(std::uint32_t) override {
    std::lock_guard<std::mutex> hold(m_take);
    if (m_lent == 0) return;  // lent again later: armed then
    Dispatch(0);
    IoLoop::Get().Arm(this, m_epoll, kLent);
  }

  // The apartment thread.
  int Doorbell() override { return m_doorbell; }
  int MaxSliceMs() const override { return -1; }
  bool Pump(int timeoutMs) override {
    pollfd ready[2] = {{m_epoll, POLLIN, 0}, {m_doorbell, POLLIN, 0}};
    const int count = ::poll(ready, 2, timeoutMs);
    if (count > 0 && (ready[1].revents & POLLIN)) {
      std::uint64_t rings = 0;
      (void)!::read(m_doorbell, &rings, sizeof rings);
    }
    if (count > 0 && (ready[0].revents & POLLIN)) {
      std::lock_guard<std::mutex> hold(m_take);
      Dispatch(0);
    }
    return true;
  }
  void Lend(bool lent) override {
    std::lock_guard<std::mutex> hold(m_take);
    if (lent ? m_lent++ == 0 : --m_lent == 0) IoLoop::Get().Arm(this, m_epoll, lent ? kLent : 0);
  }
  void OwnerGone() override {
    m_ownerGone = true;
    Lend(true);
  }

 private:
  static constexpr std::uint32_t kLent = EPOLLIN | EPOLLONESHOT;

  Apartment() : m_doorbell(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  const int m_doorbell;
  std::mutex m_take;  // taking frames in and posting them; guards m_lent
  int m_lent = 0;     // the I/O loop reads while non-zero
  std::atomic<bool> m_ownerGone{false};
};

// ---- Connections and their calls ---------------------------------------------------

struct Published;

class Connection final : public Watch, public std::enable_shared_from_this<Connection> {
 public:
  // A class connection (published set, hello awaited) or an object's.
  Connection(UniqueFd socket, const CallPeer& peer, DWORD thread, std::shared_ptr<Apartment> apartment,
             std::shared_ptr<Published> published)
      : m_socket(std::move(socket)),
        m_peer(peer),
        m_thread(thread),
        m_apartment(std::move(apartment)),
        m_published(std::move(published)),
        m_helloDone(!m_published) {}

  // Apartment thread, before the connection is watched: its first pointers.
  void Hold(REFIID iid, IUnknown* pointer) { m_interfaces.emplace_back(iid, pointer); }

  // Each readiness is reported once (one-shot), until reading is armed again.
  bool Start() { return m_apartment->Add(shared_from_this(), m_socket.Get(), kReading); }

  void OnReady(std::uint32_t events) override {
    if (events & EPOLLIN)
      ReadSome();
    else if (events & (EPOLLHUP | EPOLLERR))
      Drop();
  }

 private:
  // ---- The thread that took the readiness in (the I/O thread or the apartment's)
  void ReadSome() {
    for (;;) {
      if (TakeFrame()) return;
      if (m_dropped) return;
      const std::size_t room =
          m_inGot < kSizeField ? kSmallFrame
                               : std::min<std::size_t>(kSizeField + m_frameSize, m_inGot + kReadStep);
      if (m_in.size() < room) m_in.resize(room);
      ssize_t n = ::recv(m_socket.Get(), m_in.data() + m_inGot, m_in.size() - m_inGot, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return m_apartment->Arm(this, m_socket.Get(), kReading);
      if (n <= 0) return Drop();
      m_inGot += static_cast<std::size_t>(n);
    }
  }

  // Hands a whole frame among the bytes read to the apartment thread, with
  // reading stopped until its reply is out; what follows it is kept for the
  // next frame. False when no whole frame is there yet (or the size field
  // is bad: the connection is dropped).
  bool TakeFrame() {
    if (m_inGot < kSizeField) return false;
    m_frameSize = static_cast<std::uint32_t>(m_in[0]) | (static_cast<std::uint32_t>(m_in[1]) << 8) |
                  (static_cast<std::uint32_t>(m_in[2]) << 16) | (static_cast<std::uint32_t>(m_in[3]) << 24);
    if (!FrameSizeOk(m_frameSize)) {
      Drop();
      return true;
    }
    const std::size_t end = kSizeField + m_frameSize;
    if (m_inGot < end) return false;
    std::vector<BYTE> frame;
    const auto cut = m_in.begin() + static_cast<std::ptrdiff_t>(end);
    if (m_inGot == end) {
      frame = std::move(m_in);
      frame.resize(end);
      m_in.clear();
    } else {  // a client ahead of its replies
      frame.assign(m_in.begin(), cut);
      m_in.erase(m_in.begin(), cut);
    }
    m_inGot -= end;
    if (!FrameBodyOk(frame.data() + kSizeField, m_frameSize)) {
      Drop();
      return true;
    }
    // Nothing more is read from this peer until the reply is out (reading
    // stays disarmed since the readiness that brought the frame).
    auto self = shared_from_this();
    if (!PostCallback(
            m_thread,
            [self, frame = std::move(frame)] { self->Serve(frame.data() + kSizeField, frame.size() - kSizeField); },
            CallbackKind::kSerialized))
      Drop();
    return true;
  }

 public:
  // Any thread: ends the connection; its objects are released on the
  // apartment thread (rundown).
  void Drop() {
    if (m_dropped.exchange(true)) return;
    m_apartment->Remove(this, m_socket.Get());
    ::shutdown(m_socket.Get(), SHUT_RDWR);
    auto self = shared_from_this();
    PostCallback(
        m_thread, [self] { self->Rundown(); }, CallbackKind::kSerialized);
  }

 private:
  // ---- Apartment thread
  void Serve(const BYTE* frame, std::size_t size);
  void ServeHello(Reader& in, FrameType type);
  HRESULT ServeQueryInterface(Reader& in, bool* malformed);
  HRESULT ServeClassFactory(IUnknown* target, DWORD method, Reader& in, UniqueFd* passed, bool* malformed);

  void Reply(FrameType type, HRESULT hr, const Writer& results, int passFd) {
    Writer reply;
    reply.PutHr(hr);
    std::vector<BYTE> payload = reply.Bytes();
    payload.insert(payload.end(), results.Bytes().begin(), results.Bytes().end());
    if (!SendFrameTimed(m_socket.Get(), type, payload, passFd, kReplyTimeoutMs)) return Drop();
    // Reading is stopped, so the read state is this thread's until armed.
    if (!m_dropped && !TakeFrame()) m_apartment->Arm(this, m_socket.Get(), kReading);
  }

  IUnknown* Find(REFIID iid) const {
    for (const auto& [known, pointer] : m_interfaces)
      if (known == iid) return pointer;
    return nullptr;
  }

  void Rundown();

  UniqueFd m_socket;
  const CallPeer m_peer;
  const DWORD m_thread;                    // the registering thread, where calls run
  const std::shared_ptr<Apartment> m_apartment;  // its connections, this one among them
  std::shared_ptr<Published> m_published;  // a class connection's class, else null
  std::atomic<bool> m_dropped{false};

  // The reading thread while reading is armed: the bytes read (size field first)
  // and the size of the frame they begin.
  std::vector<BYTE> m_in;
  std::size_t m_inGot = 0;
  std::uint32_t m_frameSize = 0;

  // Apartment thread.
  bool m_helloDone;
  bool m_rundown = false;
  LONG m_serverLocks = 0;                               // LockServer(TRUE) calls not yet undone
  std::vector<std::pair<IID, IUnknown*>> m_interfaces;  // one reference each; IUnknown first
};

// ---- Published classes ---------------------------------------------------------------

struct Published final : Watch, std::enable_shared_from_this<Published> {
  CLSID clsid{};
  IClassFactory* factory = nullptr;  // one reference while published
  DWORD flags = 0;
  DWORD thread = 0;
  std::shared_ptr<Apartment> apartment;  // the thread's
  std::string socketPath;
  std::atomic<bool> withdrawn{false};  // set on the apartment thread before the factory is released

  std::mutex lock;  // guards the listener and the server lock
  UniqueFd listener;
  UniqueFd serverLock;

  void OnReady(std::uint32_t) override {
    for (;;) {
      int fd;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (!listener.Valid()) return;
        fd = ::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      UniqueFd socket(fd);
      CallPeer peer{};
      if (!PeerOf(fd, &peer)) continue;
      auto connection =
          std::make_shared<Connection>(std::move(socket), peer, thread, apartment, shared_from_this());
      connection->Start();
    }
  }

  // Takes the class off the wire: no new client reaches it.
  void Close() {
    std::lock_guard<std::mutex> hold(lock);
    if (!listener.Valid()) return;
    IoLoop::Get().Remove(this, listener.Get());
    ::unlink(socketPath.c_str());
    listener.Reset();
    serverLock.Reset();
  }
};

void Connection::Serve(const BYTE* frame, std::size_t size) {
  if (m_rundown || m_dropped) return;
  auto type = static_cast<FrameType>(frame[0]);
  Reader in(frame + 1, size - 1);
  if (!m_helloDone) return ServeHello(in, type);
  if (type != FrameType::kCall) return Drop();

  IID iid{};
  DWORD method = 0;
  in.GetGuid(&iid);
  in.GetU32(&method);
  Writer results;
  UniqueFd passed;
  bool malformed = false;
  bool fault = false;
  HRESULT hr = S_OK;
  IUnknown* target = Find(iid);
  CallScope scope(m_peer);
  try {
    if (iid == IID_IUnknown) {
      malformed = method != kQueryInterface;
      if (!malformed) hr = ServeQueryInterface(in, &malformed);
    } else if (!target) {
      malformed = true;  // an interface the client never obtained on this connection
    } else if (iid == IID_IClassFactory) {
      hr = ServeClassFactory(target, method, in, &passed, &malformed);
    } else {
      InterfaceEntry entry{};
      if (!FindInterface(iid, &entry)) {
        malformed = true;
      } else {
        hr = entry.stub(target, method, in, results);
        malformed = !in.Done();
      }
    }
  } catch (...) {
    fault = true;  // no C++ exception crosses the wire
  }
  if (fault) return Reply(FrameType::kFault, RPC_E_SERVERFAULT, Writer(), -1);
  if (malformed) return Drop();
  Reply(FrameType::kReply, hr, results, passed.Get());
}

void Connection::ServeHello(Reader& in, FrameType type) {
  DWORD magic = 0;
  WORD version = 0;
  CLSID clsid{};
  if (type != FrameType::kHello || !in.GetU32(&magic) || !in.GetU16(&version) || !in.GetGuid(&clsid) ||
      !in.Done() || magic != kHelloMagic || version != kProtocolVersion || clsid != m_published->clsid)
    return Drop();
  if (m_published->withdrawn) {
    Reply(FrameType::kReply, CO_E_SERVER_STOPPING, Writer(), -1);
    return Drop();
  }
  if (!com::MayActivate(clsid, m_peer.userId)) {
    Reply(FrameType::kReply, E_ACCESSDENIED, Writer(), -1);
    return Drop();
  }
  IClassFactory* factory = m_published->factory;
  factory->AddRef();
  factory->AddRef();
  m_interfaces.emplace_back(IID_IUnknown, factory);
  m_interfaces.emplace_back(IID_IClassFactory, factory);
  m_helloDone = true;
  if (!(m_published->flags & REGCLS_MULTIPLEUSE) && !(m_published->flags & REGCLS_MULTI_SEPARATE))
    m_published->Close();  // single use: the next activation starts another server
  Reply(FrameType::kReply, S_OK, Writer(), -1);
}

HRESULT Connection::ServeQueryInterface(Reader& in, bool* malformed) {
  IID wanted{};
  in.GetGuid(&wanted);
  if (!in.Done()) {
    *malformed = true;
    return E_FAIL;
  }
  if (Find(wanted)) return S_OK;
  InterfaceEntry entry{};
  if (wanted != IID_IClassFactory && !FindInterface(wanted, &entry)) return E_NOINTERFACE;
  void* pointer = nullptr;
  HRESULT hr = m_interfaces.front().second->QueryInterface(wanted, &pointer);
  if (FAILED(hr)) return hr;
  if (!pointer) return E_NOINTERFACE;
  m_interfaces.emplace_back(wanted, static_cast<IUnknown*>(pointer));
  return S_OK;
}

HRESULT Connection::ServeClassFactory(IUnknown* target, DWORD method, Reader& in, UniqueFd* passed,
                                      bool* malformed) {
  auto* factory = static_cast<IClassFactory*>(target);
  if (method == kLockServer) {
    DWORD lock = 2;
    in.GetU32(&lock);
    if (!in.Done() || lock > 1) {
      *malformed = true;
      return E_FAIL;
    }
    if (!lock && m_serverLocks == 0) return E_UNEXPECTED;  // a client undoes only its own locks
    HRESULT hr = factory->LockServer(lock ? TRUE : FALSE);
    if (SUCCEEDED(hr)) m_serverLocks += lock ? 1 : -1;
    return hr;
  }
  if (method != kCreateInstance) {
    *malformed = true;
    return E_FAIL;
  }
  IID riid{};
  in.GetGuid(&riid);
  if (!in.Done()) {
    *malformed = true;
    return E_FAIL;
  }
  InterfaceEntry entry{};
  if (riid != IID_IUnknown && riid != IID_IClassFactory && !FindInterface(riid, &entry)) return E_NOINTERFACE;

  void* made = nullptr;
  HRESULT hr = factory->CreateInstance(nullptr, riid, &made);
  if (FAILED(hr)) return hr;
  if (!made) return E_UNEXPECTED;
  auto* pointer = static_cast<IUnknown*>(made);
  IUnknown* identity = nullptr;
  if (FAILED(pointer->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity))) || !identity) {
    pointer->Release();
    return E_NOINTERFACE;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    pointer->Release();
    identity->Release();
    return E_OUTOFMEMORY;
  }
  UniqueFd serverEnd(pair[0]);
  UniqueFd clientEnd(pair[1]);
  ::fcntl(serverEnd.Get(), F_SETFL, ::fcntl(serverEnd.Get(), F_GETFL) | O_NONBLOCK);
  // The object's connection serves the same client.
  auto object = std::make_shared<Connection>(std::move(serverEnd), m_peer, m_thread, m_apartment, nullptr);
  object->Hold(IID_IUnknown, identity);
  if (riid != IID_IUnknown)
    object->Hold(riid, pointer);
  else
    pointer->Release();
  if (!object->Start()) {
    object->Rundown();
    return E_OUTOFMEMORY;
  }
  *passed = std::move(clientEnd);
  return hr;
}

void Connection::Rundown() {
  if (m_rundown) return;
  m_rundown = true;
  if (m_serverLocks > 0) {
    auto* factory = static_cast<IClassFactory*>(Find(IID_IClassFactory));
    for (; m_serverLocks > 0; --m_serverLocks) factory->LockServer(FALSE);
  }
  std::vector<std::pair<IID, IUnknown*>> held = std::move(m_interfaces);
  m_interfaces.clear();
  for (auto it = held.rbegin(); it != held.rend(); ++it) it->second->Release();
}

struct PublishedTable {
  std::mutex lock;
  std::map<DWORD, std::shared_ptr<Published>> byCookie;
};

PublishedTable& Publications() {
  static auto* table = new PublishedTable;
  return *table;
}

HRESULT FromErrno() { return HRESULT_FROM_WIN32(Win32FromErrno(errno)); }

}  // namespace

// ---- The caller's peer ---------------------------------------------------------------

namespace {
// The identity an impersonating thread acts for (one per call in progress,
// so a nested call's impersonation ends with its scope).
thread_local ClientIdentity t_impersonated;
}  // namespace

CallScope::CallScope(const CallPeer& peer)
    : m_previous(t_callPeer), m_previousClient(SetThreadClient(nullptr)) {
  t_callPeer = &peer;
}

CallScope::~CallScope() {
  t_callPeer = m_previous;
  SetThreadClient(m_previousClient);
  if (m_previousClient && m_previous) {
    // Back in the outer call, which was impersonating its own caller.
    t_impersonated = {m_previous->userId, m_previous->groupId, m_previous->groups};
  }
}

}  // namespace fvp::rpc::detail

HRESULT CoImpersonateClient() {
  using fvp::rpc::detail::t_callPeer;
  if (!t_callPeer) return RPC_E_CALL_COMPLETE;
  fvp::rpc::detail::t_impersonated = {t_callPeer->userId, t_callPeer->groupId, t_callPeer->groups};
  fvp::SetThreadClient(&fvp::rpc::detail::t_impersonated);
  return S_OK;
}

HRESULT CoRevertToSelf() {
  if (!fvp::rpc::detail::t_callPeer) return RPC_E_CALL_COMPLETE;
  fvp::SetThreadClient(nullptr);
  return S_OK;
}

namespace fvp::rpc {

bool CurrentCallPeer(CallPeer* peer) {
  if (!detail::t_callPeer || !peer) return false;
  *peer = *detail::t_callPeer;
  return true;
}

}  // namespace fvp::rpc

namespace fvp::com {

using rpc::detail::FromErrno;
using rpc::detail::Published;
using rpc::detail::UniqueFd;

HRESULT PublishClassObject(REFCLSID rclsid, IClassFactory* factory, DWORD flags, DWORD cookie) {
  if (!factory) return E_INVALIDARG;
  auto published = std::make_shared<Published>();
  published->clsid = rclsid;
  published->factory = factory;
  published->flags = flags;
  published->thread = GetCurrentThreadId();
  std::string folder;
  if (DWORD err = OwnArea("com", &folder); err != 0) return HRESULT_FROM_WIN32(err);
  published->socketPath = rpc::detail::ClassPath(folder, rclsid, ".sock");
  if (!HasMessageQueue(published->thread)) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // calls arrive through the queue
  }
  published->apartment = rpc::detail::Apartment::Of(published->thread);
  if (!published->apartment) return E_OUTOFMEMORY;
  kernel::SetInputPump(published->apartment);  // this thread's message waits take its calls in

  // One live server per class and side: its lock is held while it listens,
  // and a crashed server's lock goes with it. It lies in the server's own
  // area, where no other user can take it.
  std::string lockPath = rpc::detail::ClassPath(folder, rclsid, ".srv");
  UniqueFd serverLock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!serverLock.Valid()) return FromErrno();
  if (::flock(serverLock.Get(), LOCK_EX | LOCK_NB) != 0)
    return errno == EWOULDBLOCK ? CO_E_OBJISREG : FromErrno();

  // Bound under a private name and renamed into place, so a client sees the
  // old socket or the listening new one, never a gap.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.Valid()) return FromErrno();
  std::string privatePath = published->socketPath + "." + std::to_string(::getpid());
  ::unlink(privatePath.c_str());
  if (!rpc::detail::BindPath(listener.Get(), privatePath)) return FromErrno();
  ::chmod(privatePath.c_str(), 0666);  // any local user may call; the server sees who
  if (::listen(listener.Get(), 64) != 0 ||
      ::rename(privatePath.c_str(), published->socketPath.c_str()) != 0) {
    HRESULT hr = FromErrno();
    ::unlink(privatePath.c_str());
    return hr;
  }
  int listenFd = listener.Get();
  published->listener = std::move(listener);
  published->serverLock = std::move(serverLock);
  if (!rpc::detail::IoLoop::Get().Add(published, listenFd, EPOLLIN)) {
    ::unlink(published->socketPath.c_str());
    return E_OUTOFMEMORY;
  }
  factory->AddRef();
  auto& table = rpc::detail::Publications();
  std::lock_guard<std::mutex> hold(table.lock);
  table.byCookie[cookie] = published;
  return S_OK;
}

void WithdrawClassObject(DWORD cookie) {
  std::shared_ptr<Published> published;
  {
    auto& table = rpc::detail::Publications();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.byCookie.find(cookie);
    if (found == table.byCookie.end()) return;
    published = std::move(found->second);
    table.byCookie.erase(found);
  }
  published->withdrawn = true;
  published->Close();
  published->factory->Release();
}

}  // namespace fvp::com
