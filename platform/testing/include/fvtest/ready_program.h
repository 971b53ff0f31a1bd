// Programs of the build run as children of a test.
//
// LineProgram: its output read a line at a time within a bound.
//
// ReadyProgram: it prints one line
// (what the test needs of it, such as a device path), then "ready", and runs
// until it is stopped. Standard output is piped to the test; the child gets
// the test's environment (and so its machine root).
#pragma once

#include <sys/types.h>

#include <chrono>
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

// A program whose standard output the test reads line by line while it
// runs, every read and wait bounded. The destructor kills (SIGKILL) and
// reaps a child that has not ended.
class LineProgram {
 public:
  using Clock = std::chrono::steady_clock;
  // `args[0]` as for ReadyProgram; Pid() is -1 when it could not start.
  explicit LineProgram(std::vector<std::string> args);
  ~LineProgram();
  LineProgram(const LineProgram&) = delete;
  LineProgram& operator=(const LineProgram&) = delete;

  pid_t Pid() const { return m_pid; }
  // The next whole line, without its end, before `deadline`; false at the
  // end of the output or on time-out.
  bool Line(std::string* line, Clock::time_point deadline);
  bool Line(std::string* line, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    return Line(line, Clock::now() + bound);
  }
  void Signal(int signal);
  // True when it ended within `bound` (then Code() is its exit code, -1
  // for a signal).
  bool Wait(std::chrono::milliseconds bound);
  int Code() const { return m_code; }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  std::string m_buffer;
  bool m_ended = false;
  int m_code = -2;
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
