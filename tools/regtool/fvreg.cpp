// fvreg: the registry from the command line, as an installer or an
// administrator uses it (query, add, delete, export, import). See README.md.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "reg_text.h"

namespace {

// A root key the tool can name; ParseKey accepts either spelling, and printed and exported paths
// use longName.
struct Root {
  const char* shortName;
  const char* longName;
  HKEY key;
};
// Only these three roots are accepted. ParseKey searches this table, and KeyPath keeps a pointer
// into it that stays valid because the table has static storage.
const Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
    {"HKCR", "HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
};

// Thrown for anything that ends the command with exit code 1.
struct Failure {
  // main prints this on standard error after "fvreg: " and returns 1. It may span lines, because
  // command errors have the usage appended.
  std::string message;
};

// Names the common registry status codes in a few words and hands every other code to
// fvp::ErrorText.
std::string ErrorText(LSTATUS code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return "not found";
    case ERROR_ACCESS_DENIED: return "access denied";
    case ERROR_INVALID_PARAMETER: return "invalid parameter";
    case ERROR_KEY_DELETED: return "key deleted";
    case ERROR_REGISTRY_IO_FAILED: return "registry store failed";
    case ERROR_REGISTRY_CORRUPT: return "registry store corrupt";
    default: return fvp::ErrorText(static_cast<DWORD>(code));
  }
}

// The reason the platform recorded, when there is one ("...: owned by uid 5").
void Check(LSTATUS code, const std::string& what) {
  // Success returns quietly and any other code throws, so callers can chain registry calls without
  // testing each result. A denied open of HKLM\X reads "HKEY_LOCAL_MACHINE\X: access denied (N)",
  // where N is the numeric code.
  if (code == ERROR_SUCCESS) return;
  std::string message = what + ": " + ErrorText(code) + " (" + std::to_string(code) + ")";
  // The platform's cause is added only when it is non-null and non-empty.
  if (const char* cause = fvp::LastLinuxCause(); cause && *cause) message += " - " + std::string(cause);
  throw Failure{message};
}

std::string Upper(std::string s) {
  // Each char goes through unsigned char first, because std::toupper on a negative char value is
  // undefined.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A key path split into its root and the rest.
struct KeyPath {
  const Root* root;
  std::wstring sub;
  // Rebuilds the path with the long root name, so "hkcu\A" prints as "HKEY_CURRENT_USER\A"; an
  // empty sub gives the root name alone.
  std::string Text() const { return std::string(root->longName) + (sub.empty() ? "" : "\\" + fvp::Utf8FromWide(sub)); }
};

// Only the root part is case-folded and the rest is kept as written. Trailing backslashes are
// dropped, so "HKCU\A\\" and "HKCU\A" name the same key. "HKCU" or "HKCU\" give an empty sub,
// which callers treat as the root itself. An unknown or empty root throws.
KeyPath ParseKey(const std::string& text) {
  auto slash = text.find('\\');
  std::string head = Upper(text.substr(0, slash));
  for (const Root& root : kRoots) {
    if (head == root.shortName || head == root.longName) {
      std::string rest = slash == std::string::npos ? "" : text.substr(slash + 1);
      while (!rest.empty() && rest.back() == '\\') rest.pop_back();
      return {&root, fvp::WideFromUtf8(rest)};
    }
  }
  throw Failure{"unknown root key in \"" + text + "\" (HKLM, HKCU or HKCR)"};
}

// An open key that closes itself.
class OpenKey {
 public:
  // With create set, RegCreateKeyExW makes the key when it is missing; otherwise a missing key
  // fails. Either failure throws through Check with the path before the object exists, so the
  // destructor never runs for it.
  OpenKey(const KeyPath& path, REGSAM sam, bool create) {
    LSTATUS rc = create ? RegCreateKeyExW(path.root->key, path.sub.c_str(), 0, nullptr, 0, sam, nullptr, &m_key,
                                          nullptr)
                        : RegOpenKeyExW(path.root->key, path.sub.c_str(), 0, sam, &m_key);
    Check(rc, path.Text());
  }
  ~OpenKey() { RegCloseKey(m_key); }
  // Copies are deleted so each handle is closed exactly once.
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

std::vector<std::wstring> SubKeyNames(HKEY key) {
  std::vector<std::wstring> names;
  // Enumerates by index from zero until ERROR_NO_MORE_ITEMS; any other failure throws.
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // Reset every round because the call overwrites cch with the name's length, which then sizes
    // the wstring.
    DWORD cch = 256;
    LSTATUS rc = RegEnumKeyExW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return names;
    Check(rc, "enumerating subkeys");
    names.emplace_back(name, cch);
  }
}

// A buffer for cb bytes of any type's data (string types take wchar_t).
std::vector<BYTE> DataBuffer(DWORD cb) { return std::vector<BYTE>((cb + 1) / 2 * sizeof(wchar_t) + sizeof(wchar_t)); }

// Every value of a key with its stored bytes.
std::vector<fvreg::Value> Values(HKEY key) {
  // Asks once for the longest name and data sizes so one pair of buffers fits every value.
  DWORD maxName = 0, maxData = 0;
  Check(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                         nullptr, nullptr),
        "reading the key");
  std::vector<fvreg::Value> values;
  for (DWORD i = 0;; ++i) {
    // The extra element leaves room for the name's terminator.
    std::vector<wchar_t> name(maxName + 1);
    // DataBuffer counts wide characters rather than bytes: maxData 5 gives (5+1)/2 + 1 = 4
    // wchar_t, more than maxData bytes. Only maxData is passed as the buffer's length.
    std::vector<BYTE> data = DataBuffer(maxData);
    auto cch = static_cast<DWORD>(name.size());
    // cb is reset to maxData before each call because RegEnumValueW replaces it with the size
    // actually read.
    DWORD cb = maxData, type = 0;
    LSTATUS rc = RegEnumValueW(key, i, name.data(), &cch, nullptr, &type, data.data(), &cb);
    if (rc == ERROR_NO_MORE_ITEMS) return values;
    Check(rc, "enumerating values");
    values.push_back({std::wstring(name.data(), cch), type, fvp::registry::BytesFromRead(type, data.data(), cb)});
  }
}

