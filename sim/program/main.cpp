// fv2650sim: registers a simulated Folvanix 2650 in the machine root's
// device table and serves it until SIGINT or SIGTERM.
//
//   fv2650sim [--serial TEXT] [--driver-index N]
//
// Prints the device's interface path, then "ready", on standard output.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fvsim/scanner.h"
#include "platform/codec.h"

int main(int argc, char** argv) {
  fvsim::ScannerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--serial" && i + 1 < argc) {
      options.serial = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--driver-index" && i + 1 < argc) {
      options.driverIndex = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: fv2650sim [--serial TEXT] [--driver-index N]\n");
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
  std::printf("%s\nready\n", fvp::Utf8FromWide(scanner->InterfacePath()).c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  scanner.reset();
  return 0;
}
