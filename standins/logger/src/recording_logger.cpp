// Emit that records lines in memory (safe from any thread).
#include <mutex>

#include "fvstandin/recording_logger.h"

namespace {
std::mutex g_lock;
std::vector<fvstandin::RecordedLine> g_lines;
}  // namespace

extern "C" __attribute__((visibility("default"))) void Emit(const wchar_t* company, DWORD level, DWORD processId,
                                                            DWORD threadId, const wchar_t* timestamp,
                                                            const wchar_t* feature, const wchar_t* message) {
  // Null arguments are recorded as empty strings. The record is built before the lock is taken, so
  // copying the text does not hold up other threads.
  auto text = [](const wchar_t* s) { return std::wstring(s ? s : L""); };
  fvstandin::RecordedLine line{text(company), level, processId, threadId, text(timestamp), text(feature), text(message)};
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back(std::move(line));
}

namespace fvstandin {

std::vector<RecordedLine> RecordedLines() {
  std::lock_guard<std::mutex> guard(g_lock);
  // Returned by value while the lock is held, so the caller's copy stays fixed while other threads
  // keep emitting.
  return g_lines;
}

void ClearRecordedLines() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.clear();
}

}  // namespace fvstandin
