// Starting programs, process handles, exit codes, reaping.
#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "child.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/faults.h"
#include "platform/sync.h"

namespace {

using ProcessTest = fvtest::RootTest;

// Each case pairs a raw command line with the exact argument list SplitCommandLine must return.
// The cases cover space and tab separators, quoted groups, runs of backslashes before and away
// from a quote, an empty quoted argument and an unclosed group. The first token is read with its
// own rule, where backslashes are literal. A line of only spaces yields no arguments.
TEST(CommandLineTest, SplitsByTheWindowsRules) {
  const struct {
    const wchar_t* line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"  \"C:\\Program Files\\x.exe\"  -Embedding", {L"C:\\Program Files\\x.exe", L"-Embedding"}},
      {L"C:\\dir\\p.exe \"a b\"\tc", {L"C:\\dir\\p.exe", L"a b", L"c"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},           // 2n+1 backslashes: n and a quote
      {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},         // 2n backslashes: n, the quote groups
      {L"p a\\b\\\\c", {L"p", L"a\\b\\\\c"}},           // not before a quote: literal
      {L"p \"a\"\"b\"", {L"p", L"a\"b"}},               // "" inside a group
      {L"p \"\"", {L"p", L""}},                         // an empty argument
      {L"p \"open", {L"p", L"open"}},                   // unclosed group ends the line
      {L"\"C:\\a\\\" b", {L"C:\\a\\", L"b"}},           // the program takes backslashes literally
      {L"   ", {}},
  };
  // The failing line is printed as UTF-8 so the case that broke can be told apart.
  for (const auto& c : cases) EXPECT_EQ(fvp::SplitCommandLine(c.line), c.args) << fvp::Utf8FromWide(c.line);
}

// Each child runs "exit <code>". A finished child leaves its process handle signalled and
// GetExitCodeProcess returns the code it exited with.
TEST_F(ProcessTest, ExitCodeAndWait) {
  for (DWORD code : {0u, 3u, 200u}) {
    kerneltest::Child child({L"exit", std::to_wstring(code)});
    ASSERT_TRUE(child.Started());
    EXPECT_EQ(WaitForSingleObject(child.Process(), 10000), WAIT_OBJECT_0);
    // The value starts as STILL_ACTIVE, so a call that writes nothing fails the comparison unless
    // the expected code is itself that value.
    DWORD exitCode = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(child.Process(), &exitCode));
    EXPECT_EQ(exitCode, code);
  }
}

