// Programs of the build run as children of a test.
//
// ReadyProgram: it prints one line
// (what the test needs of it, such as a device path), then "ready", and runs
// until it is stopped. Standard output is piped to the test; the child gets
// the test's environment (and so its machine root).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fvtest {

class ReadyProgram {
 public:
  // `args[0]` is the program: a bare name is looked up in BinDir().
  explicit ReadyProgram(std::vector<std::string> args);
  // Stops the program (SIGTERM) and waits for it.
  ~ReadyProgram();
  ReadyProgram(const ReadyProgram&) = delete;
  ReadyProgram& operator=(const ReadyProgram&) = delete;

  // The first line it printed; empty when it did not start or did not
  // announce itself ready.
  const std::string& Line() const { return m_line; }
  pid_t Pid() const { return m_pid; }
  // Sends `signal` and waits for the end; the exit status as waitpid gives it.
  int Stop(int signal);

 private:
  pid_t m_pid = -1;
  std::string m_line;
};

// Starts this test program again as a child that runs only the test
// `testName` ("Suite.Case"), with `env` as its whole environment; the
// child's process id, or -1 when it could not start.
pid_t SpawnThisTest(const std::string& testName, std::vector<std::string> env);
// Ends the child `pid` (SIGKILL) and waits for it; `pid` becomes -1. Does
// nothing for a pid of 0 or less.
void KillChild(pid_t& pid);

// What a program printed and how it ended.
struct ProgramOutput {
  int code;         // exit code; -1 when a signal ended it or it could not run
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `args` to its end without a shell (`args[0]` as for ReadyProgram),
// with `input` on its standard input, and returns what it printed. With
// `asUser` >= 0 it runs under that user and group id (the test must be root).
// It may run two minutes at most (then it is killed: code -1).
ProgramOutput RunProgram(std::vector<std::string> args, const std::string& input = "", int asUser = -1);
// The same under user id `uid` and group id `gid`, without supplementary
// groups, for `timeoutMs` at most (the test must be root).
ProgramOutput RunProgramAs(unsigned uid, unsigned gid, std::vector<std::string> args, const std::string& input = "",
                           int timeoutMs = 120000);

}  // namespace fvtest
