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

#include "platform/cmdline.h"
#include "scan_common.h"

namespace {

using fvp::cmdline::CommandLine;
using fvp::cmdline::Option;
using fvp::cmdline::Outcome;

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

// The options, each checked whole as it is read.
std::vector<Option> Table(fvscan::Options* o, bool* driverGiven) {
  auto on = [](bool* flag) {
    return [flag](const char*) {
      *flag = true;
      return std::string();
    };
  };
  auto text = [](std::string* field, const char* name) {
    return [field, name](const char* value) {
      if (!*value) return std::string("--") + name + " needs a value, not an empty one";
      *field = value;
      return std::string();
    };
  };
  return {
      {"list", nullptr, "name the installed scanners (with --driver-only: the attached devices)",
       on(&o->list)},
      {"device", "PATH", "the scanner's device path (default: the first scanner)",
       text(&o->device, "device")},
      {"source", "front|back|duplex", "the sides to scan (default front)", text(&o->source, "source")},
      {"mode", "color|gray|mono", "the colour mode (default color)", text(&o->mode, "mode")},
      {"resolution", "DPI", "dots per inch, 1 to 1200 (default 300)",
       [o](const char* value) {
         if (!WholeNumber(value, 1200, &o->resolution))
           return std::string("--resolution takes a number of dots per inch from 1 to 1200, not \"") + value +
                  "\"";
         return std::string();
       }},
      {"jpeg", nullptr, "JPEG streams instead of raw images", on(&o->jpeg)},
      {"output", "DIR", "the folder the images go to (default .)", text(&o->output, "output")},
      {"quiet", nullptr, "no line per image", on(&o->quiet)},
      {"driver-only", nullptr, "load FV2650LD.so itself, as the service does", on(&o->driverOnly)},
      {"driver", "PATH", "the driver --driver-only loads (default FV2650LD.so)",
       [o, driverGiven](const char* value) {
         if (!*value) return std::string("--driver needs a value, not an empty one");
         o->driver = value;
         *driverGiven = true;
         return std::string();
       }},
  };
}

// What the options say together; false with the reason in `error`.
bool CheckTogether(const fvscan::Options& o, bool driverGiven, std::string* error) {
  if (o.source != "front" && o.source != "back" && o.source != "duplex")
    return *error = "--source is front, back or duplex, not \"" + o.source + "\"", false;
  if (o.mode != "color" && o.mode != "gray" && o.mode != "mono")
    return *error = "--mode is color, gray or mono, not \"" + o.mode + "\"", false;
  if (driverGiven && !o.driverOnly) return *error = "--driver goes with --driver-only", false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fvscan::Options o;
  bool driverGiven = false;
  CommandLine line(
      "fv2650scan", Table(&o, &driverGiven),
      {"--list [--driver-only [--driver PATH]]",
       "[--device PATH] [--source front|back|duplex] [--mode color|gray|mono]",
       " [--resolution DPI] [--jpeg] [--output DIR] [--quiet]", " [--driver-only [--driver PATH]]"},
      "",
      "Exit status: 0 when the batch was scanned, 1 on a device condition or another\n"
      "failure, 2 for bad arguments, 130 when Ctrl-C stopped it after a sheet.");
  const Outcome outcome = line.Parse(argc, argv);
  if (outcome == Outcome::kHelp) {
    std::fputs(line.Usage().c_str(), stdout);
    return 0;
  }
  std::string error;
  if (outcome == Outcome::kRefused)
    error = line.Refusal().message;
  else if (line.Next() < argc)
    error = std::string("unknown option \"") + argv[line.Next()] + "\"";
  if (error.empty()) CheckTogether(o, driverGiven, &error);
  if (!error.empty()) {
    std::fprintf(stderr, "fv2650scan: %s\n%s", error.c_str(), line.Usage().c_str());
    return 2;
  }
  return o.driverOnly ? fvscan::ScanThroughDriver(o) : fvscan::ScanThroughHal(o);
}
