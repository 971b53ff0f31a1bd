// fv2650sim: registers a simulated Folvanix 2650 in the machine root's
// device table and serves it until SIGINT or SIGTERM.
//
//   fv2650sim [--serial TEXT] [--driver-index N] [--fault NAME[:COUNT]]...
//             [--sheets N | --scenario-text TEXT | --scenario FILE] [DEVICE OPTION]...
//
// Device options (the values the device holds about itself):
//   --product-id HEX          a sibling model of the driver's table instead of this one
//   --serial-number TEXT      GetSN's answer (default: the serial of the device path)
//   --firmware-revision TEXT  four characters of the Inquiry answer
//   --firmware-version TEXT   four characters of GetVersion
//   --total-counter N, --clear-roller-count N, --roller-count N,
//   --clear-roller-warning N, --roller-warning N
//   --features HEX            supported-features byte of the support information
//   --imprinters none|front|back|both
//   --no-power-off            the device takes no power-off time
//   --sleep-time N, --power-off-time N   minutes, as the device stores them
//   --document                a document lies in the feeder
//   --press DELAY:HOLD        the button goes down DELAY ms after the start, for HOLD ms
//   --geo-id N                the machine's geographical location (system setting GeoId)
//   --control                 reads panel commands from standard input, one a line, and
//                             answers each on a line of standard output (fvsim/panel.h:
//                             press, button, cover, paper, dfd-ignore, dfd-stop,
//                             counter, lcd FILE, state)
//
// Sheets (sim/README.md gives the scenario format; without one the feeder
// stays out and the scanning commands answer from the device state):
//   --sheets N                N plain sheets
//   --scenario-text TEXT      a scenario, ";" between lines
//   --scenario FILE           a scenario file
//
// Faults (each applies to the next COUNT commands, default 1): the table
// kFaults below; --help lists them.
//
// Prints the device's interface path, then "ready", on standard output.
// --help prints the usage and exits 0; a bad argument exits 2 with a line
// saying which.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fvsim/panel.h"
#include "fvsim/scanner.h"
#include "fvsim/sheets.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/sysinfo.h"

namespace {

// A scenario is a few lines; a larger file is no scenario.
constexpr unsigned kMaxScenarioBytes = 1u << 20;

struct NamedFault {
  const char* name;
  fvsim::Fault fault;
};
constexpr NamedFault kFaults[] = {
    {"split-data", fvsim::Fault::kSplitData},
    {"join-status", fvsim::Fault::kJoinStatus},
    {"busy", fvsim::Fault::kBusy},
    {"no-answer", fvsim::Fault::kNoAnswer},
    {"stall-out", fvsim::Fault::kStallOut},
    {"stall-in", fvsim::Fault::kStallIn},
    {"reset", fvsim::Fault::kResetConnection},
    {"stale", fvsim::Fault::kStaleHandle},
    {"short-header", fvsim::Fault::kShortHeader},
    {"overlong-tail", fvsim::Fault::kOverlongTail},
    {"long-length", fvsim::Fault::kLengthTooLong},
    {"cut-data", fvsim::Fault::kCutData},
    {"split-header", fvsim::Fault::kSplitHeader},
    {"stray-transfer", fvsim::Fault::kStrayTransfer},
};

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: fv2650sim [--serial TEXT] [--driver-index N] [--fault NAME[:COUNT]]...\n"
               "                 [--sheets N | --scenario-text TEXT | --scenario FILE] [DEVICE OPTION]...\n"
               "\n"
               "  --serial TEXT             instance part of the device path (letters and digits)\n"
               "  --driver-index N          nnnn of the driver key, 0 to 9999\n"
               "  --fault NAME[:COUNT]      the next COUNT commands (default 1) meet the fault\n"
               "  --sheets N                N plain sheets in the feeder\n"
               "  --scenario-text TEXT      a scenario, \";\" between lines (sim/README.md)\n"
               "  --scenario FILE           a scenario file (a regular file of at most %u bytes)\n"
               "  --control                 panel commands on standard input, one a line\n"
               "  --help                    this text\n"
               "\n"
               "Device options:\n"
               "  --product-id HEX, --serial-number TEXT, --firmware-revision TEXT,\n"
               "  --firmware-version TEXT, --total-counter N, --clear-roller-count N,\n"
               "  --roller-count N, --clear-roller-warning N, --roller-warning N,\n"
               "  --features HEX, --imprinters none|front|back|both, --no-power-off,\n"
               "  --sleep-time N, --power-off-time N, --document, --press DELAY:HOLD, --geo-id N\n"
               "\n"
               "Faults:",
               kMaxScenarioBytes);
  int column = 7;
  for (const auto& f : kFaults) {
    const int width = static_cast<int>(std::strlen(f.name)) + 1;
    if (column + width > 78) {
      std::fprintf(out, "\n ");
      column = 1;
    }
    std::fprintf(out, " %s", f.name);
    column += width;
  }
  std::fprintf(out, "\n");
}

