// A log sink for tests: every level of every feature on, and the messages
// kept so a test can ask whether one was written.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/LogInterface.h"

namespace settings_test {

class RecordingSink : public CLogInterface {
 public:
  void Log(DWORD, DWORD, DWORD, const wchar_t*, const wchar_t*, const wchar_t* message) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.emplace_back(message);
  }
  DWORD* GetFeatureFlagPtr(std::wstring featureName) override {
    DWORD* flag = RegisterFeature(featureName);
    WriteFlag(flag, LOG_ERROR | LOG_WARNING | LOG_INFO);
    return flag;
  }
  // Whether a message beginning with `start` was written.
  bool SawStart(const std::wstring& start) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& m : m_messages)
      if (m.compare(0, start.size(), start) == 0) return true;
    return false;
  }
  // The messages written since the last call, in order.
  std::vector<std::wstring> Take() {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::exchange(m_messages, {});
  }
  // Whether a message containing `text` was written.
  bool Saw(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& m : m_messages)
      if (m.find(text) != std::wstring::npos) return true;
    return false;
  }

 private:
  std::mutex m_lock;
  std::vector<std::wstring> m_messages;
};

}  // namespace settings_test
