// The whole system's part of the scan benchmark; see stack_bench.h.
#include "stack_bench.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../scan_common.h"
#include "hal/QRNHAL.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/guid.h"

extern char** environ;

namespace {

// Round trips are timed in rounds; the fastest round counts, as the other
// work of a busy machine only ever slows a round down.
constexpr int kRounds = 5;
constexpr int kRoundTrips = 4000;

// Calls per second of the fastest of kRounds rounds of kRoundTrips calls of
// `once`; 0 when a call fails.
template <class Fn>
double BestRate(Fn once) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i)
      if (!once()) return 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, kRoundTrips / seconds);
  }
  return best;
}

// Runs a program of `bin` to its end; its exit status (-1 when it did not run).
int Run(const std::string& bin, std::vector<std::string> args) {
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
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts the images' bytes and keeps nothing.
class Counter final : public fvscan::ImageSink {
 public:
  void Append(LONG side, const BYTE*, std::size_t size) override { m_pending[side == 1] += size; }
  bool Pending(LONG side) const override { return m_pending[side == 1] != 0; }
  bool EndImage(LONG side, const std::string&, std::string*) override {
    m_pending[side == 1] = 0;
    return true;
  }

 private:
  std::size_t m_pending[2] = {};
};

// Round trips per second of the cheapest forwarded control code: the
// in-process HAL passes it on, the service answers it without the driver.
// `direct`: the same code to the service's own object, through its proxy.
double ControlRoundTrips(bool direct) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 0;
  double rate = 0;
  {
    CComPtr<IQRNHAL> hal;
    const CLSID& clsid = direct ? QRNHAL_SERVICE_CLSIDS[0] : INPROC_CLSID;
    if (SUCCEEDED(CoCreateInstance(clsid, nullptr, direct ? CLSCTX_LOCAL_SERVER : CLSCTX_INPROC_SERVER,
                                   IID_IQRNHAL, reinterpret_cast<void**>(&hal.p)))) {
      CComBSTR open((L"<HAL_CLSID>" + fvp::GuidToString(QRNHAL_SERVICE_CLSIDS[0]) + L"</HAL_CLSID>").c_str());
      BSTR out = nullptr;
      CComVariant in, value;
      if (hal->Control(QRNHAL_CC_OPEN_SCANNER, open, &out, &in, &value) == S_OK) {
        SysFreeString(out);
        rate = BestRate([&] {
          BSTR reply = nullptr;
          const bool ok = hal->Control(QRNHAL_CC_RESERVED_1, nullptr, &reply, &in, &value) == S_OK;
          SysFreeString(reply);
          return ok;
        });
        out = nullptr;
        hal->Control(QRNHAL_CC_CLOSE_SCANNER, nullptr, &out, &in, &value);
        SysFreeString(out);
      }
    }
  }
  CoUninitialize();
  return rate;
}

// Round trips per second of 64 bytes over a Unix stream socket between this
// process and a child that echoes them.
double PingPong() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    char message[64];
    for (;;) {
      std::size_t got = 0;
      while (got < sizeof message) {
        const ssize_t n = read(fds[1], message + got, sizeof message - got);
        if (n <= 0) _exit(0);
        got += static_cast<std::size_t>(n);
      }
      if (write(fds[1], message, sizeof message) != static_cast<ssize_t>(sizeof message)) _exit(1);
    }
  }
  close(fds[1]);
  char message[64] = {};
  const double rate = BestRate([&] {
    if (write(fds[0], message, sizeof message) != static_cast<ssize_t>(sizeof message)) return false;
    std::size_t got = 0;
    while (got < sizeof message) {
      const ssize_t n = read(fds[0], message + got, sizeof message - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  });
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return rate;
}

}  // namespace

bool BenchSimulator::Start(const std::string& bin, unsigned sheets) {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = bin + "/fv2650sim", count = std::to_string(sheets);
  char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--sheets"),
                  const_cast<char*>(count.c_str()), nullptr};
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char c;
  while (rc == 0 && text.find("ready\n") == std::string::npos && read(out[0], &c, 1) == 1) text += c;
  close(out[0]);
  path = text.substr(0, text.find('\n'));
  return rc == 0 && text.find("ready") != std::string::npos;
}

BenchSimulator::~BenchSimulator() {
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

int RunStackPhase(const std::string& bin, unsigned sheets, int dpi, StackFigures* out) {
  BenchSimulator sim;
  if (!sim.Start(bin, sheets)) return std::fprintf(stderr, "cannot start the simulator\n"), 1;
  const char* root = std::getenv("FV2650_ROOT");
  const std::string package = std::string(root ? root : "/tmp") + "/Package";
  std::vector<std::string> install = {"fv2650install", "--service", "--folder", package};
  if (Run(bin, install) != 0 || Run(bin, {"fvsvc", "start", "FV2650HS_0000_0"}) != 0)
    return std::fprintf(stderr, "cannot install the HAL service\n"), 1;

  fvscan::Options o;
  o.device = sim.path;
  o.source = "duplex";
  o.mode = "color";
  o.resolution = dpi;
  o.quiet = true;
  Counter counter;
  fvscan::ScanFigures figures;
  int rc = fvscan::ScanThroughHal(o, &counter, &figures);
  out->bytes = figures.bytes;
  out->seconds = figures.seconds;
  if (rc == 0) {
    out->controlPerSecond = ControlRoundTrips(false);
    out->directPerSecond = ControlRoundTrips(true);
  }
  out->pingPongPerSecond = PingPong();

  install.push_back("--remove");
  Run(bin, install);
  if (rc == 0 && out->controlPerSecond == 0) {
    std::fprintf(stderr, "the control calls failed\n");
    rc = 1;
  }
  return rc;
}