// The first read, with no buffer, learns the type and size; the second fetches the bytes. A
// missing value gives nullopt instead of throwing, so Query can report it by name.
std::optional<fvreg::Value> FindValue(HKEY key, const std::wstring& name) {
  DWORD cb = 0, type = 0;
  LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &cb);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  Check(rc, "reading the value");
  std::vector<BYTE> data = DataBuffer(cb);
  Check(RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &cb), "reading the value");
  return fvreg::Value{name, type, fvp::registry::BytesFromRead(type, data.data(), cb)};
}

void PrintValue(const fvreg::Value& v) {
  // The default value, whose name is empty, shows as "(Default)"; columns are separated by four
  // spaces.
  std::cout << "    " << (v.name.empty() ? std::string("(Default)") : fvp::Utf8FromWide(v.name)) << "    "
            << fvreg::TypeName(v.type) << "    " << fvreg::DisplayData(v.type, v.data) << "\n";
}

// Prints the key's path and values, then its subkeys. Without recurse the subkeys are only listed
// as full paths, after a blank line when there are any. With recurse each child gets a blank line,
// is opened read-only and printed the same way, depth first.
void QueryTree(HKEY key, const std::string& path, bool recurse) {
  std::cout << path << "\n";
  for (const auto& v : Values(key)) PrintValue(v);
  std::vector<std::wstring> subs = SubKeyNames(key);
  if (!recurse) {
    if (!subs.empty()) std::cout << "\n";
    for (const auto& s : subs) std::cout << path << "\\" << fvp::Utf8FromWide(s) << "\n";
    return;
  }
  for (const auto& s : subs) {
    std::cout << "\n";
    HKEY child = nullptr;
    Check(RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &child), path + "\\" + fvp::Utf8FromWide(s));
    QueryTree(child, path + "\\" + fvp::Utf8FromWide(s), true);
    RegCloseKey(child);
  }
}

// Writes a blank line, then "[path]", then one FormatValueLine line per value, then each subkey's
// section depth first, so every section follows its parent's. Import reads these lines back.
void ExportTree(HKEY key, const std::string& path, std::ostream& out) {
  out << "\n[" << path << "]\n";
  for (const auto& v : Values(key)) out << fvreg::FormatValueLine(v) << "\n";
  for (const auto& s : SubKeyNames(key)) {
    HKEY child = nullptr;
    Check(RegOpenKeyExW(key, s.c_str(), 0, KEY_READ, &child), path + "\\" + fvp::Utf8FromWide(s));
    ExportTree(child, path + "\\" + fvp::Utf8FromWide(s), out);
    RegCloseKey(child);
  }
}

