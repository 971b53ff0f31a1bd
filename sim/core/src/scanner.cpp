// The simulated scanner's endpoint (see scanner.h).
#include "fvsim/scanner.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "fvsim/device_ids.h"
#include "platform/codec.h"
#include "platform/devwire.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "platform/socketpath.h"

namespace fvsim {
namespace {

namespace wire = fvp::wire;

std::wstring Hex4(std::uint32_t v, bool upper) {
  wchar_t text[16];
  std::swprintf(text, 16, upper ? L"%04X" : L"%04x", v & 0xFFFF);
  return text;
}

bool ValidSerial(const std::wstring& serial) {
  if (serial.empty() || serial.size() > 32) return false;
  return std::all_of(serial.begin(), serial.end(), [](wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
  });
}

// One host connection: the bulk-in transfers the engine has answered with
// and the reads the host waits on.
struct Connection {
  struct Request {
    std::uint32_t seq;
    std::uint32_t max;
  };
  std::deque<Bytes> pendingIn;  // transfers not yet (fully) read
  std::size_t headTaken = 0;    // bytes of pendingIn.front() already read
  std::deque<Request> reads;    // host reads waiting for data
  bool stalled[3] = {false, false, false};
  bool stale = false;
};

}  // namespace

fvp::DeviceEntry MakeDeviceEntry(const ScannerOptions& options, const std::string& endpoint) {
  const std::uint32_t vid = options.vendorId ? options.vendorId : kVendorId;
  const std::uint32_t pid = options.productId ? options.productId : kProductId;
  const std::wstring ids = L"VID_" + Hex4(vid, true) + L"&PID_" + Hex4(pid, true);
  fvp::DeviceEntry e;
  e.instanceId = L"USB\\" + ids + L"\\" + options.serial;
  e.interfacePath = L"\\\\?\\usb#vid_" + Hex4(vid, false) + L"&pid_" + Hex4(pid, false) + L"#" +
                    options.serial + L"#" + kImageInterfaceClass;
  e.interfaceClass = kImageInterfaceClass;
  e.hardwareIds = {L"USB\\" + ids + L"&REV_0100", L"USB\\" + ids};
  wchar_t index[8];
  std::swprintf(index, 8, L"%04u", options.driverIndex % 10000);
  e.driverKey = std::wstring(L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\") + index;
  e.friendlyName = kFriendlyName;
  e.symbolicName = L"\\??\\USB#" + ids + L"#" + options.serial + L"#" + kUsbInterfaceClass;
  e.endpoint = endpoint;
  return e;
}

std::unique_ptr<SimulatedScanner> SimulatedScanner::Start(const ScannerOptions& options, DWORD* error) {
  auto fail = [&](DWORD code) -> std::unique_ptr<SimulatedScanner> {
    if (error) *error = code;
    return nullptr;
  };
  if (!ValidSerial(options.serial)) return fail(ERROR_INVALID_PARAMETER);
  std::unique_ptr<SimulatedScanner> sim(new SimulatedScanner);
  DeviceSettings settings = options.device;
  if (!settings.productId) settings.productId = options.productId;
  if (settings.serialNumber.empty()) settings.serialNumber = fvp::Utf8FromWide(options.serial);
  sim->m_device = std::make_unique<SimulatedDevice>(settings);
  sim->m_device->Install(sim->m_engine);
  sim->m_socketPath = fvp::RootPath("run/dev/" + fvp::Utf8FromWide(options.serial) + ".sock");

  // The registration first: a second simulator of the same serial fails
  // here instead of stealing the first one's socket.
  DWORD rc = ERROR_SUCCESS;
  sim->m_registration = fvp::DeviceRegistration::Register(MakeDeviceEntry(options, sim->m_socketPath), &rc);
  if (!sim->m_registration) return fail(rc);

  ::unlink(sim->m_socketPath.c_str());
  sim->m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // As a device node: read and write for the simulator's user and group,
  // whatever the umask; the peer check on connect holds to the same rule.
  if (sim->m_listenFd < 0 ||
      !fvp::BindUnixSocket(sim->m_listenFd, sim->m_socketPath) ||
      ::chmod(sim->m_socketPath.c_str(), 0660) != 0 || ::listen(sim->m_listenFd, 8) != 0) {
    return fail(fvp::Win32FromErrno(errno));
  }
  sim->m_acceptThread = std::thread([s = sim.get()] { s->AcceptLoop(); });
  if (error) *error = ERROR_SUCCESS;
  return sim;
}

SimulatedScanner::~SimulatedScanner() {
  m_stopping = true;
  if (m_listenFd >= 0) ::shutdown(m_listenFd, SHUT_RDWR);
  if (m_acceptThread.joinable()) m_acceptThread.join();
  DropConnections();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(m_lock);
    threads.swap(m_threads);
  }
  for (auto& t : threads) t.join();
  if (m_listenFd >= 0) ::close(m_listenFd);
  ::unlink(m_socketPath.c_str());
  m_registration.reset();
}

void SimulatedScanner::DropConnections() {
  std::lock_guard guard(m_lock);
  for (int fd : m_connections) ::shutdown(fd, SHUT_RDWR);
}

namespace {

// Who may use the device: root, the simulator's own user and the members of
// its group, as the socket's mode 0660 says.
bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  if (peer.uid == 0 || peer.uid == ::geteuid() || peer.gid == ::getegid()) return true;
  gid_t groups[256];
  socklen_t size = sizeof groups;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &size) != 0) return false;
  return std::find(groups, groups + size / sizeof(gid_t), ::getegid()) != groups + size / sizeof(gid_t);
}

}  // namespace

