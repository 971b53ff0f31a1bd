// fv2650install: creates (or removes) the device key of one simulated
// scanner, so the driver finds its identity and version files.
//
//   fv2650install [--serial TEXT] [--index N] [--twain-ds PATH]
//                 [--twain-64 PATH] [--remove] [--present]
//
// --present also creates the device-present event, set, and keeps it until
// SIGINT or SIGTERM (the HAL service does this on a real machine); it
// prints "ready" once the event is set. Prints the device path first.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_key.h"
#include "platform/codec.h"
#include "platform/handle.h"

int main(int argc, char** argv) {
  fvinstall::DeviceKeyOptions options;
  bool remove = false;
  bool present = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--serial" && hasValue) {
      options.serial = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--index" && hasValue) {
      options.index = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--twain-ds" && hasValue) {
      options.twainDsPath = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--twain-64" && hasValue) {
      options.twain64Path = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--remove") {
      remove = true;
    } else if (arg == "--present") {
      present = true;
    } else {
      std::fprintf(stderr,
                   "usage: fv2650install [--serial TEXT] [--index N] [--twain-ds PATH] [--twain-64 PATH] "
                   "[--remove] [--present]\n");
      return 2;
    }
  }
  const std::wstring path = fvinstall::DevicePath(options);
  std::printf("%s\n", fvp::Utf8FromWide(path).c_str());
  const DWORD error = remove ? fvinstall::RemoveDeviceKey(options) : fvinstall::InstallDeviceKey(options);
  if (error != 0) {
    std::fprintf(stderr, "fv2650install: registry error %lu\n", static_cast<unsigned long>(error));
    return 1;
  }
  if (!present || remove) return 0;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  HANDLE event = fvinstall::CreatePresentEvent(path);
  if (!event) {
    std::fprintf(stderr, "fv2650install: cannot create the present event\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  ::CloseHandle(event);
  return 0;
}
