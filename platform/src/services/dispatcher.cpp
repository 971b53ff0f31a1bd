// The service's side: the control dispatcher on the main thread, the
// handler, status reports and device notifications.
//
// Divisions: the service process and its objects; the control socket and the
// handshake; dispatching controls; the calls.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "devices/devices_internal.h"
#include "platform/codec.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/services.h"
#include "services/services_internal.h"

namespace fvp::services {
namespace {

// ---- The service process and its objects ----------------------------------------------
constexpr int kRequestReadMs = 2000;
// kHandshakeMs bounds how long Handshake waits for the starter's argument packet after sending its
// hello. kRequestReadMs bounds how long one control connection may hold up the dispatcher thread
// before its request arrives.
constexpr int kHandshakeMs = 30000;
// A service that reported SERVICE_STOPPED gets this long for its
// ServiceMain to return before the dispatcher returns without it.
constexpr auto kServiceMainGrace = std::chrono::seconds(10);
// A previous instance that reported SERVICE_STOPPED may still hold the
// lock for a moment while it exits.
constexpr auto kLockWait = std::chrono::seconds(5);

// A device event captured by a watcher callback on another thread and held until the dispatcher
// thread hands it to the handler. The registration id lets NotificationObject::Stop drop the
// events of one registration.
struct QueuedEvent {
  std::uint64_t registration;
  DWORD eventType;
  std::vector<BYTE> record;  // DEV_BROADCAST_DEVICEINTERFACE_W
};

// The one service this process runs.
struct ServiceProcess {
  std::wstring name;
  std::string folder;
  // lockFd holds the liveness lock, listenFd is the control socket and wakeFd is an eventfd. Other
  // threads write to wakeFd so that the poll in RunDispatcher returns. All three are set before
  // the dispatcher loop starts and are not guarded by mutex.
  int lockFd = -1;
  int listenFd = -1;
  int wakeFd = -1;

  // Guards every field below it. Callers copy what they need under it and call the handler only
  // after releasing it, so a handler may call SetServiceStatus, which takes it too.
  std::mutex mutex;
  SERVICE_STATUS_PROCESS status{};
  // Set once SERVICE_STOPPED is reported. After that the dispatcher loop returns, DrainQueue
  // stops, further SetServiceStatus calls fail and watcher callbacks drop their events.
  bool stopped = false;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  HANDLE statusHandle = nullptr;
  std::deque<QueuedEvent> queue;
  std::map<std::uint64_t, GUID> registrations;  // device notifications by id
  // Starts at 1 and only increments, so ids are not reused within the process.
  std::uint64_t nextRegistration = 1;
  bool mainReturned = false;
  std::condition_variable mainDone;

  // Adds 1 to the eventfd counter. Several wakes before the dispatcher reads the counter cost a
  // single pass through the loop.
  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }
};

// g_mutex guards only g_service. g_service is non-null from the moment StartServiceCtrlDispatcherW
// claims it until it returns, which is how a second call is refused and how
// RegisterServiceCtrlHandlerExW finds the service.
std::mutex g_mutex;
std::shared_ptr<ServiceProcess> g_service;

// The object behind SERVICE_STATUS_HANDLE. Its shared_ptr keeps the ServiceProcess alive for as
// long as the handle exists, even after the dispatcher call has returned.
class StatusObject : public KernelObject {
 public:
  explicit StatusObject(std::shared_ptr<ServiceProcess> service) : m_service(std::move(service)) {}
  const char* KindName() const override { return "service status"; }
  const std::shared_ptr<ServiceProcess>& Service() const { return m_service; }

 private:
  std::shared_ptr<ServiceProcess> m_service;
};

// Owns the watcher of one RegisterDeviceNotificationW call. Its destructor runs Stop, so dropping
// the object ends the registration even without UnregisterDeviceNotification.
class NotificationObject : public KernelObject {
 public:
  NotificationObject(std::shared_ptr<ServiceProcess> service, std::uint64_t id,
                     std::unique_ptr<DeviceInterfaceWatcher> watcher)
      : m_service(std::move(service)), m_id(id), m_watcher(std::move(watcher)) {}
  ~NotificationObject() override { Stop(); }
  const char* KindName() const override { return "device notification"; }

