// Starting programs, through the 32-bit emulator where the kernel needs one.
#include "platform/launch.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/env.h"

extern char** environ;

namespace fvp {
namespace {

constexpr const char kVariable[] = "FV_I386_EMULATOR";

// True when `program` is a 32-bit little-endian x86 ELF file.
bool IsI386Program(const std::string& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char header[sizeof(Elf32_Ehdr)] = {};
  const ssize_t got = ::read(fd, header, sizeof header);
  ::close(fd);
  if (got < static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) return false;
  Elf32_Ehdr elf;
  std::memcpy(&elf, header, sizeof elf);
  return elf.e_ident[EI_CLASS] == ELFCLASS32 && elf.e_ident[EI_DATA] == ELFDATA2LSB && elf.e_machine == EM_386;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::vector<std::string> Strings(char* const argv[]) {
  std::vector<std::string> strings;
  for (std::size_t i = 0; argv && argv[i]; ++i) strings.emplace_back(argv[i]);
  return strings;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The variable as this process holds it, read without the environment's
// lock (for the child of a fork, where only one thread is left).
std::string EmulatorFromEnviron() {
  const std::size_t length = sizeof kVariable - 1;
  for (char** entry = environ; entry && *entry; ++entry)
    if (std::strncmp(*entry, kVariable, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
  return "";
}

}  // namespace

Launch LaunchCommand(const std::string& program, const std::vector<std::string>& argv,
                     const std::string& emulator) {
  std::vector<std::string> words = Words(emulator);
  if (words.empty() || !IsI386Program(program)) return {program, argv};
  Launch launch{words[0], words};
  launch.argv.push_back("-0");
  launch.argv.push_back(argv.empty() ? program : argv[0]);
  // The emulator's own /proc/self is not the caller's: name the file itself.
  std::string file = program;
  if (file.rfind("/proc/self/", 0) == 0) {
    char target[4096] = {};
    const ssize_t length = ::readlink(file.c_str(), target, sizeof target - 1);
    if (length > 0) file.assign(target, static_cast<std::size_t>(length));
  }
  launch.argv.push_back(file);
  if (!argv.empty()) launch.argv.insert(launch.argv.end(), argv.begin() + 1, argv.end());
  return launch;
}

int SpawnProgram(pid_t* pid, const char* program, const posix_spawn_file_actions_t* actions,
                 const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (!program) return EINVAL;
  const std::string emulator = EnvGet(kVariable).value_or("");
  Launch launch = LaunchCommand(program, Strings(argv), emulator);
  std::vector<char*> pointers = Pointers(launch.argv);
  if (launch.program == program) return ::posix_spawn(pid, program, actions, attributes, pointers.data(), envp);
  // An emulated child starts its own 32-bit children the same way, whatever
  // environment its parent chose for it.
  std::vector<std::string> environment = Strings(envp);
  const std::string entry = std::string(kVariable) + "=";
  bool named = false;
  for (const auto& e : environment) named = named || e.rfind(entry, 0) == 0;
  if (!named) environment.push_back(entry + emulator);
  std::vector<char*> environmentPointers = Pointers(environment);
  return ::posix_spawn(pid, launch.program.c_str(), actions, attributes, pointers.data(),
                       environmentPointers.data());
}

int ExecProgram(const char* program, char* const argv[], char* const envp[]) {
  if (!program) {
    errno = EINVAL;
    return -1;
  }
  Launch launch = LaunchCommand(program, Strings(argv), EmulatorFromEnviron());
  std::vector<char*> pointers = Pointers(launch.argv);
  return ::execve(launch.program.c_str(), pointers.data(), envp);
}

}  // namespace fvp