void SetValue(HKEY key, const fvreg::Value& v, const std::string& where) {
  DWORD cb = 0;
  // BufferForWrite sets cb to the byte count that RegSetValueExW is given.
  std::vector<BYTE> buffer = fvp::registry::BufferForWrite(v.type, v.data, cb);
  Check(RegSetValueExW(key, v.name.c_str(), 0, v.type, buffer.data(), cb), where);
}

// Options after the key: -v NAME, -ve, -va, -s, -t TYPE, -d DATA, -sep SEP;
// each command takes only its own, each at most once.
struct Options {
  // Unset means no value was named; an empty string means the default value.
  std::optional<std::wstring> value;  // -v NAME, or "" for -ve
  bool allValues = false;
  bool recurse = false;
  // Stored upper-cased by the -t setter and looked up exactly by DataFor.
  std::string type = "REG_SZ";
  // Optional so DataFor can tell a missing -d from an empty one: a missing -d gives numbers 0,
  // while ParseNumber refuses an empty one.
  std::optional<std::string> data;
  // The two characters backslash and zero, not a NUL; DisplayData shows REG_MULTI_SZ breaks the
  // same way.
  std::string separator = "\\0";
  // Lets Add refuse -t, -d or -sep when no value is named.
  bool typeOrData = false;  // -t, -d or -sep given
};

using fvp::cmdline::CommandLine;
using fvp::cmdline::Option;
using fvp::cmdline::Outcome;

// Every option of every command, each filling `o`.
std::vector<Option> AllOptions(Options& o) {
  // Makes a setter for a text option that stores the argument, upper-cased when upper is set, and
  // marks given. Every setter here captures o by reference, so o must outlive the table. Setters
  // return an empty string when they accept.
  auto text = [](std::string* field, bool* given, bool upper) {
    return [=](const char* value) {
      *field = upper ? Upper(value) : value;
      *given = true;
      return std::string();
    };
  };
  return {
      {"v", "NAME", "the value NAME",
       [&o](const char* name) {
         o.value = fvp::WideFromUtf8(name);
         return std::string();
       }},
      {"ve", nullptr, "the key's default value",
       [&o](const char*) {
         o.value = L"";
         return std::string();
       }},
      {"va", nullptr, "every value of the key",
       [&o](const char*) {
         o.allValues = true;
         return std::string();
       }},
      {"s", nullptr, "every subkey too, all the way down",
       [&o](const char*) {
         o.recurse = true;
         return std::string();
       }},
      {"t", "TYPE", "the value's type (default REG_SZ)", text(&o.type, &o.typeOrData, true)},
      {"d", "DATA", "the value's data",
       [&o](const char* data) {
         o.data = data;
         o.typeOrData = true;
         return std::string();
       }},
      {"sep", "SEP", "what separates the strings of REG_MULTI_SZ data (default \\0)",
       text(&o.separator, &o.typeOrData, false)},
  };
}

// The command line of fvreg with `options`; its usage lists them.
CommandLine Fvreg(std::vector<Option> options) {
  // Program name, option table, one usage line per command and a closing note about KEY.
  return CommandLine(
      "fvreg", std::move(options),
      {"query  KEY [-v NAME | -ve] [-s]", "add    KEY [-v NAME | -ve] [-t TYPE] [-d DATA] [-sep SEP]",
       "delete KEY [-v NAME | -ve | -va]", "export KEY [FILE]", "import FILE"},
      "", "KEY is HKLM\\..., HKCU\\... or HKCR\\... (or HKEY_LOCAL_MACHINE\\... and so on).",
      fvp::cmdline::kSingleDash);
}

std::string Usage() {
  // The setters capture this Options but are never called; the table only supplies the usage text.
  Options unused;
  return Fvreg(AllOptions(unused)).Usage();
}

// Asked for the usage after a command's key.
struct Help {};

