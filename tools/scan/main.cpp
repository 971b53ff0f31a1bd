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
// streams ".jpg" files; each image's metadata document (see README.md)
// goes to a ".xml" file of the same name: "<DIR>/page0001-front.pnm",
// "<DIR>/page0001-front.xml". Exit status 0 when the batch was scanned, 1
// on a device condition or another failure (reported in words), 2 for bad
// arguments, 130 when Ctrl-C stopped it after a sheet.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// A whole number of 1 to `largest`: "300abc", "", "+3", " 3" and "0x12c"
// are refused.
bool WholeNumber(const char* text, int largest, int* value) {
  const char* end = text + std::strlen(text);
  if (text == end || *text < '0' || *text > '9') return false;
  int number = 0;
  const auto [stop, failure] = std::from_chars(text, end, number);
  if (failure != std::errc() || stop != end || number < 1 || number > largest) return false;
  *value = number;
  return true;
}

// Every option checked whole; false with the reason in `error`.
bool ParseArgs(int argc, char** argv, fvscan::Options* o, std::string* error) {
  bool driverGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takesValue = arg == "--device" || arg == "--source" || arg == "--mode" || arg == "--resolution" ||
                            arg == "--output" || arg == "--driver";
    if (takesValue && i + 1 >= argc) return *error = arg + " needs a value", false;
    if (arg == "--list")
      o->list = true;
    else if (arg == "--jpeg")
      o->jpeg = true;
    else if (arg == "--quiet")
      o->quiet = true;
    else if (arg == "--driver-only")
      o->driverOnly = true;
    else if (arg == "--device")
      o->device = argv[++i];
    else if (arg == "--source")
      o->source = argv[++i];
    else if (arg == "--mode")
      o->mode = argv[++i];
    else if (arg == "--resolution") {
      if (!WholeNumber(argv[++i], 1200, &o->resolution))
        return *error = std::string("--resolution takes a number of dots per inch from 1 to 1200, not \"") +
                        argv[i] + "\"",
               false;
    } else if (arg == "--output")
      o->output = argv[++i];
    else if (arg == "--driver")
      o->driver = argv[++i], driverGiven = true;
    else
      return *error = "unknown option \"" + arg + "\"", false;
    if (takesValue && std::strlen(argv[i]) == 0) return *error = arg + " needs a value, not an empty one", false;
  }
  if (o->source != "front" && o->source != "back" && o->source != "duplex")
    return *error = "--source is front, back or duplex, not \"" + o->source + "\"", false;
  if (o->mode != "color" && o->mode != "gray" && o->mode != "mono")
    return *error = "--mode is color, gray or mono, not \"" + o->mode + "\"", false;
  if (driverGiven && !o->driverOnly) return *error = "--driver goes with --driver-only", false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fvscan::Options o;
  std::string error;
  if (!ParseArgs(argc, argv, &o, &error)) {
    std::fprintf(stderr, "fv2650scan: %s\n", error.c_str());
    return Usage();
  }
  return o.driverOnly ? fvscan::ScanThroughDriver(o) : fvscan::ScanThroughHal(o);
}