  // After it returns no event of this registration reaches the handler.
  void Stop() {
    // Moving the watcher out under m_mutex makes Stop idempotent: an explicit call followed by the
    // destructor's call finds null the second time and returns at once.
    std::unique_ptr<DeviceInterfaceWatcher> watcher;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      watcher = std::move(m_watcher);
    }
    if (!watcher) return;
    watcher->Stop();
    // Erasing the id makes the watcher callback's registrations check fail. Purging the queue
    // drops events already captured but not yet drained, which together give the guarantee stated
    // above.
    std::lock_guard<std::mutex> lock(m_service->mutex);
    m_service->registrations.erase(m_id);
    std::erase_if(m_service->queue, [this](const QueuedEvent& e) { return e.registration == m_id; });
  }

 private:
  std::shared_ptr<ServiceProcess> m_service;
  std::uint64_t m_id;
  std::mutex m_mutex;
  std::unique_ptr<DeviceInterfaceWatcher> m_watcher;
};

// ---- The control socket and the handshake ---------------------------------------------
std::vector<BYTE> BroadcastRecord(const GUID& interfaceClass, std::wstring_view path) {
  // The header up to dbcc_name, then the path and its terminator. A 40-character path takes
  // offsetof(dbcc_name) plus 41 * sizeof(wchar_t) bytes.
  std::vector<BYTE> record(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(wchar_t));
  auto* data = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
  // dbcc_size covers the whole record including the name. The watcher callback copies exactly
  // dbcc_size bytes when queueing an event.
  data->dbcc_size = static_cast<DWORD>(record.size());
  data->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  data->dbcc_reserved = 0;
  data->dbcc_classguid = interfaceClass;
  std::memcpy(data->dbcc_name, path.data(), path.size() * sizeof(wchar_t));
  data->dbcc_name[path.size()] = L'\0';
  return record;
}

// The interface class a device path ends with ("...#{class}").
std::wstring ClassOfPath(std::wstring_view path) {
  // rfind takes the last '{', so "…#{a1b2}" gives "{A1B2}". An empty path yields npos first, so
  // back() is never reached on it. The empty result matches no registration in Dispatch.
  const auto open = path.rfind(L'{');
  if (open == std::wstring_view::npos || path.back() != L'}') return {};
  return devices::Upper(std::wstring(path.substr(open)));
}

