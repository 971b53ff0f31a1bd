// fv2650sim: registers a simulated Folvanix 2650 in the machine root's
// device table and serves it until SIGINT or SIGTERM.
//
//   fv2650sim [--serial TEXT] [--driver-index N] [--fault NAME[:COUNT]]...
//             [--sheets N | --scenario-text TEXT | --scenario FILE] [--control] [DEVICE OPTION]...
//
// The options are the table below (Table, and DeviceOptions for the values
// the device holds about itself); --help lists them with every fault. The
// sheets come from a scenario (sim/README.md gives its format; without one
// the feeder stays out and the scanning commands answer from the device
// state). --control reads panel commands from standard input, one a line,
// and answers each on a line of standard output (fvsim/panel.h).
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
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fvsim/panel.h"
#include "fvsim/scanner.h"
#include "fvsim/sheets.h"
#include "platform/cmdline.h"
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

// The faults --fault takes, for the usage.
std::string FaultNotes() {
  std::string notes = "Faults:";
  std::size_t column = notes.size();
  for (const auto& f : kFaults) {
    const std::size_t width = std::strlen(f.name) + 1;
    if (column + width > 78) {
      notes += "\n ";
      column = 1;
    }
    notes += std::string(" ") + f.name;
    column += width;
  }
  return notes;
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

// What a run of the simulator is asked for.
struct Run {
  fvsim::ScannerOptions options;
  std::vector<std::pair<fvsim::Fault, int>> faults;
  bool document = false;
  bool control = false;
  std::string scenarioText;
  bool haveScenario = false;
  std::optional<std::pair<unsigned long, unsigned long>> press;  // delay, hold
};

using fvp::cmdline::Option;

// A device option: "" when `set` took the value, else the line that names it.
Option DeviceOption(const char* name, const char* value, const char* help,
                    std::function<bool(const char*)> set) {
  return {name, value, help, [name, set = std::move(set)](const char* text) {
            return set(text) ? std::string() : std::string("bad argument --") + name + " " + text;
          }};
}

// A counter of the device: a decimal number of 32 bits.
Option Counter(const char* name, const char* help, std::uint32_t* field) {
  return DeviceOption(name, "N", help, [field](const char* text) {
    unsigned long n = 0;
    return ParseNumber(text, 10, 0xFFFFFFFFul, &n) && (*field = static_cast<std::uint32_t>(n), true);
  });
}

// The values the device holds about itself.
std::vector<Option> DeviceOptions(fvsim::ScannerOptions& options) {
  auto& d = options.device;
  auto number = [](int base, unsigned long max, auto store) {
    return [=](const char* text) {
      unsigned long n = 0;
      return ParseNumber(text, base, max, &n) && (store(n), true);
    };
  };
  auto four = [](std::string* field) {
    return [field](const char* text) {
      *field = text;
      return std::strlen(text) == 4;
    };
  };
  return {
      DeviceOption(
          "product-id", "HEX", "a sibling model of the driver's table instead of this one",
          number(16, 0xFFFF,
                 [&options](unsigned long n) { options.productId = static_cast<std::uint32_t>(n); })),
      DeviceOption("serial-number", "TEXT",
                   "GetSN's answer, 1 to 16 characters (default: the device path's serial)",
                   [&d](const char* text) {
                     d.serialNumber = text;
                     return !d.serialNumber.empty() && d.serialNumber.size() <= 16;
                   }),
      DeviceOption("firmware-revision", "TEXT", "four characters of the Inquiry answer",
                   four(&d.firmwareRevision)),
      DeviceOption("firmware-version", "TEXT", "four characters of GetVersion", four(&d.firmwareVersion)),
      Counter("total-counter", "the pages the device has fed", &d.totalCounter),
      Counter("clear-roller-count", "the count at the last roller change", &d.clearRollerScanCount),
      Counter("roller-count", "the pages since the roller change", &d.rollerScanCount),
      Counter("clear-roller-warning", "the warning count at the last roller change",
              &d.clearRollerScanWarning),
      Counter("roller-warning", "the roller count that warns", &d.rollerScanWarning),
      DeviceOption(
          "features", "HEX", "the supported-features byte of the support information",
          number(16, 0xFF, [&d](unsigned long n) { d.supportedFeatures = static_cast<std::uint8_t>(n); })),
      DeviceOption("imprinters", "none|front|back|both", "the imprinters the device has",
                   [&d](const char* text) {
                     const std::string v = text;
                     d.frontImprinter = v == "front" || v == "both";
                     d.backImprinter = v == "back" || v == "both";
                     return v == "none" || d.frontImprinter || d.backImprinter;
                   }),
      {"no-power-off", nullptr, "the device takes no power-off time",
       [&d](const char*) {
         d.powerOffSupport = false;
         return std::string();
       }},
      DeviceOption(
          "sleep-time", "N", "minutes, as the device stores them",
          number(10, 0xFFFF, [&d](unsigned long n) { d.sleepTime = static_cast<std::uint16_t>(n); })),
      DeviceOption(
          "power-off-time", "N", "minutes, as the device stores them",
          number(10, 0xFFFF, [&d](unsigned long n) { d.powerOffTime = static_cast<std::uint16_t>(n); })),
      DeviceOption("geo-id", "N", "the machine's geographical location (system setting GeoId)",
                   [](const char* text) {
                     unsigned long n = 0;
                     return ParseNumber(text, 10, 0x7FFFFFFF, &n) && fvp::SetSystemSetting("GeoId", text);
                   }),
  };
}

// The simulator's own options, then the device's.
std::vector<Option> Table(Run& run) {
  auto on = [](bool* flag) {
    return [flag](const char*) {
      *flag = true;
      return std::string();
    };
  };
  std::vector<Option> table = {
      {"serial", "TEXT", "instance part of the device path (letters and digits)",
       [&run](const char* text) {
         run.options.serial = fvp::WideFromUtf8(text);
         return std::string();
       }},
      {"driver-index", "N", "nnnn of the driver key, 0 to 9999",
       [&run](const char* text) {
         unsigned long index = 0;
         if (!ParseNumber(text, 10, 9999, &index))
           return "bad driver index " + std::string(text) + " (a number from 0 to 9999)";
         run.options.driverIndex = static_cast<unsigned>(index);
         return std::string();
       }},
      {"fault", "NAME[:COUNT]", "the next COUNT commands (default 1) meet the fault; again for another",
       [&run](const char* text) {
         fvsim::Fault fault;
         int count = 0;
         if (!ParseFault(text, &fault, &count))
           return "bad fault " + std::string(text) + " (NAME or NAME:COUNT, COUNT from 1; --help lists them)";
         run.faults.emplace_back(fault, count);
         return std::string();
       }},
      {"sheets", "N", "N plain sheets in the feeder",
       [&run](const char* text) {
         unsigned long count = 0;
         if (!ParseNumber(text, 10, 0xFFFFFFFFul, &count)) return "bad sheet count " + std::string(text);
         run.scenarioText = "sheets " + std::string(text);
         run.haveScenario = true;
         return std::string();
       }},
      {"scenario-text", "TEXT", "a scenario, \";\" between lines (sim/README.md)",
       [&run](const char* text) {
         run.scenarioText = text;
         run.haveScenario = true;
         return std::string();
       }},
      {"scenario", "FILE", "a scenario file, a regular file of at most 1 MiB",
       [&run](const char* path) {
         if (const std::string why = ReadScenarioFile(path, &run.scenarioText); !why.empty())
           return "cannot read the scenario " + std::string(path) + ": " + why;
         run.haveScenario = true;
         return std::string();
       }},
      {"control", nullptr,
       "panel commands on standard input, one a line, each answered on a line of standard output (fvsim/panel.h: "
       "press, button, cover, paper, dfd-ignore, dfd-stop, counter, lcd FILE, state)",
       on(&run.control)},
      {"document", nullptr, "a document lies in the feeder", on(&run.document)},
      {"press", "DELAY:HOLD", "the button goes down DELAY ms after the start, for HOLD ms",
       [&run](const char* text) {
         unsigned long delay = 0, hold = 0;
         const std::string v = text;
         const auto colon = v.find(':');
         if (colon == std::string::npos || !ParseNumber(v.substr(0, colon).c_str(), 10, 86400000, &delay) ||
             !ParseNumber(v.c_str() + colon + 1, 10, 86400000, &hold))
           return "bad press " + v;
         run.press.emplace(delay, hold);
         return std::string();
       }},
  };
  for (Option& o : DeviceOptions(run.options)) table.push_back(std::move(o));
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  // Every image block passes through buffers of its size; keeping freed
  // ones saves faulting their pages in again for each block.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  Run run;
  fvp::cmdline::CommandLine line(
      "fv2650sim", Table(run),
      {"[--serial TEXT] [--driver-index N] [--fault NAME[:COUNT]]...",
       " [--sheets N | --scenario-text TEXT | --scenario FILE] [--control] [DEVICE OPTION]..."},
      "", FaultNotes());
  const auto outcome = line.Parse(argc, argv);
  if (outcome == fvp::cmdline::Outcome::kHelp) {
    std::fputs(line.Usage().c_str(), stdout);
    return 0;
  }
  // A refused value says why in one line; a word out of place gets the usage too.
  if (outcome == fvp::cmdline::Outcome::kRefused && line.Refusal().kind == fvp::cmdline::Problem::kRefused) {
    std::fprintf(stderr, "fv2650sim: %s\n", line.Refusal().message.c_str());
    return 2;
  }
  if (outcome == fvp::cmdline::Outcome::kRefused || line.Next() < argc) {
    const std::string word =
        outcome == fvp::cmdline::Outcome::kRefused ? line.Refusal().word : argv[line.Next()];
    std::fprintf(stderr, "fv2650sim: bad argument %s\n%s", word.c_str(), line.Usage().c_str());
    return 2;
  }
  const fvsim::ScannerOptions& options = run.options;
  const auto& faults = run.faults;
  const bool document = run.document, control = run.control, haveScenario = run.haveScenario;
  const std::string& scenarioText = run.scenarioText;
  const auto& press = run.press;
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