// Keeps only the options named in allowed, parses args from index from, and returns the filled
// Options. It throws Help when usage is asked for and Failure on any refusal.
Options ParseOptions(const std::vector<std::string>& args, std::size_t from, const std::string& command,
                     const std::vector<std::string>& allowed) {
  Options o;
  std::vector<std::string> seen;
  std::vector<Option> table;
  for (Option& option : AllOptions(o)) {
    // a is the option as typed, such as "-ve", matching the spelling in allowed.
    const std::string a = std::string("-") + option.name;
    if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) continue;
    // Wraps each setter to refuse repeats. -v, -ve and -va share the slot "-v", so "-v A -ve"
    // gives "only one of -v, -ve and -va", while "-s -s" gives "-s given twice". seen lives until
    // this function returns, after parsing ends.
    option.take = [&seen, a, take = std::move(option.take)](const char* value) {
      // -v, -ve and -va name the values: one of them.
      const bool names = a == "-v" || a == "-ve" || a == "-va";
      const std::string slot = names ? "-v" : a;
      if (std::find(seen.begin(), seen.end(), slot) != seen.end())
        return names ? std::string("only one of -v, -ve and -va") : a + " given twice";
      seen.push_back(slot);
      return take(value);
    };
    table.push_back(std::move(option));
  }
  // getopt reads words: "fvreg", then the command's.
  std::vector<std::string> words = args;
  // Prepending "fvreg" gives an argv whose first entry is the program, which shifts every index by
  // one. For args {"query", "HKLM\X", "-s"} and from 2, parsing starts at index 3, the "-s".
  words.insert(words.begin(), "fvreg");
  std::vector<char*> argv;
  // The pointers point into words, which is not resized until Parse is done; the null entry ends
  // the list as in C's argv.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  CommandLine line = Fvreg(table);
  const int count = static_cast<int>(words.size());
  const Outcome outcome = line.Parse(count, argv.data(), static_cast<int>(from) + 1);
  if (outcome == Outcome::kHelp) throw Help{};
  if (outcome == Outcome::kRefused) {
    const auto& problem = line.Refusal();
    switch (problem.kind) {
      // Lists the options the command does take, so an unknown option to query names -v, -ve and
      // -s.
      case fvp::cmdline::Problem::kUnknown: {
        std::string list;
        for (const auto& name : allowed) list += (list.empty() ? "" : ", ") + name;
        throw Failure{"unknown option " + problem.word + " of " + command + " (it takes " +
                      (list.empty() ? "none" : list) + ")"};
      }
      case fvp::cmdline::Problem::kMissingValue:
        throw Failure{problem.word + " needs an argument"};
      default:
        throw Failure{problem.message};
    }
  }
  // Next() is the first word not taken by the parser; anything left over, such as a second key, is
  // refused by name.
  if (line.Next() < count)
    throw Failure{command + " takes one key: \"" + words[static_cast<std::size_t>(line.Next())] +
                  "\" is one word too many"};
  return o;
}

// A whole number: decimal digits, or 0x and hex digits; no sign, blank or
// other base.
std::uint64_t ParseNumber(const std::string& text, std::uint64_t max) {
  // Hex needs the 0x prefix and at least one digit; "0x" alone is then checked as decimal and
  // refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
  // Checking the characters first refuses input that strtoull itself would accept, such as a
  // leading blank, or a sign such as "-1", which would wrap to the largest value.
  if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
    throw Failure{"not a number: \"" + text + "\" (decimal, or hex after 0x)"};
  // strtoull sets errno only on failure, so it is cleared first. ERANGE marks a number past 64
  // bits, and max bounds it to the type, so "0x100000000" is out of range for REG_DWORD.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
  if (*end || errno == ERANGE || v > max) throw Failure{"number out of range: " + text};
  return v;
}

