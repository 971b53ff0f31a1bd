// Starting a program on a kernel that may run no 32-bit x86 code.
//
// Contract: where the kernel executes no i386 program, the build runs the
// 32-bit tree's programs through an emulator and passes its command to
// every test as FV_I386_EMULATOR ("/usr/bin/qemu-i386 -L /": words split
// at blanks). Every child this package starts goes through LaunchCommand:
// a 32-bit x86 program is then run as the emulator's words, "-0" and the
// child's own argv[0], the program, and its arguments. Anything else, or
// any program with the variable unset or empty, runs as it is, so a
// machine that runs 32-bit code natively has no emulator in the path. The
// emulator runs the program in the same process: its pid, its environment
// and its descriptors are the child's own.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

namespace fvp {

// What to execute: the file and its whole argv.
struct Launch {
  std::string program;
  std::vector<std::string> argv;
};

// How to run `program` with `argv` (argv[0] included) on this machine,
// given the emulator's command (the value of FV_I386_EMULATOR; its first
// word a full path).
Launch LaunchCommand(const std::string& program, const std::vector<std::string>& argv,
                     const std::string& emulator);

// posix_spawn and execve through LaunchCommand, with the emulator named by
// this process's environment; the same results as the calls they replace.
int SpawnProgram(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
// Safe in the child of a fork: it reads `environ` without the lock.
int ExecProgram(const char* program, char* const argv[], char* const envp[]);

}  // namespace fvp