// A number written whole in `base` (10 or 16): digits only, no sign, no
// blank, no prefix, at most `max`.
bool ParseNumber(const char* text, int base, unsigned long max, unsigned long* value) {
  if (!*text) return false;
  unsigned long v = 0;
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    if (v > (max - digit) / static_cast<unsigned long>(base)) return false;
    v = v * static_cast<unsigned long>(base) + digit;
  }
  *value = v;
  return true;
}

bool ParseFault(const std::string& text, fvsim::Fault* fault, int* count) {
  const auto colon = text.find(':');
  const std::string name = text.substr(0, colon);
  unsigned long n = 1;
  if (colon != std::string::npos && !ParseNumber(text.c_str() + colon + 1, 10, 1000000, &n)) return false;
  if (n == 0) return false;
  *count = static_cast<int>(n);
  for (const auto& f : kFaults) {
    if (name == f.name) {
      *fault = f.fault;
      return true;
    }
  }
  return false;
}

// The scenario file: a regular file of sane size, opened without blocking
// (a FIFO or a device in its place is refused, not waited on); "" on
// success, else why not.
std::string ReadScenarioFile(const std::string& path, std::string* text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_size > static_cast<off_t>(kMaxScenarioBytes))
    why = "larger than " + std::to_string(kMaxScenarioBytes) + " bytes";
  text->clear();
  char chunk[4096];
  while (why.empty()) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::strerror(errno);
    if (n <= 0) break;
    text->append(chunk, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (text->size() > kMaxScenarioBytes) why = "larger than " + std::to_string(kMaxScenarioBytes) + " bytes";
  }
  ::close(fd);
  return why;
}