// Resets the field to -1, so closing the same field twice is harmless.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Takes the service's liveness lock, waiting a little for an instance that
// is on its way out.
int TakeLock(const std::string& folder) {
  // The service's user's and root's alone: a lock another user could take
  // would keep every start out.
  const int fd = ::open((folder + "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // On failure nothing is held. open's mode applies only when it creates the file, so the fchmod
  // after it also narrows a lock file that already existed.
  if (fd < 0) return -1;
  ::fchmod(fd, 0600);
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  // A zeroed flock with l_start and l_len 0 covers the whole file. An OFD lock belongs to this
  // open file description, so it lasts as long as lockFd stays open.
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // EAGAIN or EACCES means another holder, and EINTR is retried. The loop polls every 10 ms for up
  // to kLockWait, about 500 attempts. Any other errno fails at once.
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if ((errno != EAGAIN && errno != EACCES && errno != EINTR) || std::chrono::steady_clock::now() > deadline) {
      ::close(fd);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

// The unlink removes a socket file left by an earlier instance, which bind would otherwise reject.
// It runs only after TakeLock succeeded, so no live instance is serving that path.
int ListenOn(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  int folderFd = -1;
  // SocketAddress may hand back a folder descriptor in folderFd. It is kept open across bind and
  // closed right after, whatever bind returned.
  if (fd < 0 || !SocketAddress(path, &address, &folderFd)) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (folderFd >= 0) ::close(folderFd);
  // Only the service's user (and root) may send controls.
  if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    // On any failure after bind the socket file is removed too, so no unserved path is left
    // behind.
    return -1;
  }
  return fd;
}

// The full timeout restarts after each EINTR, so signals can stretch the wait. Both a timeout (0)
// and an error return false.
bool WaitReadable(int fd, int milliseconds) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, milliseconds);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

// Connects back to the StartServiceW waiting for us and receives the
// service's arguments. Nothing when no one is waiting.
std::optional<std::vector<std::wstring>> Handshake(const std::string& startSocket, int* connectionOut) {
  // Sequence: connect to the starter's socket, send the hello, wait up to kHandshakeMs for one
  // packet of arguments, and validate it. Every failure closes the socket and returns nothing.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  int folderFd = -1;
  if (fd < 0 || !SocketAddress(startSocket, &address, &folderFd)) {
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (folderFd >= 0) ::close(folderFd);
  // Two 32-bit words: kHelloMagic, then this process's pid.
  const std::uint32_t hello[2] = {kHelloMagic, static_cast<std::uint32_t>(::getpid())};
  std::vector<BYTE> buffer(kMaxArguments + 1);
  ssize_t got = -1;
  if (connected == 0 && ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello) &&
      WaitReadable(fd, kHandshakeMs))
    got = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
  std::vector<std::wstring> args;
  // Layout: a 4-byte magic, a 4-byte count, then count NUL-terminated UTF-8 strings that fill the
  // rest exactly. With count 2, "svc\0" and "-v\0", got is 8 + 4 + 3 = 15 and `at` ends at 15.
  bool ok = got >= 8 && static_cast<std::size_t>(got) <= kMaxArguments;
  if (ok) {
    std::uint32_t magic = 0, count = 0;
    std::memcpy(&magic, buffer.data(), 4);
    std::memcpy(&count, buffer.data() + 4, 4);
    ok = magic == kHelloMagic;
    std::size_t at = 8;
    for (std::uint32_t i = 0; ok && i < count; ++i) {
      const auto* begin = buffer.data() + at;
      // The search is limited to the bytes received, so a string lacking its NUL fails. When `at`
      // has reached got, the length is 0 and memchr returns null, so a count larger than the
      // strings present is rejected.
      const auto* end = static_cast<const BYTE*>(std::memchr(begin, 0, static_cast<std::size_t>(got) - at));
      if (!end) {
        ok = false;
        break;
      }
      args.push_back(WideFromUtf8(std::string_view(reinterpret_cast<const char*>(begin), end - begin)));
      at += (end - begin) + 1;
    }
    // Bytes after the last string and a packet with no arguments both fail, so ServiceMain always
    // receives at least argv[0].
    ok = ok && at == static_cast<std::size_t>(got) && !args.empty();
  }
  if (!ok) {
    ::close(fd);
    return std::nullopt;
  }
  *connectionOut = fd;
  return args;
}

// ---- Dispatching controls -------------------------------------------------------------
// Runs one control from a controller on this (the dispatcher's) thread.
DWORD Dispatch(ServiceProcess& service, const ControlRequest& request) {
  // The handler, context and state are read under the mutex, and the handler then runs without it.
  // The record and session locals stay alive until the handler returns, so eventData remains valid
  // during the call.
  LPHANDLER_FUNCTION_EX handler;
  void* context;
  std::vector<BYTE> record;
  WTSSESSION_NOTIFICATION session{};
  void* eventData = nullptr;
  {
    std::lock_guard<std::mutex> lock(service.mutex);
    handler = service.handler;
    context = service.context;
    const DWORD state = service.status.dwCurrentState;
    // Refused before a handler is registered and in the stopped or pending states.
    if (!handler || state == SERVICE_STOPPED || state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
      return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // A zero bit means no acceptance bit applies, and the control goes through regardless of
    // dwControlsAccepted.
    const DWORD bit = AcceptBitFor(request.control);
    if (bit && !(service.status.dwControlsAccepted & bit)) return ERROR_INVALID_SERVICE_CONTROL;
    // A device event from a controller is delivered only if some registration's class text equals
    // the path's uppercased class. The broadcast record is built from that registered GUID and the
    // request's path.
    if (request.control == SERVICE_CONTROL_DEVICEEVENT) {
      const std::wstring pathClass = ClassOfPath(request.devicePath);
      for (const auto& [id, interfaceClass] : service.registrations)
        if (!pathClass.empty() && devices::GuidText(interfaceClass) == pathClass) {
          record = BroadcastRecord(interfaceClass, request.devicePath);
          break;
        }
      if (record.empty()) return ERROR_INVALID_SERVICE_CONTROL;  // no notification asked for it
    }
  }
  if (request.control == SERVICE_CONTROL_DEVICEEVENT) {
    eventData = record.data();
  } else if (request.control == SERVICE_CONTROL_SESSIONCHANGE) {
    // The session data must be exactly one WTSSESSION_NOTIFICATION. It is copied into a local so
    // the handler gets a properly aligned struct.
    if (request.data.size() != sizeof session) return ERROR_INVALID_PARAMETER;
    std::memcpy(&session, request.data.data(), sizeof session);
    eventData = &session;
  } else if (!request.data.empty()) {
    record = request.data;
    eventData = record.data();
  }
  return handler(request.control, request.eventType, eventData, context);
}

// Serves one connection on the control socket.
void ServeConnection(ServiceProcess& service, int connection, std::vector<BYTE>& buffer) {
  // Peers other than this effective user or root are closed without any reply.
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      (peer.uid != ::geteuid() && peer.uid != 0))
    return;
  // A client that connects but sends nothing holds the loop for at most kRequestReadMs.
  if (!WaitReadable(connection, kRequestReadMs)) return;
  const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), MSG_TRUNC | MSG_DONTWAIT);
  DWORD result = ERROR_INVALID_PARAMETER;  // a request we cannot read
  // With MSG_TRUNC, an oversized request reports its full length, fails this test and gets
  // ERROR_INVALID_PARAMETER. So does a request DecodeRequest rejects.
  if (got > 0 && static_cast<std::size_t>(got) <= buffer.size()) {
    if (auto request = DecodeRequest(buffer.data(), static_cast<std::size_t>(got)))
      result = Dispatch(service, *request);
  }
  // The reply is kReplyMagic followed by the Win32 result. MSG_DONTWAIT keeps a client that never
  // reads from blocking the dispatcher.
  const std::uint32_t reply[2] = {kReplyMagic, result};
  ::send(connection, reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Hands queued device events to the handler, in order.
void DrainQueue(ServiceProcess& service) {
  // Each pass takes one event under the lock and calls the handler outside it. stopped is checked
  // per event, so a stop reported from inside the handler ends draining at the next event.
  for (;;) {
    QueuedEvent event;
    LPHANDLER_FUNCTION_EX handler;
    void* context;
    {
      std::lock_guard<std::mutex> lock(service.mutex);
      if (service.queue.empty() || service.stopped) return;
      event = std::move(service.queue.front());
      service.queue.pop_front();
      handler = service.handler;
      context = service.context;
    }
    if (handler) handler(SERVICE_CONTROL_DEVICEEVENT, event.eventType, event.record.data(), context);
  }
}

void RunDispatcher(ServiceProcess& service) {
  // Allocated once and reused for every connection the loop serves.
  std::vector<BYTE> buffer(20 + kMaxEventData + kMaxPath + 1);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(service.mutex);
      // SetServiceStatus sets stopped and then wakes the eventfd, so a stop is seen here without
      // waiting for a controller to connect.
      if (service.stopped) return;
    }
    pollfd fds[2] = {{service.wakeFd, POLLIN, 0}, {service.listenFd, POLLIN, 0}};
    // No timeout: only the eventfd or a new connection wakes the loop. Errors other than EINTR end
    // the dispatcher as if the service had stopped.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      std::uint64_t count;
      // Reading resets the eventfd counter to zero. Queued events are drained before any pending
      // connection is accepted.
      [[maybe_unused]] ssize_t n = ::read(service.wakeFd, &count, sizeof count);
      DrainQueue(service);
    }
    if (fds[1].revents) {
      const int connection = ::accept4(service.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        // Connections are served one at a time on this thread, and the handler runs here.
        ServeConnection(service, connection, buffer);
        ::close(connection);
      }
    }
  }
}

}  // namespace
}  // namespace fvp::services

