// The recording logger: a logger library whose Emit keeps every line in
// memory, for tests. A test links it and names the same file as the logger
// library in the diagnostics configuration; the loader then hands the sink
// the very library the test reads from.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace fvstandin {

struct RecordedLine {
  std::wstring company;
  DWORD level;
  DWORD processId;
  DWORD threadId;
  std::wstring timestamp;
  std::wstring feature;  // "<component>.<feature name>"
  std::wstring message;
};

// A copy of the lines recorded so far, in the order of the calls.
__attribute__((visibility("default"))) std::vector<RecordedLine> RecordedLines();
__attribute__((visibility("default"))) void ClearRecordedLines();

}  // namespace fvstandin