// One device option with its value; false when the option is not one or
// its value is bad.
bool ParseDeviceOption(const std::string& name, const char* value, fvsim::ScannerOptions& options) {
  auto& d = options.device;
  struct Counter {
    const char* name;
    std::uint32_t* field;
  };
  const Counter counters[] = {{"--total-counter", &d.totalCounter},
                              {"--clear-roller-count", &d.clearRollerScanCount},
                              {"--roller-count", &d.rollerScanCount},
                              {"--clear-roller-warning", &d.clearRollerScanWarning},
                              {"--roller-warning", &d.rollerScanWarning}};
  unsigned long n = 0;
  for (const auto& c : counters)
    if (name == c.name)
      return ParseNumber(value, 10, 0xFFFFFFFFul, &n) && (*c.field = static_cast<std::uint32_t>(n), true);
  if (name == "--product-id")
    return ParseNumber(value, 16, 0xFFFF, &n) && (options.productId = static_cast<std::uint32_t>(n), true);
  if (name == "--features")
    return ParseNumber(value, 16, 0xFF, &n) && (d.supportedFeatures = static_cast<std::uint8_t>(n), true);
  if (name == "--sleep-time")
    return ParseNumber(value, 10, 0xFFFF, &n) && (d.sleepTime = static_cast<std::uint16_t>(n), true);
  if (name == "--power-off-time")
    return ParseNumber(value, 10, 0xFFFF, &n) && (d.powerOffTime = static_cast<std::uint16_t>(n), true);
  if (name == "--serial-number") {
    d.serialNumber = value;
    return !d.serialNumber.empty() && d.serialNumber.size() <= 16;
  }
  if (name == "--firmware-revision" || name == "--firmware-version") {
    (name == "--firmware-revision" ? d.firmwareRevision : d.firmwareVersion) = value;
    return std::strlen(value) == 4;
  }
  if (name == "--imprinters") {
    const std::string v = value;
    d.frontImprinter = v == "front" || v == "both";
    d.backImprinter = v == "back" || v == "both";
    return v == "none" || d.frontImprinter || d.backImprinter;
  }
  if (name == "--geo-id")
    return ParseNumber(value, 10, 0x7FFFFFFF, &n) && fvp::SetSystemSetting("GeoId", value);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Every image block passes through buffers of its size; keeping freed
  // ones saves faulting their pages in again for each block.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  fvsim::ScannerOptions options;
  std::vector<std::pair<fvsim::Fault, int>> faults;
  bool document = false;
  bool control = false;
  std::string scenarioText;
  bool haveScenario = false;
  std::optional<std::pair<unsigned long, unsigned long>> press;  // delay, hold
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--serial" && i + 1 < argc) {
      options.serial = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--driver-index" && i + 1 < argc) {
      unsigned long index = 0;
      if (!ParseNumber(argv[++i], 10, 9999, &index)) {
        std::fprintf(stderr, "fv2650sim: bad driver index %s (a number from 0 to 9999)\n", argv[i]);
        return 2;
      }
      options.driverIndex = static_cast<unsigned>(index);
    } else if (arg == "--fault" && i + 1 < argc) {
      fvsim::Fault fault;
      int count = 0;
      if (!ParseFault(argv[++i], &fault, &count)) {
        std::fprintf(stderr, "fv2650sim: bad fault %s (NAME or NAME:COUNT, COUNT from 1; --help lists them)\n",
                     argv[i]);
        return 2;
      }
      faults.emplace_back(fault, count);
    } else if (arg == "--no-power-off") {
      options.device.powerOffSupport = false;
    } else if ((arg == "--sheets" || arg == "--scenario-text" || arg == "--scenario") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--sheets") {
        unsigned long count = 0;
        if (!ParseNumber(value.c_str(), 10, 0xFFFFFFFFul, &count)) {
          std::fprintf(stderr, "fv2650sim: bad sheet count %s\n", value.c_str());
          return 2;
        }
        scenarioText = "sheets " + value;
      } else if (arg == "--scenario-text") {
        scenarioText = value;
      } else if (const std::string why = ReadScenarioFile(value, &scenarioText); !why.empty()) {
        std::fprintf(stderr, "fv2650sim: cannot read the scenario %s: %s\n", value.c_str(), why.c_str());
        return 2;
      }
      haveScenario = true;
    } else if (arg == "--control") {
      control = true;
    } else if (arg == "--document") {
      document = true;
    } else if (arg == "--press" && i + 1 < argc) {
      unsigned long delay = 0, hold = 0;
      const std::string v = argv[++i];
      const auto colon = v.find(':');
      if (colon == std::string::npos || !ParseNumber(v.substr(0, colon).c_str(), 10, 86400000, &delay) ||
          !ParseNumber(v.c_str() + colon + 1, 10, 86400000, &hold)) {
        std::fprintf(stderr, "fv2650sim: bad press %s\n", v.c_str());
        return 2;
      }
      press.emplace(delay, hold);
    } else if (arg.rfind("--", 0) == 0 && i + 1 < argc && ParseDeviceOption(arg, argv[i + 1], options)) {
      ++i;
    } else {
      std::fprintf(stderr, "fv2650sim: bad argument %s\n", arg.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  fvsim::Scenario scenario;
  std::string scenarioError;
  if (haveScenario && !fvsim::Scenario::Parse(scenarioText, &scenario, &scenarioError)) {
    std::fprintf(stderr, "fv2650sim: %s\n", scenarioError.c_str());
    return 2;
  }
  fvsim::SheetFeeder feeder(std::move(scenario));  // outlives the scanner below

  DWORD error = 0;
  auto scanner = fvsim::SimulatedScanner::Start(options, &error);
  if (!scanner) {
    std::fprintf(stderr, "fv2650sim: cannot start the device: error %s\n",
                 fvp::DescribeError(error, fvp::LastLinuxCause()).c_str());
    return 1;
  }
  if (press) scanner->Device().PressButton(press->second, press->first);
  if (haveScenario) feeder.Install(scanner->Engine());
  if (document) scanner->Device().Edit([](fvsim::DeviceState& s) { s.documentPresent = true; });
  for (const auto& [fault, count] : faults) scanner->Engine().InjectFault(fault, count);
  fvsim::Panel panel(scanner->Device(), scanner->Engine());
  panel.Install();  // after the feeder: an open cover stops it too
  std::printf("%s\nready\n", fvp::Utf8FromWide(scanner->InterfacePath()).c_str());
  std::fflush(stdout);
  // The reader may be blocked in a read when the simulator stops; it is
  // left behind, and runs no command once `stopping` is set.
  static std::mutex panelLock;
  static bool stopping = false;
  if (control) {
    std::thread([&panel] {
      char line[4096];
      while (std::fgets(line, sizeof line, stdin)) {
        std::lock_guard guard(panelLock);
        if (stopping) return;
        line[std::strcspn(line, "\r\n")] = 0;
        std::printf("%s\n", panel.Command(line).c_str());
        std::fflush(stdout);
      }
    }).detach();
  }
  int signal = 0;
  sigwait(&stop, &signal);
  {
    std::lock_guard guard(panelLock);
    stopping = true;
  }
  scanner.reset();
  return 0;
}
