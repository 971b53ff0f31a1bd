// A sink that keeps its lines, for tests of the log client and tracing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogInterface.h"

namespace fvlogtest {

// The constructor copies the pointer arguments of one Log call into strings, so a Line stays valid
// after Log returns.
struct Line {
  DWORD level;
  std::wstring feature;
  std::wstring message;
  std::wstring timestamp;
  DWORD processId;
  DWORD threadId;
};

// Take holds the same lock that Log takes, so reading the lines cannot race with a line being
// added on another thread.
struct LineStore {
  std::mutex lock;
  std::vector<Line> lines;
  std::vector<Line> Take() {
    std::lock_guard<std::mutex> guard(lock);
    return std::move(lines);
  }
};

class RecordingSink : public CLogInterface {
 public:
  // Several sinks can be given one store, and their lines then collect in a single list. Store
  // returns that list so it can be passed on.
  explicit RecordingSink(std::shared_ptr<LineStore> store = std::make_shared<LineStore>()) : m_store(store) {}
  void Log(DWORD level, DWORD processId, DWORD threadId, const wchar_t* timestamp, const wchar_t* feature,
           const wchar_t* message) override {
    std::lock_guard<std::mutex> guard(m_store->lock);
    m_store->lines.push_back(Line{level, feature, message, timestamp, processId, threadId});
  }
  std::vector<Line> Take() { return m_store->Take(); }
  std::shared_ptr<LineStore> Store() const { return m_store; }

 private:
  std::shared_ptr<LineStore> m_store;
};

}  // namespace fvlogtest
