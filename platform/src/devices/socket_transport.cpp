// The device wire over a Unix stream socket (see devtransport.h,
// devwire.h): one connection and one I/O thread per device file.
//
// A start sends its frame itself when nothing waits to be sent before it;
// the I/O thread sends what the starts queue. The device's answers are
// taken in by whoever holds the receiving role: a thread waiting for one of
// the file's transfers (Pump), which spares a hand-over between threads
// for every answer, or, when nobody has pumped for a while with transfers
// outstanding, the I/O thread. A frame's head goes into a small buffer,
// the data of a read's answer straight into that read's buffer, in pieces
// of at most kPieceSize, each received under the lock and only while the
// read is still wanted (a read forgotten half-way has the rest of its data
// dropped). So image data is copied once, from the socket into the
// caller's buffer.
//
// Divisions: status codes; the socket transport; the null transport and
// opening.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "kernel/kernel_internal.h"
#include "platform/devtransport.h"
#include "platform/devwire.h"
#include "platform/errors.h"
#include "platform/socketpath.h"

namespace fvp {
namespace {

namespace w = wire;

// ---- Status codes ---------------------------------------------------------------------
constexpr std::size_t kPieceSize = 1 << 20;  // a piece received under the lock
// The I/O thread's look at transfers nobody pumps for: when one look and
// the next saw no progress, it takes their answers in itself (so after
// one to two of these).
constexpr long kLookNs = 1000000;
constexpr std::size_t kHeadSize = w::kHeaderSize + 8;  // the longest head: kOutDone's two words
// Every answer begins with its status word, so the header and that word
// are asked for with one call.
constexpr std::size_t kFirstHead = w::kHeaderSize + 4;

DWORD Win32FromStatus(std::uint32_t status) {
  switch (static_cast<w::TransferStatus>(status)) {
    case w::TransferStatus::kOk:
      return ERROR_SUCCESS;
    case w::TransferStatus::kStale:
      return ERROR_ACCESS_DENIED;
    case w::TransferStatus::kStall:
    default:
      return ERROR_GEN_FAILURE;
  }
}

// ---- The socket transport -------------------------------------------------------------
class SocketTransport final : public DeviceTransport {
 public:
  SocketTransport(int fd, std::mutex& lock, TransferSink& sink)
      : m_fd(fd),
        m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        m_timerFd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
        m_bellFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        m_lock(lock),
        m_sink(sink) {
    if (m_wakeFd < 0 || m_timerFd < 0 || m_bellFd < 0) {
      for (int fd : {m_wakeFd, m_timerFd, m_bellFd})
        if (fd >= 0) ::close(fd);
      throw std::bad_alloc();
    }
    m_thread = std::thread([this] { Run(); });
  }
  ~SocketTransport() override { Close(); }

