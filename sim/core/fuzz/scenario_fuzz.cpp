// Scenario texts as a tester writes them: Parse either names the bad line
// or gives a scenario whose sheets a feeder can be made from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fvsim/sheets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fvsim::Scenario scenario;
  std::string error;
  if (!fvsim::Scenario::Parse(text, &scenario, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  fvsim::SheetFeeder feeder(scenario);
  return 0;
}
