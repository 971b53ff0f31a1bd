// fv2650scan: scans a batch, in the manner of scanadf, and writes every
// image as a file with its metadata beside it.
//
//   fv2650scan --list
//   fv2650scan [--device PATH] [--source front|back|duplex] [--mode color|gray|mono]
//              [--resolution DPI] [--jpeg] [--output DIR] [--quiet]
//              [--driver-only [--driver PATH]]
//
// By default it is a pipeline host over the whole system: the in-process
// HAL named by the scanner's device key, the device's HAL service and the
// driver behind it (hal_scan.cpp); --list then names the installed
// scanners. --driver-only loads FV2650LD.so itself, as the service does
// (driver_scan.cpp); --list then names the attached devices. Raw images
// become PNM files (P4 for black and white, P5 gray, P6 colour), JPEG
// streams ".jpg" files; each image's last metadata document goes to a
// ".xml" file of the same name: "<DIR>/page0001-front.pnm",
// "<DIR>/page0001-front.xml". Exit status 0 when the batch was scanned, 1
// on a device condition or another failure (reported in words), 2 for bad
// arguments, 130 when Ctrl-C stopped it after a sheet.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scan_common.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: fv2650scan --list [--driver-only [--driver PATH]]\n"
               "       fv2650scan [--device PATH] [--source front|back|duplex] [--mode color|gray|mono]\n"
               "                  [--resolution DPI] [--jpeg] [--output DIR] [--quiet]\n"
               "                  [--driver-only [--driver PATH]]\n");
  return 2;
}

bool ParseArgs(int argc, char** argv, fvscan::Options* o) {
  bool driverGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--list")
      o->list = true;
    else if (arg == "--jpeg")
      o->jpeg = true;
    else if (arg == "--quiet")
      o->quiet = true;
    else if (arg == "--driver-only")
      o->driverOnly = true;
    else if (arg == "--device" && value)
      o->device = argv[++i];
    else if (arg == "--source" && value)
      o->source = argv[++i];
    else if (arg == "--mode" && value)
      o->mode = argv[++i];
    else if (arg == "--resolution" && value)
      o->resolution = std::atoi(argv[++i]);
    else if (arg == "--output" && value)
      o->output = argv[++i];
    else if (arg == "--driver" && value)
      o->driver = argv[++i], driverGiven = true;
    else
      return false;
  }
  const bool sourceOk = o->source == "front" || o->source == "back" || o->source == "duplex";
  const bool modeOk = o->mode == "color" || o->mode == "gray" || o->mode == "mono";
  return sourceOk && modeOk && o->resolution > 0 && (!driverGiven || o->driverOnly);
}

}  // namespace

int main(int argc, char** argv) {
  fvscan::Options o;
  if (!ParseArgs(argc, argv, &o)) return Usage();
  return o.driverOnly ? fvscan::ScanThroughDriver(o) : fvscan::ScanThroughHal(o);
}
