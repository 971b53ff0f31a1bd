// fv2650_scan_bench: the scan path's throughput against the simulator in
// its fast mode, beside the same bytes moved through the same transport
// without the driver, and beside the least any driver over this transport
// must do.
//
//   fv2650_scan_bench [--sheets N] [--resolution DPI] [--rounds R]
//                     [--job-sheets N] [--job-rounds R]
//
// The driver phase loads FV2650LD.so, binds Control and Read, and scans N
// duplex colour letter sheets (default 50 at 300 dpi) from a simulator
// process; on the locked handle it then times the status query. The bare
// phase starts a fresh simulator with the same sheets and reads the same
// images with the bare command transport (CFolvanixInterface over the
// device file): SET WINDOW for both sides, SCAN, blocks of the same size
// side by side. The raw phase is the transport's limit: a child process
// sends blocks of the same sizes over a Unix stream socket, each behind a
// frame head as the device wire frames them, and this process receives
// each block once, straight into its buffer. The three run in turn, R
// rounds (default 3), the order turned by one each round; the best round
// of each counts. Once, the full-stack phase scans the same batch from a
// third simulator through fv2650scan's path (the in-process HAL, the
// device's HAL service, the driver) and times a cheap control call's round
// trip through it against a raw Unix-socket ping-pong (stack_bench.cpp),
// and the status query through it against the driver's own, the rounds
// taking turns.
// Last, the status query and the ping-pong are timed again with both of
// their processes on one processor: a ping-pong that does no work is kept
// on one processor by the scheduler, while an exchange with some work on
// each side is spread over two and pays each wake-up of an idle one (tens
// of microseconds on a quiet virtual machine), so only the second pair of
// figures compares the two under the same scheduling.
// Then the main job as a user runs it: --job-sheets (default 100) duplex
// colour sheets at 300 dpi written to files by the fv2650scan program,
// through the full stack and with --driver-only in turn, --job-rounds
// (default 3) rounds, each run from a fresh simulator (0 sheets: skipped);
// with the front end's and the service's peak memory. Beside the figures
// it prints what this machine charges for a fresh page and for a raw
// ping-pong, and its load average before and after, so that runs on other
// machines can be compared.
// Prints each figure and each ratio, the CPU time of both sides of each
// phase (of the service's process too in the full stack), this process's
// peak resident memory after the first driver phase and the service's
// after the full stack's scan. The machine root is $FV2650_ROOT when set, else a folder of its
// own that is removed at the end.
//
// Divisions: measures and the driver's documents; the driver; the bare
// transport; the raw limit; the report; main.
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/LLDError.h"
#include "api/LLDTypes.h"
#include "device/FolvanixInterface.h"
#include "device/USBDevice.h"
#include "fvtest/settings_request.h"
#include "platform/bstr.h"
#include "platform/codec.h"
#include "platform/devwire.h"
#include "platform/env.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "stack_bench.h"