using namespace fvp::services;

// ---- The calls ------------------------------------------------------------------------
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
  // Our children are not services, whatever becomes of this call.
  const auto name = fvp::EnvGet(kServiceNameVariable);
  // Both variables are cleared before any check, so processes spawned later never inherit them.
  const auto startSocket = fvp::EnvGet(kStartSocketVariable);
  fvp::EnvSet(kServiceNameVariable, std::nullopt);
  fvp::EnvSet(kStartSocketVariable, std::nullopt);
  if (!name || !startSocket || name->empty()) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  // Only entry 0 is used; the rest of the table is not read.
  if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto service = std::make_shared<ServiceProcess>();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only one dispatcher per process. A refused call leaves the running one untouched.
    if (g_service) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    g_service = service;
  }
  service->name = fvp::WideFromUtf8(*name);
  service->folder = RuntimeFolder(service->name);
  // Each step runs only if the one before it succeeded, and a failure leaves -1 in the fields
  // after it.
  service->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  service->lockFd = service->wakeFd >= 0 ? TakeLock(service->folder) : -1;
  service->listenFd = service->lockFd >= 0 ? ListenOn(service->folder + "control.sock") : -1;
  int startConnection = -1;
  std::optional<std::vector<std::wstring>> args;
  // The handshake happens only once the control socket is listening, so controls can be accepted
  // as soon as the starter gets the acknowledgement.
  if (service->listenFd >= 0) args = Handshake(*startSocket, &startConnection);
  // Undoes the setup and releases g_service, so a later call may try again.
  if (!args) {
    if (service->listenFd >= 0) ::unlink((service->folder + "control.sock").c_str());
    CloseFd(service->listenFd);
    CloseFd(service->lockFd);
    CloseFd(service->wakeFd);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service.reset();
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }

  // START_PENDING is written before ServiceMain runs. Dispatch refuses controls until the service
  // reports another state.
  service->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  service->status.dwCurrentState = SERVICE_START_PENDING;
  service->status.dwWaitHint = 2000;
  service->status.dwProcessId = static_cast<DWORD>(::getpid());
  WriteStatusFile(service->folder, service->status);

  // ServiceMain's arguments live as long as the dispatcher.
  struct Arguments {
    std::vector<std::wstring> text;
    std::vector<LPWSTR> argv;
  };
  // Shared with the thread so argv outlives this call even if the thread is detached. argv ends
  // with nullptr, and argc counts only the strings, which is size() - 1.
  auto arguments = std::make_shared<Arguments>();
  arguments->text = std::move(*args);
  for (auto& arg : arguments->text) arguments->argv.push_back(arg.data());
  arguments->argv.push_back(nullptr);
  const LPSERVICE_MAIN_FUNCTIONW serviceMain = lpServiceStartTable[0].lpServiceProc;
  // The thread also holds service, so mainReturned and mainDone remain valid after the dispatcher
  // returns.
  std::thread mainThread([service, serviceMain, arguments] {
    serviceMain(static_cast<DWORD>(arguments->argv.size() - 1), arguments->argv.data());
    std::lock_guard<std::mutex> lock(service->mutex);
    service->mainReturned = true;
    service->mainDone.notify_all();
  });
  // The starter learns the start went through only after ServiceMain's thread exists.
  const std::uint32_t ack[2] = {kReplyMagic, ERROR_SUCCESS};
  ::send(startConnection, ack, sizeof ack, MSG_NOSIGNAL);
  ::close(startConnection);

  // Returns once SERVICE_STOPPED is reported or poll fails.
  RunDispatcher(*service);

  ::unlink((service->folder + "control.sock").c_str());
  CloseFd(service->listenFd);
  // The lock stays until the process ends (the kernel lets it go then), so
  // no new process of the service starts while this one is still ending.
  SweepIfDeleted(service->name);
  {
    std::unique_lock<std::mutex> lock(service->mutex);
    // Waits up to kServiceMainGrace for ServiceMain to return. The predicate also covers a return
    // that happened before the wait began.
    service->mainDone.wait_for(lock, kServiceMainGrace, [&] { return service->mainReturned; });
    if (service->mainReturned) {
      lock.unlock();
      mainThread.join();
    } else {
      // The process is about to end, as on Windows once the dispatcher
      // returns; the thread keeps what it uses.
      mainThread.detach();
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Cleared last, so RegisterServiceCtrlHandlerExW finds the service for the whole run.
    g_service.reset();
  }
  return TRUE;
}

