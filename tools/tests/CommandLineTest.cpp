// Every program's command line, read from its option table: --help prints
// the usage and ends with 0, a bad option is refused with the word and the
// program's exit status for a bad command line.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"

namespace {

using CommandLines = fvtest::RootTest;

// The programs the build runs: "name=path" separated by ':'.
std::vector<std::pair<std::string, std::string>> BuildTools() {
  // Entries without '=' are skipped; the name is what each usage and refusal must start with.
  std::vector<std::pair<std::string, std::string>> tools;
  // FV_BUILD_TOOLS is a string of "name=path" entries joined by ':'.
  std::istringstream list(FV_BUILD_TOOLS);
  for (std::string entry; std::getline(list, entry, ':');)
    if (const auto equals = entry.find('='); equals != std::string::npos)
      tools.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  return tools;
}

TEST_F(CommandLines, HelpPrintsTheUsageAndEndsWell) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;  // how the usage starts
  };
  // Covers --help and -h alone, after a command's words, and before a bad option, where help must
  // still win.
  std::vector<Case> cases = {
      {{"fv2650sim", "--help"}, "usage: fv2650sim [--serial TEXT]"},
      {{"fv2650scan", "--help"}, "usage: fv2650scan --list"},
      {{"fv2650scan", "--quiet", "--help", "--bogus"}, "usage: fv2650scan"},
      {{"fv2650install", "--help"}, "usage: fv2650install [--serial TEXT]"},
      {{"fvreg", "--help"}, "usage: fvreg query  KEY"},
      {{"fvreg", "-h"}, "usage: fvreg query  KEY"},
      {{"fvreg", "query", "HKCU\\Software", "-h"}, "usage: fvreg query  KEY"},
      {{"fvsvc", "--help"}, "usage: fvsvc create NAME"},
      {{"fvsvc", "-h"}, "usage: fvsvc create NAME"},
      {{"fvsvc", "create", "Scan", "/bin/true", "--help"}, "usage: fvsvc create NAME"},
      {{"fvlogdemo", "--help"}, "usage: fvlogdemo [COMPONENT]"},
      {{"QRNFWUpd", "--help"}, "usage: QRNFWUpd [ARGUMENT]..."},
  };
  // Every build tool is also asked for help by its path, and its usage must start with its name.
  for (const auto& [name, path] : BuildTools()) cases.push_back({{path, "--help"}, "usage: " + name});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = fvtest::RunProgram(c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    // rfind at position 0 checks that standard output starts with the usage.
    EXPECT_EQ(run.out.rfind(c.usage, 0), 0u) << run.out;
    // Two spaces after "help" mark the --help entry in the option list.
    EXPECT_NE(run.out.find("help  "), std::string::npos) << "the list of options ends with --help\n"
                                                         << run.out;
    // Help writes nothing to standard error.
    EXPECT_EQ(run.err, "");
  }
  EXPECT_NE(fvtest::RunProgram({"fvreg", "--help"}).out.find("\n  -sep SEP"), std::string::npos)
      << "fvreg's options are written with one dash";
  // QRNFWUpd writes this log only when it runs, so its absence shows that --help did not run it.
  EXPECT_FALSE(std::ifstream(m_root.Path() + "/standins/QRNFWUpd.log")) << "a call for help is not a run";
  // The create with --help above must not have made Scan, so query fails with 1.
  EXPECT_EQ(fvtest::RunProgram({"fvsvc", "query", "Scan"}).code, 1) << "--help created no service";
}

TEST_F(CommandLines, ABadOptionIsRefusedWithTheWord) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string says;  // in the first line of standard error
  };
  // The status differs by program: fvreg and fvsvc commands end with 1, other bad command lines
  // with 2, and fvsvc with an unknown top-level word prints its usage with 2.
  std::vector<Case> cases = {
      {{"fv2650sim", "--bogus"}, 2, "fv2650sim: bad argument --bogus"},
      {{"fv2650sim", "--serial"}, 2, "fv2650sim: bad argument --serial"},
      {{"fv2650sim", "--imprinters", "top"}, 2, "fv2650sim: bad argument --imprinters top"},
      {{"fv2650scan", "--bogus"}, 2, "fv2650scan: unknown option \"--bogus\""},
      // Names are whole, and a value may follow "=".
      {{"fv2650scan", "--res", "300"}, 2, "fv2650scan: unknown option \"--res\""},
      {{"fv2650scan", "--resolution=0"},
       2,
       "--resolution takes a number of dots per inch from 1 to 1200, not \"0\""},
      {{"fv2650scan", "--jpeg=yes"}, 2, "fv2650scan: --jpeg takes no value"},
      {{"fv2650scan", "stray"}, 2, "fv2650scan: unknown option \"stray\""},
      {{"fv2650install", "--bogus"}, 2, "fv2650install: unknown option \"--bogus\""},
      {{"fv2650install", "--index"}, 2, "fv2650install: --index needs a value"},
      {{"fv2650install", "--index=abc"},
       2,
       "fv2650install: --index takes a number from 0 to 9999, not \"abc\""},
      {{"fvreg", "query", "HKCU\\Software", "-bogus"},
       1,
       "fvreg: unknown option -bogus of query (it takes -v, -ve, -s)"},
      {{"fvreg", "add", "HKCU\\Software", "-s"}, 1, "fvreg: unknown option -s of add"},
      {{"fvreg", "add", "HKCU\\Software", "-t"}, 1, "fvreg: -t needs an argument"},
      {{"fvreg", "-v"}, 1, "fvreg: unknown command -v"},
      {{"fvsvc", "create", "Scan", "/bin/true", "--bogus", "x"}, 1, "fvsvc: unknown option --bogus"},
      {{"fvsvc", "create", "Scan", "/bin/true", "--display"}, 1, "fvsvc: option --display needs a value"},
      {{"fvsvc", "create", "Scan", "/bin/true", "--start", "sometimes"},
       1,
       "fvsvc: unknown start type \"sometimes\""},
      {{"fvsvc", "stop", "Scan", "--bogus"}, 1, "fvsvc: unknown option --bogus"},
      {{"fvsvc", "--bogus"}, 2, "usage: fvsvc"},
      {{"fvlogdemo", "--bogus"}, 2, "fvlogdemo: unknown option \"--bogus\""},
      {{"fvlogdemo", "one", "two"}, 2, "usage: fvlogdemo"},
  };
  for (const auto& [name, path] : BuildTools()) {
    const int code = name == "fv_rescomp" ? 1 : 2;  // a bad build step, as its other failures
    cases.push_back({{path, "--bogus"}, code, name + ": unknown option \"--bogus\""});
    // Run with no arguments, each build tool prints its usage.
    cases.push_back({{path}, code, "usage: " + name});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto run = fvtest::RunProgram(c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    // Only the first line of standard error is searched.
    EXPECT_NE(run.err.substr(0, run.err.find('\n')).find(c.says), std::string::npos) << run.err;
    // "ready" on standard output would mean the program went on to run.
    EXPECT_EQ(run.out.find("ready"), std::string::npos);
  }
  // None of the refused create cases may have left a service behind.
  EXPECT_EQ(fvtest::RunProgram({"fvsvc", "query", "Scan"}).code, 1) << "no refused create made the service";
}

}  // namespace