namespace {

using ControlFn = BOOL (*)(PVOID, DWORD, LPCWSTR, BSTR*, PVOID, SIZE_T, PVOID, SIZE_T*, BSTR*);
using ReadFn = BOOL (*)(PVOID, PBYTE, SIZE_T*, BSTR*, DWORD*);
constexpr SIZE_T kBlock = 0x400000;
constexpr int kStatusRounds = 5;    // the status query: the fastest of this many rounds
constexpr int kStatusCalls = 2000;  // of this many calls each

// ---- Measures and the driver's documents ------------------------------------------

struct Options {
  unsigned sheets = 50;
  int dpi = 300;
  int rounds = 3;
  unsigned jobSheets = 100;
  int jobRounds = 3;
  std::string bin;  // the build's bin folder: the simulator, the driver, the tools
};

// What one phase moved, in how long, with how much CPU on each side.
struct Figures {
  unsigned long long bytes = 0;
  double seconds = 0;
  double cpu = 0;        // this process, during the transfer
  double deviceCpu = 0;  // the simulator (or the raw sender), its whole run
  double Rate() const { return seconds > 0 ? bytes / 1e6 / seconds : 0; }
  double CpuPerGB() const { return bytes ? (cpu + deviceCpu) / (bytes / 1e9) : 0; }
};

struct Geometry {
  long width = 0, lines = 0, xres = 0, yres = 0;
  DWORD Line() const { return static_cast<DWORD>(width * 3); }
  DWORD Block() const { return static_cast<DWORD>(kBlock / Line() * Line()); }
  unsigned long long Image() const { return static_cast<unsigned long long>(Line()) * lines; }
};

std::string Dir(const char* argv0) {
  std::string self = argv0;
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
double CpuSeconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::string Take(BSTR text) {
  std::string out = text ? fvp::Utf8FromWide(std::wstring(text, ::SysStringLen(text))) : "";
  ::SysFreeString(text);
  return out;
}

// An integer element of a metadata document.
long Field(const std::string& doc, const char* name) {
  const std::string open = std::string("<") + name + ">";
  const auto at = doc.find(open);
  return at == std::string::npos ? -1 : std::atol(doc.c_str() + at + open.size());
}

// Both sides in colour at `dpi`, in the template's frame (a letter page).
std::wstring ColourRequest(int dpi) {
  fvtest::AdfRequest r;
  for (fvtest::SideRequest* side : {&r.front, &r.back}) {
    side->type = "Color";
    side->dpi = dpi;
    side->frame = false;
  }
  return fvtest::SettingsRequest(r);
}

// ---- The driver ---------------------------------------------------------------------

// FV2650LD.so bound by name, one device open and locked.
class DriverSession {
 public:
  ~DriverSession() {
    if (m_handle) {
      Call(ccUnlockScanner, nullptr);
      Call(ccCloseScanner, nullptr);
    }
  }
  bool Open(const std::string& bin, const std::string& devicePath, int dpi) {
    HMODULE module = ::LoadLibraryW(fvp::WideFromUtf8(bin + "/FV2650LD.so").c_str());
    m_control = reinterpret_cast<ControlFn>(::GetProcAddress(module, "Control"));
    m_read = reinterpret_cast<ReadFn>(::GetProcAddress(module, "Read"));
    if (!m_control || !m_read) return std::fprintf(stderr, "cannot load FV2650LD.so\n"), false;
    SIZE_T size = sizeof m_handle;
    BSTR result = nullptr;
    if (!m_control(nullptr, ccOpenScanner, fvp::WideFromUtf8(devicePath).c_str(), nullptr, nullptr, 0,
                   &m_handle, &size, &result))
      return std::fprintf(stderr, "open: %s\n", Take(result).c_str()), false;
    Take(result);
    Call(ccSetCurrentSettings, ColourRequest(dpi).c_str());
    DWORD timeout = 10000;
    result = nullptr;
    if (!m_control(m_handle, ccLockScanner, nullptr, nullptr, &timeout, sizeof timeout, nullptr, nullptr,
                   &result))
      return std::fprintf(stderr, "lock: %s\n", Take(result).c_str()), false;
    Take(result);
    return true;
  }
  // Reads the session to its end; the first image's geometry into `geometry`.
  bool ReadSession(Figures* figures, Geometry* geometry) {
    std::vector<BYTE> buffer(kBlock);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (DWORD boundary = 0; boundary != boundarySession;) {
      SIZE_T got = buffer.size();
      BSTR meta = nullptr;
      const BOOL ok = m_read(m_handle, buffer.data(), &got, &meta, &boundary);
      const std::string doc = Take(meta);
      if (!ok) return std::fprintf(stderr, "read: %s\n", doc.c_str()), false;
      figures->bytes += got;
      if (geometry->width == 0 && boundary != boundaryBlock)
        *geometry = {Field(doc, "Width"), Field(doc, "Length"), Field(doc, "X"), Field(doc, "Y")};
    }
    figures->seconds = Seconds(std::chrono::steady_clock::now() - t0);
    figures->cpu = CpuSeconds() - cpu0;
    return true;
  }
  // One status query on the locked handle.
  bool Status() {
    ULONG status = 0;
    SIZE_T size = sizeof status;
    BSTR result = nullptr;
    const BOOL ok = m_control(m_handle, ccGetStatus, nullptr, nullptr, nullptr, 0, &status, &size, &result);
    Take(result);
    return ok != FALSE;
  }
  // Status queries per second on the locked handle: the fastest round.
  double StatusRate() {
    double best = 0;
    for (int round = 0; round < kStatusRounds; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kStatusCalls; ++i)
        if (!Status()) return 0;
      best = std::max(best, kStatusCalls / Seconds(std::chrono::steady_clock::now() - t0));
    }
    return best;
  }

 private:
  void Call(DWORD code, LPCWSTR xmlIn) {
    BSTR result = nullptr;
    m_control(m_handle, code, xmlIn, nullptr, nullptr, 0, nullptr, nullptr, &result);
    Take(result);
  }

  ControlFn m_control = nullptr;
  ReadFn m_read = nullptr;
  PVOID m_handle = nullptr;
};

// The device counts as present while this event is set, as the HAL
// service keeps it on a real machine.
class PresentEvent {
 public:
  explicit PresentEvent(const std::string& devicePath)
      : m_event(::CreateEventW(nullptr, TRUE, TRUE,
                               lld::DevicePresentEventName(fvp::WideFromUtf8(devicePath)).c_str())) {}
  ~PresentEvent() { ::CloseHandle(m_event); }
  PresentEvent(const PresentEvent&) = delete;
  PresentEvent& operator=(const PresentEvent&) = delete;

