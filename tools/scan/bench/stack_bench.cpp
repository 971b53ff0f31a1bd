// The whole system's part of the scan benchmark; see stack_bench.h.
#include "stack_bench.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../scan_common.h"
#include "hal/QRNHAL.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/services.h"
#include "platform/sysinfo.h"

extern char** environ;

namespace {

// Round trips are timed in rounds, the three kinds taking turns within
// each round so that they see the same load; the fastest round of each
// counts, as the other work of a busy machine only ever slows a round down.
constexpr int kRounds = 5;
constexpr int kRoundTrips = 4000;

// Calls per second of kRoundTrips calls of `once`; 0 when a call fails.
template <class Fn>
double Rate(Fn once) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRoundTrips; ++i)
    if (!once()) return 0;
  return kRoundTrips / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

namespace {

// Starts `args` of `bin` with its output dropped; its process id, -1 when
// it did not start.
pid_t Spawn(const std::string& bin, std::vector<std::string> args) {
  args[0] = bin + "/" + args[0];
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs `args` of `bin` to its end with its output dropped: its exit status
// (-1 when it did not run), and what the kernel counted of it in `usage`.
int RunCounted(const std::string& bin, std::vector<std::string> args, rusage* usage) {
  const pid_t pid = Spawn(bin, std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  wait4(pid, &status, 0, usage);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunProgram(const std::string& bin, std::vector<std::string> args) {
  rusage usage{};
  return RunCounted(bin, std::move(args), &usage);
}

namespace {

// Counts the images' bytes and keeps nothing.
class Counter final : public fvscan::ImageSink {
 public:
  bool Append(LONG side, const BYTE*, std::size_t size, const std::string&, std::string*) override {
    m_pending[side == 1] += size;
    return true;
  }
  bool Pending(LONG side) const override { return m_pending[side == 1] != 0; }
  bool EndImage(LONG side, const std::string&, std::string*) override {
    m_pending[side == 1] = 0;
    return true;
  }

 private:
  std::size_t m_pending[2] = {};
};

// A child process that echoes 64-byte messages over a Unix stream socket.
class Echo {
 public:
  Echo() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    m_child = fork();
    if (m_child == 0) {
      close(fds[0]);
      char message[64];
      for (;;) {
        if (!Exact(fds[1], message, false)) _exit(0);
        if (!Exact(fds[1], message, true)) _exit(1);
      }
    }
    close(fds[1]);
    m_fd = fds[0];
  }
  ~Echo() {
    if (m_fd >= 0) close(m_fd);  // the child reads the end and leaves
    if (m_child > 0) waitpid(m_child, nullptr, 0);
  }
  bool RoundTrip() {
    char message[64] = {};
    return m_fd >= 0 && Exact(m_fd, message, true) && Exact(m_fd, message, false);
  }

 private:
  static bool Exact(int fd, char (&message)[64], bool send) {
    for (std::size_t done = 0; done < sizeof message;) {
      const ssize_t n = send ? write(fd, message + done, sizeof message - done)
                             : read(fd, message + done, sizeof message - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  int m_fd = -1;
  pid_t m_child = -1;
};

// An object of `clsid` with the device opened, for the cheapest forwarded
// control code: the in-process HAL passes code 1 on, the service answers it
// without the driver.
class ControlTarget {
 public:
  ControlTarget(const CLSID& clsid, DWORD context) {
    if (FAILED(CoCreateInstance(clsid, nullptr, context, IID_IQRNHAL, reinterpret_cast<void**>(&m_hal.p))))
      return;
    CComBSTR open((L"<HAL_CLSID>" + fvp::GuidToString(QRNHAL_SERVICE_CLSIDS[0]) + L"</HAL_CLSID>").c_str());
    BSTR out = nullptr;
    m_open = m_hal->Control(QRNHAL_CC_OPEN_SCANNER, open, &out, &m_in, &m_value) == S_OK;
    SysFreeString(out);
  }
  ~ControlTarget() {
    if (!m_open) return;
    if (m_locked) {
      LONG status = 0;
      m_hal->UnlockScanner(&status);
    }
    BSTR out = nullptr;
    m_hal->Control(QRNHAL_CC_CLOSE_SCANNER, nullptr, &out, &m_in, &m_value);
    SysFreeString(out);
  }
  bool RoundTrip() {
    if (!m_open) return false;
    BSTR reply = nullptr;
    const bool ok = m_hal->Control(QRNHAL_CC_RESERVED_1, nullptr, &reply, &m_in, &m_value) == S_OK;
    SysFreeString(reply);
    return ok;
  }
  // Locked, as the driver's status query is timed on a locked handle.
  bool Lock() {
    LONG status = 0;
    m_locked = m_open && m_hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 10000) == S_OK;
    return m_locked;
  }
  // The status query: the driver's ccGetStatus behind the service.
  bool Status() {
    if (!m_locked) return false;
    BSTR reply = nullptr;
    CComVariant status;
    status.vt = VT_UI4;
    const bool ok = m_hal->Control(QRNHAL_CC_STATUS, nullptr, &reply, &m_in, &status) == S_OK;
    SysFreeString(reply);
    return ok;
  }

 private:
  CComPtr<IQRNHAL> m_hal;
  CComVariant m_in, m_value;
  bool m_open = false;
  bool m_locked = false;
};

// The round trips, best of kRounds rounds each; 0 for a kind whose calls
// failed.
void MeasureRoundTrips(const std::function<bool()>& driverStatus, StackFigures* out) {
  Echo echo;  // forked before COM starts its threads
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
  {
    ControlTarget inproc(INPROC_CLSID, CLSCTX_INPROC_SERVER);
    ControlTarget direct(QRNHAL_SERVICE_CLSIDS[0], CLSCTX_LOCAL_SERVER);
    constexpr int kKinds = 5;
    bool ok[kKinds] = {true, true, true, inproc.Lock(), static_cast<bool>(driverStatus)};
    double* best[kKinds] = {&out->controlPerSecond, &out->directPerSecond, &out->pingPongPerSecond,
                            &out->statusPerSecond, &out->driverStatusPerSecond};
    for (int round = 0; round < kRounds; ++round) {
      const double rates[kKinds] = {Rate([&] { return inproc.RoundTrip(); }),
                                    Rate([&] { return direct.RoundTrip(); }),
                                    Rate([&] { return echo.RoundTrip(); }),
                                    ok[3] ? Rate([&] { return inproc.Status(); }) : 0,
                                    ok[4] ? Rate(driverStatus) : 0};
      for (int kind = 0; kind < kKinds; ++kind) {
        ok[kind] = ok[kind] && rates[kind] > 0;
        *best[kind] = ok[kind] ? std::max(*best[kind], rates[kind]) : 0;
      }
    }
  }
  CoUninitialize();
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU seconds and peak resident memory of the service's process, from
// /proc while it runs (zeros when it cannot be read).
void ServiceUsage(const wchar_t* name, StackFigures* out) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  const bool known =
      service && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                      sizeof status, &needed);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  if (!known || status.dwProcessId == 0) return;
  const std::string proc = "/proc/" + std::to_string(status.dwProcessId);
  std::ifstream statFile(proc + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // Fields 14 and 15 (user and system time in clock ticks) follow the
  // command's name in parentheses.
  if (const auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
    out->serviceCpu = static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  std::ifstream statusFile(proc + "/status");
  for (std::string line; std::getline(statusFile, line);)
    if (line.rfind("VmHWM:", 0) == 0) out->servicePeakKiB = std::strtol(line.c_str() + 6, nullptr, 10);
}

}  // namespace

bool BenchSimulator::Start(const std::string& bin, unsigned sheets, const std::string& serial) {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = bin + "/fv2650sim", count = std::to_string(sheets);
  std::vector<char*> args = {const_cast<char*>(program.c_str()), const_cast<char*>("--sheets"),
                             const_cast<char*>(count.c_str())};
  if (!serial.empty()) args.insert(args.end(), {const_cast<char*>("--serial"), const_cast<char*>(serial.c_str())});
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char c;
  while (rc == 0 && text.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) text += c;
  close(out[0]);
  path = text.substr(0, text.find('\n'));
  return rc == 0 && text.find("ready") != std::string::npos;
}

double BenchSimulator::Stop() {
  if (pid <= 0) return 0;
  kill(pid, SIGTERM);
  rusage usage{};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  pid = -1;
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

BenchSimulator::~BenchSimulator() { Stop(); }

int RunStackPhase(const std::string& bin, unsigned sheets, int dpi, const std::function<bool()>& driverStatus,
                  StackFigures* out) {
  BenchSimulator sim;
  if (!sim.Start(bin, sheets)) return std::fprintf(stderr, "cannot start the simulator\n"), 1;
  const char* root = std::getenv("FV2650_ROOT");
  const std::string package = std::string(root ? root : "/tmp") + "/Package";
  std::vector<std::string> install = {"fv2650install", "--service", "--folder", package};
  if (RunProgram(bin, install) != 0 || RunProgram(bin, {"fvsvc", "start", "FV2650HS_0000_0"}) != 0)
    return std::fprintf(stderr, "cannot install the HAL service\n"), 1;

  fvscan::Options o;
  o.device = sim.path;
  o.source = "duplex";
  o.mode = "color";
  o.resolution = dpi;
  o.quiet = true;
  Counter counter;
  fvscan::ScanFigures figures;
  const double cpuBefore = SelfCpu();
  int rc = fvscan::ScanThroughHal(o, &counter, &figures);
  out->cpu = SelfCpu() - cpuBefore;
  out->bytes = figures.bytes;
  out->seconds = figures.seconds;
  out->mappedBytes = fvscan::PayloadBytes(o);
  ServiceUsage(L"FV2650HS_0000_0", out);
  if (rc == 0) MeasureRoundTrips(driverStatus, out);

  install.push_back("--remove");
  RunProgram(bin, install);
  out->deviceCpu = sim.Stop();
  if (rc == 0 && (out->controlPerSecond == 0 || out->statusPerSecond == 0 || out->driverStatusPerSecond == 0)) {
    std::fprintf(stderr, "the control calls failed\n");
    rc = 1;
  }
  return rc;
}

double PingPongRate() {
  Echo echo;
  double best = 0;
  for (int round = 0; round < kRounds; ++round) best = std::max(best, Rate([&] { return echo.RoundTrip(); }));
  return best;
}

namespace {

// The peak resident memory of a running process's own memory (VmHWM), 0
// when it cannot be read.
long OwnPeakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Runs `args` of `bin` to its end with its output dropped: its exit status
// (-1 when it did not run), wall time and peak resident memory. The peak
// is read from the program while it runs: what wait4 counts carries the
// peak of this process (the benchmark maps payloads of its own) into the
// child it spawns.
int TimeProgram(const std::string& bin, std::vector<std::string> args, double* seconds, long* peakKiB) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(bin, std::move(args));
  if (pid < 0) return -1;
  int status = 0;
  *peakKiB = 0;
  for (;;) {
    *peakKiB = std::max(*peakKiB, OwnPeakKiB(pid));
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    usleep(10000);
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

unsigned long long FolderBytes(const std::string& folder) {
  unsigned long long total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error))
    total += entry.is_regular_file(error) ? entry.file_size(error) : 0;
  return total;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int RunMainJob(const std::string& bin, unsigned sheets, int dpi, int rounds, JobFigures* out) {
  const char* root = std::getenv("FV2650_ROOT");
  const std::string base = root ? root : "/tmp";
  const std::string package = base + "/Package", folder = base + "/job";
  std::vector<std::string> install = {"fv2650install", "--service", "--folder", package};
  std::vector<double> stack, driver;
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool full = (round + k) % 2 == 0;
      BenchSimulator sim;
      if (!sim.Start(bin, sheets)) return std::fprintf(stderr, "cannot start the simulator\n"), 1;
      if (full && (RunProgram(bin, install) != 0 || RunProgram(bin, {"fvsvc", "start", "FV2650HS_0000_0"}) != 0))
        return std::fprintf(stderr, "cannot install the HAL service\n"), 1;
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      std::vector<std::string> args = {"fv2650scan", "--device", sim.path, "--source", "duplex", "--mode",
                                       "color", "--resolution", std::to_string(dpi), "--quiet", "--output", folder};
      if (!full) args.push_back("--driver-only");
      double seconds = 0;
      long peak = 0;
      const int rc = TimeProgram(bin, args, &seconds, &peak);
      const unsigned long long bytes = FolderBytes(folder);
      if (full) {
        StackFigures service;
        ServiceUsage(L"FV2650HS_0000_0", &service);
        out->servicePeakKiB = service.servicePeakKiB;
        auto removal = install;
        removal.push_back("--remove");
        RunProgram(bin, removal);
      }
      std::filesystem::remove_all(folder, ignored);
      if (rc != 0) return std::fprintf(stderr, "the main job failed (%s)\n", full ? "full stack" : "driver only"), 1;
      if (out->fileBytes && bytes != out->fileBytes)
        return std::fprintf(stderr, "the main job wrote other bytes\n"), 1;
      out->fileBytes = bytes;
      (full ? stack : driver).push_back(seconds);
      long& highest = full ? out->stackPeakKiB : out->driverPeakKiB;
      highest = std::max(highest, peak);
    }
  }
  out->stackSeconds = *std::min_element(stack.begin(), stack.end());
  out->driverSeconds = *std::min_element(driver.begin(), driver.end());
  out->stackMedian = Median(stack);
  out->driverMedian = Median(driver);
  fvscan::Options job;
  job.source = "duplex";
  job.mode = "color";
  job.resolution = dpi;
  out->payloadBytes = fvscan::PayloadBytes(job);
  return 0;
}

double FreshPageMicros() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), pages = 4096;
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    void* memory = mmap(nullptr, page * pages, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 0;
    madvise(memory, page * pages, MADV_NOHUGEPAGE);  // every page its own fault
    auto* bytes = static_cast<volatile unsigned char*>(memory);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pages; ++i) bytes[i * page] = 1;
    const double micros = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / pages;
    munmap(memory, page * pages);
    best = round == 0 ? micros : std::min(best, micros);
  }
  return best;
}