void SimulatedScanner::AcceptLoop() {
  while (!m_stopping) {
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!PeerAllowed(fd)) {
      ++m_refused;
      ::close(fd);
      continue;
    }
    std::lock_guard guard(m_lock);
    if (m_stopping) {
      ::close(fd);
      return;
    }
    ++m_accepted;
    m_connections.push_back(fd);
    m_threads.emplace_back([this, fd] { Serve(fd); });
  }
}

void SimulatedScanner::Serve(int fd) {
  m_engine.OnConnect();
  Connection c;
  // The answers one frame of the host brings about go out in one send (a
  // command's acknowledgement with the status a waiting read takes), so
  // the host wakes once for them; image-sized data is sent from where it
  // lies, behind what the outbox holds.
  Bytes outbox;
  auto queue = [&](const Bytes& frame) { outbox.insert(outbox.end(), frame.begin(), frame.end()); };
  auto queueWordFrame = [&](std::uint32_t seq, std::uint32_t word, std::size_t tailLength) {
    const std::size_t at = outbox.size();
    outbox.resize(at + wire::kHeaderSize + 4);
    wire::EncodeHeader({wire::FrameType::kIn, wire::kPipeIn, seq, static_cast<std::uint32_t>(4 + tailLength)},
                       outbox.data() + at);
    wire::StoreLe32(outbox.data() + at + wire::kHeaderSize, word);
  };
  auto flush = [&](const void* tail = nullptr, std::size_t tailLength = 0) {
    const bool sent = wire::SendParts(fd, outbox.data(), outbox.size(), tail, tailLength);
    outbox.clear();
    return sent;
  };
  constexpr std::size_t kCopiedAnswer = 4096;  // answers up to this size are copied into the outbox
  // Hands queued data to waiting reads: each read takes at most its length
  // of the oldest transfer; the rest of that transfer waits for the next.
  auto serveReads = [&]() {
    while (!c.reads.empty() && (c.stale || c.stalled[wire::kPipeIn] || !c.pendingIn.empty())) {
      const auto request = c.reads.front();
      c.reads.pop_front();
      if (c.stale || c.stalled[wire::kPipeIn]) {
        const auto status = c.stale ? wire::TransferStatus::kStale : wire::TransferStatus::kStall;
        queueWordFrame(request.seq, static_cast<std::uint32_t>(status), 0);
        continue;
      }
      const Bytes& head = c.pendingIn.front();
      const std::size_t n = std::min<std::size_t>(request.max, head.size() - c.headTaken);
      queueWordFrame(request.seq, 0, n);
      const std::uint8_t* data = head.data() + c.headTaken;
      if (n <= kCopiedAnswer)
        outbox.insert(outbox.end(), data, data + n);
      else if (!flush(data, n))
        return false;
      c.headTaken += n;
      if (c.headTaken == head.size()) {
        c.pendingIn.pop_front();
        c.headTaken = 0;
      }
    }
    return true;
  };

  bool open = true;
  wire::Frame frame;  // kept, so a large transfer's buffer is reused
  while (open && !m_stopping) {
    std::string why;
    if (!wire::RecvFrame(fd, wire::Direction::kToDevice, &frame, &why)) break;
    const auto& h = frame.header;
    switch (h.type) {
      case wire::FrameType::kOut: {
        wire::TransferStatus status = wire::TransferStatus::kOk;
        std::uint32_t taken = h.length;
        if (c.stale) {
          status = wire::TransferStatus::kStale;
        } else if (c.stalled[wire::kPipeOut]) {
          status = wire::TransferStatus::kStall;
        } else {
          Reaction r = m_engine.OnBulkOut(frame.payload.data(), frame.payload.size());
          if (r.resetConnection) {
            open = false;
            break;
          }
          if (r.stale) c.stale = true;
          if (r.stallOut) c.stalled[wire::kPipeOut] = true;
          if (r.stallIn) c.stalled[wire::kPipeIn] = true;
          if (r.stale || r.stallOut) {
            status = r.stale ? wire::TransferStatus::kStale : wire::TransferStatus::kStall;
          }
          for (auto& t : r.inTransfers) c.pendingIn.push_back(std::move(t));
        }
        if (status != wire::TransferStatus::kOk) taken = 0;
        std::uint8_t done[8];
        wire::StoreLe32(done, static_cast<std::uint32_t>(status));
        wire::StoreLe32(done + 4, taken);
        queue(wire::EncodeFrame(wire::FrameType::kOutDone, wire::kPipeOut, h.seq, done, sizeof done));
        break;
      }
      case wire::FrameType::kInRequest:
        ++m_reads;
        c.reads.push_back({h.seq, std::min(wire::LoadLe32(frame.payload.data()), wire::kMaxTransfer)});
        break;
      case wire::FrameType::kResetPipe:
        ++m_resets[h.pipe - 1];
        c.stalled[h.pipe] = false;
        // A reset ends the exchange in progress: the answer not yet read
        // is dropped, a command waiting for its data is forgotten.
        if (h.pipe == wire::kPipeIn) {
          c.pendingIn.clear();
          c.headTaken = 0;
        } else
          m_engine.OnConnect();
        queue(wire::EncodeWordFrame(
            wire::FrameType::kResetDone, h.pipe, h.seq,
            static_cast<std::uint32_t>(c.stale ? wire::TransferStatus::kStale : wire::TransferStatus::kOk)));
        break;
      case wire::FrameType::kCancel:
        // The host no longer waits for these reads; their data stays queued.
        if (h.pipe == wire::kPipeIn) {
          std::erase_if(c.reads, [&](const Connection::Request& r) { return h.seq == 0 || r.seq == h.seq; });
        }
        break;
      default:
        open = false;  // DecodeHeader lets only host frames through
    }
    if (open) open = serveReads() && flush();
  }
  std::lock_guard guard(m_lock);
  std::erase(m_connections, fd);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace fvsim