 private:
  HANDLE m_event;
};

// `statusRate`, when given, receives the status queries per second.
int DriverPhase(const Options& o, Figures* figures, Geometry* geometry, double* statusRate = nullptr) {
  *figures = {};
  BenchSimulator sim;
  if (!sim.Start(o.bin, o.sheets)) return std::fprintf(stderr, "cannot start the simulator\n"), 1;
  {
    PresentEvent present(sim.path);
    DriverSession session;
    if (!session.Open(o.bin, sim.path, o.dpi) || !session.ReadSession(figures, geometry)) return 1;
    if (statusRate && (*statusRate = session.StatusRate()) == 0)
      return std::fprintf(stderr, "the status query failed\n"), 1;
  }
  figures->deviceCpu = sim.Stop();
  return 0;
}

// The status query and the raw ping-pong with this process and their
// peers on the processor it runs on; the affinity is restored after.
int OneProcessorPhase(const Options& o, double* statusRate, double* pingPong) {
  cpu_set_t before, one;
  if (sched_getaffinity(0, sizeof before, &before) != 0) return std::perror("sched_getaffinity"), 1;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return std::perror("sched_setaffinity"), 1;
  int rc = 0;
  *pingPong = PingPongRate();
  {
    BenchSimulator sim;
    if (!sim.Start(o.bin, 1)) {
      rc = (std::fprintf(stderr, "cannot start the simulator\n"), 1);
    } else {
      PresentEvent present(sim.path);
      DriverSession session;
      if (!session.Open(o.bin, sim.path, o.dpi) || (*statusRate = session.StatusRate()) == 0)
        rc = (std::fprintf(stderr, "the status query on one processor failed\n"), 1);
    }
  }
  sched_setaffinity(0, sizeof before, &before);
  return rc;
}

// The full stack's phase, with a driver session of this process on a
// simulator of its own, so that the driver's status query is timed in the
// same rounds as the one through the stack.
int StackPhase(const Options& o, StackFigures* stack) {
  BenchSimulator sim;
  if (!sim.Start(o.bin, 1, "STATUS0")) return std::fprintf(stderr, "cannot start the simulator\n"), 1;
  PresentEvent present(sim.path);
  DriverSession session;
  if (!session.Open(o.bin, sim.path, o.dpi)) return 1;
  return RunStackPhase(o.bin, o.sheets, o.dpi, [&] { return session.Status(); }, stack);
}

// ---- The bare transport -------------------------------------------------------------

// The driver's window records for the geometry the driver's run reported.
void SetWindows(const Geometry& g, WindowDescriptor* front, WindowDescriptor* back) {
  *front = WindowDescriptor{};
  front->wXRes = static_cast<WORD>(g.xres);
  front->wYRes = static_cast<WORD>(g.yres);
  front->dwWidth = static_cast<DWORD>(g.width * 1200 / g.xres);
  front->dwLength = static_cast<DWORD>(g.lines * 1200 / g.yres);
  front->byImgComposition = 5;
  front->byBitsPerPixel = 24;
  *back = *front;
  back->byWindowIdentifier = 0x80;
}

int BarePhase(const Options& o, const Geometry& geometry, Figures* figures) {
  *figures = {};
  BenchSimulator sim;
  if (!sim.Start(o.bin, o.sheets)) return std::fprintf(stderr, "cannot start the simulator\n"), 1;
  {
    PresentEvent present(sim.path);
    CUSBDevice device;
    device.SetUniqueName(fvp::WideFromUtf8(sim.path));
    CFolvanixInterface transport;
    if (!device.Open(true) || !transport.SetDevice(&device))
      return std::fprintf(stderr, "bare open failed\n"), 1;
    transport.SetTimeout(10000);
    WindowDescriptor front, back;
    SetWindows(geometry, &front, &back);
    if (!transport.SetWindow(&front) || !transport.SetWindow(&back) || !transport.Scan())
      return std::fprintf(stderr, "bare start failed\n"), 1;
    const DWORD block = geometry.Block();
    std::vector<BYTE> buffer(block);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned s = 0; s < o.sheets; ++s) {
      for (bool backSide : {false, true}) {
        for (bool end = false; !end;) {
          bool shortRead = false;
          DWORD n = 0;
          if (!transport.ReadImageData(block, buffer.data(), backSide, end, n, shortRead, 0))
            return std::fprintf(stderr, "bare read failed\n"), 1;
          figures->bytes += n;
        }
      }
    }
    figures->seconds = Seconds(std::chrono::steady_clock::now() - t0);
    figures->cpu = CpuSeconds() - cpu0;
    device.Close();
  }
  figures->deviceCpu = sim.Stop();
  return 0;
}

