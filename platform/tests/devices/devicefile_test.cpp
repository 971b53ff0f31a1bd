// The device file over a scripted device: boundaries, cancel, device loss,
// bad answers; and the SetupAPI calls and notifications over the table.
#include "platform/devicefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "fvtest/emulation.h"
#include "fvtest/temp_root.h"
#include "kernel/kernel_internal.h"
#include "platform/devnotify.h"
#include "platform/devtable.h"
#include "platform/devwire.h"
#include "platform/errors.h"
#include "platform/filemap.h"
#include "platform/message.h"
#include "platform/root.h"
#include "platform/setupapi.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"

namespace w = fvp::wire;

namespace {

constexpr GUID kImageClass = {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// Builds a table entry whose serial is spliced into the instance id, interface path and symbolic
// name, so each distinct serial gives a distinct entry. The endpoint is the socket path the entry
// names; tests that only need paths pass an empty or unused one.
fvp::DeviceEntry Entry(const std::wstring& serial, const std::string& endpoint) {
  fvp::DeviceEntry e;
  e.instanceId = L"USB\\VID_1234&PID_5678\\" + serial;
  e.interfacePath = L"\\\\?\\usb#vid_1234&pid_5678#" + serial + L"#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  e.interfaceClass = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  e.hardwareIds = {L"USB\\VID_1234&PID_5678&REV_0100", L"USB\\VID_1234&PID_5678"};
  e.driverKey = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0007";
  e.friendlyName = L"Scripted";
  e.symbolicName = L"\\??\\USB#VID_1234&PID_5678#" + serial + L"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  e.endpoint = endpoint;
  return e;
}

// A device served by the test itself: it answers each read request with
// the transfer the test queued (or what the script says).
class ScriptedDevice {
 public:
  explicit ScriptedDevice(const std::wstring& serial) {
    // The socket file lives in the test root's run folder and is named after the serial, narrowed
    // one wchar_t to one char at a time.
    m_path = fvp::RootPath("run/" + std::string(serial.begin(), serial.end()) + ".sock");
    m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, m_path.c_str(), m_path.size());
    ::unlink(m_path.c_str());
    EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(m_listen, 4);
    // Registering comes after bind and listen, so the socket is already listening by the time the
    // entry is registered. Holding the registration keeps the entry registered until the object is
    // destroyed.
    m_registration = fvp::DeviceRegistration::Register(Entry(serial, m_path), nullptr);
    // The serve thread starts last, once every member it reads is set. It serves a single accepted
    // connection.
    m_thread = std::thread([this] { Serve(); });
  }
  ~ScriptedDevice() {
    // Drop shuts down the live connection so that RecvFrame in Serve returns false. Shutting down
    // the listener wakes an accept4 that is still waiting because no host ever connected. Only
    // after both can the join return.
    Drop();
    ::shutdown(m_listen, SHUT_RDWR);
    m_thread.join();
    ::close(m_listen);
  }
  // The interface path as stored in the registration. Tests open the device by this path.
  const std::wstring& Path() const { return m_registration->Entry().interfacePath; }
  // Answers the next read request with these bytes as one transfer.
  void Queue(std::vector<std::uint8_t> bytes) {
    std::lock_guard g(m_lock);
    m_queue.push_back(std::move(bytes));
    // Flush pairs the transfer with a read request that is already waiting. Otherwise the transfer
    // stays in m_queue until Serve sees a request.
    Flush();
  }
  // Sends raw bytes to the host (for bad frames).
  void SendRaw(const std::vector<std::uint8_t>& bytes) {
    // Holds m_lock so these bytes never interleave with a frame that Flush or Serve is sending on
    // the same socket.
    std::lock_guard g(m_lock);
    w::SendAll(m_conn, bytes.data(), bytes.size());
  }
  void Drop() {
    std::lock_guard g(m_lock);
    // Shuts down rather than closes: Serve sees the stream end, then closes the descriptor itself
    // and sets m_conn to -1. The descriptor is therefore never closed under a running RecvFrame.
    if (m_conn >= 0) ::shutdown(m_conn, SHUT_RDWR);
  }
  // Counts read requests received. Tests poll it to know the host's request has reached the device
  // before they act.
  int Requests() const { return m_requests.load(); }
  int Resets() const { return m_resets.load(); }
  // The seq of the latest read request or pipe reset. Tests use it to build answers that match an
  // outstanding request.
  std::uint32_t LastRequestSeq() {
    std::lock_guard g(m_lock);
    return m_lastSeq;
  }

 private:
  // The caller holds m_lock. Requests and queued transfers are matched first in, first out, one
  // transfer per request, and each answer carries its request's seq. The requested maximum is
  // taken but not applied, so a transfer is sent whole, as AReadTakesAtMostItsLengthOfOneTransfer
  // relies on.
  void Flush() {
    while (!m_reads.empty() && !m_queue.empty()) {
      auto [seq, max] = m_reads.front();
      m_reads.erase(m_reads.begin());
      auto data = m_queue.front();
      m_queue.erase(m_queue.begin());
      auto frame = w::EncodeWordFrame(w::FrameType::kIn, w::kPipeIn, seq, 0, data.data(), data.size());
      w::SendAll(m_conn, frame.data(), frame.size());
    }
  }
  void Serve() {
    // Runs on m_thread. Accepts one host connection and publishes it under the lock so Queue,
    // SendRaw and Drop can reach it, then handles frames until the stream ends or a frame fails to
    // parse.
    const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    // accept4 fails when the destructor shuts the listener before any host connected. The thread
    // then ends with m_conn still -1.
    if (fd < 0) return;
    {
      std::lock_guard g(m_lock);
      m_conn = fd;
    }
    w::Frame f;
    while (w::RecvFrame(fd, w::Direction::kToDevice, &f, nullptr)) {
      std::lock_guard g(m_lock);
      if (f.header.type == w::FrameType::kInRequest) {
        ++m_requests;
        m_lastSeq = f.header.seq;
        // The request's payload starts with its maximum length as a little-endian 32-bit word. The
        // request is kept with its seq until Flush answers it.
        m_reads.push_back({f.header.seq, w::LoadLe32(f.payload.data())});
        Flush();
      } else if (f.header.type == w::FrameType::kOut) {
        // OUT transfers are acknowledged at once with an 8-byte payload: a zero word, then the
        // frame's length.
        std::uint8_t done[8];
        w::StoreLe32(done, 0);
        w::StoreLe32(done + 4, f.header.length);
        auto frame = w::EncodeFrame(w::FrameType::kOutDone, w::kPipeOut, f.header.seq, done, 8);
        w::SendAll(fd, frame.data(), frame.size());
      } else if (f.header.type == w::FrameType::kResetPipe) {  // never acknowledged by itself
        // Recording the reset's seq lets a test send the acknowledgement itself through SendRaw.
        m_lastSeq = f.header.seq;
        ++m_resets;
      } else if (f.header.type == w::FrameType::kCancel) {
        // Forgets the cancelled read, so a transfer queued later goes to the next live request
        // instead.
        std::erase_if(m_reads, [&](auto& r) { return r.first == f.header.seq; });
      }
    }
    // Closing under the lock means a concurrent Queue or SendRaw sees either the open descriptor
    // or -1, never a closed number.
    std::lock_guard g(m_lock);
    ::close(fd);
    m_conn = -1;
  }

  std::string m_path;
  int m_listen = -1;
  int m_conn = -1;
  std::unique_ptr<fvp::DeviceRegistration> m_registration;
  std::mutex m_lock;
  // Outstanding read requests as (seq, maximum length), in arrival order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> m_reads;
  // Transfers waiting for a read request.
  std::vector<std::vector<std::uint8_t>> m_queue;
  std::atomic<int> m_requests{0};
  std::atomic<int> m_resets{0};
  // Guarded by m_lock, unlike the two atomic counters.
  std::uint32_t m_lastSeq = 0;
  std::thread m_thread;
};

// Opened for overlapped I/O, so a read or control given an OVERLAPPED may return ERROR_IO_PENDING
// and end later through that OVERLAPPED's event.
HANDLE OpenDevice(const std::wstring& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

struct Pending {
  OVERLAPPED ov{};
  // A manual-reset event stays signalled once a transfer ends, so later zero-time waits still see
  // it.
  Pending() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Pending() { CloseHandle(ov.hEvent); }
};

// Waits (bounded) for a transfer's end; its Win32 code and byte count.
std::pair<DWORD, DWORD> Finish(HANDLE file, Pending& p, DWORD ms = 5000) {
  // A wait that runs out is reported as {WAIT_TIMEOUT, 0}. Otherwise GetOverlappedResult is asked
  // without waiting, giving {0, bytes} on success, for example {0, 3} for a 3-byte answer, or
  // {last error, bytes}.
  if (WaitForSingleObject(p.ov.hEvent, ms) != WAIT_OBJECT_0) return {WAIT_TIMEOUT, 0};
  DWORD bytes = 0;
  const DWORD code = GetOverlappedResult(file, &p.ov, &bytes, FALSE) ? 0 : GetLastError();
  return {code, bytes};
}

using DeviceFile = fvtest::RootTest;

TEST_F(DeviceFile, OnlyPresentTableDevicesOpen) {
  EXPECT_EQ(OpenDevice(L"/etc/passwd"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // InstallDevice writes the entry without any registration, so the device is known but absent,
  // and opening it fails like opening a plain file path does.
  ASSERT_EQ(fvp::InstallDevice(Entry(L"GONE", "/tmp/none.sock")), 0u);
  EXPECT_EQ(OpenDevice(Entry(L"GONE", "").interfacePath), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ScriptedDevice device(L"S1");
  std::wstring upper = device.Path();
  // Upper-casing a live path shows that the open matches interface paths without regard to case.
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  HANDLE h = OpenDevice(upper);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(DeviceFile, AReadTakesAtMostItsLengthOfOneTransfer) {
  ScriptedDevice device(L"S2");
  HANDLE h = OpenDevice(device.Path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A 25-byte transfer holding 0 to 24, answered against a read of only 10 bytes.
  std::vector<std::uint8_t> transfer(25);
  for (int i = 0; i < 25; ++i) transfer[i] = static_cast<std::uint8_t>(i);
  device.Queue(transfer);
  std::uint8_t buffer[64] = {};
  Pending first;
  ASSERT_FALSE(ReadFile(h, buffer, 10, nullptr, &first.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // The scripted device sends the whole transfer: more than asked for is
  // refused, never written past the request.
  EXPECT_EQ(Finish(h, first).first, ERROR_GEN_FAILURE);
  EXPECT_EQ(buffer[0], 0);

  // The connection stays usable after the refusal: a 3-byte transfer fills a 10-byte read partly
  // and reports 3 bytes.
  device.Queue({1, 2, 3});
  Pending second;
  ReadFile(h, buffer, 10, nullptr, &second.ov);
  EXPECT_EQ(Finish(h, second), std::make_pair(DWORD{0}, DWORD{3}));
  EXPECT_EQ(buffer[2], 3);
  CloseHandle(h);
}

TEST_F(DeviceFile, NothingIsWrittenAfterACancelReturns) {
  ScriptedDevice device(L"S3");
  HANDLE h = OpenDevice(device.Path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::uint8_t buffer[16];
  std::memset(buffer, 0xCC, sizeof buffer);
  Pending read;
  ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &read.ov));
  while (device.Requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The seq is taken before the cancel, so a late answer can be built for the very read that was
  // cancelled.
  const std::uint32_t seq = device.LastRequestSeq();
  ASSERT_TRUE(CancelIo(h));
  EXPECT_EQ(WaitForSingleObject(read.ov.hEvent, 0), WAIT_OBJECT_0);  // signalled before CancelIo returned
  // Preset to 7 to show that GetOverlappedResult stores 0 for the aborted read.
  DWORD bytes = 7;
  EXPECT_FALSE(GetOverlappedResult(h, &read.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(bytes, 0u);
  // A late answer for the cancelled read is dropped.
  device.SendRaw(w::EncodeWordFrame(w::FrameType::kIn, w::kPipeIn, seq, 0, "late", 4));
  // Gives the host time to receive the late frame and drop it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto b : buffer) ASSERT_EQ(b, 0xCC);
  // The status in Internal is still the abort, so the late frame did not rewrite the finished
  // OVERLAPPED.
  EXPECT_EQ(read.ov.Internal, ERROR_OPERATION_ABORTED);
  CloseHandle(h);
}

// A pipe reset the device never acknowledges is ended by CancelIo like any
// transfer: its OVERLAPPED (often on the caller's stack) is not written by
// the acknowledgement that comes later.
TEST_F(DeviceFile, CancelIoEndsAPendingPipeResetForItsCaller) {
  ScriptedDevice device(L"S8");
  HANDLE h = OpenDevice(device.Path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The IN pipe's index is the control's input.
  ULONG pipe = w::kPipeIn;
  Pending reset;
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, nullptr, &reset.ov));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  // Waits up to about 5 s for the reset frame to reach the device, which never answers it on its
  // own.
  for (int i = 0; i < 5000 && device.Resets() < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(device.Resets(), 1);
  ASSERT_TRUE(CancelIo(h));
  EXPECT_EQ(WaitForSingleObject(reset.ov.hEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(reset.ov.Internal, ERROR_OPERATION_ABORTED);

  reset.ov.Internal = 0x5A5A5A5A;  // a late acknowledgement must not touch it
  std::uint8_t ok[4] = {};
  // A hand-made acknowledgement with the reset's seq and a 4-byte zero payload.
  device.SendRaw(
      w::EncodeFrame(w::FrameType::kResetDone, w::kPipeIn, device.LastRequestSeq(), ok, sizeof ok));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(reset.ov.Internal, 0x5A5A5A5Au);

  device.Queue({9});  // the stream is still in step
  std::uint8_t byte = 0;
  Pending next;
  ReadFile(h, &byte, 1, nullptr, &next.ov);
  // The one-byte read gets exactly the new transfer, so the late acknowledgement was consumed
  // without shifting later frames.
  EXPECT_EQ(Finish(h, next), std::make_pair(DWORD{0}, DWORD{1}));
  EXPECT_EQ(byte, 9);
  CloseHandle(h);
}

// Read data arrives straight in the caller's buffer: a read cancelled
// half-way gets nothing more, and the rest of its transfer is dropped
// without the stream falling out of step.
TEST_F(DeviceFile, AReadCancelledWhileItsDataArrivesGetsNoMore) {
  ScriptedDevice device(L"S7");
  HANDLE h = OpenDevice(device.Path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<std::uint8_t> buffer(4096, 0xCC);
  Pending read;
  ASSERT_FALSE(ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &read.ov));
  while (device.Requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Data that would fill the whole 4096-byte buffer.
  const std::vector<std::uint8_t> data(buffer.size(), 0x5A);
  auto frame =
      w::EncodeWordFrame(w::FrameType::kIn, w::kPipeIn, device.LastRequestSeq(), 0, data.data(), data.size());
  // The cut falls after the header, the 4-byte word before the data and 1000 data bytes, so at
  // most 1000 data bytes can land before the cancel.
  const std::size_t half = w::kHeaderSize + 4 + 1000;
  device.SendRaw({frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(half)});
  // Lets the host copy the first part into the buffer before the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(CancelIo(h));
  // The rest of the frame arrives after the cancel and must be read off the socket and discarded.
  device.SendRaw({frame.begin() + static_cast<std::ptrdiff_t>(half), frame.end()});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read.ov.Internal, ERROR_OPERATION_ABORTED);
  EXPECT_LE(std::count(buffer.begin(), buffer.end(), 0x5A), 1000);  // what came before the cancel
  // The last byte is untouched: none of the part sent after the cancel reached the buffer.
  EXPECT_EQ(buffer.back(), 0xCC);

  device.Queue({1, 2, 3});
  Pending next;
  ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &next.ov);
  // A fresh 3-byte transfer is read as itself, so the rest of the cut frame was not taken for a
  // new frame.
  EXPECT_EQ(Finish(h, next), std::make_pair(DWORD{0}, DWORD{3}));
  EXPECT_EQ(buffer[2], 3);
  CloseHandle(h);
}

// A buffer the kernel cannot write fails that read alone, the rest of its
// data dropped in step; a view whose data were shrunk under the read takes
// the data into its zero pages, and its unmap reports the loss.
TEST_F(DeviceFile, ABufferTheSocketCannotFillFailsThatReadAlone) {
  // The test relies on the emulator reporting the faulting address of a bus error.
  if (!fvtest::BusErrorsReportTheirAddress()) GTEST_SKIP() << "this emulator reports bus errors at the wrong address";
  ScriptedDevice device(L"S9");
  HANDLE h = OpenDevice(device.Path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr DWORD kSize = 3 * 4096;
  const std::vector<std::uint8_t> data(kSize, 0x5A);

  // An anonymous PROT_NONE region: three pages the kernel cannot write into.
  void* closed = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(closed, MAP_FAILED);
  device.Queue(data);
  Pending refused;
  ReadFile(h, closed, kSize, nullptr, &refused.ov);
  // The read fails with ERROR_NOACCESS and counts no bytes.
  EXPECT_EQ(Finish(h, refused), std::make_pair(DWORD{ERROR_NOACCESS}, DWORD{0}));
  munmap(closed, kSize);

  // A named three-page mapping backed by no file, viewed writable below.
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, L"Local\\ShrunkRead");
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // The object's header in the root's objects folder gives the shared-memory name behind the
  // mapping.
  fvp::kernel::ObjectHeader header{};
  std::ifstream(m_root.Path() + "/objects/obj-ShrunkRead", std::ios::binary)
      .read(reinterpret_cast<char*>(&header), sizeof header);
  const int shm = shm_open(header.shmName, O_RDWR, 0);
  ASSERT_GE(shm, 0);
  // Shrinks that shared memory to one page under the live view, so pages two and three of the view
  // lose their backing.
  ASSERT_EQ(ftruncate(shm, 4096), 0);
  close(shm);
  device.Queue(data);
  Pending cut;
  ReadFile(h, view, kSize, nullptr, &cut.ov);
  // The read still reports all kSize bytes, 12288, even though only the first page has backing.
  EXPECT_EQ(Finish(h, cut), std::make_pair(DWORD{0}, kSize));
  EXPECT_EQ(view[0], 0x5A) << "the data's first page is whole";
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);
  CloseHandle(mapping);

  // After both failed buffers the connection is still in step: a 3-byte transfer reads as 3 bytes.
  device.Queue({1, 2, 3});
  std::uint8_t buffer[8] = {};
  Pending next;
  ReadFile(h, buffer, sizeof buffer, nullptr, &next.ov);
  EXPECT_EQ(Finish(h, next), std::make_pair(DWORD{0}, DWORD{3}));
  EXPECT_EQ(buffer[2], 3);
  CloseHandle(h);
}

TEST_F(DeviceFile, LossAndBadFramesEndTheConnection) {
  // One pass per way a connection ends, each with its own serial so the two devices do not clash.
  for (bool badFrame : {false, true}) {
    ScriptedDevice device(badFrame ? L"S5" : L"S4");
    HANDLE h = OpenDevice(device.Path());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::uint8_t buffer[8];
    Pending read;
    ReadFile(h, buffer, sizeof buffer, nullptr, &read.ov);
    while (device.Requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (badFrame) {
      // Sixteen 0xEE bytes do not form a valid frame.
      std::vector<std::uint8_t> junk(16, 0xEE);
      device.SendRaw(junk);
    } else {
      device.Drop();
    }
    EXPECT_EQ(Finish(h, read).first, ERROR_DEVICE_NOT_CONNECTED);
    // Once the connection is gone, even a synchronous write with no OVERLAPPED fails the same way;
    // the handle does not reconnect.
    DWORD written = 0;
    EXPECT_FALSE(WriteFile(h, buffer, 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    CloseHandle(h);
  }
}

// Whoever waits, and however: a thread waiting on a transfer's event takes
// the device's answers in itself, and a transfer nobody waits for still
// ends (its request held back for a command is still sent).
TEST_F(DeviceFile, TransfersEndHoweverTheirCallersWait) {
  ScriptedDevice device(L"S9");
  HANDLE h = OpenDevice(device.Path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  using Clock = std::chrono::steady_clock;
  // Milliseconds elapsed since the given time point.
  auto ms = [](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  };
  std::uint8_t buffer[16] = {};

  // Nobody waits: the outcome is polled.
  device.Queue({7, 8});
  Pending polled;
  ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &polled.ov));
  DWORD bytes = 0;
  const auto start = Clock::now();
  // Polls without waiting for up to 5 s. While the read is unfinished the only allowed failure is
  // ERROR_IO_INCOMPLETE.
  while (!GetOverlappedResult(h, &polled.ov, &bytes, FALSE) && ms(start) < 5000) {
    ASSERT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(bytes, 2u);
  // The event is set by the time the polled result is in.
  EXPECT_EQ(WaitForSingleObject(polled.ov.hEvent, 0), WAIT_OBJECT_0);

  // Two threads wait at once, each for its own read.
  std::uint8_t other[16] = {};
  Pending mine, theirs;
  ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &mine.ov));
  std::pair<DWORD, DWORD> theirResult;
  std::thread waiter([&] {
    ReadFile(h, other, sizeof other, nullptr, &theirs.ov);
    theirResult = Finish(h, theirs);
  });
  while (device.Requests() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  device.Queue({1});
  // Which read gets which transfer depends on request order, so only the total, 1 + 2 = 3 bytes,
  // is checked.
  device.Queue({2, 2});
  const auto myResult = Finish(h, mine);
  waiter.join();
  EXPECT_EQ(myResult.first, 0u);
  EXPECT_EQ(theirResult.first, 0u);
  EXPECT_EQ(myResult.second + theirResult.second, 3u);

  // A wait on a device that does not answer ends by its time-out, or at
  // once by a message for the thread or a cancel from another thread (a
  // pumping wait is woken as a sleeping one is, not only at its next look).
  Pending silent;
  // Nothing is queued for this read, so the device never answers it.
  ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &silent.ov));
  auto t0 = Clock::now();
  EXPECT_EQ(WaitForSingleObject(silent.ov.hEvent, 60), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_GE(ms(t0), 60);
  // The 60 ms wait takes at least 60 ms and well under a second.
  EXPECT_LT(ms(t0), 1000);
  // From the other thread's act to the wait's end, well under a pump's
  // quarter-second look.
  Clock::time_point acted;
  // Milliseconds from the other thread's act to the end of the wait.
  auto since = [&](Clock::time_point ended) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended - acted).count();
  };
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue
  // Taken on this thread so the poster can address its queue.
  const DWORD self = GetCurrentThreadId();
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    acted = Clock::now();
    PostThreadMessageW(self, WM_USER, 0, 0);
  });
  // WAIT_OBJECT_0 + 1 means the posted message woke the wait, since the read's event is handle
  // index 0.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &silent.ov.hEvent, FALSE, 5000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  auto ended = Clock::now();
  poster.join();
  EXPECT_LT(since(ended), 200);
  // The WM_USER message is still queued and is removed here.
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_REMOVE));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    acted = Clock::now();
    CancelIo(h);
  });
  // The cancel from the other thread ends the silent read as aborted, within 200 ms of the cancel.
  EXPECT_EQ(Finish(h, silent).first, ERROR_OPERATION_ABORTED);
  ended = Clock::now();
  canceller.join();
  EXPECT_LT(since(ended), 200);
  CloseHandle(h);
}

TEST_F(DeviceFile, ControlsCheckTheirInput) {
  ScriptedDevice device(L"S6");
  HANDLE h = OpenDevice(device.Path());
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Pipe 3 is refused with ERROR_INVALID_PARAMETER.
  ULONG pipe = 3;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_RESET_PIPE, &pipe, sizeof pipe, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  pipe = 1;
  // An input of 2 bytes, shorter than a ULONG, is refused too.
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_RESET_PIPE, &pipe, 2, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // An unknown control code gives ERROR_INVALID_FUNCTION rather than a parameter error.
  EXPECT_FALSE(DeviceIoControl(h, 0x12345678, &pipe, sizeof pipe, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  // IOCTL_CANCEL_IO succeeds synchronously with nothing pending.
  EXPECT_TRUE(DeviceIoControl(h, IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, nullptr, nullptr));
  CloseHandle(h);
}

TEST_F(DeviceFile, SetupApiFollowsTheBufferSizeProtocol) {
  ScriptedDevice present(L"P1");
  // P2 is only installed, so it is known but absent.
  ASSERT_EQ(fvp::InstallDevice(Entry(L"P2", "/tmp/none.sock")), 0u);

  // all lists every entry of the class; live lists only the present ones.
  HDEVINFO all = SetupDiGetClassDevsW(&kImageClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  HDEVINFO live = SetupDiGetClassDevsW(&kImageClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(all, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{sizeof data};
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(live, nullptr, &kImageClass, 0, &data));
  // live holds exactly one interface, P1.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(live, nullptr, &kImageClass, 1, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);

  DWORD required = 0;
  // A size query with a null buffer of size 0 fails with ERROR_INSUFFICIENT_BUFFER and sets
  // required.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(live, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // required is 4 bytes for cbSize plus the path and its terminator. With a 2-byte WCHAR, a
  // 60-character path would give 4 + 61 × 2 = 126.
  EXPECT_EQ(required, 4 + (present.Path().size() + 1) * sizeof(WCHAR));
  std::vector<std::uint8_t> buffer(required);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  // A cbSize of 6 is refused with ERROR_INVALID_USER_BUFFER. cbSize must be the struct's fixed
  // size, not the buffer's size.
  detail->cbSize = 6;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(live, &data, detail, required, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // One byte short of required fails.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(live, &data, detail, required - 1, nullptr, nullptr));
  SP_DEVINFO_DATA info{sizeof info};
  // info receives the device's node, which the property and status calls below use.
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(live, &data, detail, required, nullptr, &info));
  EXPECT_EQ(std::wstring(detail->DevicePath), present.Path());

  // Properties with the same protocol.
  DWORD type = 0;
  // Properties follow the same two-call size protocol.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(live, &info, SPDRP_DRIVER, &type, nullptr, 0, &required));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // required is in bytes, so it is converted to a count of wchar_t.
  std::vector<wchar_t> text(required / sizeof(wchar_t));
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(live, &info, SPDRP_DRIVER, &type,
                                                reinterpret_cast<PBYTE>(text.data()), required, nullptr));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::wstring(text.data()), L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0007");
  wchar_t ids[128];
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyW(live, &info, SPDRP_HARDWAREID, &type,
                                                reinterpret_cast<PBYTE>(ids), sizeof ids, &required));
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(std::wstring(ids), L"USB\\VID_1234&PID_5678&REV_0100");
  // REG_MULTI_SZ: the first id is 30 characters, so its terminator sits at index 30 and the second
  // id starts at 31.
  EXPECT_EQ(std::wstring(ids + 31), L"USB\\VID_1234&PID_5678");

  // The hardware key carries SymbolicName; the node is started while present.
  HKEY key = SetupDiOpenDevRegKey(live, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
  wchar_t symbolic[128] = {};
  // The buffer size is given in bytes.
  DWORD bytes = sizeof symbolic;
  EXPECT_EQ(
      RegQueryValueExW(key, L"SymbolicName", nullptr, &type, reinterpret_cast<LPBYTE>(symbolic), &bytes), 0);
  EXPECT_EQ(std::wstring(symbolic), Entry(L"P1", "").symbolicName);
  RegCloseKey(key);
  ULONG status = 0, problem = 0;
  // DN_STARTED is set while the device is present.
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0), CR_SUCCESS);
  EXPECT_TRUE(status & DN_STARTED);

  // Without DIGCF_PRESENT the absent device is listed, and its node is not started.
  DWORD count = 0;
  while (SetupDiEnumDeviceInfo(all, count, &info)) ++count;
  // Without DIGCF_PRESENT both entries are listed, the absent P2 included.
  EXPECT_EQ(count, 2u);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(all, 1, &info));
  // The test expects index 1 to be the absent P2, whose node the config manager does not know.
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0), CR_NO_SUCH_DEVINST);

  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(all));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(live));
  // A list handle that has already been destroyed is refused with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(live));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DeviceFile, WatcherReportsArrivalAndRemoval) {
  std::mutex lock;
  std::vector<std::pair<DWORD, std::wstring>> events;
  // The callback runs on the watcher's thread, so events is guarded by lock.
  auto watcher = fvp::DeviceInterfaceWatcher::Start(kImageClass, [&](DWORD type, const auto& data) {
    std::lock_guard g(lock);
    EXPECT_EQ(data.dbcc_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
    events.emplace_back(type, data.dbcc_name);
  });
  ASSERT_TRUE(watcher);
  // Polls up to 500 × 10 ms, about 5 s, for at least n events.
  auto waitFor = [&](std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard g(lock);
        if (events.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  std::wstring path;
  {
    // Creating the device registers it (arrival); leaving the scope destroys it and its
    // registration (removal).
    ScriptedDevice device(L"W1");
    path = device.Path();
    ASSERT_TRUE(waitFor(1));
  }
  ASSERT_TRUE(waitFor(2));
  // Stopped before the check, so no callback can add events while they are read.
  watcher->Stop();
  std::lock_guard g(lock);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(DBT_DEVICEARRIVAL, path));
  EXPECT_EQ(events[1], std::make_pair(DBT_DEVICEREMOVECOMPLETE, path));
}

}  // namespace
