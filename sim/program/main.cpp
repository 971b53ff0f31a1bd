// fv2650sim: registers a simulated Folvanix 2650 in the machine root's
// device table and serves it until SIGINT or SIGTERM.
//
//   fv2650sim [--serial TEXT] [--driver-index N] [--fault NAME[:COUNT]]...
//
// Faults (each applies to the next COUNT commands, default 1): split-data,
// join-status, busy, no-answer, stall-out, stall-in, reset, stale,
// short-header, overlong-tail, long-length.
//
// Prints the device's interface path, then "ready", on standard output.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fvsim/scanner.h"
#include "platform/codec.h"

namespace {

struct NamedFault {
  const char* name;
  fvsim::Fault fault;
};
constexpr NamedFault kFaults[] = {
    {"split-data", fvsim::Fault::kSplitData},     {"join-status", fvsim::Fault::kJoinStatus},
    {"busy", fvsim::Fault::kBusy},                {"no-answer", fvsim::Fault::kNoAnswer},
    {"stall-out", fvsim::Fault::kStallOut},       {"stall-in", fvsim::Fault::kStallIn},
    {"reset", fvsim::Fault::kResetConnection},    {"stale", fvsim::Fault::kStaleHandle},
    {"short-header", fvsim::Fault::kShortHeader}, {"overlong-tail", fvsim::Fault::kOverlongTail},
    {"long-length", fvsim::Fault::kLengthTooLong},
};

bool ParseFault(const std::string& text, fvsim::Fault* fault, int* count) {
  const auto colon = text.find(':');
  const std::string name = text.substr(0, colon);
  *count = colon == std::string::npos ? 1 : std::atoi(text.c_str() + colon + 1);
  if (*count <= 0) return false;
  for (const auto& f : kFaults) {
    if (name == f.name) {
      *fault = f.fault;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fvsim::ScannerOptions options;
  std::vector<std::pair<fvsim::Fault, int>> faults;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--serial" && i + 1 < argc) {
      options.serial = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--driver-index" && i + 1 < argc) {
      options.driverIndex = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--fault" && i + 1 < argc) {
      fvsim::Fault fault;
      int count = 0;
      if (!ParseFault(argv[++i], &fault, &count)) {
        std::fprintf(stderr, "fv2650sim: unknown fault %s\n", argv[i]);
        return 2;
      }
      faults.emplace_back(fault, count);
    } else {
      std::fprintf(stderr, "usage: fv2650sim [--serial TEXT] [--driver-index N] [--fault NAME[:COUNT]]...\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts

  DWORD error = 0;
  auto scanner = fvsim::SimulatedScanner::Start(options, &error);
  if (!scanner) {
    std::fprintf(stderr, "fv2650sim: cannot start the device (error %u)\n", error);
    return 1;
  }
  for (const auto& [fault, count] : faults) scanner->Engine().InjectFault(fault, count);
  std::printf("%s\nready\n", fvp::Utf8FromWide(scanner->InterfacePath()).c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  scanner.reset();
  return 0;
}
