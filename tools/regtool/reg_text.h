// The text forms of registry values: the export file's lines and the
// query display.
//
// Export file (UTF-8), read back by import:
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Quendrale]     a key (made when missing)
//   "Name"="text"                               REG_SZ
//   @="text"                                    the default value
//   "Path"=expand:"%ProgramData%\\x"            REG_EXPAND_SZ
//   "List"=multi:"one","two"                    REG_MULTI_SZ
//   "Flag"=dword:00000001                       REG_DWORD
//   "Big"=qword:0000000000000001                REG_QWORD
//   "Blob"=hex:00,01,ff                         REG_BINARY
//   "Odd"=hex(1):61,00,62                       any type, the stored bytes
// A value is written in its text form only when that form gives back the
// same bytes; anything else (unterminated or odd strings, a DWORD of 3
// bytes, control characters) is written as hex(type). In quoted text
// \\, \", \n, \r and \t are escaped. Lines starting with ";" are comments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace fvreg {

struct Value {
  std::wstring name;
  DWORD type = 0;
  std::vector<std::uint8_t> data;  // the stored bytes
};

// One export line for the value, without the newline.
std::string FormatValueLine(const Value& value);
// Parses a line FormatValueLine wrote; nullopt with a reason in `error`.
std::optional<Value> ParseValueLine(std::string_view line, std::string& error);

// "REG_SZ", ..., or "REG_0x<hex>" for a type without a name.
std::string TypeName(DWORD type);
std::optional<DWORD> TypeFromName(std::string_view name);

// The data as the query command shows it: text, 0x-numbers, hex digits.
std::string DisplayData(DWORD type, const std::vector<std::uint8_t>& data);

// Quoted text with the escapes above, and its reading (which stops after
// the closing quote; `pos` moves past it).
std::string Quote(std::string_view text);
std::optional<std::string> Unquote(std::string_view line, std::size_t& pos);

}  // namespace fvreg