  DWORD StartRead(std::uint32_t id, void* buffer, DWORD size) override {
    return Start(id, {Kind::kRead, w::kPipeIn, static_cast<std::uint8_t*>(buffer), size},
                 w::EncodeWordFrame(w::FrameType::kInRequest, w::kPipeIn, id, size));
  }
  DWORD StartWrite(std::uint32_t id, const void* data, DWORD size) override {
    if (size > w::kMaxTransfer) return ERROR_INVALID_PARAMETER;
    return Start(id, {Kind::kWrite, w::kPipeOut, nullptr, size},
                 w::EncodeFrame(w::FrameType::kOut, w::kPipeOut, id, data, size));
  }
  DWORD StartReset(std::uint32_t id, TransferPipe pipe) override {
    const auto p = static_cast<std::uint16_t>(pipe);
    return Start(id, {Kind::kReset, p, nullptr, 0},
                 w::EncodeFrame(w::FrameType::kResetPipe, p, id, nullptr, 0));
  }
  void Forget(std::uint32_t id, TransferPipe pipe) override {
    if (!Erase(id) || m_broken) return;
    // Telling the device is a courtesy that may fail for want of memory:
    // its answer is dropped either way.
    try {
      auto frame = w::EncodeFrame(w::FrameType::kCancel, static_cast<std::uint16_t>(pipe), id, nullptr, 0);
      Queue(frame.data(), frame.size());
    } catch (const std::bad_alloc&) {
    }
  }
  int Doorbell() override { return m_bellFd; }
  bool Pump(int timeoutMs) override {
    std::unique_lock receiving(m_receiving, std::try_to_lock);
    if (!receiving) return false;  // another thread takes the answers in
    {
      std::lock_guard guard(m_lock);
      if (m_pending.empty() || m_broken || m_closing) return false;
      ++m_pumpers;
      ++m_progress;
      m_ioReceives = false;
      SendHeld();
    }
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_bellFd, POLLIN, 0}};
    Progress step = Progress::kDrained;
    if (::poll(fds, 2, timeoutMs) > 0) {
      if (fds[1].revents & POLLIN) {
        std::uint64_t rung;
        (void)!::read(m_bellFd, &rung, sizeof rung);
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) step = ReceiveAll();
    }
    {
      std::lock_guard guard(m_lock);
      // Whatever is still outstanding is the I/O thread's again unless a
      // pump comes back for it in time.
      if (--m_pumpers == 0 && !m_pending.empty()) Look();
    }
    if (step == Progress::kFailed) Fail();
    return true;
  }
  void Close() override {
    {
      std::lock_guard guard(m_lock);
      if (m_closing) return;
      m_closing = true;
      m_pending.clear();
    }
    Wake();
    if (m_thread.joinable()) m_thread.join();
    ::close(m_fd);
    ::close(m_wakeFd);
    ::close(m_timerFd);
    ::close(m_bellFd);
  }

 private:
  enum class Kind { kRead, kWrite, kReset };
  struct Transfer {
    Kind kind;
    std::uint16_t pipe;
    std::uint8_t* buffer;  // reads
    DWORD size;
  };
  // The device's frame being taken in.
  struct Incoming {
    std::uint8_t head[kHeadSize];
    std::size_t headHave = 0;
    std::size_t headWant = kFirstHead;
    bool decoded = false;  // the header is in and checked
    w::FrameHeader header;
    std::size_t dataLeft = 0;  // of a kIn frame's data
    std::size_t dataHave = 0;
    DWORD code = ERROR_SUCCESS;
  };

  DWORD Start(std::uint32_t id, Transfer t, const std::vector<std::uint8_t>& frame) {
    // Caller holds the lock. What can fail comes first: a registered
    // transfer always ends (Done) or is forgotten.
    if (m_broken) return ERROR_DEVICE_NOT_CONNECTED;
    const bool direct = m_out.empty() && !m_ioSending && !m_closing;
    // A read's request is held back while the caller sends its frames
    // itself: it goes out with the next frame, or when a thread pumps, so
    // that a command and the read of its answer reach the device in one
    // send (one wake-up of the device, not two).
    const bool hold = direct && t.kind == Kind::kRead && m_pumpers == 0;
    m_held.reserve(m_held.size() + frame.size());
    m_out.reserve(m_out.size() + m_held.size() + frame.size());
    m_pending.emplace(id, t);
    // Someone takes the answer in (and sends what is held): the thread
    // that waits for it, or the I/O thread once nobody has for a while.
    if (m_pumpers == 0) Look();
    if (hold) {
      m_held.insert(m_held.end(), frame.begin(), frame.end());
      return ERROR_IO_PENDING;
    }
    // With nothing queued before it the caller sends the frame itself,
    // sparing the I/O thread a turn; what the socket does not take now
    // (or an error, which the receiving side meets again) is left to it.
    if (direct) {
      SendDirect(frame.data(), frame.size());
    } else {
      Queue(frame.data(), frame.size());
    }
    return ERROR_IO_PENDING;
  }

