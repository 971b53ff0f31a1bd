// A program of the build run as a child for a test: it prints one line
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

}  // namespace fvtest
