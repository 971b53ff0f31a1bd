// Value text forms (see reg_text.h): formatting, then parsing, each a
// small table of types walked by one function.
#include "reg_text.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/codec.h"
#include "platform/hexdigit.h"
#include "platform/registry.h"

namespace fvreg {
namespace {

struct TypeRow {
  DWORD type;
  // name is the spelling that TypeName prints and TypeFromName accepts.
  const char* name;    // for query and add
  const char* prefix;  // in export lines, before ':' (empty: quoted text)
};

// Types missing from this table print as REG_0x... and cannot be named to add.
constexpr std::array kTypes{
    TypeRow{REG_SZ, "REG_SZ", ""},
    TypeRow{REG_EXPAND_SZ, "REG_EXPAND_SZ", "expand"},
    TypeRow{REG_MULTI_SZ, "REG_MULTI_SZ", "multi"},
    TypeRow{REG_DWORD, "REG_DWORD", "dword"},
    TypeRow{REG_QWORD, "REG_QWORD", "qword"},
    TypeRow{REG_BINARY, "REG_BINARY", "hex"},
    TypeRow{REG_NONE, "REG_NONE", nullptr},
};

// Two lowercase hex digits per byte, with separator between bytes and none after the last, or none
// at all when it is null: {0x01, 0xab} with "," gives "01,ab".
std::string Hex(const std::vector<std::uint8_t>& data, const char* separator) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i && separator) out += separator;
    std::snprintf(buf, sizeof buf, "%02x", data[i]);
    out += buf;
  }
  return out;
}

// Reads hex digit pairs into bytes. Commas and spaces are skipped only between whole bytes, so
// "01, ab" and "01ab" both give 01 ab. "0,1" and an odd digit count are refused, and empty text
// gives no bytes.
std::optional<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int pending = -1;
  for (char c : text) {
    const int digit = fvp::HexDigitValue(c);
    if (digit < 0) {
      if ((c == ',' || c == ' ') && pending < 0) continue;
      return std::nullopt;
    }
    if (pending < 0) {
      pending = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + digit));
      pending = -1;
    }
  }
  if (pending >= 0) return std::nullopt;
  return out;
}

// Walks from the last byte so the first ends lowest: 78 56 34 12 gives 0x12345678. Bytes past the
// eighth shift out.
std::uint64_t LittleEndian(const std::vector<std::uint8_t>& data) {
  std::uint64_t v = 0;
  for (std::size_t i = data.size(); i-- > 0;) v = (v << 8) | data[i];
  return v;
}

// The inverse for a fixed size: low byte first, with bits beyond size bytes dropped.
std::vector<std::uint8_t> ToLittleEndian(std::uint64_t v, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// The UTF-16 text of string data, split at its terminators: the parts a
// text form shows, if the data is exactly what those parts encode to.
std::optional<std::vector<std::string>> TextParts(DWORD type, const std::vector<std::uint8_t>& data) {
  // An odd byte count cannot be UTF-16 text.
  if (data.size() % 2 != 0) return std::nullopt;
  std::vector<std::string> parts;
  std::wstring all = fvp::WideFromUtf16Le(data.data(), data.size(), false);
  std::size_t start = 0;
  // Every NUL ends one part; code units after the last NUL mean the data is unterminated.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] != L'\0') continue;
    parts.push_back(fvp::Utf8FromWide(all.substr(start, i - start)));
    start = i + 1;
  }
  if (start != all.size()) return std::nullopt;  // unterminated
  // A list must end with the empty part from its double NUL. Two zero bytes and four zero bytes
  // both read as the empty list, but only the four re-encode to the same bytes, so TextForm sends
  // the two-byte form to hex.
  if (type == REG_MULTI_SZ) {
    if (parts.empty() || !parts.back().empty()) return std::nullopt;
    parts.pop_back();  // the list's own terminator
    if (parts.size() == 1 && parts[0].empty()) parts.clear();  // "\0\0": the empty list
  } else if (parts.size() != 1) {
    return std::nullopt;
  }
  // Quote escapes only newline, return and tab, so any other control character would go raw into
  // the line.
  for (const auto& part : parts)
    for (unsigned char c : part)
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') return std::nullopt;
  return parts;
}

