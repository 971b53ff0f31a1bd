// The device wire over a Unix stream socket (see devtransport.h,
// devwire.h): one connection and one I/O thread per device file.
//
// A start sends its frame itself when nothing waits to be sent before it;
// the I/O thread sends what the starts queue and takes the device's
// answers apart as they arrive: a frame's head into a small buffer, the
// data of a read's answer straight into that read's buffer, in pieces of
// at most kPieceSize, each received under the lock and only while the
// read is still wanted (a read forgotten half-way has the rest of its
// data dropped). So image data is copied once, from the socket into the
// caller's buffer.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

constexpr std::size_t kPieceSize = 1 << 20;            // a piece received under the lock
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

class SocketTransport final : public DeviceTransport {
 public:
  SocketTransport(int fd, std::mutex& lock, TransferSink& sink)
      : m_fd(fd), m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_lock(lock), m_sink(sink) {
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
    if (m_pending.erase(id) == 0 || m_broken) return;
    // Telling the device is a courtesy that may fail for want of memory:
    // its answer is dropped either way.
    try {
      auto frame = w::EncodeFrame(w::FrameType::kCancel, static_cast<std::uint16_t>(pipe), id, nullptr, 0);
      m_out.insert(m_out.end(), frame.begin(), frame.end());
      Wake();
    } catch (const std::bad_alloc&) {
    }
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
    m_out.reserve(m_out.size() + frame.size());
    m_pending.emplace(id, t);
    // With nothing queued before it the caller sends the frame itself,
    // sparing the I/O thread a turn; what the socket does not take now
    // (or an error, which the I/O thread meets again) is left to it.
    std::size_t sent = 0;
    if (m_out.empty() && !m_ioSending && !m_closing) {
      const ssize_t n = ::send(m_fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent = static_cast<std::size_t>(n);
    }
    if (sent < frame.size()) {
      m_out.insert(m_out.end(), frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
      Wake();
    }
    return ERROR_IO_PENDING;
  }

  void Wake() {
    const std::uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
  }

  void Broken() {
    std::lock_guard guard(m_lock);
    m_broken = true;
    m_out.clear();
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
    if (m_pending.erase(in.header.seq))
      m_sink.Done(in.header.seq, in.code, in.code == ERROR_SUCCESS ? bytes : 0);
  }

  enum class Progress { kMore, kDrained, kFailed };
  static Progress AfterRecv(ssize_t n) {
    if (n > 0) return Progress::kMore;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Progress::kDrained;
    return Progress::kFailed;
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

  void Run() {
    std::vector<std::uint8_t> sending;  // frames taken from m_out, partly sent
    std::size_t sent = 0;
    Incoming in;
    for (;;) {
      {
        std::lock_guard guard(m_lock);
        if (m_closing) return;
        if (sent == sending.size()) {
          m_ioSending = !m_out.empty();
          if (m_ioSending) {
            sending.swap(m_out);
            m_out.clear();
            sent = 0;
          }
        }
      }
      pollfd fds[2] = {{m_fd, static_cast<short>(POLLIN | (sent < sending.size() ? POLLOUT : 0)), 0},
                       {m_wakeFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(m_wakeFd, &count, sizeof count);
      }
      if (fds[0].revents & POLLOUT) {
        const ssize_t n =
            ::send(m_fd, sending.data() + sent, sending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        if (n > 0) sent += static_cast<std::size_t>(n);
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        // Everything the socket holds now, frame after frame.
        Progress step = Progress::kMore;
        while (step == Progress::kMore) step = in.dataLeft ? ReceiveData(in) : ReceiveHead(in);
        if (step == Progress::kFailed) break;
      }
    }
    ::shutdown(m_fd, SHUT_RDWR);
    Broken();
  }

  int m_fd;
  int m_wakeFd;
  std::mutex& m_lock;
  TransferSink& m_sink;
  std::map<std::uint32_t, Transfer> m_pending;  // by id, which is the wire's sequence number
  std::vector<std::uint8_t> m_out;              // frames not yet sent
  bool m_ioSending = false;                     // the I/O thread has frames of m_out not all sent
  std::uint8_t m_scratch[64 * 1024];            // data nobody waits for any more
  bool m_broken = false;
  bool m_closing = false;
  std::thread m_thread;
};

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