// Builds the value Add will write. o.value must be set, and Add calls this only then.
fvreg::Value DataFor(const Options& o) {
  auto type = fvreg::TypeFromName(o.type);
  // Only the table's type names are known, compared after -t upper-cased them.
  if (!type) throw Failure{"unknown type " + o.type};
  std::string d = o.data.value_or("");
  fvreg::Value v{*o.value, *type, {}};
  auto utf16 = [](const std::string& s) { return fvp::Utf16LeFromWide(fvp::WideFromUtf8(s), true); };
  switch (*type) {
    case REG_SZ:
    case REG_EXPAND_SZ: v.data = utf16(d); break;
    case REG_MULTI_SZ: {
      // An empty separator is refused because find would match at start every time and start would
      // never advance.
      if (o.separator.empty()) throw Failure{"-sep needs a separator"};
      // Splits d at each separator and appends each part's UTF-16 form. "a\0b" gives "a" and "b";
      // a trailing separator leaves an empty last part, so "a\0" gives "a" and "".
      std::size_t start = 0;
      while (!d.empty()) {
        auto at = d.find(o.separator, start);
        auto part = utf16(d.substr(start, at - start));
        v.data.insert(v.data.end(), part.begin(), part.end());
        if (at == std::string::npos) break;
        start = at + o.separator.size();
      }
      // The list's own terminator. An empty d adds a second pair, giving the four zero bytes that
      // EncodeParts writes for an empty list.
      v.data.insert(v.data.end(), {0, 0});
      if (d.empty()) v.data.insert(v.data.end(), {0, 0});
      break;
    }
    case REG_DWORD:
    case REG_QWORD: {
      std::size_t size = *type == REG_DWORD ? 4 : 8;
      // A missing -d means 0. The number is written low byte first, so 0x12345678 as REG_DWORD
      // becomes 78 56 34 12.
      std::uint64_t n = ParseNumber(o.data ? d : "0", size == 4 ? 0xFFFFFFFFull : ~0ull);
      for (std::size_t i = 0; i < size; ++i) v.data.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
      break;
    }
    // REG_BINARY and REG_NONE read -d in the export hex syntax by reusing the value line parser.
    // Only its bytes are kept, with the requested type, so "01,ff" or "01ff" gives 01 ff and an
    // empty -d gives no bytes.
    default: {
      std::string error;
      auto parsed = fvreg::ParseValueLine("@=hex:" + d, error);
      if (!parsed) throw Failure{"not hex data: " + d};
      v.data = parsed->data;
    }
  }
  return v;
}

int Query(const std::vector<std::string>& args) {
  // args[0] is the command and args[1] the key, which main has checked is present; options start
  // at index 2.
  KeyPath path = ParseKey(args.at(1));
  Options o = ParseOptions(args, 2, "query", {"-v", "-ve", "-s"});
  // The key must already exist; query never creates one.
  OpenKey key(path, KEY_READ, false);
  // With -v or -ve only that value is printed under the key's path; -ve finds the default value
  // through its empty name.
  if (o.value) {
    auto v = FindValue(key.get(), *o.value);
    if (!v) throw Failure{path.Text() + ": value \"" + fvp::Utf8FromWide(*o.value) + "\" not found"};
    std::cout << path.Text() << "\n";
    PrintValue(*v);
    return 0;
  }
  QueryTree(key.get(), path.Text(), o.recurse);
  return 0;
}

int Add(const std::vector<std::string>& args) {
  KeyPath path = ParseKey(args.at(1));
  Options o = ParseOptions(args, 2, "add", {"-v", "-ve", "-t", "-d", "-sep"});
  // Without a subkey the only thing add can do is set a value on the root itself.
  if (path.sub.empty() && !o.value) throw Failure{"add needs a key below the root"};
  if (o.typeOrData && !o.value) throw Failure{"-t, -d and -sep describe a value: name it with -v or -ve"};
  // The data is read before the key is made: a refused value leaves nothing behind.
  const std::optional<fvreg::Value> value = o.value ? std::optional(DataFor(o)) : std::nullopt;
  // Creates the key when it is missing; with no value named, that is all add does.
  OpenKey key(path, KEY_ALL_ACCESS, true);
  if (value) SetValue(key.get(), *value, path.Text());
  return 0;
}

int Delete(const std::vector<std::string>& args) {
  KeyPath path = ParseKey(args.at(1));
  Options o = ParseOptions(args, 2, "delete", {"-v", "-ve", "-va"});
  // Deletes one value, every value, or the whole key with its subkeys; the key must already exist
  // in the first two cases.
  if (o.value) {
    OpenKey key(path, KEY_ALL_ACCESS, false);
    Check(RegDeleteValueW(key.get(), o.value->c_str()), path.Text() + " value \"" + fvp::Utf8FromWide(*o.value) + "\"");
  } else if (o.allValues) {
    OpenKey key(path, KEY_ALL_ACCESS, false);
    // Values reads the whole list before any deletion, so removals cannot shift the enumeration;
    // the key and its subkeys stay.
    for (const auto& v : Values(key.get())) Check(RegDeleteValueW(key.get(), v.name.c_str()), path.Text());
  } else {
    if (path.sub.empty()) throw Failure{"a root key cannot be deleted"};
    Check(RegDeleteTreeW(path.root->key, path.sub.c_str()), path.Text());
  }
  return 0;
}

