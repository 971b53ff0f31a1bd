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
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "device_key.h"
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

struct Geometry {
  long width = 0, lines = 0, xres = 0, yres = 0;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned sheets = 50;
  int dpi = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--sheets") == 0) sheets = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--resolution") == 0) dpi = std::atoi(argv[i + 1]);
  }
  const std::string bin = Dir(argv[0]);
  char rootTemplate[] = "/tmp/fv2650-bench.XXXXXX";
  if (!mkdtemp(rootTemplate)) return 1;
  fvp::EnvSet("FV2650_ROOT", rootTemplate);
  fvinstall::InstallDeviceKey({});

  // ---- Phase 1: through the driver --------------------------------------------
  unsigned long long driverBytes = 0;
  double driverSeconds = 0, driverCpu = 0;
  Geometry geometry;
  auto driverPhase = [&]() -> int {
    BenchSimulator sim;
    if (!sim.Start(bin, sheets)) return std::fprintf(stderr, "cannot start the simulator\n"), 1;
    HANDLE present =
        ::CreateEventW(nullptr, TRUE, TRUE, lld::DevicePresentEventName(fvp::WideFromUtf8(sim.path)).c_str());
    HMODULE module = ::LoadLibraryW(fvp::WideFromUtf8(bin + "/FV2650LD.so").c_str());
    auto control = reinterpret_cast<ControlFn>(::GetProcAddress(module, "Control"));
    auto readFn = reinterpret_cast<ReadFn>(::GetProcAddress(module, "Read"));
    if (!control || !readFn) return std::fprintf(stderr, "cannot load FV2650LD.so\n"), 1;
    PVOID handle = nullptr;
    SIZE_T size = sizeof handle;
    BSTR result = nullptr;
    if (!control(nullptr, ccOpenScanner, fvp::WideFromUtf8(sim.path).c_str(), nullptr, nullptr, 0, &handle,
                 &size, &result))
      return std::fprintf(stderr, "open: %s\n", Take(result).c_str()), 1;
    Take(result);
    const std::string dpiText = std::to_string(dpi);
    auto side = [&](const char* id, const char* stream) {
      return std::string("<Item ID=\"") + id + "\" IsSet=\"true\"><Streams><List><Item ID=\"" + stream +
             "\" IsSet=\"true\"><Format><JPEGTransfer><Enum><Value IsCurrent=\"true\">Off</Value></Enum>"
             "</JPEGTransfer></Format><Resolutions><Enum><Value IsCurrent=\"true\">" +
             dpiText + "</Value></Enum></Resolutions></Item></List></Streams></Item>";
    };
    const std::wstring request = fvp::WideFromUtf8(
        "<Scanner><DocumentSources><List><Item ID=\"ADF\"><ImageSources><List>" + side("Front1", "Color1") +
        side("Back1", "Color2") + "</List></ImageSources></Item></List></DocumentSources></Scanner>");
    control(handle, ccSetCurrentSettings, request.c_str(), nullptr, nullptr, 0, nullptr, nullptr, &result);
    Take(result);
    DWORD timeout = 10000;
    if (!control(handle, ccLockScanner, nullptr, nullptr, &timeout, sizeof timeout, nullptr, nullptr, &result))
      return std::fprintf(stderr, "lock: %s\n", Take(result).c_str()), 1;
    Take(result);

    std::vector<BYTE> buffer(kBlock);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
      SIZE_T got = buffer.size();
      BSTR meta = nullptr;
      DWORD boundary = 0;
      const BOOL ok = readFn(handle, buffer.data(), &got, &meta, &boundary);
      const std::string doc = Take(meta);
      if (!ok) return std::fprintf(stderr, "read: %s\n", doc.c_str()), 1;
      driverBytes += got;
      if (geometry.width == 0 && boundary != boundaryBlock) {
        geometry = {Field(doc, "Width"), Field(doc, "Length"), Field(doc, "X"), Field(doc, "Y")};
      }
      if (boundary == boundarySession) break;
    }
    driverSeconds = Seconds(std::chrono::steady_clock::now() - t0);
    driverCpu = CpuSeconds() - cpu0;
    control(handle, ccUnlockScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &result);
    Take(result);
    control(handle, ccCloseScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &result);
    Take(result);
    ::CloseHandle(present);
    return 0;
  };

  // ---- Phase 2: the same images through the bare transport ----------------------
  unsigned long long bareBytes = 0;
  double bareSeconds = 0;
  auto barePhase = [&]() -> int {
    bareBytes = 0;
    BenchSimulator sim;
    if (!sim.Start(bin, sheets)) return std::fprintf(stderr, "cannot start the simulator\n"), 1;
    HANDLE present =
        ::CreateEventW(nullptr, TRUE, TRUE, lld::DevicePresentEventName(fvp::WideFromUtf8(sim.path)).c_str());
    CUSBDevice device;
    device.SetUniqueName(fvp::WideFromUtf8(sim.path));
    CFolvanixInterface transport;
    if (!device.Open(true) || !transport.SetDevice(&device)) return std::fprintf(stderr, "bare open failed\n"), 1;
    transport.SetTimeout(10000);
    WindowDescriptor window{};
    window.wXRes = static_cast<WORD>(geometry.xres);
    window.wYRes = static_cast<WORD>(geometry.yres);
    window.dwWidth = static_cast<DWORD>(geometry.width * 1200 / geometry.xres);
    window.dwLength = static_cast<DWORD>(geometry.lines * 1200 / geometry.yres);
    window.byImgComposition = 5;
    window.byBitsPerPixel = 24;
    WindowDescriptor back = window;
    back.byWindowIdentifier = 0x80;
    if (!transport.SetWindow(&window) || !transport.SetWindow(&back) || !transport.Scan())
      return std::fprintf(stderr, "bare start failed\n"), 1;
    const DWORD line = static_cast<DWORD>(geometry.width * 3);
    const DWORD block = static_cast<DWORD>(kBlock / line * line);
    std::vector<BYTE> buffer(block);
    const auto t0 = std::chrono::steady_clock::now();
    for (unsigned s = 0; s < sheets; ++s) {
      for (bool backSide : {false, true}) {
        for (bool end = false; !end;) {
          bool shortRead = false;
          DWORD n = 0;
          if (!transport.ReadImageData(block, buffer.data(), backSide, end, n, shortRead, 0))
            return std::fprintf(stderr, "bare read failed\n"), 1;
          bareBytes += n;
        }
      }
    }
    bareSeconds = Seconds(std::chrono::steady_clock::now() - t0);
    device.Close();
    ::CloseHandle(present);
    return 0;
  };

  // The driver's run tells the geometry; the bare run goes first once to
  // warm the allocator as the driver run does, then is measured.
  if (int rc = driverPhase()) return rc;
  const long peak = PeakKiB();
  if (std::getenv("FV_BENCH_DRIVER_ONLY")) {
    std::printf("driver: %.1f MB in %.2f s = %.1f MB/s, CPU %.2f s\n", driverBytes / 1e6, driverSeconds,
                driverBytes / 1e6 / driverSeconds, driverCpu);
    return 0;
  }
  StackFigures stack;
  if (int rc = RunStackPhase(bin, sheets, dpi, &stack)) return rc;
  if (int rc = barePhase()) return rc;
  const double firstBare = bareSeconds;
  if (int rc = barePhase()) return rc;
  std::printf("(first bare run %.2f s)\n", firstBare);

  const double mb = 1e6;
  const double driverRate = driverBytes / mb / driverSeconds, bareRate = bareBytes / mb / bareSeconds;
  std::printf("batch: %u duplex colour sheets at %d dpi, %ld x %ld pixels per side\n", sheets, dpi, geometry.width,
              geometry.lines);
  std::printf("driver (FV2650LD.so Read): %.1f MB in %.2f s = %.1f MB/s\n", driverBytes / mb, driverSeconds,
              driverRate);
  std::printf("bare transport:            %.1f MB in %.2f s = %.1f MB/s\n", bareBytes / mb, bareSeconds, bareRate);
  const double stackRate = stack.bytes / mb / stack.seconds;
  std::printf("full stack (fv2650scan's path): %.1f MB in %.2f s = %.1f MB/s\n", stack.bytes / mb,
              stack.seconds, stackRate);
  std::printf("ratio driver / bare: %.2f, full stack / driver: %.2f\n", driverRate / bareRate,
              stackRate / driverRate);
  std::printf("control round trip (code 1, in-process HAL and service): %.0f calls/s = %.1f us\n",
              stack.controlPerSecond, 1e6 / stack.controlPerSecond);
  std::printf("control round trip (code 1, the service's proxy alone):  %.0f calls/s = %.1f us\n",
              stack.directPerSecond, 1e6 / stack.directPerSecond);
  std::printf("raw Unix-socket ping-pong (64 bytes):                    %.0f round trips/s = %.1f us\n",
              stack.pingPongPerSecond, 1e6 / stack.pingPongPerSecond);
  std::printf("ratio control / ping-pong time: %.2f\n", stack.pingPongPerSecond / stack.controlPerSecond);
  std::printf("driver process: CPU %.2f s during the scan, peak resident memory %ld KiB\n", driverCpu, peak);
  if (stack.bytes != driverBytes) return std::fprintf(stderr, "the full stack moved other bytes\n"), 1;
  return driverBytes == bareBytes ? 0 : (std::fprintf(stderr, "byte counts differ\n"), 1);
}
