// A log sink for tests that keeps every line it is given, so a test can
// ask what was written. With AllOn it turns every level of each feature
// that registers on; with AllOnWhileAlive it turns them off again when the
// sink goes, so a test's tracing does not outlive it. Otherwise the levels
// are the features' own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/LogInterface.h"

namespace fvlogtest {

struct Line {
  DWORD level;
  std::wstring feature;
  std::wstring message;
  std::wstring timestamp;
  DWORD processId;
  DWORD threadId;
};

// The lines, shareable so that they outlive the sink.
struct LineStore {
  std::mutex lock;
  std::vector<Line> lines;
  std::vector<Line> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return std::exchange(lines, {});
  }
};

enum class Levels { AsRegistered, AllOn, AllOnWhileAlive };

class RecordingSink : public CLogInterface {
 public:
  explicit RecordingSink(Levels levels = Levels::AsRegistered,
                         std::shared_ptr<LineStore> store = std::make_shared<LineStore>())
      : m_levels(levels), m_store(std::move(store)) {}
  explicit RecordingSink(std::shared_ptr<LineStore> store)
      : RecordingSink(Levels::AsRegistered, std::move(store)) {}
  ~RecordingSink() override {
    for (DWORD* flag : m_flags) WriteFlag(flag, 0);
  }

  void Log(DWORD level, DWORD processId, DWORD threadId, const wchar_t* timestamp, const wchar_t* feature,
           const wchar_t* message) override {
    std::lock_guard<std::mutex> guard(m_store->lock);
    m_store->lines.push_back(Line{level, feature, message, timestamp, processId, threadId});
  }
  DWORD* GetFeatureFlagPtr(std::wstring featureName) override {
    DWORD* flag = CLogInterface::GetFeatureFlagPtr(featureName);
    if (m_levels == Levels::AsRegistered) return flag;
    WriteFlag(flag, LOG_ERROR | LOG_WARNING | LOG_INFO);
    if (m_levels == Levels::AllOnWhileAlive) {
      std::lock_guard<std::mutex> guard(m_store->lock);
      m_flags.push_back(flag);
    }
    return flag;
  }

  // The lines written since the last Take (or Clear), in order.
  std::vector<Line> Take() { return m_store->Take(); }
  // Their messages alone.
  std::vector<std::wstring> TakeMessages() {
    std::vector<std::wstring> messages;
    for (auto& line : Take()) messages.push_back(std::move(line.message));
    return messages;
  }
  // The lines kept so far, left in place.
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> guard(m_store->lock);
    return m_store->lines;
  }
  std::vector<std::wstring> Messages() {
    std::vector<std::wstring> messages;
    for (auto& line : Lines()) messages.push_back(std::move(line.message));
    return messages;
  }
  void Clear() { Take(); }
  // Whether a kept message contains `text`.
  bool Saw(const std::wstring& text) {
    for (const auto& m : Messages())
      if (m.find(text) != std::wstring::npos) return true;
    return false;
  }
  // Whether a kept message begins with `start`.
  bool SawStart(const std::wstring& start) {
    for (const auto& m : Messages())
      if (m.compare(0, start.size(), start) == 0) return true;
    return false;
  }
  std::shared_ptr<LineStore> Store() const { return m_store; }

 private:
  const Levels m_levels;
  std::shared_ptr<LineStore> m_store;
  std::vector<DWORD*> m_flags;  // to turn off when the sink goes
};

}  // namespace fvlogtest
