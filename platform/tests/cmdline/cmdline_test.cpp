// The option table's parse and usage, as the programs meet them.
#include "platform/cmdline.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using fvp::cmdline::CommandLine;
using fvp::cmdline::Option;
using fvp::cmdline::Outcome;
using fvp::cmdline::Problem;

// What a parse took, in order: "name=value" or "name".
struct Taken {
  std::vector<std::string> taken;
  // Builds a fresh table whose handlers append to taken. The handlers capture this, so the Taken
  // must outlive any CommandLine made from the table. A handler accepts by returning an empty
  // string and refuses by returning a message.
  std::vector<Option> Table() {
    auto record = [this](const char* name) {
      return [this, name](const char* value) {
        taken.push_back(value ? std::string(name) + "=" + value : name);
        return std::string();
      };
    };
    // serial is a prefix of serial-number, which lets the tests show that names match whole.
    // hidden has no help text, and the usage test shows it is left out of usage while still being
    // parsed.
    return {{"serial", "TEXT", "instance part of the device path", record("serial")},
            {"serial-number", "TEXT", "GetSN's answer", record("serial-number")},
            {"on", nullptr, "a switch", record("on")},
            {"even", "N", "an even number",
             [this](const char* value) {
               // atoi gives 0 for a non-number, so such a value passes as even. The value 3 is
               // refused with the message the refusal test expects.
               if (std::atoi(value) % 2)
                 return "--even takes an even number, not \"" + std::string(value) + "\"";
               taken.push_back(std::string("even=") + value);
               return std::string();
             }},
            {"hidden", nullptr, nullptr, record("hidden")}};
  }
};

struct Parsed {
  Outcome outcome;
  std::vector<std::string> taken;
  int next;
  Problem problem;
  std::string option;  // the name of problem.option, which lives as long as its table
};

// Parses words as if typed after a program named prog, starting at index first. It copies out
// everything the tests need before line and the table go away.
Parsed Parse(std::vector<std::string> words, fvp::cmdline::Style style = fvp::cmdline::kDoubleDash,
             int first = 1) {
  // prog becomes argv[0], so with no words argc is 1 and the first option sits at index 1.
  words.insert(words.begin(), "prog");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // argv ends with a null pointer, as a real main's does; its pointers point into words, which
  // outlives the parse.
  argv.push_back(nullptr);
  Taken t;
  CommandLine line("prog", t.Table(), {}, "", "", style);
  const Outcome outcome = line.Parse(static_cast<int>(words.size()), argv.data(), first);
  const Problem& problem = line.Refusal();
  // The option's name is copied because problem.option points into the table owned by line, which
  // ends on return.
  return {outcome, t.taken, line.Next(), problem, problem.option ? problem.option->name : ""};
}

