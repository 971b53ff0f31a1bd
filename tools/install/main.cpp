// fv2650install: creates (or removes) the device key of one simulated
// scanner, so the driver finds its identity and version files.
//
//   fv2650install [--serial TEXT] [--index N] [--twain-ds PATH]
//                 [--twain-64 PATH] [--friendly-name TEXT] [--remove] [--present]
//
// --friendly-name is the device key's FriendlyName, which names the button
// events and which the button-application plug-in looks for (default the
// model's "Brelt Folvanix 2650", "... #2" when another scanner has that).
//
// --present also creates the device-present event, set, and keeps it until
// SIGINT or SIGTERM (the HAL service does this on a real machine); it
// prints "ready" once the event is set. Prints the device path first.
//
// --service [--instance D] [--local-server] [--folder DIR] also installs the
// HAL service for the device: a copy of FV2650HS named FV2650HS_<nnnn>_<d>
// in DIR (default: the folder FV2650HS is in), registered as a service
// (-Service) or, with --local-server, as a local COM server (-RegServer).
// Without --instance it takes the instance the device has already, else the
// lowest that no other device's class uses; one another device uses is
// refused. DIR must be a folder that only root or the machine's owner can
// change, all the way up: root runs the copy. With --remove it
// unregisters the copy (-UnregServer), which stops its service, ends
// whatever still runs the copy and deletes it; a device whose class is
// another instance's is left alone.
// With the service it registers the in-process HAL FV2650IP.so and the
// stand-ins of the shared buffer and pipeline components beside this
// program (DllRegisterServer, as regsvr32 does); the removal of the last
// device of the model unregisters them.
// A copy outside the program's folder finds the driver where the product's
// installer puts it: the maker's common-files folder, where a link to the
// build's FV2650LD.so is made when none is there (and left on --remove,
// since every device's service shares it). With the service it also places
// what the configuration panel starts and lists: the firmware updater and
// ScanMinder stand-ins and the model's colour profiles (left on --remove,
// as the driver is).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "device_key.h"
#include "log/Utils.h"
#include "platform/cmdline.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/root.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "platform/sysinfo.h"

