// The outside maintenance programs the configuration panel starts: the
// firmware updater (QRNFWUpd) and the ScanMinder utility (ScanMinder), one
// program built under both names.
//
// Each run appends one line to "<root>/standins/<name>.log": its arguments
// separated by tabs, as it received them. The file
// "<root>/standins/<name>.conf" tells it how to behave, one "key=value" a
// line: "seconds=N" runs N seconds before it ends, "exit=N" ends with code
// N (default 0: done).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/cmdline.h"
#include "platform/root.h"

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.find_last_of("/\\") + 1);
  // Every word is the caller's and is recorded as it came; "--help" alone
  // asks for the usage.
  fvp::cmdline::CommandLine line(name, {}, {}, "[ARGUMENT]...",
                                 "Appends its arguments to <root>/standins/" + name +
                                     ".log and behaves as <root>/standins/" + name +
                                     ".conf says: seconds=N, exit=N.");
  if (argc == 2 && line.Parse(argc, argv) == fvp::cmdline::Outcome::kHelp) {
    std::fputs(line.Usage().c_str(), stdout);
    return 0;
  }
  // Windows callers name it "QRNFWUpd.exe".
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  // The root's path helper gives folders without a trailing slash.
  const std::string folder = fvp::RootPath("standins/") + "/";
  {
    std::ofstream log(folder + name + ".log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? "\t" : "") << argv[i];
    log << "\n";
  }
  int seconds = 0, exitCode = 0;
  std::ifstream conf(folder + name + ".conf");
  for (std::string line; std::getline(conf, line);) {
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (key == "seconds") seconds = value;
    if (key == "exit") exitCode = value;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return exitCode;
}
