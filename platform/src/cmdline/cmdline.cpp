// Command lines from one table: the parse over getopt_long, the usage
// generated from the table.
#include "platform/cmdline.h"

#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace fvp::cmdline {

namespace {

// getopt's answer for option i of the table: above every character.
constexpr int kFirstId = 0x100;
constexpr std::size_t kLineWidth = 79;
constexpr std::size_t kMostNameWidth = 28;

// The option's name as the word wrote it: without its dashes and value.
std::string WrittenName(const char* word) {
  std::string name = word;
  name.erase(0, name.find_first_not_of('-'));
  return name.substr(0, name.find('='));
}

// `text` broken into lines of at most kLineWidth, the first after `head`,
// the others after `indent` blanks.
std::string Wrap(const std::string& head, const std::string& text, std::size_t indent) {
  std::string out = head, word;
  const std::size_t newline = head.rfind('\n');
  std::size_t column = newline == std::string::npos ? head.size() : head.size() - newline - 1;
  bool first = true;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != ' ') {
      word += text[at];
      continue;
    }
    if (word.empty()) continue;
    if (!first && column + 1 + word.size() > kLineWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    word.clear();
    first = false;
  }
  return out + "\n";
}

}  // namespace

CommandLine::CommandLine(std::string program, std::vector<Option> options, std::vector<std::string> synopsis,
                         std::string operands, std::string notes, Style style)
    : m_program(std::move(program)),
      m_options(std::move(options)),
      m_synopsis(std::move(synopsis)),
      m_operands(std::move(operands)),
      m_notes(std::move(notes)),
      m_style(style) {
  m_options.push_back({"help", nullptr, "this text", nullptr});
}

Outcome CommandLine::Parse(int argc, char** argv, int first) {
  m_problem = {};
  m_next = std::min(first, argc);
  if (first >= argc) return Outcome::kRun;
  // getopt reads from its argv[1]: the word before `first` stands for argv[0].
  char** words = argv + first - 1;
  const int count = argc - first + 1;
  std::vector<option> table;
  for (std::size_t i = 0; i < m_options.size(); ++i)
    table.push_back({m_options[i].name, m_options[i].value ? required_argument : no_argument, nullptr,
                     kFirstId + static_cast<int>(i)});
  table.push_back({nullptr, 0, nullptr, 0});
  // "+": stop at the first operand; ":": a missing value answers ':'.
  const char* shorts = m_style == kSingleDash ? "+:h" : "+:";
  const std::size_t help = m_options.size() - 1;  // the last: --help
  opterr = 0;
  optind = 0;  // a fresh start, also after an earlier parse
  auto refuse = [&](Problem::Kind kind, const char* word, const Option* option, std::string message) {
    m_problem = {kind, word, option, std::move(message)};
    m_next = first - 1 + std::min(optind, count);
    return Outcome::kRefused;
  };
  for (;;) {
    const int at = optind == 0 ? 1 : optind;
    const char* word = words[at];
    int index = -1;
    const int got = m_style == kSingleDash ? getopt_long_only(count, words, shorts, table.data(), &index)
                                           : getopt_long(count, words, shorts, table.data(), &index);
    if (got == -1) break;
    // The option met (by getopt's answer, or by optopt when it refused).
    const int id = got == ':' || got == '?' ? optopt : got;
    const Option* option = id == 'h'        ? &m_options[help]
                           : id >= kFirstId ? &m_options[static_cast<std::size_t>(id - kFirstId)]
                                            : nullptr;
    // getopt_long takes a unique abbreviation; this table does not.
    const bool helpLetter =
        option == &m_options[help] && m_style == kSingleDash && std::strcmp(word, "-h") == 0;
    if (!option || (!helpLetter && WrittenName(word) != option->name))
      return refuse(Problem::kUnknown, word, nullptr, "unknown option \"" + std::string(word) + "\"");
    if (got == ':') return refuse(Problem::kMissingValue, word, option, std::string(word) + " needs a value");
    if (got == '?')
      return refuse(Problem::kUnwantedValue, word, option,
                    std::string(word, std::strcspn(word, "=")) + " takes no value");
    if (option == &m_options[help]) {
      m_next = first - 1 + optind;
      return Outcome::kHelp;
    }
    if (std::string why = option->take(optarg); !why.empty())
      return refuse(Problem::kRefused, word, option, std::move(why));
  }
  m_next = first - 1 + optind;
  return Outcome::kRun;
}

std::string CommandLine::Usage() const {
  const std::string dash = m_style == kSingleDash ? "-" : "--";
  auto left = [&](const Option& o) { return dash + o.name + (o.value ? std::string(" ") + o.value : ""); };
  std::string out;
  const std::string head = "usage: " + m_program + " ";
  if (m_synopsis.empty()) {
    std::string all;
    for (const Option& o : m_options)
      if (o.help && o.take) all += (all.empty() ? "[" : " [") + left(o) + "]";
    if (!m_operands.empty()) all += (all.empty() ? "" : " ") + m_operands;
    // Brackets stay whole on a line: wrap at the blanks between them.
    std::string line = head, piece;
    std::size_t depth = 0;
    for (const char c : all + ' ') {
      depth += c == '[' ? 1 : 0;
      depth -= c == ']' && depth ? 1 : 0;
      if (c != ' ' || depth) {
        piece += c;
        continue;
      }
      if (line.size() > head.size() && line.size() + piece.size() > kLineWidth) {
        out += line + "\n";
        line = std::string(head.size(), ' ');
      } else if (line.size() > head.size()) {
        line += ' ';
      }
      line += piece;
      piece.clear();
    }
    out += line + "\n";
  } else {
    for (std::size_t i = 0; i < m_synopsis.size(); ++i) {
      const std::string& s = m_synopsis[i];
      if (i > 0 && !s.empty() && s[0] == ' ')  // continues the line before, after the program's name
        out += std::string(head.size() - 1, ' ') + s + "\n";
      else
        out += (i == 0 ? head : std::string(head.size() - m_program.size() - 1, ' ') + m_program + " ") + s +
               "\n";
    }
  }
  std::size_t width = 0;
  for (const Option& o : m_options)
    if (o.help) width = std::max(width, std::min(left(o).size(), kMostNameWidth));
  out += "\n";
  for (const Option& o : m_options) {
    if (!o.help) continue;
    std::string name = "  " + left(o);
    // A name too long for the column has its help on the next line.
    if (name.size() > width + 2)
      name += "\n" + std::string(width + 4, ' ');
    else
      name += std::string(width + 4 - name.size(), ' ');
    out += Wrap(name, o.help, width + 4);
  }
  if (!m_notes.empty()) out += "\n" + m_notes + (m_notes.back() == '\n' ? "" : "\n");
  return out;
}

int CommandLine::Conclude(Outcome outcome, int argc, int least, int most, int refused) const {
  if (outcome == Outcome::kHelp) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  const int operands = argc - m_next;
  if (outcome == Outcome::kRun && operands >= least && (most < 0 || operands <= most)) return -1;
  if (outcome == Outcome::kRefused)
    std::fprintf(stderr, "%s: %s\n", m_program.c_str(), m_problem.message.c_str());
  std::fputs(Usage().c_str(), stderr);
  return refused;
}

}  // namespace fvp::cmdline