namespace {

namespace fs = std::filesystem;

// Runs the service copy with one switch; its exit status.
int RunCopy(const fs::path& copy, const char* option) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execl(copy.c_str(), copy.c_str(), option, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends what still runs the copy once its service stopped: a local server
// an activation started from it, or a service process that reported its
// stop and does not end. Asked first (SIGTERM), then ended (SIGKILL);
// false when one still runs after that.
bool EndRunningCopies(const fs::path& copy) {
  for (int signal : {SIGTERM, SIGKILL}) {
    const auto running = fvinstall::ProcessesRunning(copy.string());
    if (running.empty()) return true;
    for (const int pid : running) {
      if (signal == SIGKILL)
        std::fprintf(stderr, "fv2650install: process %d still ran %s; ended\n", static_cast<int>(pid),
                     copy.c_str());
      ::kill(pid, signal);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!fvinstall::ProcessesRunning(copy.string()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fvinstall::ProcessesRunning(copy.string()).empty();
}

// `folder` made (0755, as far as it is missing) and checked: root runs the
// copies placed in it, so it must be one only root or the machine's owner
// can change, at every depth.
bool PrepareTrustedFolder(const fs::path& folder) {
  fs::path made;
  for (const auto& part : folder) {
    made /= part;
    if (::mkdir(made.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "fv2650install: cannot create %s: %s\n", made.c_str(), std::strerror(errno));
      return false;
    }
  }
  std::string why;
  if (fvp::CheckTrustedFolderPath(folder.string(), &why) != 0) {
    std::fprintf(stderr,
                 "fv2650install: %s is no place for the service's program, which runs as root: %s; use a folder "
                 "that only root or the machine's owner can change, such as one below the machine root\n",
                 folder.c_str(), why.c_str());
    return false;
  }
  return true;
}

// Copies `program` to `copy` whole: written under a fresh name that only
// this run can have made (O_EXCL, no link followed), then renamed over
// whatever `copy` was (a link there is replaced, never written through).
bool PlaceCopy(const fs::path& program, const fs::path& copy) {
  const int in = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    std::fprintf(stderr, "fv2650install: cannot read %s: %s\n", program.c_str(), std::strerror(errno));
    return false;
  }
  std::string temp = (copy.parent_path() / ("." + copy.filename().string() + ".XXXXXX")).string();
  const int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    std::fprintf(stderr, "fv2650install: cannot create a file in %s: %s\n", copy.parent_path().c_str(),
                 std::strerror(errno));
    ::close(in);
    return false;
  }
  bool ok = true;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      const ssize_t put = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      done += put > 0 ? put : 0;
    }
    if (!ok) break;
  }
  const int copyError = errno;
  ok = ok && ::fchmod(out, 0755) == 0;
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok || ::rename(temp.c_str(), copy.c_str()) != 0) {
    const int error = ok ? errno : copyError;
    std::fprintf(stderr, "fv2650install: cannot place %s: %s\n", copy.c_str(), std::strerror(error));
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// Why the maker's common-files folder cannot be had, in words.
std::string WhyNoCommonFiles() {
  const std::string root = fvp::MachineRoot();
  const std::string common = root + "/Program Files/Common Files/Quendrale";
  if (common.size() >= MAX_PATH)
    return "its path (" + std::to_string(common.size()) + " characters below the machine root " + root + ", " +
           std::to_string(root.size()) + " characters) would be longer than the " + std::to_string(MAX_PATH - 1) +
           " characters a Windows path may have; use a shorter FV2650_ROOT";
  wchar_t folder[MAX_PATH] = {};
  const HRESULT hr = ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES_COMMON, nullptr, 0, folder);
  if (FAILED(hr)) return "the common files folder is not known: " + fvp::DescribeError(static_cast<DWORD>(hr));
  return "it cannot be made below " + fvp::NativePath(folder);
}

// A link `folder`/`name` to `target`, unless something is there already.
bool LinkInto(const fs::path& folder, const fs::path& target, const std::string& name) {
  std::error_code error;
  const fs::path link = folder / name;
  if (fs::exists(fs::symlink_status(link, error))) return true;
  fs::create_directories(folder, error);
  fs::create_symlink(target, link, error);
  if (error && !fs::exists(link)) {
    std::fprintf(stderr, "fv2650install: cannot link %s: %s\n", link.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

// The driver in the maker's common-files folder, which the service puts in
// front of its library search path.
bool LinkDriver(const fs::path& driver) {
  if (!InitMakerDllDir()) {
    std::fprintf(stderr, "fv2650install: no common-files folder: %s\n", WhyNoCommonFiles().c_str());
    return false;
  }
  return LinkInto(fvp::NativePath(GetMakerDllDir()), driver, driver.filename().string());
}

// "<Program Files (x86) on 64-bit Windows, else Program Files>/Quendrale/<sub>",
// where the configuration panel looks for the model's files and ScanMinder.
bool MakerProgramFolder(const wchar_t* sub, fs::path* out) {
  wchar_t wow64[MAX_PATH];
  const int csidl =
      ::GetSystemWow64DirectoryW(wow64, MAX_PATH) != 0 ? CSIDL_PROGRAM_FILESX86 : CSIDL_PROGRAM_FILES;
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, 0, folder)) || folder[0] == 0) return false;
  *out = fs::path(fvp::NativePath(folder)) / "Quendrale" / fvp::Utf8FromWide(sub);
  return true;
}

// What the product's installer leaves for the configuration panel: the
// firmware updater in the maker's common-files folder (the device key's
// FIRMWARE_UPDATER names it), the ScanMinder utility in its folder and the
// model's colour profiles in the model data folder. The two programs are
// links to the stand-ins beside this program; files already there stay.
bool PlaceMaintenanceFiles() {
  std::error_code error;
  const fs::path programs = fs::read_symlink("/proc/self/exe", error).parent_path();
  std::wstring common;
  fs::path scanMinder, model;
  if (!GetMakerCommonFilesDir(common) || !MakerProgramFolder(L"ScanMinder", &scanMinder) ||
      !MakerProgramFolder(L"FV2650", &model)) {
    std::fprintf(stderr, "fv2650install: no program files folder: %s\n", WhyNoCommonFiles().c_str());
    return false;
  }
  if (!LinkInto(fvp::NativePath(common), programs / "QRNFWUpd", "QRNFWUpd") ||
      !LinkInto(scanMinder, programs / "ScanMinder", "ScanMinder"))
    return false;
  fs::create_directories(model, error);
  for (const char* profile : {"ColorQA", "MonitorColorQA", "PrinterColorQA"}) {
    const fs::path file = model / (std::string(profile) + ".xml");
    if (fs::exists(file, error)) continue;
    FILE* out = std::fopen(file.c_str(), "wx");
    if (out == nullptr) {
      std::fprintf(stderr, "fv2650install: cannot write %s\n", file.c_str());
      return false;
    }
    std::fprintf(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<%s/>\n", profile);
    std::fclose(out);
  }
  return true;
}

// Installs or removes the per-device copy of the service program.
int InstallService(const fvinstall::DeviceKeyOptions& options, unsigned instance, bool localServer,
                   fs::path folder, bool remove) {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error).parent_path() / "FV2650HS";
  if (folder.empty()) folder = program.parent_path();
  folder = fs::absolute(folder, error).lexically_normal();
  if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();  // "a/b/"
  char name[64];
  std::snprintf(name, sizeof name, "FV2650HS_%04u_%u", options.index, instance);
  const fs::path copy = folder / name;
  if (remove) {
    if (!fs::exists(fs::symlink_status(copy, error))) {
      std::fprintf(stderr,
                   "fv2650install: there is no %s: device %04u has no service of instance %u there; nothing is "
                   "removed (--remove without --service takes the device key alone)\n",
                   copy.c_str(), options.index, instance);
      return 1;
    }
    // Run as root only what no other user could have put there.
    std::string why;
    if (fvp::CheckTrustedProgram(copy.string(), &why) != 0) {
      std::fprintf(stderr, "fv2650install: %s is not run: another user could have changed it (%s)\n",
                   copy.c_str(), why.c_str());
      return 1;
    }
    const int code = RunCopy(copy, "-UnregServer");
    if (code != 0) {
      std::fprintf(stderr, "fv2650install: %s -UnregServer failed (%d)\n", copy.c_str(), code);
      return 1;
    }
    // Nothing keeps running the copy once it is gone.
    const bool ended = EndRunningCopies(copy);
    fs::remove(copy, error);
    if (!ended) std::fprintf(stderr, "fv2650install: %s still runs\n", copy.c_str());
    return ended ? 0 : 1;
  }
  // A real copy (the program reads its identity from its own path), put in
  // place whole, also over a copy that runs.
  if (!PrepareTrustedFolder(folder) || !PlaceCopy(program, copy)) return 1;
  if (fs::weakly_canonical(folder, error) != fs::weakly_canonical(program.parent_path(), error) &&
      !LinkDriver(program.parent_path() / "FV2650LD.so"))
    return 1;
  const char* option = localServer ? "-RegServer" : "-Service";
  const int code = RunCopy(copy, option);
  if (code != 0) {
    std::fprintf(stderr, "fv2650install: %s %s failed (%d)\n", copy.c_str(), option, code);
    return 1;
  }
  std::printf("%s\n", copy.c_str());
  return 0;
}

// The instance the device's service is to have, or why there is none: the
// one asked for, else the one the device has, else the lowest free one.
// No two devices may share one: they would share its class.
bool ChooseInstance(unsigned index, std::optional<unsigned> asked, unsigned* instance) {
  bool used[10] = {};
  std::optional<unsigned> own;
  for (const auto& device : fvinstall::InstalledDevices()) {
    if (!device.instance || *device.instance > 9) continue;
    if (device.index == index) own = device.instance;
    else used[*device.instance] = true;
  }
  if (asked) {
    if (used[*asked]) {
      std::fprintf(stderr,
                   "fv2650install: instance %u is another scanner's already; give a free one with --instance, "
                   "or leave --instance out to take the next free one\n",
                   *asked);
      return false;
    }
    *instance = *asked;
    return true;
  }
  if (own) {
    *instance = *own;
    return true;
  }
  for (unsigned digit = 0; digit < 10; ++digit) {
    if (!used[digit]) {
      *instance = digit;
      return true;
    }
  }
  std::fprintf(stderr, "fv2650install: all ten instances (0 to 9) are other scanners'; remove one first\n");
  return false;
}

// The instance whose service a removal takes away: the device's own. One
// asked for that the device does not have is refused, so that no other
// instance's device key is lost.
bool RemovedInstance(unsigned index, std::optional<unsigned> asked, unsigned* instance) {
  std::optional<unsigned> own;
  for (const auto& device : fvinstall::InstalledDevices())
    if (device.index == index) own = device.instance;
  if (asked && own && *asked != *own) {
    std::fprintf(stderr,
                 "fv2650install: device %04u is installed for instance %u, not %u; nothing is removed\n", index,
                 *own, *asked);
    return false;
  }
  *instance = asked ? *asked : own.value_or(0);
  return true;
}

// A decimal number written whole, at most `max`.
bool ParseNumber(const char* text, unsigned max, unsigned* out) {
  const std::string value = text;
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long number = std::strtoul(value.c_str(), nullptr, 10);
  if (number > max) return false;
  *out = static_cast<unsigned>(number);
  return true;
}

// A serial number fits in a device path: not empty, and none of the path's
// separators, blanks or control characters.
bool ValidSerial(const std::string& serial) {
  if (serial.empty()) return false;
  for (const unsigned char c : serial)
    if (c <= ' ' || c == 0x7F || c == '#' || c == '\\' || c == '/') return false;
  return true;
}

// Registers or unregisters the in-process servers beside this program, as
// regsvr32 does: the in-process HAL FV2650IP.so, and the stand-ins of the
// outside components its front ends and the service use (the shared
// buffer components and the image pipeline's job and payload).
int RegisterInProcServers(bool remove) {
  std::error_code error;
  const fs::path folder = fs::read_symlink("/proc/self/exe", error).parent_path();
  int status = 0;
  for (const char* file : {"FV2650IP.so", "FvSharedBuffers.so", "FvPipeline.so"}) {
    const fs::path library = folder / file;
    HMODULE module = ::LoadLibraryW(fvp::WideFromUtf8(library.string()).c_str());
    const char* entry = remove ? "DllUnregisterServer" : "DllRegisterServer";
    auto call = module ? reinterpret_cast<HRESULT (*)()>(::GetProcAddress(module, entry)) : nullptr;
    const HRESULT hr = call ? call() : E_FAIL;
    if (module) ::FreeLibrary(module);
    if (FAILED(hr)) {
      std::fprintf(stderr, "fv2650install: %s %s failed: %s\n", library.c_str(), entry,
                   fvp::DescribeError(static_cast<DWORD>(hr)).c_str());
      status = 1;
    }
  }
  return status;
}

// The options of a run.
struct Run {
  fvinstall::DeviceKeyOptions options;
  bool remove = false;
  bool present = false;
  bool service = false;
  bool localServer = false;
  std::optional<unsigned> askedInstance;
  fs::path folder;
};

std::vector<fvp::cmdline::Option> Table(Run* run) {
  auto on = [](bool* flag) {
    return [flag](const char*) {
      *flag = true;
      return std::string();
    };
  };
  auto& o = run->options;
  return {
      {"serial", "TEXT", "the serial of the device path (the simulator's --serial)",
       [&o](const char* serial) {
         bool utf8 = true;
         o.serial = fvp::WideFromUtf8(serial, &utf8);
         if (utf8 && ValidSerial(serial)) return std::string();
         return "--serial \"" + std::string(serial) +
                "\" is no serial number: it must not be empty, nor hold blanks, control characters, '#', '/' "
                "or '\\'";
       }},
      {"index", "N", "nnnn of the device key, 0 to 9999 (default 0)",
       [&o](const char* value) {
         if (ParseNumber(value, 9999, &o.index)) return std::string();
         return "--index takes a number from 0 to 9999, not \"" + std::string(value) + "\"";
       }},
      {"twain-ds", "PATH", "the key's TWAIN_DS_PATH",
       [&o](const char* value) {
         o.twainDsPath = fvp::WideFromUtf8(value);
         return std::string();
       }},
      {"twain-64", "PATH", "the key's TWAIN_64_PATH",
       [&o](const char* value) {
         o.twain64Path = fvp::WideFromUtf8(value);
         return std::string();
       }},
      {"friendly-name", "TEXT", "the key's FriendlyName (default the model's name)",
       [&o](const char* value) {
         o.friendlyName = fvp::WideFromUtf8(value);
         return o.friendlyName.empty() ? std::string("--friendly-name takes a name, not an empty text")
                                       : std::string();
       }},
      {"remove", nullptr, "remove the device key (with --service: the service too)", on(&run->remove)},
      {"present", nullptr, "set the device-present event and hold it until SIGINT or SIGTERM",
       on(&run->present)},
      {"service", nullptr, "install the device's HAL service too", on(&run->service)},
      {"instance", "D", "the service's instance digit, 0 to 9 (default: the device's, else the lowest free)",
       [run](const char* value) {
         unsigned digit = 0;
         if (!ParseNumber(value, 9, &digit))
           return "--instance takes one digit from 0 to 9, not \"" + std::string(value) + "\"";
         run->askedInstance = digit;
         return std::string();
       }},
      {"local-server", nullptr, "register the service's copy as a local COM server instead",
       on(&run->localServer)},
      {"folder", "DIR", "where the service's copy goes (default: the folder FV2650HS is in)",
       [run](const char* value) {
         run->folder = value;
         return std::string();
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  fvp::cmdline::CommandLine line("fv2650install", Table(&run),
                                 {"[--serial TEXT] [--index N] [--twain-ds PATH] [--twain-64 PATH]",
                                  " [--friendly-name TEXT] [--remove] [--present]",
                                  " [--service [--instance D] [--local-server] [--folder DIR]]"});
  const auto outcome = line.Parse(argc, argv);
  if (outcome == fvp::cmdline::Outcome::kHelp) {
    std::fputs(line.Usage().c_str(), stdout);
    return 0;
  }
  if (outcome == fvp::cmdline::Outcome::kRefused || line.Next() < argc) {
    const auto& problem = line.Refusal();
    const std::string why = outcome == fvp::cmdline::Outcome::kRefused
                                ? problem.message
                                : "unknown option \"" + std::string(argv[line.Next()]) + "\"";
    // A refused value says why in one line; a word out of place gets the usage too.
    std::fprintf(stderr, "fv2650install: %s\n%s", why.c_str(),
                 problem.kind == fvp::cmdline::Problem::kRefused && outcome == fvp::cmdline::Outcome::kRefused
                     ? ""
                     : line.Usage().c_str());
    return 2;
  }
  auto& options = run.options;
  const bool remove = run.remove, present = run.present, service = run.service, localServer = run.localServer;
  const std::optional<unsigned> askedInstance = run.askedInstance;
  const fs::path folder = run.folder;
  unsigned instance = 0;
  if (service && !(remove ? RemovedInstance(options.index, askedInstance, &instance)
                          : ChooseInstance(options.index, askedInstance, &instance)))
    return 1;
  if (!remove && options.friendlyName.empty()) options.friendlyName = fvinstall::DefaultFriendlyName(options.index);
  const std::wstring path = fvinstall::DevicePath(options);
  std::printf("%s\n", fvp::Utf8FromWide(path).c_str());
  // The service goes before its key is removed and after it is written.
  if (service && remove && InstallService(options, instance, localServer, folder, true) != 0) return 1;
  const DWORD error = remove ? fvinstall::RemoveDeviceKey(options) : fvinstall::InstallDeviceKey(options);
  if (error != 0) {
    std::fprintf(stderr, "fv2650install: registry error %s\n",
                 fvp::DescribeError(error, fvp::LastLinuxCause()).c_str());
    return 1;
  }
  if (service && !remove &&
      (InstallService(options, instance, localServer, folder, false) != 0 || !PlaceMaintenanceFiles()))
    return 1;
  if (service && (!remove || !fvinstall::AnyDeviceKeyOfTheModel()) && RegisterInProcServers(remove) != 0)
    return 1;
  if (!present || remove) return 0;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  HANDLE event = fvinstall::CreatePresentEvent(path);
  if (!event) {
    std::fprintf(stderr, "fv2650install: cannot create the present event: error %s\n",
                 fvp::DescribeError(GetLastError(), fvp::LastLinuxCause()).c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  ::CloseHandle(event);
  return 0;
}