  // Sends the held requests and then `size` bytes at `frame` from the
  // caller's thread, in one call; the rest goes to the I/O thread. Caller
  // holds the lock, with nothing queued for the I/O thread.
  void SendDirect(const std::uint8_t* frame, std::size_t size) {
    iovec parts[2] = {{m_held.data(), m_held.size()}, {const_cast<std::uint8_t*>(frame), size}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    const ssize_t n = ::sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    const std::size_t fromHeld = std::min(sent, m_held.size());
    m_out.insert(m_out.end(), m_held.begin() + static_cast<std::ptrdiff_t>(fromHeld), m_held.end());
    m_held.clear();
    sent -= fromHeld;
    m_out.insert(m_out.end(), frame + sent, frame + size);
    if (!m_out.empty()) Wake();
  }
  // Sends what is held back. Caller holds the lock.
  void SendHeld() {
    if (!m_held.empty()) SendDirect(nullptr, 0);
  }
  // Leaves a frame to the I/O thread, behind what is held back. Caller
  // holds the lock.
  void Queue(const std::uint8_t* frame, std::size_t size) {
    m_out.insert(m_out.end(), m_held.begin(), m_held.end());
    m_held.clear();
    m_out.insert(m_out.end(), frame, frame + size);
    Wake();
  }

  // Drops a transfer. Caller holds the lock.
  bool Erase(std::uint32_t id) {
    if (m_pending.erase(id) == 0) return false;
    ++m_progress;
    return true;
  }

  // Has the I/O thread look at the outstanding transfers soon (a look
  // already coming does). Caller holds the lock.
  void Look() {
    if (m_lookSet) return;
    itimerspec when{};
    when.it_value.tv_nsec = kLookNs;
    m_lookSet = ::timerfd_settime(m_timerFd, 0, &when, nullptr) == 0;
  }

  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
  }

  // The connection is lost or the device broke the protocol: every
  // outstanding transfer fails, and so does every later start.
  void Fail() {
    std::lock_guard guard(m_lock);
    if (m_broken) return;
    ::shutdown(m_fd, SHUT_RDWR);
    m_broken = true;
    m_out.clear();
    m_held.clear();
    auto pending = std::move(m_pending);
    m_pending.clear();
    for (auto& [id, t] : pending) m_sink.Done(id, ERROR_DEVICE_NOT_CONNECTED, 0);
  }

  // What the head says: the frame is checked, a read's answer gets its
  // destination. False for a frame the host never asks for.
  bool HeadComplete(Incoming& in) {
    std::lock_guard guard(m_lock);
    const w::FrameHeader& h = in.header;
    const std::uint32_t status = w::LoadLe32(in.head + w::kHeaderSize);
    in.code = Win32FromStatus(status);
    auto it = m_pending.find(h.seq);
    const Transfer* t = it == m_pending.end() ? nullptr : &it->second;  // null: forgotten, dropped
    switch (h.type) {
      case w::FrameType::kIn:
        if (t && t->kind != Kind::kRead) return false;
        in.dataLeft = h.length - 4;
        if (t && in.code == ERROR_SUCCESS && in.dataLeft > t->size) in.code = ERROR_GEN_FAILURE;
        if (in.dataLeft == 0) Finish(in, 0);
        return true;
      case w::FrameType::kOutDone: {
        if (t && t->kind != Kind::kWrite) return false;
        const std::uint32_t taken = w::LoadLe32(in.head + w::kHeaderSize + 4);
        if (t && taken > t->size) return false;
        Finish(in, in.code == ERROR_SUCCESS ? taken : 0);
        return true;
      }
      case w::FrameType::kResetDone:
        if (t && (t->kind != Kind::kReset || t->pipe != h.pipe)) return false;
        Finish(in, 0);
        return true;
      default:
        return false;
    }
  }

  // Ends the frame's transfer, if it is still wanted. Caller holds the lock.
  void Finish(const Incoming& in, DWORD bytes) {
    if (Erase(in.header.seq)) m_sink.Done(in.header.seq, in.code, in.code == ERROR_SUCCESS ? bytes : 0);
  }