// Inverse of TextParts: each part becomes UTF-16, and a list gets its closing NUL. An empty list
// gets four zero bytes, as add writes it.
std::vector<std::uint8_t> EncodeParts(DWORD type, const std::vector<std::string>& parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) {
    auto bytes = fvp::Utf16LeFromWide(fvp::WideFromUtf8(part), true);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (type == REG_MULTI_SZ) {
    if (parts.empty()) out.insert(out.end(), {0, 0});
    out.insert(out.end(), {0, 0});
  }
  return out;
}

// The text form of the data, or nullopt when only hex(type) keeps it exactly.
std::optional<std::string> TextForm(DWORD type, const std::vector<std::uint8_t>& data) {
  // Numbers print as fixed-width hex, eight or sixteen digits; a number of the wrong size has no
  // text form.
  char buf[32];
  switch (type) {
    case REG_DWORD:
      if (data.size() != 4) return std::nullopt;
      std::snprintf(buf, sizeof buf, "dword:%08llx", static_cast<unsigned long long>(LittleEndian(data)));
      return buf;
    case REG_QWORD:
      if (data.size() != 8) return std::nullopt;
      std::snprintf(buf, sizeof buf, "qword:%016llx", static_cast<unsigned long long>(LittleEndian(data)));
      return buf;
    case REG_BINARY: return "hex:" + Hex(data, ",");
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ: {
      auto parts = TextParts(type, data);
      // Parts are used only when encoding them gives back the very same bytes, so importing an
      // export line leaves the data unchanged; anything else is left to hex(type).
      if (!parts || EncodeParts(type, *parts) != data) return std::nullopt;
      std::string out = type == REG_SZ ? "" : type == REG_EXPAND_SZ ? "expand:" : "multi:";
      for (std::size_t i = 0; i < parts->size(); ++i) out += (i ? "," : "") + Quote((*parts)[i]);
      return out;
    }
    default: return std::nullopt;
  }
}

}  // namespace