// ---- The raw limit ------------------------------------------------------------------

// The frame head the device wire puts before a read's data: type, pipe,
// sequence, length and the status word.
constexpr std::size_t kRawHead = 16;

bool ReceiveAll(int fd, BYTE* to, std::size_t size) {
  for (std::size_t got = 0; got < size;) {
    const ssize_t n = ::recv(fd, to + got, size - got, MSG_WAITALL);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The blocks of one image: whole blocks, then the rest.
template <class Fn>
bool ForEachBlock(const Options& o, const Geometry& g, Fn each) {
  for (unsigned image = 0; image < 2 * o.sheets; ++image)
    for (unsigned long long left = g.Image(); left > 0;) {
      const auto n = static_cast<std::size_t>(std::min<unsigned long long>(left, g.Block()));
      if (!each(n)) return false;
      left -= n;
    }
  return true;
}

int RawPhase(const Options& o, const Geometry& g, Figures* figures) {
  *figures = {};
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::vector<BYTE> block(g.Block(), 0x5A);
    BYTE head[kRawHead] = {};
    const bool sent = ForEachBlock(
        o, g, [&](std::size_t n) { return fvp::wire::SendParts(fds[1], head, kRawHead, block.data(), n); });
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  std::vector<BYTE> buffer(g.Block());
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  BYTE head[kRawHead];
  const bool received = ForEachBlock(o, g, [&](std::size_t n) {
    if (!ReceiveAll(fds[0], head, kRawHead) || !ReceiveAll(fds[0], buffer.data(), n)) return false;
    figures->bytes += n;
    return true;
  });
  figures->seconds = Seconds(std::chrono::steady_clock::now() - t0);
  figures->cpu = CpuSeconds() - cpu0;
  ::close(fds[0]);
  rusage usage{};
  int status = 0;
  ::wait4(child, &status, 0, &usage);
  figures->deviceCpu =
      usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return received && WIFEXITED(status) && WEXITSTATUS(status) == 0
             ? 0
             : (std::fprintf(stderr, "raw run failed\n"), 1);
}

// ---- The report ---------------------------------------------------------------------

// The best round of each phase.
struct Best {
  Figures driver, bare, raw;
  void Keep(Figures& best, const Figures& round) {
    if (round.Rate() > best.Rate()) best = round;
  }
};

void PrintPhase(const char* name, const Figures& f) {
  std::printf("%-28s %8.1f MB in %5.2f s = %7.1f MB/s; CPU %.2f s here + %.2f s device side = %.2f s/GB\n",
              name, f.bytes / 1e6, f.seconds, f.Rate(), f.cpu, f.deviceCpu, f.CpuPerGB());
}

void Report(const Options& o, const Geometry& geometry, const Best& best, const StackFigures& stack,
            double statusRate, double pingPong, double oneStatusRate, double onePingPong, long peakKiB) {
  std::printf("batch: %u duplex colour sheets at %d dpi, %ld x %ld pixels per side; best of %d rounds\n",
              o.sheets, o.dpi, geometry.width, geometry.lines, o.rounds);
  PrintPhase("raw one-copy limit:", best.raw);
  PrintPhase("bare transport:", best.bare);
  PrintPhase("driver (FV2650LD.so Read):", best.driver);
  const double stackRate = stack.seconds > 0 ? stack.bytes / 1e6 / stack.seconds : 0;
  const double stackCpu = stack.cpu + stack.serviceCpu + stack.deviceCpu;
  std::printf(
      "%-28s %8.1f MB in %5.2f s = %7.1f MB/s; CPU %.2f s here + %.2f s service + %.2f s device side = %.2f "
      "s/GB\n",
      "full stack (fv2650scan):", stack.bytes / 1e6, stack.seconds, stackRate, stack.cpu, stack.serviceCpu,
      stack.deviceCpu, stack.bytes ? stackCpu / (stack.bytes / 1e9) : 0);
  std::printf("ratios: driver / raw %.2f, bare / raw %.2f, driver / bare %.2f, full stack / driver %.2f\n",
              best.driver.Rate() / best.raw.Rate(), best.bare.Rate() / best.raw.Rate(),
              best.driver.Rate() / best.bare.Rate(), stackRate / best.driver.Rate());
  std::printf("  (targets: full stack / driver at least 0.7)\n");
  std::printf("status query on the locked handle:                       %.0f calls/s = %.1f us\n", statusRate,
              1e6 / statusRate);
  std::printf("status query, rounds taking turns: driver %.1f us, in-process HAL and service %.1f us; stack / "
              "driver %.2f (target at most 2)\n",
              1e6 / stack.driverStatusPerSecond, 1e6 / stack.statusPerSecond,
              stack.driverStatusPerSecond / stack.statusPerSecond);
  std::printf("control round trip (code 1, in-process HAL and service): %.0f calls/s = %.1f us\n",
              stack.controlPerSecond, 1e6 / stack.controlPerSecond);
  std::printf("control round trip (code 1, the service's proxy alone):  %.0f calls/s = %.1f us\n",
              stack.directPerSecond, 1e6 / stack.directPerSecond);
  std::printf("raw Unix-socket ping-pong (64 bytes):                    %.0f round trips/s = %.1f us\n",
              pingPong, 1e6 / pingPong);
  std::printf("ratios of time: status / ping-pong %.2f, control / ping-pong %.2f\n", pingPong / statusRate,
              pingPong / stack.controlPerSecond);
  std::printf("on one processor: status query %.1f us, raw ping-pong %.1f us; status / ping-pong %.2f\n",
              1e6 / oneStatusRate, 1e6 / onePingPong, onePingPong / oneStatusRate);
  std::printf("driver process: peak resident memory %ld KiB after the first driver run\n", peakKiB);
  const double mapped = stack.mappedBytes / 1048576.0, servicePeak = stack.servicePeakKiB / 1024.0;
  std::printf("HAL service process: peak resident memory %.1f MiB after the full stack's scan (its client maps %.1f "
              "MiB, %+.1f MiB beyond it; target at most +20: %s)\n",
              servicePeak, mapped, servicePeak - mapped, servicePeak <= mapped + 20 ? "met" : "missed");
}

void ReportJob(const Options& o, const JobFigures& job) {
  const double mib = 1024.0;
  std::printf("main job: %u duplex colour sheets at 300 dpi to files (%.1f MB), fastest of %d runs each:\n",
              o.jobSheets, job.fileBytes / 1e6, o.jobRounds);
  std::printf("  full stack %.2f s (median %.2f s), --driver-only %.2f s (median %.2f s); full stack / driver-only "
              "%.2f (target at most 1.3)\n",
              job.stackSeconds, job.stackMedian, job.driverSeconds, job.driverMedian,
              job.driverSeconds > 0 ? job.stackSeconds / job.driverSeconds : 0);
  const double payload = job.payloadBytes / 1048576.0;
  const double front = job.stackPeakKiB / mib, service = job.servicePeakKiB / mib;
  std::printf("  front end peak resident memory: full stack %.1f MiB (payload %.1f MiB, %+.1f MiB beyond it; target at "
              "most +20: %s), --driver-only %.1f MiB\n",
              front, payload, front - payload, front <= payload + 20 ? "met" : "missed", job.driverPeakKiB / mib);
  std::printf("  HAL service peak resident memory %.1f MiB (the client maps %.1f MiB, %+.1f MiB beyond it; target at "
              "most +20: %s)\n",
              service, payload, service - payload, service <= payload + 20 ? "met" : "missed");
}

// The first three fields of /proc/loadavg.
std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  double a = 0, b = 0, c = 0;
  const bool ok = std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3;
  std::fclose(f);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", a, b, c);
  return ok ? text : "unknown";
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sheets") == 0)
      o.sheets = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--resolution") == 0)
      o.dpi = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0)
      o.rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--job-sheets") == 0)
      o.jobSheets = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--job-rounds") == 0)
      o.jobRounds = std::max(1, std::atoi(argv[i + 1]));
  }
  o.bin = Dir(argv[0]);
  return o;
}