  enum class Progress { kMore, kDrained, kFailed };
  static Progress AfterRecv(ssize_t n) {
    if (n > 0) return Progress::kMore;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Progress::kDrained;
    return Progress::kFailed;
  }

  // Everything the socket holds now, frame after frame. Caller has the
  // receiving role.
  Progress ReceiveAll() {
    Progress step = Progress::kMore;
    while (step == Progress::kMore) step = m_in.dataLeft ? ReceiveData(m_in) : ReceiveHead(m_in);
    return step;
  }

  // Takes in what the socket holds of the current frame's data: into the
  // read's buffer while it is wanted and the answer is good, else dropped.
  Progress ReceiveData(Incoming& in) {
    std::lock_guard guard(m_lock);
    auto it = m_pending.find(in.header.seq);
    std::uint8_t* to = m_scratch;
    std::size_t room = sizeof m_scratch;
    if (it != m_pending.end() && in.code == ERROR_SUCCESS) {
      to = it->second.buffer + in.dataHave;
      room = in.dataLeft;
    }
    const std::size_t want = std::min({in.dataLeft, room, kPieceSize});
    const ssize_t n = ::recv(m_fd, to, want, MSG_DONTWAIT);
    if (n < 0 && errno == EFAULT && to != m_scratch) return BadBuffer(in, to, want);
    if (n <= 0) return AfterRecv(n);
    in.dataHave += static_cast<std::size_t>(n);
    in.dataLeft -= static_cast<std::size_t>(n);
    if (in.dataLeft == 0) {
      Finish(in, static_cast<DWORD>(in.dataHave));
      in = Incoming{};
    }
    return Progress::kMore;
  }

  // The read's buffer took no data (the bytes stay in the socket). A view
  // whose data were shrunk under it is cut as a fault in it would be, and
  // the data land in its zero pages (its unmap reports the loss); any other
  // bad buffer fails that read alone, the rest of its data dropped. The
  // connection serves on either way. Caller holds the lock.
  Progress BadBuffer(Incoming& in, std::uint8_t* to, std::size_t want) {
    if (!kernel::CutShrunkView(to, want)) in.code = ERROR_NOACCESS;
    return Progress::kMore;
  }

  // Takes in the head of the next frame; a device that breaks the wire
  // protocol fails the connection.
  Progress ReceiveHead(Incoming& in) {
    const ssize_t n = ::recv(m_fd, in.head + in.headHave, in.headWant - in.headHave, MSG_DONTWAIT);
    if (n <= 0) return AfterRecv(n);
    in.headHave += static_cast<std::size_t>(n);
    // The header is judged as soon as it is in.
    if (!in.decoded && in.headHave >= w::kHeaderSize) {
      if (!w::DecodeHeader(in.head, w::Direction::kToHost, &in.header, nullptr)) return Progress::kFailed;
      in.decoded = true;
      if (in.header.type == w::FrameType::kOutDone) in.headWant = w::kHeaderSize + 8;  // a second word
    }
    if (in.headHave < in.headWant) return Progress::kMore;
    if (!HeadComplete(in)) return Progress::kFailed;
    if (in.dataLeft == 0) in = Incoming{};
    return Progress::kMore;
  }