// Escapes backslash, quote, newline, return and tab; every other byte, UTF-8 included, is copied
// as it is.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// pos must be at the opening quote, and on success moves just past the closing one: for the line
// "a\"b"=1 from 0 it returns a"b and leaves pos at the '='. A missing closing quote or an unknown
// escape fails and leaves pos unchanged.
std::optional<std::string> Unquote(std::string_view line, std::size_t& pos) {
  if (pos >= line.size() || line[pos] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = pos + 1; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      pos = i + 1;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == line.size()) return std::nullopt;
    switch (line[i]) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string FormatValueLine(const Value& value) {
  // The default value's empty name is written as @.
  std::string line = value.name.empty() ? "@" : Quote(fvp::Utf8FromWide(value.name));
  line += '=';
  if (auto text = TextForm(value.type, value.data)) return line + *text;
  // Data with no text form is kept byte for byte as hex(type), with the type in lowercase hex:
  // REG_NONE data 01 gives @=hex(0):01.
  char buf[24];
  std::snprintf(buf, sizeof buf, "hex(%x):", value.type);
  return line + buf + Hex(value.data, ",");
}

// Reads a name, '=', then data whose prefix before the first colon picks the form. Every refusal
// fills error.
std::optional<Value> ParseValueLine(std::string_view line, std::string& error) {
  Value value;
  std::size_t pos = 0;
  // @ stands for the default value, whose name stays empty.
  if (line.substr(0, 1) == "@") {
    pos = 1;
  } else if (auto name = Unquote(line, pos)) {
    value.name = fvp::WideFromUtf8(*name);
  } else {
    error = "a value line starts with a quoted name or @";
    return std::nullopt;
  }
  if (pos >= line.size() || line[pos] != '=') {
    error = "'=' expected after the name";
    return std::nullopt;
  }
  std::string_view data = line.substr(pos + 1);
  if (data.empty()) {
    error = "data expected after '='";
    return std::nullopt;
  }
  auto colon = data.find(':');
  // Data starting with a quote is a plain string even when it holds a colon, as "C:\\x" does. Data
  // with no colon is read as a string too, so @=5 is refused.
  std::string_view prefix = data.front() == '"' || colon == std::string_view::npos ? "" : data.substr(0, colon);
  std::string_view rest = prefix.empty() ? data : data.substr(colon + 1);

  // Quoted parts separated by commas; REG_SZ and REG_EXPAND_SZ need exactly one, while a list may
  // have none.
  auto quotedList = [&](DWORD type) -> std::optional<Value> {
    std::vector<std::string> parts;
    std::size_t p = 0;
    while (p < rest.size()) {
      auto part = Unquote(rest, p);
      if (!part) return std::nullopt;
      parts.push_back(*part);
      if (p < rest.size() && rest[p++] != ',') return std::nullopt;
    }
    if (type != REG_MULTI_SZ && parts.size() != 1) return std::nullopt;
    value.type = type;
    value.data = EncodeParts(type, parts);
    return value;
  };
  // Up to twice size hex digits, zero-padded on the left and read most significant first:
  // dword:1234 pads to 00001234, giving bytes 00 00 12 34, stored as 34 12 00 00.
  auto number = [&](DWORD type, std::size_t size) -> std::optional<Value> {
    if (rest.empty() || rest.size() > 2 * size) return std::nullopt;
    auto bytes = ParseHex(std::string(2 * size - rest.size(), '0') + std::string(rest));
    if (!bytes) return std::nullopt;
    value.type = type;
    value.data = ToLittleEndian(LittleEndian(std::vector<std::uint8_t>(bytes->rbegin(), bytes->rend())), size);
    return value;
  };

  std::optional<Value> out;
  if (prefix.empty()) out = quotedList(REG_SZ);
  else if (prefix == "expand") out = quotedList(REG_EXPAND_SZ);
  else if (prefix == "multi") out = quotedList(REG_MULTI_SZ);
  else if (prefix == "dword") out = number(REG_DWORD, 4);
  else if (prefix == "qword") out = number(REG_QWORD, 8);
  else if (prefix == "hex" || (prefix.size() > 5 && prefix.substr(0, 4) == "hex(" && prefix.back() == ')')) {
    // hex: is REG_BINARY, and hex(n) takes n as the type; the length test needs at least one
    // character inside the parentheses.
    DWORD type = REG_BINARY;
    if (prefix != "hex") {
      std::string digits(prefix.substr(4, prefix.size() - 5));
      char* end = nullptr;
      unsigned long t = std::strtoul(digits.c_str(), &end, 16);
      // Hex digits only: no sign, blank or 0x.
      if (digits.empty() || digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos ||
          *end)
        t = ~0ul;
      type = static_cast<DWORD>(t);
      // Bad type digits are marked by ~0ul and refused with their own message.
      if (t == ~0ul) {
        error = "bad type in " + std::string(prefix);
        return std::nullopt;
      }
    }
    // Bad hex leaves out empty, which gives the general error below.
    if (auto bytes = ParseHex(rest)) {
      value.type = type;
      value.data = std::move(*bytes);
      out = value;
    }
  }
  // The general error, for an unknown prefix or data its form cannot read.
  if (!out) error = "cannot read the data \"" + std::string(data) + "\"";
  return out;
}

// Unknown types print in lowercase hex: 0x20 gives REG_0x20.
std::string TypeName(DWORD type) {
  for (const auto& row : kTypes)
    if (row.type == type) return row.name;
  char buf[24];
  std::snprintf(buf, sizeof buf, "REG_0x%x", type);
  return buf;
}

// Exact, case-sensitive match, so callers upper-case the name first.
std::optional<DWORD> TypeFromName(std::string_view name) {
  for (const auto& row : kTypes)
    if (name == row.name) return row.type;
  return std::nullopt;
}

// The readable form for query: numbers in unpadded 0x hex, and wrong-size numbers and other types
// as bare bytes.
std::string DisplayData(DWORD type, const std::vector<std::uint8_t>& data) {
  char buf[32];
  if (type == REG_DWORD && data.size() == 4) {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(LittleEndian(data)));
    return buf;
  }
  if (type == REG_QWORD && data.size() == 8) {
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(LittleEndian(data)));
    return buf;
  }
  if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
    // A trailing odd byte is ignored; REG_SZ and REG_EXPAND_SZ stop at the first NUL.
    std::wstring all = fvp::WideFromUtf16Le(data.data(), data.size() & ~std::size_t{1}, false);
    if (type != REG_MULTI_SZ) return fvp::Utf8FromWide(all.substr(0, all.find(L'\0')));
    while (!all.empty() && all.back() == L'\0') all.pop_back();
    std::string out;
    for (wchar_t c : all) out += c == L'\0' ? std::string("\\0") : fvp::Utf8FromWide(std::wstring(1, c));
    return out;
  }
  // Uppercase hex with no separators: {0x01, 0xab} shows as 01AB, and empty data as an empty
  // string.
  std::string hex = Hex(data, nullptr);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace fvreg
