// The value lines of an `fvreg import` file, as anyone may write one: a
// line either gives a reason for refusing it or a value whose export line
// reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "reg_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // One line at a time, as import reads the file.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string error;
    const auto value = fvreg::ParseValueLine(line, error);
    if (!value) {
      if (error.empty()) std::abort();
      continue;
    }
    const std::string again = fvreg::FormatValueLine(*value);
    const auto back = fvreg::ParseValueLine(again, error);
    if (!back || back->name != value->name || back->type != value->type || back->data != value->data)
      std::abort();
    fvreg::DisplayData(value->type, value->data);
  }
  return 0;
}
