// A fixture that points the stand-in TWAIN data source at a script and a
// request log in the test's own root.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/env.h"

namespace twaintest {

class TwainTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    m_script = m_root.Path() + "/twainds-script.txt";
    m_log = m_root.Path() + "/twainds-log.txt";
    fvp::EnvSet("FV2650_TWAINDS_SCRIPT", m_script);
    fvp::EnvSet("FV2650_TWAINDS_LOG", m_log);
    Script("");
  }

  void Script(const std::string& text) { std::ofstream(m_script) << text; }
  std::wstring SourcePath() const { return fvp::WideFromUtf8(fvtest::BinDir() + "/FvTwainDS.so"); }

  // Every request the source received since the last call.
  std::vector<std::string> Requests() {
    std::vector<std::string> lines;
    std::ifstream in(m_log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ofstream(m_log, std::ios::trunc);
    return lines;
  }

  // The capability settings among them, "0x1101=600" and the like.
  static std::vector<std::string> Sets(const std::vector<std::string>& requests) {
    const std::string prefix = "DG_CONTROL DAT_CAPABILITY MSG_SET ";
    std::vector<std::string> sets;
    for (const std::string& r : requests)
      if (r.rfind(prefix, 0) == 0) sets.push_back(r.substr(prefix.size()));
    return sets;
  }

  std::string m_script;
  std::string m_log;
};

}  // namespace twaintest
