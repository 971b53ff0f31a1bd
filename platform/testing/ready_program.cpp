#include "fvtest/ready_program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "fvtest/temp_root.h"

extern char** environ;

namespace fvtest {

ReadyProgram::ReadyProgram(std::vector<std::string> args) {
  if (args.empty()) return;
  if (args[0].find('/') == std::string::npos) args[0] = BinDir() + "/" + args[0];
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    m_pid = -1;
    ::close(out[0]);
    return;
  }
  FILE* lines = ::fdopen(out[0], "r");
  char line[1024] = {}, ready[16] = {};
  if (std::fgets(line, sizeof line, lines) && std::fgets(ready, sizeof ready, lines) &&
      std::string(ready) == "ready\n") {
    m_line = line;
    if (!m_line.empty() && m_line.back() == '\n') m_line.pop_back();
  }
  std::fclose(lines);
}

ReadyProgram::~ReadyProgram() { Stop(SIGTERM); }

int ReadyProgram::Stop(int signal) {
  if (m_pid <= 0) return -1;
  ::kill(m_pid, signal);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
  m_pid = -1;
  return status;
}

}  // namespace fvtest