TEST_F(ProcessTest, TerminateGivesTheChosenExitCodeToBothHandles) {
  kerneltest::Child child({L"sleep"});
  ASSERT_TRUE(child.Started());
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child.Process(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  // This second handle is opened by pid with only wait and terminate rights. Ending the child
  // through it is expected to record 137, not the code passed to TerminateProcess.
  HANDLE byPid = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, child.Pid());
  ASSERT_NE(byPid, nullptr);
  EXPECT_EQ(GetProcessId(byPid), child.Pid());
  EXPECT_TRUE(TerminateProcess(byPid, 0xBAAD));
  EXPECT_EQ(WaitForSingleObject(child.Process(), 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(child.Process(), &code));
  EXPECT_EQ(code, 137u) << "killed from another handle: the signal's code";
  CloseHandle(byPid);

  // Ending a child through the handle that started it keeps the chosen code. A second
  // TerminateProcess on the ended process then fails.
  kerneltest::Child second({L"sleep"});
  EXPECT_TRUE(TerminateProcess(second.Process(), 0xBAAD));
  EXPECT_EQ(WaitForSingleObject(second.Process(), 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(second.Process(), &code));
  EXPECT_EQ(code, 0xBAADu);
  EXPECT_FALSE(TerminateProcess(second.Process(), 1)) << "it has ended";
}

// True once /proc/<pid> no longer exists. A zombie keeps its /proc entry until it is reaped, so
// this tells a reaped child from a zombie. Any other failure of access also counts as gone.
bool IsGone(DWORD pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }

TEST_F(ProcessTest, NoZombieWhenTheHandlesCloseWithoutAWait) {
  std::wstring line = kerneltest::ChildCommandLine({L"exit", L"0"});
  STARTUPINFOW startup{};
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  // Polls every 10 ms, up to 500 times, so the child gets about 5 s to be reaped.
  for (int i = 0; i < 500 && !IsGone(info.dwProcessId); ++i) usleep(10000);
  EXPECT_TRUE(IsGone(info.dwProcessId)) << "the ended child was left a zombie";
  // -1 shows the pid is no longer a child this process can wait for, because it was already
  // reaped.
  EXPECT_EQ(waitpid(static_cast<pid_t>(info.dwProcessId), nullptr, WNOHANG), -1);
}

TEST_F(ProcessTest, ThreadHandleEndsWithTheProcess) {
  std::wstring line = kerneltest::ChildCommandLine({L"exit", L"4"});
  STARTUPINFOW startup{};
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  // The first thread's id equals the process id. Its handle is signalled when the process ends,
  // and it reports the process's exit code, 4.
  EXPECT_EQ(info.dwThreadId, info.dwProcessId);
  EXPECT_EQ(WaitForSingleObject(info.hThread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(info.hThread, &code));
  EXPECT_EQ(code, 4u);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

// The script is written without execute permission, so starting it is refused with
// ERROR_ACCESS_DENIED. The other two cases are a missing file under the root and a bare name found
// on no search path, both ERROR_FILE_NOT_FOUND.
TEST_F(ProcessTest, ProgramsThatCannotStartFailTheCall) {
  const std::string script = m_root.Path() + "/not-executable";
  std::ofstream(script) << "#!/bin/sh\n";
  const struct {
    std::wstring application;
    DWORD error;
  } cases[] = {
      {fvp::WideFromUtf8(m_root.Path()) + L"\\missing.exe", ERROR_FILE_NOT_FOUND},
      {L"no-such-program-anywhere", ERROR_FILE_NOT_FOUND},
      {fvp::WideFromUtf8(script), ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    // The command line is null, so only the application name decides what gets started.
    EXPECT_FALSE(CreateProcessW(c.application.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                &startup, &info));
    EXPECT_EQ(GetLastError(), c.error) << fvp::Utf8FromWide(c.application);
  }
}

TEST_F(ProcessTest, ApplicationNameWithExeSuffixDirectoryAndEnvironment) {
  // /bin/sh started as "sh.exe" with a command line, a directory and a block.
  const std::string out = m_root.Path() + "/out.txt";
  // out.txt is relative, so it lands in the directory passed to CreateProcessW. The first line
  // written is the working directory, the second the variable's value.
  std::wstring line = L"sh.exe -c \"pwd > out.txt; echo $FV_TEST_VALUE >> out.txt\"";
  // A block of wide NUL-separated entries. The literal's own terminator after the last explicit \0
  // ends the block. It holds PATH because the shell needs it to find its commands.
  const wchar_t environment[] = L"FV_TEST_VALUE=from the block\0PATH=/bin:/usr/bin\0";
  STARTUPINFOW startup{};
  PROCESS_INFORMATION info{};
  const std::wstring directory = fvp::WideFromUtf8(m_root.Path());
  // CREATE_UNICODE_ENVIRONMENT marks the block as wide characters. "/bin/sh.exe" is expected to
  // start /bin/sh.
  ASSERT_TRUE(CreateProcessW(L"/bin/sh.exe", line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                             const_cast<wchar_t*>(environment), directory.c_str(), &startup, &info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
  std::ifstream result(out);
  std::string cwd, value;
  std::getline(result, cwd);
  std::getline(result, value);
  char real[4096];
  // The root path is resolved with realpath so that a root reached through a link still matches
  // what pwd prints.
  EXPECT_EQ(cwd, std::string(realpath(m_root.Path().c_str(), real)));
  EXPECT_EQ(value, "from the block");
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

TEST_F(ProcessTest, FaultSeamFailsProcessCreation) {
  // The hook fails only process creation. Returning 0 lets every other call through.
  fvp::SetFaultHook([](const fvp::FaultCall& call) -> DWORD {
    return call.point == fvp::FaultPoint::kProcessCreate ? ERROR_NOT_ENOUGH_MEMORY : 0;
  });
  kerneltest::Child child({L"exit", L"0"});
  EXPECT_FALSE(child.Started());
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // An empty hook clears the fault so later tests run normally.
  fvp::SetFaultHook({});
}

}  // namespace
