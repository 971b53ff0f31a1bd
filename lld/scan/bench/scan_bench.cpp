// fv2650_scan_bench: the scan path's throughput against the simulator in
// its fast mode, beside the same bytes moved through the same transport
// without the driver.
//
//   fv2650_scan_bench [--sheets N] [--resolution DPI]
//
// Phase 1 loads FV2650LD.so, binds Control and Read, and scans N duplex
// colour letter sheets (default 50 at 300 dpi) from a simulator process.
// Phase 2 starts a fresh simulator with the same sheets and reads the
// same images with the bare command transport (CFolvanixInterface over the
// device file): SET WINDOW for both sides, SCAN, and blocks of the same
// size side by side. Between them the full-stack phase scans the same
// batch from a third simulator through fv2650scan's path (the in-process
// HAL, the device's HAL service, the driver), and times a cheap control
// call's round trip through the in-process HAL and the service against a
// raw Unix-socket ping-pong between two processes (tools/scan/bench).
// Prints MB/s of the three, their ratios, the round trips per second, and
// this process's CPU time and peak resident memory for the driver phase.
//
// Divisions: measures and the driver's documents; phase 1: through the
// driver; phase 2: the same images through the bare transport; the
// report; main.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/LLDError.h"
#include "api/LLDTypes.h"
#include "device/FolvanixInterface.h"
#include "device/USBDevice.h"
#include "fvtest/settings_request.h"
#include "platform/bstr.h"
#include "platform/codec.h"
#include "platform/env.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "stack_bench.h"

namespace {

using ControlFn = BOOL (*)(PVOID, DWORD, LPCWSTR, BSTR*, PVOID, SIZE_T, PVOID, SIZE_T*, BSTR*);
using ReadFn = BOOL (*)(PVOID, PBYTE, SIZE_T*, BSTR*, DWORD*);
constexpr SIZE_T kBlock = 0x400000;

// ---- Measures and the driver's documents ------------------------------------------

struct Options {
  unsigned sheets = 50;
  int dpi = 300;
  std::string bin;  // the build's bin folder: the simulator, the driver, the tools
};

// What one phase moved, in how long, with how much of this process's CPU.
struct Figures {
  unsigned long long bytes = 0;
  double seconds = 0;
  double cpu = 0;
  double Rate() const { return bytes / 1e6 / seconds; }
};

struct Geometry {
  long width = 0, lines = 0, xres = 0, yres = 0;
};

std::string Dir(const char* argv0) {
  std::string self = argv0;
  const auto slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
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

// ---- Phase 1: through the driver ----------------------------------------------------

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

int DriverPhase(const Options& o, Figures* figures, Geometry* geometry) {
  BenchSimulator sim;
  if (!sim.Start(o.bin, o.sheets)) return std::fprintf(stderr, "cannot start the simulator\n"), 1;
  PresentEvent present(sim.path);
  DriverSession session;
  if (!session.Open(o.bin, sim.path, o.dpi) || !session.ReadSession(figures, geometry)) return 1;
  return 0;
}

// ---- Phase 2: the same images through the bare transport ----------------------------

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
  const DWORD line = static_cast<DWORD>(geometry.width * 3);
  const DWORD block = static_cast<DWORD>(kBlock / line * line);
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
  return 0;
}

// ---- The report -------------------------------------------------------------------

void Report(const Options& o, const Geometry& geometry, const Figures& driver, const Figures& bare,
            const StackFigures& stack, long peakKiB) {
  const double mb = 1e6;
  std::printf("batch: %u duplex colour sheets at %d dpi, %ld x %ld pixels per side\n", o.sheets, o.dpi,
              geometry.width, geometry.lines);
  std::printf("driver (FV2650LD.so Read): %.1f MB in %.2f s = %.1f MB/s\n", driver.bytes / mb, driver.seconds,
              driver.Rate());
  std::printf("bare transport:            %.1f MB in %.2f s = %.1f MB/s\n", bare.bytes / mb, bare.seconds,
              bare.Rate());
  const double stackRate = stack.bytes / mb / stack.seconds;
  std::printf("full stack (fv2650scan's path): %.1f MB in %.2f s = %.1f MB/s\n", stack.bytes / mb,
              stack.seconds, stackRate);
  std::printf("ratio driver / bare: %.2f, full stack / driver: %.2f\n", driver.Rate() / bare.Rate(),
              stackRate / driver.Rate());
  std::printf("control round trip (code 1, in-process HAL and service): %.0f calls/s = %.1f us\n",
              stack.controlPerSecond, 1e6 / stack.controlPerSecond);
  std::printf("control round trip (code 1, the service's proxy alone):  %.0f calls/s = %.1f us\n",
              stack.directPerSecond, 1e6 / stack.directPerSecond);
  std::printf("raw Unix-socket ping-pong (64 bytes):                    %.0f round trips/s = %.1f us\n",
              stack.pingPongPerSecond, 1e6 / stack.pingPongPerSecond);
  std::printf("ratio control / ping-pong time: %.2f\n", stack.pingPongPerSecond / stack.controlPerSecond);
  std::printf("driver process: CPU %.2f s during the scan, peak resident memory %ld KiB\n", driver.cpu,
              peakKiB);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sheets") == 0)
      o.sheets = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--resolution") == 0)
      o.dpi = std::atoi(argv[i + 1]);
  }
  o.bin = Dir(argv[0]);
  return o;
}

}  // namespace

// ---- main ---------------------------------------------------------------------------

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  char rootTemplate[] = "/tmp/fv2650-bench.XXXXXX";
  if (!mkdtemp(rootTemplate)) return 1;
  fvp::EnvSet("FV2650_ROOT", rootTemplate);
  if (RunProgram(o.bin, {"fv2650install"}) != 0)
    return std::fprintf(stderr, "cannot install the device key\n"), 1;

  // The driver's run tells the geometry; the bare run goes first once to
  // warm the allocator as the driver run does, then is measured.
  Figures driver, bare;
  Geometry geometry;
  if (int rc = DriverPhase(o, &driver, &geometry)) return rc;
  const long peak = PeakKiB();
  if (std::getenv("FV_BENCH_DRIVER_ONLY")) {
    std::printf("driver: %.1f MB in %.2f s = %.1f MB/s, CPU %.2f s\n", driver.bytes / 1e6, driver.seconds,
                driver.Rate(), driver.cpu);
    return 0;
  }
  StackFigures stack;
  if (int rc = RunStackPhase(o.bin, o.sheets, o.dpi, &stack)) return rc;
  if (int rc = BarePhase(o, geometry, &bare)) return rc;
  const double firstBare = bare.seconds;
  if (int rc = BarePhase(o, geometry, &bare)) return rc;
  std::printf("(first bare run %.2f s)\n", firstBare);
  Report(o, geometry, driver, bare, stack, peak);
  if (stack.bytes != driver.bytes) return std::fprintf(stderr, "the full stack moved other bytes\n"), 1;
  return driver.bytes == bare.bytes ? 0 : (std::fprintf(stderr, "byte counts differ\n"), 1);
}