TEST(CommandLine, TakesEveryOptionInOrderUpToTheFirstOperand) {
  // next is the index of the first word not consumed. In the second row five words plus prog give
  // 6. In the '--' row the separator is consumed, so next is 3 and points at --serial.
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> taken;
    int next;
  } cases[] = {
      {{}, {}, 1},
      {{"--serial", "X", "--on", "--serial-number", "Y"}, {"serial=X", "on", "serial-number=Y"}, 6},
      {{"--serial=X", "--even=4"}, {"serial=X", "even=4"}, 3},
      // A value is the next word, whatever it looks like.
      {{"--serial", "-1", "--serial", "", "--serial", "--on"}, {"serial=-1", "serial=", "serial=--on"}, 7},
      {{"--on", "operand", "--serial", "X"}, {"on"}, 2},
      {{"--on", "--", "--serial"}, {"on"}, 3},
      {{"--hidden"}, {"hidden"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Parsed run = Parse(c.words);
    // The message is printed only to explain a failure.
    EXPECT_EQ(run.outcome, Outcome::kRun) << run.problem.message;
    EXPECT_EQ(run.taken, c.taken);
    EXPECT_EQ(run.next, c.next);
  }
}

TEST(CommandLine, RefusesWithTheWordAndTheReason) {
  const struct {
    std::vector<std::string> words;
    Problem::Kind kind;
    std::string word;
    std::string message;
  } cases[] = {
      {{"--colour"}, Problem::kUnknown, "--colour", "unknown option \"--colour\""},
      {{"--on", "-x"}, Problem::kUnknown, "-x", "unknown option \"-x\""},
      {{"-h"}, Problem::kUnknown, "-h", "unknown option \"-h\""},
      // Names are whole: no abbreviation, however unique.
      {{"--serial-n", "Y"}, Problem::kUnknown, "--serial-n", "unknown option \"--serial-n\""},
      {{"--o"}, Problem::kUnknown, "--o", "unknown option \"--o\""},
      {{"--ev=2"}, Problem::kUnknown, "--ev=2", "unknown option \"--ev=2\""},
      {{"--on", "--serial"}, Problem::kMissingValue, "--serial", "--serial needs a value"},
      {{"--on=yes"}, Problem::kUnwantedValue, "--on=yes", "--on takes no value"},
      {{"--even", "3"}, Problem::kRefused, "--even", "--even takes an even number, not \"3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Parsed run = Parse(c.words);
    EXPECT_EQ(run.outcome, Outcome::kRefused);
    EXPECT_EQ(run.problem.kind, c.kind);
    EXPECT_EQ(run.problem.word, c.word);
    EXPECT_EQ(run.problem.message, c.message);
  }
  // For a missing value, the problem also names the option from the table, not just the word
  // typed.
  EXPECT_EQ(Parse({"--on", "--serial"}).option, "serial");
}

TEST(CommandLine, HelpStopsTheParseWhereverItIs) {
  const Parsed run = Parse({"--on", "--help", "--colour"});
  EXPECT_EQ(run.outcome, Outcome::kHelp);
  EXPECT_EQ(run.taken, std::vector<std::string>{"on"});
  // --help ends the parse with kHelp, keeping what was already taken and never reading --colour.
  // Given a value, it is refused like any other switch.
  EXPECT_EQ(Parse({"--help=x"}).outcome, Outcome::kRefused);
}

TEST(CommandLine, SingleDashNamesAndAStartAfterTheCommandWords) {
  // "prog query KEY -serial X -on": the options start at word 3.
  Parsed run = Parse({"query", "KEY", "-serial", "X", "-on"}, fvp::cmdline::kSingleDash, 3);
  EXPECT_EQ(run.outcome, Outcome::kRun) << run.problem.message;
  EXPECT_EQ(run.taken, (std::vector<std::string>{"serial=X", "on"}));
  EXPECT_EQ(run.next, 6);
  run = Parse({"query", "KEY", "-on", "extra"}, fvp::cmdline::kSingleDash, 3);
  EXPECT_EQ(run.outcome, Outcome::kRun);
  EXPECT_EQ(run.next, 4) << "the operand after the options";
  // In single-dash style both -h and -help ask for help; in double-dash style -h is unknown.
  EXPECT_EQ(Parse({"-h"}, fvp::cmdline::kSingleDash).outcome, Outcome::kHelp);
  EXPECT_EQ(Parse({"-help"}, fvp::cmdline::kSingleDash).outcome, Outcome::kHelp);
  run = Parse({"-ser", "X"}, fvp::cmdline::kSingleDash);
  EXPECT_EQ(run.outcome, Outcome::kRefused);
  EXPECT_EQ(run.problem.message, "unknown option \"-ser\"");
  run = Parse({"-serial"}, fvp::cmdline::kSingleDash);
  EXPECT_EQ(run.problem.message, "-serial needs a value");
  // A second parse starts afresh.
  EXPECT_EQ(Parse({"--on", "--on"}).taken, (std::vector<std::string>{"on", "on"}));
  // With first 3, the words a and b are skipped unread.
  EXPECT_EQ(Parse({"a", "b", "--on"}, fvp::cmdline::kDoubleDash, 3).taken, std::vector<std::string>{"on"});
  // A start past the end reads nothing and reports next as argc, here 2.
  EXPECT_EQ(Parse({"a"}, fvp::cmdline::kDoubleDash, 5).next, 2) << "nothing to read";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(CommandLine, UsageListsTheTableInAColumn) {
  Taken t;
  // Usage brackets each option in the synopsis, adds --help, and lines the help up in one column
  // wide enough for the longest name and value. It appends the operands text, then the notes after
  // a blank line. hidden, having no help, is left out.
  const std::string usage = CommandLine("prog", t.Table(), {}, "FILE...", "Notes: none.").Usage();
  EXPECT_EQ(usage,
            "usage: prog [--serial TEXT] [--serial-number TEXT] [--on] [--even N] FILE...\n"
            "\n"
            "  --serial TEXT         instance part of the device path\n"
            "  --serial-number TEXT  GetSN's answer\n"
            "  --on                  a switch\n"
            "  --even N              an even number\n"
            "  --help                this text\n"
            "\n"
            "Notes: none.\n");
  // Given synopsis lines replace the generated one. The first follows 'usage: prog', and a later
  // one repeats 'prog' under it. A line that starts with blanks keeps them, after an indent as
  // wide as 'usage: prog'. Single-dash style spells the help switch -help.
  const std::string given = CommandLine("prog", {}, {"query KEY [-v NAME]", "   [-s]", "import FILE"}, "", "",
                                        fvp::cmdline::kSingleDash)
                                .Usage();
  EXPECT_EQ(given,
            "usage: prog query KEY [-v NAME]\n"
            "              [-s]\n"
            "       prog import FILE\n"
            "\n"
            "  -help  this text\n");
}

TEST(CommandLine, LongUsageLinesWrapWithinTheWidth) {
  std::vector<Option> many;
  for (const char* name : {"first-option", "second-option", "third-option", "fourth-option", "fifth-option",
                           "a-name-longer-than-the-column-of-names"})
    many.push_back({name, "VALUE",
                    "help that goes on and on, longer than one line can hold, so that it has to be broken "
                    "at a blank",
                    [](const char*) { return std::string(); }});
  const std::string usage = CommandLine("prog", many).Usage();
  // Every line, synopsis and help alike, must fit in 79 columns.
  for (const std::string& line : Lines(usage)) EXPECT_LE(line.size(), 79u) << line;
  // Synopsis continuations are indented 12 columns, the width of 'usage: prog ', and a bracketed
  // option moves to the next line whole.
  EXPECT_NE(usage.find("\n            [--third-option VALUE]"), std::string::npos)
      << "a bracket stays whole\n"
      << usage;
  // A name too long for the name column is followed by its help on the next line, indented to the
  // help column.
  EXPECT_NE(
      usage.find("  --a-name-longer-than-the-column-of-names VALUE\n                                help"),
      std::string::npos)
      << usage;
}

}  // namespace