// Takes no options; args[2], when present, is the output file.
int Export(const std::vector<std::string>& args) {
  KeyPath path = ParseKey(args.at(1));
  if (args.size() > 3) throw Failure{"export takes a key and one file: \"" + args[3] + "\" is one word too many"};
  OpenKey key(path, KEY_READ, false);
  // The whole export is built in memory first, so a key that fails to read throws before the file
  // is opened and an existing file is left untouched.
  std::ostringstream text;
  text << "; fvreg export\n";
  ExportTree(key.get(), path.Text(), text);
  // No file, or "-", writes to standard output.
  if (args.size() < 3 || args[2] == "-") {
    std::cout << text.str();
    return 0;
  }
  // Binary mode keeps the "\n" line ends as they are. The state is checked after close so a failed
  // write or flush is also reported.
  std::ofstream file(args[2], std::ios::binary | std::ios::trunc);
  file << text.str();
  file.close();
  if (!file) throw Failure{"cannot write " + args[2]};
  return 0;
}

int Import(const std::vector<std::string>& args) {
  if (args.size() > 2) throw Failure{"import takes one file: \"" + args[2] + "\" is one word too many"};
  std::ifstream file;
  // With no file, or "-", the lines come from standard input.
  std::istream* in = &std::cin;
  if (args.size() >= 2 && args[1] != "-") {
    // Only a file: a folder opens and reads as empty, a FIFO or a device
    // could block or never end.
    struct stat st {};
    if (::stat(args[1].c_str(), &st) != 0)
      throw Failure{"cannot read " + args[1] + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
      throw Failure{"cannot read " + args[1] + ": " + (S_ISDIR(st.st_mode) ? "a folder" : "not a regular file") +
                    ", not an export file"};
    file.open(args[1], std::ios::binary);
    if (!file) throw Failure{"cannot read " + args[1] + ": " + std::strerror(errno)};
    in = &file;
  }
  // The key of the latest [section]; values go to it until the next one.
  std::optional<OpenKey> key;
  std::string keyText;
  std::string line;
  // number counts every line read, blank and comment lines too, so errors match the line in the
  // file.
  for (int number = 1; std::getline(*in, line); ++number) {
    // Dropping a trailing carriage return lets files with CRLF line ends read like the tool's own
    // output.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto where = [&] { return "line " + std::to_string(number); };
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // line is not empty here, so back() is its last character; "[" alone or a missing ']' is
      // refused.
      if (line.back() != ']') throw Failure{where() + ": ']' expected"};
      keyText = line.substr(1, line.size() - 2);
      // The previous key is closed before the next one is opened or created; a section's key is
      // made even when no values follow.
      key.reset();
      key.emplace(ParseKey(keyText), KEY_ALL_ACCESS, true);
      continue;
    }
    if (!key) throw Failure{where() + ": a value before any [key]"};
    std::string error;
    auto value = fvreg::ParseValueLine(line, error);
    if (!value) throw Failure{where() + ": " + error};
    // Each value is written as soon as its line is read, so a refused line stops the import with
    // every earlier line already applied.
    SetValue(key->get(), *value, keyText);
  }
  // getline normally stops by setting eof and fail at the end of the input; only bad marks a
  // failed read.
  if (in->bad()) throw Failure{"reading " + (args.size() >= 2 ? args[1] : std::string("-")) + " failed"};
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no command the usage goes to standard error and the exit code is 1.
  if (argc < 2) {
    std::cerr << Usage();
    return 1;
  }
  // A table with no options, parsed only to catch a request for help or a refusal before dispatch.
  CommandLine top = Fvreg({});
  const Outcome outcome = top.Parse(argc, argv);
  if (outcome == Outcome::kHelp) {
    std::cout << Usage();
    return 0;
  }
  // args drops the program name, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    const std::string& command = args[0];
    // import needs nothing after the command; every other command needs a key.
    bool needsKey = command != "import";
    if (outcome == Outcome::kRefused) throw Failure{"unknown command " + command + "\n" + Usage()};
    if (args.size() < (needsKey ? 2u : 1u)) throw Failure{command + " needs a key\n" + Usage()};
    if (command == "query") return Query(args);
    if (command == "add") return Add(args);
    if (command == "delete") return Delete(args);
    if (command == "export") return Export(args);
    if (command == "import") return Import(args);
    throw Failure{"unknown command " + command + "\n" + Usage()};
  } catch (const Help&) {
    // Help reaches here from ParseOptions when usage is asked for after a command's key.
    std::cout << Usage();
    return 0;
  } catch (const Failure& f) {
    std::cerr << "fvreg: " << f.message << "\n";
    return 1;
  }
}
