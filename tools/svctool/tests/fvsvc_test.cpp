// fvsvc as a person runs it, driving the test service program end to end.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"
#include "platform/eventlog.h"

namespace {

using Outcome = fvtest::ProgramOutput;

class FvsvcTest : public fvtest::RootTest {
 protected:
  // Stops Scan after each test whatever its outcome, so a failed assertion does not leave it
  // running; the result is ignored because the service may already be stopped or deleted.
  void TearDown() override { Fvsvc({"stop", "Scan"}); }

  // `asUser`: run it as that user id (needs root).
  fvtest::ProgramOutput Fvsvc(std::vector<std::string> args, int asUser = -1) {
    // RunProgram takes the program's name as the first word, as in argv.
    args.insert(args.begin(), "fvsvc");
    return fvtest::RunProgram(std::move(args), "", asUser);
  }

  std::vector<std::wstring> Log() {
    std::vector<std::wstring> lines;
    // Keeps only the first insertion string of each event that the source "Scan" logged; at()
    // throws if an event has none.
    for (const auto& e : fvp::ReadEventLog(L"Scan")) lines.push_back(e.strings.at(0));
    return lines;
  }
};

TEST_F(FvsvcTest, DrivesAServiceEndToEnd) {
  // Quoted so the fixture's path stays one word of the service's command line.
  const std::string image = std::string("\"") + FV_SERVICE_FIXTURE + "\"";
  Outcome r = Fvsvc({"create", "Scan", image, "--display", "Scan service", "--depend", "RPCSS", "--description",
                     "Serves one scanner"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Fvsvc({"start", "Scan", "alpha"});
  ASSERT_EQ(r.code, 0) << r.err;
  // 4 is SERVICE_RUNNING; start waited past START_PENDING before printing.
  EXPECT_EQ(r.out, "STATE: 4 RUNNING\n");

  r = Fvsvc({"query", "Scan"});
  ASSERT_EQ(r.code, 0) << r.err;
  // START_TYPE 3 is demand start, the default, since no --start was given.
  for (const char* line : {"SERVICE_NAME: Scan\n", "DISPLAY_NAME: Scan service\n", "STATE: 4 RUNNING\n",
                           "ACCEPTS: STOP PAUSE_CONTINUE SHUTDOWN SESSIONCHANGE\n", "START_TYPE: 3\n",
                           "DEPENDENCIES: RPCSS\n", "DESCRIPTION: Serves one scanner\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  // A running service has a process, so its PID is not 0.
  EXPECT_EQ(r.out.find("PID: 0\n"), std::string::npos);
  r = Fvsvc({"list"});
  // Exactly one line, because Scan is the only service in the test root.
  EXPECT_EQ(r.out, "Scan\tRUNNING\tScan service\n");

  const std::string device = "\\\\?\\usb#vid_2f3a&pid_0502#sn1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  // The service accepts each of these; the expected log below shows what it received.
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
  // 1234 has no text of fvsvc's own, so the platform's text appears; the control still reached the
  // service, which logged it.
  EXPECT_EQ(r.err, "fvsvc: control 130 to Scan: Unknown error. (1234)\n");
  r = Fvsvc({"control", "Scan", "netbindadd"});
  // netbindadd is 7; the service does not accept it, so it never arrives and is absent from the
  // log.
  EXPECT_EQ(r.err, "fvsvc: control 7 to Scan: the service does not accept this control (1052)\n");
  r = Fvsvc({"start", "Scan"});
  EXPECT_EQ(r.err, "fvsvc: start Scan: already running (1056)\n");
  r = Fvsvc({"control", "Scan", "bogus"});
  EXPECT_EQ(r.err, "fvsvc: unknown control \"bogus\"\n");

  r = Fvsvc({"stop", "Scan"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "STATE: 1 STOPPED\n");
  const std::wstring path(device.begin(), device.end());
  // In the order sent: 4 is interrogate, type 6 session_logoff, type 1 the numeric event, 32768
  // and 32772 device arrival and removal, and 1 the final stop.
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
  // The first event, with category 0 and event id 1.
  EXPECT_NE(r.out.find(" Information 0 1 main Scan alpha on other\n"), std::string::npos) << r.out;
  r = Fvsvc({"events", "NoSuchSource"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "fvsvc: no event source \"NoSuchSource\": nothing was ever logged under that name\n");

  ASSERT_EQ(Fvsvc({"delete", "Scan"}).code, 0);
  r = Fvsvc({"query", "Scan"});
  EXPECT_EQ(r.code, 1);
  // After delete the service is gone, so query reports 1060.
  EXPECT_EQ(r.err, "fvsvc: Scan: no such service (1060)\n");
}

TEST_F(FvsvcTest, OtherUsersQueryButNeitherChangeNorControl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  // The user id that runs fvsvc as another user.
  const int nobody = 65534;
  const std::string image = std::string("\"") + FV_SERVICE_FIXTURE + "\"";
  ASSERT_EQ(Fvsvc({"create", "Scan", image}).code, 0);
  ASSERT_EQ(Fvsvc({"start", "Scan"}).code, 0);
  // Lets the other user read the test root.
  ASSERT_EQ(::chmod(m_root.Path().c_str(), 0755), 0);

  Outcome r = Fvsvc({"query", "Scan"}, nobody);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("STATE: 4 RUNNING\n"), std::string::npos) << r.out;
  EXPECT_NE(Fvsvc({"events", "Scan"}, nobody).out.find("running on other"), std::string::npos);
  // Each changing command is refused by the service manager with access denied (5) and exit status
  // 1.
  for (const std::vector<std::string>& refused : std::vector<std::vector<std::string>>{
           {"stop", "Scan"}, {"delete", "Scan"}, {"create", "Other", "/bin/true"}, {"start", "Scan"}}) {
    r = Fvsvc(refused, nobody);
    EXPECT_EQ(r.code, 1) << refused[0];
    EXPECT_NE(r.err.find("access denied (5)"), std::string::npos) << refused[0] << ": " << r.err;
  }
  // A user control is every user's right, but the service's socket is its own.
  r = Fvsvc({"control", "Scan", "200"}, nobody);
  EXPECT_EQ(r.err, "fvsvc: control 200 to Scan: access denied (5)\n");
  // The same control run as root succeeds, so the refusal comes from the user.
  EXPECT_EQ(Fvsvc({"control", "Scan", "200"}).code, 0);
}

}  // namespace