// The machine root: $FV2650_ROOT, or a folder of its own removed at the end.
class BenchRoot {
 public:
  BenchRoot() {
    if (fvp::EnvGet("FV2650_ROOT")) return;
    char pattern[] = "/tmp/fv2650-bench.XXXXXX";
    if (!::mkdtemp(pattern)) return;
    m_own = pattern;
    fvp::EnvSet("FV2650_ROOT", pattern);
  }
  ~BenchRoot() {
    std::error_code ignored;
    if (!m_own.empty()) std::filesystem::remove_all(m_own, ignored);
  }
  bool Ok() const { return fvp::EnvGet("FV2650_ROOT").has_value(); }

 private:
  std::string m_own;
};

// The phases in turn, the order turned by one each round.
int RunRounds(const Options& o, const Geometry& geometry, Best* best) {
  for (int round = 0; round < o.rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      Figures f;
      Geometry unused;
      int rc = 0;
      switch ((round + k) % 3) {
        case 0:
          rc = RawPhase(o, geometry, &f);
          best->Keep(best->raw, f);
          break;
        case 1:
          rc = BarePhase(o, geometry, &f);
          best->Keep(best->bare, f);
          break;
        default:
          rc = DriverPhase(o, &f, &unused);
          best->Keep(best->driver, f);
          break;
      }
      if (rc) return rc;
      if (f.bytes != best->driver.bytes && best->driver.bytes)
        return std::fprintf(stderr, "the phases moved different byte counts\n"), 1;
    }
  }
  return 0;
}

}  // namespace

