// Command lines read from one table of options: getopt_long underneath,
// the usage text generated from the same table.
//
// Contract:
// - A program lists its options once: long name, the name of its value
//   (none for a switch), one line of help and what taking it does. The
//   table gives both the parse and the usage, so the two cannot drift.
// - Options are read in order from a given word up to the first operand
//   or "--"; operands are the program's (Next() says where they start).
//   An option's value is the next word, whatever it looks like ("-1" and
//   "" included), or the text after "=" ("--index=3").
// - Names are taken whole: an abbreviation ("--res" for "--resolution") is
//   an unknown option, so a new option never changes an old command line.
// - "--help" is in every table; the parse stops there and the program
//   prints Usage() on standard output and exits 0. With kSingleDash the
//   options are written with one dash ("-v NAME", "-sep SEP") and "-h"
//   asks for help too.
// - A refusal is handed back (Problem) with a message in the house
//   wording, which a program keeps or replaces; nothing is printed but by
//   Conclude(), the common answer of a program that takes operands alone.
// - The parse uses getopt_long's process-wide state: one parse at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace fvp::cmdline {

// One option of a program's table.
struct Option {
  const char* name;   // the long name without its dashes ("serial")
  const char* value;  // the value's name in the usage ("TEXT"); nullptr for a switch
  const char* help;   // its line in the usage; nullptr leaves it out of the list
  // Takes the option: its value, or nullptr for a switch. "" when taken,
  // else the reason it is refused, in words.
  std::function<std::string(const char* value)> take;
};

// Why a command line was refused.
struct Problem {
  enum Kind {
    kUnknown,        // no option of the table has that name
    kMissingValue,   // the option's value is missing
    kUnwantedValue,  // "--switch=x": the switch takes none
    kRefused,        // the option's take() refused the value
  };
  Kind kind = kUnknown;
  std::string word;                // the command-line word at fault
  const Option* option = nullptr;  // the option concerned, when there is one
  std::string message;             // in words: take()'s reason, or the parser's
};

enum class Outcome { kRun, kHelp, kRefused };

enum Style : unsigned {
  kDoubleDash = 0,  // "--name"
  kSingleDash = 1,  // "-name"; "-h" asks for help
};

class CommandLine {
 public:
  // `program` names it in the usage; each `synopsis` line follows
  // "usage: <program> ", one that starts with a blank continues the line
  // before it, its blanks counted from the column after the program's name
  // (no synopsis: every option in brackets, then `operands`);
  // `notes` follows the list of options.
  CommandLine(std::string program, std::vector<Option> options, std::vector<std::string> synopsis = {},
              std::string operands = {}, std::string notes = {}, Style style = kDoubleDash);

  // Reads the options of argv[first] onwards, in order, calling each
  // one's take(); stops at the first operand, "--", "--help" or refusal.
  Outcome Parse(int argc, char** argv, int first = 1);

  // The index of the first word Parse() did not read (the first operand,
  // argc when there is none).
  int Next() const { return m_next; }
  // Why Parse() refused the command line.
  const Problem& Refusal() const { return m_problem; }
  // The synopsis, the options with their help, the notes.
  std::string Usage() const;

  // For a program whose words after the options are operands: -1 when
  // there are `least` to `most` of them (`most` -1: any number), else the
  // exit status once the answer is printed: 0 for --help (the usage on
  // standard output), `refused` for anything else (the reason, if any,
  // and the usage on standard error).
  int Conclude(Outcome outcome, int argc, int least, int most, int refused = 2) const;

 private:
  std::string m_program;
  std::vector<Option> m_options;  // the program's, then --help
  std::vector<std::string> m_synopsis;
  std::string m_operands;
  std::string m_notes;
  Style m_style;
  int m_next = 0;
  Problem m_problem;
};

}  // namespace fvp::cmdline
