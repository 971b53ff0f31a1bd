// fvsvc as a person runs it, driving the test service program end to end.
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "fvtest/temp_root.h"
#include "platform/eventlog.h"

namespace {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FvsvcTest : public fvtest::RootTest {
 protected:
  void TearDown() override { Fvsvc({"stop", "Scan"}); }

  Outcome Fvsvc(const std::vector<std::string>& args) {
    std::string cmd = "'" + fvtest::BinDir() + "/fvsvc'";
    for (const auto& a : args) {
      std::string quoted;
      for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      cmd += " '" + quoted + "'";
    }
    const std::string base = m_root.Path() + "/run";
    const int status = std::system((cmd + " </dev/null >" + base + ".out 2>" + base + ".err").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(base + ".out"), Slurp(base + ".err")};
  }

  std::vector<std::wstring> Log() {
    std::vector<std::wstring> lines;
    for (const auto& e : fvp::ReadEventLog(L"Scan")) lines.push_back(e.strings.at(0));
    return lines;
  }
};

TEST_F(FvsvcTest, DrivesAServiceEndToEnd) {
  const std::string image = std::string("\"") + FV_SERVICE_FIXTURE + "\"";
  Outcome r = Fvsvc({"create", "Scan", image, "--display", "Scan service", "--depend", "RPCSS", "--description",
                     "Serves one scanner"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Fvsvc({"start", "Scan", "alpha"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "STATE: 4 RUNNING\n");

  r = Fvsvc({"query", "Scan"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line : {"SERVICE_NAME: Scan\n", "DISPLAY_NAME: Scan service\n", "STATE: 4 RUNNING\n",
                           "ACCEPTS: STOP PAUSE_CONTINUE SHUTDOWN SESSIONCHANGE\n", "START_TYPE: 3\n",
                           "DEPENDENCIES: RPCSS\n", "DESCRIPTION: Serves one scanner\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(r.out.find("PID: 0\n"), std::string::npos);
  r = Fvsvc({"list"});
  EXPECT_EQ(r.out, "Scan\tRUNNING\tScan service\n");

  const std::string device = "\\\\?\\usb#vid_2f3a&pid_0502#sn1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  for (const std::vector<std::string>& send : std::vector<std::vector<std::string>>{
           {"control", "Scan", "interrogate"},
           {"control", "Scan", "200"},
           {"session", "Scan", "session_logoff", "3"},
           {"session", "Scan", "1", "4"},
           {"device", "Scan", "arrival", device},
           {"device", "Scan", "removal", device}}) {
    r = Fvsvc(send);
    EXPECT_EQ(r.code, 0) << send[2] << ": " << r.err;
  }
  // Refusals come back with the reason and exit code 1.
  r = Fvsvc({"control", "Scan", "130"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fvsvc: control 130 to Scan: error (1234)\n");
  r = Fvsvc({"control", "Scan", "netbindadd"});
  EXPECT_EQ(r.err, "fvsvc: control 7 to Scan: the service does not accept this control (1052)\n");
  r = Fvsvc({"start", "Scan"});
  EXPECT_EQ(r.err, "fvsvc: start Scan: already running (1056)\n");
  r = Fvsvc({"control", "Scan", "bogus"});
  EXPECT_EQ(r.err, "fvsvc: unknown control \"bogus\"\n");

  r = Fvsvc({"stop", "Scan"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "STATE: 1 STOPPED\n");
  const std::wstring path(device.begin(), device.end());
  const std::vector<std::wstring> expected = {
      L"main Scan alpha on other",
      L"running on other",
      L"control 4 type 0 on main",
      L"control 200 type 0 on main",
      L"control 14 type 6 session 3 size 8 on main",
      L"control 14 type 1 session 4 size 8 on main",
      L"control 11 type 32768 device " + path + L" on main",
      L"control 11 type 32772 device " + path + L" on main",
      L"control 130 type 0 on main",
      L"control 1 type 0 on main",
  };
  EXPECT_EQ(Log(), expected);
  r = Fvsvc({"events", "Scan"});
  EXPECT_NE(r.out.find(" Information 0 1 main Scan alpha on other\n"), std::string::npos) << r.out;

  ASSERT_EQ(Fvsvc({"delete", "Scan"}).code, 0);
  r = Fvsvc({"query", "Scan"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fvsvc: Scan: no such service (1060)\n");
}

}  // namespace