  // Sends what the starts queued and takes in the answers nobody pumps for.
  void Run() {
    std::vector<std::uint8_t> sending;  // frames taken from m_out, partly sent
    std::size_t sent = 0;
    for (;;) {
      bool receive, broken;
      {
        std::lock_guard guard(m_lock);
        if (m_closing) return;
        broken = m_broken;
        if (broken) sending.clear(), sent = 0;
        if (sent == sending.size()) {
          m_ioSending = !m_out.empty();
          if (m_ioSending) {
            sending.swap(m_out);
            m_out.clear();
            sent = 0;
          }
        }
        receive = m_ioReceives && m_pumpers == 0 && !m_pending.empty();
      }
      // The socket is watched for answers only while they are this
      // thread's to take in; a hang-up is reported either way.
      const short events = static_cast<short>((receive ? POLLIN : 0) | (sent < sending.size() ? POLLOUT : 0));
      pollfd fds[3] = {{broken ? -1 : m_fd, events, 0}, {m_wakeFd, POLLIN, 0}, {m_timerFd, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        Fail();
        continue;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(m_wakeFd, &count, sizeof count);
      }
      if (fds[2].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(m_timerFd, &count, sizeof count);
        std::lock_guard guard(m_lock);
        m_lookSet = false;
        if (m_pumpers == 0 && !m_pending.empty()) {
          if (m_progress == m_progressSeen) {
            m_ioReceives = true;
            if (!m_held.empty()) Queue(nullptr, 0);
          } else {
            m_progressSeen = m_progress;
            Look();
          }
        }
      }
      if (fds[0].revents & POLLOUT) {
        const ssize_t n =
            ::send(m_fd, sending.data() + sent, sending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          Fail();
          continue;
        }
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        // A hang-up with nothing to take in fails the connection at once;
        // otherwise what the device sent before it is taken in first.
        std::unique_lock receiving(m_receiving, std::try_to_lock);
        if (receiving && ReceiveAll() == Progress::kFailed) Fail();
      }
    }
  }

  int m_fd;
  int m_wakeFd;
  int m_timerFd;  // the I/O thread's next look at transfers nobody pumps for
  int m_bellFd;   // rung for a pumping thread when its wait may be satisfied
  std::mutex& m_lock;
  TransferSink& m_sink;
  std::map<std::uint32_t, Transfer> m_pending;  // by id, which is the wire's sequence number
  std::vector<std::uint8_t> m_held;             // reads' requests held back (nothing is in m_out then)
  std::vector<std::uint8_t> m_out;              // frames not yet sent
  bool m_ioSending = false;                     // the I/O thread has frames of m_out not all sent
  int m_pumpers = 0;                            // threads in Pump
  bool m_ioReceives = false;                    // nobody pumped in time: the I/O thread takes answers in
  bool m_lookSet = false;                       // the timer is set
  std::uint64_t m_progress = 0;                 // transfers ended and pumps begun
  std::uint64_t m_progressSeen = 0;             // at the I/O thread's last look
  // The receiving role: who holds it reads the socket, into m_in and m_scratch.
  std::mutex m_receiving;
  Incoming m_in;
  std::uint8_t m_scratch[64 * 1024];  // data nobody waits for any more
  bool m_broken = false;
  bool m_closing = false;
  std::thread m_thread;
};

// ---- The null transport and opening ---------------------------------------------------
class NullDeviceTransport final : public DeviceTransport {
 public:
  DWORD StartRead(std::uint32_t, void*, DWORD) override { return ERROR_DEVICE_NOT_CONNECTED; }
  DWORD StartWrite(std::uint32_t, const void*, DWORD) override { return ERROR_DEVICE_NOT_CONNECTED; }
  DWORD StartReset(std::uint32_t, TransferPipe) override { return ERROR_DEVICE_NOT_CONNECTED; }
  void Forget(std::uint32_t, TransferPipe) override {}
  void Close() override {}
};

int ConnectEndpoint(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!ConnectUnixSocket(fd, path)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<DeviceTransport> OpenSocketTransport(const std::string& socketPath, std::mutex& lock,
                                                     TransferSink& sink, DWORD* error) {
  const int fd = ConnectEndpoint(socketPath);
  if (fd < 0) {
    *error = ERROR_FILE_NOT_FOUND;  // the device left between the look-up and the connect
    return nullptr;
  }
  try {
    return std::make_unique<SocketTransport>(fd, lock, sink);
  } catch (const std::exception&) {  // no memory, or no thread
    ::close(fd);
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
}

std::unique_ptr<DeviceTransport> NullTransport() { return std::make_unique<NullDeviceTransport>(); }

}  // namespace fvp