// ---- main ---------------------------------------------------------------------------

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  const std::string loadBefore = LoadAverage();
  BenchRoot root;
  if (!root.Ok()) return 1;
  if (RunProgram(o.bin, {"fv2650install"}) != 0)
    return std::fprintf(stderr, "cannot install the device key\n"), 1;

  // The first driver run tells the geometry and times the status query.
  Best best;
  Geometry geometry;
  double statusRate = 0;
  if (int rc = DriverPhase(o, &best.driver, &geometry, &statusRate)) return rc;
  const long peak = PeakKiB();
  if (std::getenv("FV_BENCH_DRIVER_ONLY")) {
    PrintPhase("driver (FV2650LD.so Read):", best.driver);
    std::printf("status query on the locked handle: %.0f calls/s = %.1f us\n", statusRate, 1e6 / statusRate);
    return 0;
  }
  if (int rc = RunRounds(o, geometry, &best)) return rc;
  StackFigures stack;
  if (int rc = StackPhase(o, &stack)) return rc;
  double oneStatusRate = 0, onePingPong = 0;
  if (int rc = OneProcessorPhase(o, &oneStatusRate, &onePingPong)) return rc;
  Report(o, geometry, best, stack, statusRate, stack.pingPongPerSecond, oneStatusRate, onePingPong, peak);
  if (o.jobSheets > 0) {
    JobFigures job;
    if (int rc = RunMainJob(o.bin, o.jobSheets, 300, o.jobRounds, &job)) return rc;
    ReportJob(o, job);
  }
  std::printf("machine: a fresh page %.2f us, a raw ping-pong %.1f us; load average before %s, after %s\n",
              FreshPageMicros(), 1e6 / stack.pingPongPerSecond, loadBefore.c_str(), LoadAverage().c_str());
  if (stack.bytes != best.driver.bytes) return std::fprintf(stderr, "the full stack moved other bytes\n"), 1;
  return best.driver.bytes == best.bare.bytes && best.raw.bytes == best.driver.bytes
             ? 0
             : (std::fprintf(stderr, "byte counts differ\n"), 1);
}
