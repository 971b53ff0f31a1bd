/*
 * Starts the build's programs as child processes of a test and collects what they print. A
 * program's standard output reaches the test either through a pipe, read line by line with time
 * bounds (ReadyProgram, LineProgram), or through files in a fresh temporary folder that are read
 * once the program ends (RunProgram, RunProgramAs). A bare program name is looked up in BinDir().
 * Every path that kills a child also waits for it, so no zombie is left behind.
 */
#include "fvtest/ready_program.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "fvtest/temp_root.h"
#include "platform/env.h"
#include "platform/launch.h"

extern char** environ;

namespace fvtest {

// Runs this same executable again, found through /proc/self/exe, with a gtest filter for one test
// and `env` as its whole environment.
pid_t SpawnThisTest(const std::string& testName, std::vector<std::string> env) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char self[4096] = {};
  // readlink writes no terminator; reading at most size - 1 bytes into a zeroed buffer keeps one
  // in place.
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  std::string filter = "--gtest_filter=" + testName;
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = -1;
  return fvp::SpawnProgram(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

void KillChild(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Setting pid to -1 makes a second KillChild on the same variable do nothing.
  pid = -1;
}

namespace {

// Starts `args` (a bare name from BinDir()) with its standard output on a
// pipe; the pipe's read end in *out, or -1 with the spawn failed.
pid_t SpawnPiped(std::vector<std::string> args, int* out) {
  *out = -1;
  if (args.empty()) return -1;
  if (args[0].find('/') == std::string::npos) args[0] = BinDir() + "/" + args[0];
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Both ends close on exec, so the child gets no copy of the read end; the dup2 onto fd 1 gives
  // the child a write end that stays open across exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int rc = fvp::SpawnProgram(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  *out = fds[0];
  return pid;
}

}  // namespace

ReadyProgram::ReadyProgram(std::vector<std::string> args) {
  int out = -1;
  m_pid = SpawnPiped(std::move(args), &out);
  if (m_pid < 0) return;
  // fdopen takes over `out`, and the fclose below closes it, so output printed after "ready" is
  // never read.
  FILE* lines = ::fdopen(out, "r");
  char line[1024] = {}, ready[16] = {};
  // The second line must be exactly "ready\n". A first line longer than 1022 characters is split,
  // and its remainder is then read as the ready line, which fails the check.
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
  // Returns the raw waitpid status, or -1 when no program is running.
  return status;
}

LineProgram::LineProgram(std::vector<std::string> args) { m_pid = SpawnPiped(std::move(args), &m_fd); }

LineProgram::~LineProgram() {
  // Kills the child only if Wait has not already reaped it; the bounded Wait reaps it after the
  // kill.
  if (m_pid > 0 && !m_ended) {
    ::kill(m_pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (m_fd >= 0) ::close(m_fd);
}

bool LineProgram::Line(std::string* line, Clock::time_point deadline) {
  for (;;) {
    // Whole lines already in the buffer are returned first, even after the pipe has reached its
    // end.
    const auto end = m_buffer.find('\n');
    if (end != std::string::npos) {
      *line = m_buffer.substr(0, end);
      m_buffer.erase(0, end + 1);
      return true;
    }
    // A deadline less than 1 ms away counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || m_fd < 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    // On a poll time-out or interruption the loop checks the deadline again before reading.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // At end of file or on a read error the pipe is closed. Later calls return only lines already
    // buffered; a last line without a newline is never returned.
    if (n <= 0) {
      ::close(m_fd);
      m_fd = -1;
      return false;
    }
    m_buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void LineProgram::Signal(int signal) {
  if (m_pid > 0 && !m_ended) ::kill(m_pid, signal);
}

bool LineProgram::Wait(std::chrono::milliseconds bound) {
  // A program that never started counts as ended, and Code() stays -2.
  if (m_pid <= 0) return true;
  if (m_ended) return true;
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
      m_ended = true;
      m_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    // Checks every 10 ms without blocking, so the wait ends at `bound`.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

namespace {

// Runs `args` (a bare name from BinDir()) behind `prefix` with `input` on
// its standard input, to its end or for `timeoutMs` at most (then killed).
ProgramOutput Run(std::vector<std::string> args, const std::vector<std::string>& prefix, const std::string& input,
                  int timeoutMs) {
  if (args.empty()) return {-1, "", ""};
  if (args[0].find('/') == std::string::npos) args[0] = BinDir() + "/" + args[0];
  if (!prefix.empty()) {
    // The prefix (setpriv) runs the program itself: through the emulator
    // where the program needs one.
    const fvp::Launch launch = fvp::LaunchCommand(args[0], args, fvp::EnvGet("FV_I386_EMULATOR").value_or(""));
    args = launch.argv;
    args[0] = launch.program;
    args.insert(args.begin(), prefix.begin(), prefix.end());
  }
  // The streams go through files in a folder of the test's own.
  char folder[] = "/tmp/fvtest-run.XXXXXX";
  // mkdtemp fills in the X's of `folder` itself; the rmdir at the end uses the name it produced.
  if (!::mkdtemp(folder)) return {-1, "", ""};
  const std::string base = folder;
  const std::string in = base + "/in", out = base + "/out", err = base + "/err";
  // Input is written before the spawn, so the child reads all of it and then end of file.
  std::ofstream(in, std::ios::binary) << input;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = fvp::SpawnProgram(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ProgramOutput result{-1, "", ""};
  if (rc == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // On time-out the child is killed and reaped, and the code stays -1. A waitpid error or an end
    // by signal also leaves it at -1.
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (done == pid && WIFEXITED(status)) {
      result.code = WEXITSTATUS(status);
    }
  }
  // Read even when the spawn failed; a file that was never created reads as an empty string.
  result.out = Slurp(out);
  result.err = Slurp(err);
  for (const auto& f : {in, out, err}) ::unlink(f.c_str());
  ::rmdir(folder);
  return result;
}

constexpr int kRunTimeoutMs = 120000;

}  // namespace

ProgramOutput RunProgram(std::vector<std::string> args, const std::string& input, int asUser) {
  if (asUser < 0) return Run(std::move(args), {}, input, kRunTimeoutMs);
  // `asUser` serves as both the user id and the group id.
  return RunProgramAs(static_cast<unsigned>(asUser), static_cast<unsigned>(asUser), std::move(args), input);
}

ProgramOutput RunProgramAs(unsigned uid, unsigned gid, std::vector<std::string> args, const std::string& input,
                           int timeoutMs) {
  const std::string id = std::to_string(uid), group = std::to_string(gid);
  return Run(std::move(args), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + group, "--clear-groups"}, input,
             timeoutMs);
}

}  // namespace fvtest