// The name is ignored. Repeated calls replace the handler and context but keep returning the same
// status handle.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR /*lpServiceName*/, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) {
  std::shared_ptr<ServiceProcess> service;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    service = g_service;
  }
  if (!service) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!lpHandlerProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(service->mutex);
  service->handler = lpHandlerProc;
  service->context = lpContext;
  if (!service->statusHandle) service->statusHandle = fvp::InsertHandle(std::make_shared<StatusObject>(service));
  return static_cast<SERVICE_STATUS_HANDLE>(service->statusHandle);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
  // A handle of any other kind fails here.
  auto object = fvp::LookupHandleAs<StatusObject>(hServiceStatus);
  if (!object) return FALSE;
  if (!lpServiceStatus) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  const DWORD state = lpServiceStatus->dwCurrentState;
  // Accepts only the Win32 range SERVICE_STOPPED (1) through SERVICE_PAUSED (7).
  if (state < SERVICE_STOPPED || state > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  ServiceProcess& service = *object->Service();
  std::lock_guard<std::mutex> lock(service.mutex);
  // Once stopped, every further report fails.
  if (service.stopped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // SERVICE_STATUS is the leading part of SERVICE_STATUS_PROCESS, so the copy replaces those
  // fields, including dwControlsAccepted, which Dispatch checks. The process id is then recomputed
  // and is 0 once stopped.
  std::memcpy(&service.status, lpServiceStatus, sizeof *lpServiceStatus);
  service.status.dwProcessId = state == SERVICE_STOPPED ? 0 : static_cast<DWORD>(::getpid());
  WriteStatusFile(service.folder, service.status);
  // The wake makes RunDispatcher's poll return and see stopped.
  if (state == SERVICE_STOPPED) {
    service.stopped = true;
    service.Wake();
  }
  return TRUE;
}

HDEVNOTIFY RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
  // Only service-handle recipients are supported here.
  if (Flags != DEVICE_NOTIFY_SERVICE_HANDLE || !NotificationFilter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = fvp::LookupHandleAs<StatusObject>(hRecipient);
  if (!object) return nullptr;
  const auto* header = static_cast<const DEV_BROADCAST_HDR*>(NotificationFilter);
  // The size check ensures the filter reaches at least dbcc_classguid, the only field read from
  // it.
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const GUID interfaceClass = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter)->dbcc_classguid;
  std::shared_ptr<ServiceProcess> service = object->Service();
  std::uint64_t id;
  {
    // Recorded before the watcher starts, so the watcher's first callbacks already pass the
    // registrations check.
    std::lock_guard<std::mutex> lock(service->mutex);
    id = service->nextRegistration++;
    service->registrations[id] = interfaceClass;
  }
  // The callback holds only a weak_ptr, so a running watcher does not keep the service alive.
  // After the ServiceProcess is gone, callbacks return without doing anything.
  std::weak_ptr<ServiceProcess> weak = service;
  auto watcher = fvp::DeviceInterfaceWatcher::Start(
      interfaceClass, [weak, id](DWORD eventType, const DEV_BROADCAST_DEVICEINTERFACE_W& data) {
        auto target = weak.lock();
        if (!target) return;
        const auto* bytes = reinterpret_cast<const BYTE*>(&data);
        std::lock_guard<std::mutex> lock(target->mutex);
        if (target->stopped || !target->registrations.count(id)) return;
        // Copies dbcc_size bytes into the queue. The handler sees the event later on the
        // dispatcher thread, in arrival order.
        target->queue.push_back({id, eventType, std::vector<BYTE>(bytes, bytes + data.dbcc_size)});
        target->Wake();
      });
  // A watcher that failed to start rolls back its registration id.
  if (!watcher) {
    std::lock_guard<std::mutex> lock(service->mutex);
    service->registrations.erase(id);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return fvp::InsertHandle(std::make_shared<NotificationObject>(service, id, std::move(watcher)));
}

BOOL UnregisterDeviceNotification(HDEVNOTIFY Handle) {
  auto object = fvp::LookupHandleAs<NotificationObject>(Handle);
  if (!object) return FALSE;
  // Stop runs before the handle closes, so no event of this registration reaches the handler after
  // the call returns. The destructor's later Stop finds the watcher already gone.
  object->Stop();
  return CloseHandle(Handle);
}
