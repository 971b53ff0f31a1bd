// fv2650install: creates (or removes) the device key of one simulated
// scanner, so the driver finds its identity and version files.
//
//   fv2650install [--serial TEXT] [--index N] [--twain-ds PATH]
//                 [--twain-64 PATH] [--friendly-name TEXT] [--remove] [--present]
//
// --friendly-name is the device key's FriendlyName (default "Folvanix 2650"),
// which names the button events and which the button-application plug-in
// looks for ("Brelt Folvanix 2650", "... #2" for a second scanner).
//
// --present also creates the device-present event, set, and keeps it until
// SIGINT or SIGTERM (the HAL service does this on a real machine); it
// prints "ready" once the event is set. Prints the device path first.
//
// --service [--instance D] [--local-server] [--folder DIR] also installs the
// HAL service for the device: a copy of FV2650HS named FV2650HS_<nnnn>_<d>
// in DIR (default: the folder FV2650HS is in), registered as a service
// (-Service) or, with --local-server, as a local COM server (-RegServer).
// With --remove it unregisters the copy (-UnregServer), which stops its
// service, ends whatever still runs the copy and deletes it.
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
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "device_key.h"
#include "log/Utils.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/loader.h"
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
    std::fprintf(stderr, "fv2650install: no common-files folder\n");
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
    std::fprintf(stderr, "fv2650install: no program files folder\n");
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
  char name[64];
  std::snprintf(name, sizeof name, "FV2650HS_%04u_%u", options.index, instance);
  const fs::path copy = folder / name;
  if (remove) {
    if (!fs::exists(copy)) return 0;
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
  fs::create_directories(folder, error);
  const fs::path partial = folder / (std::string(name) + ".new");
  if (!fs::copy_file(program, partial, fs::copy_options::overwrite_existing, error)) {
    std::fprintf(stderr, "fv2650install: cannot copy %s: %s\n", program.c_str(), error.message().c_str());
    return 1;
  }
  fs::rename(partial, copy, error);
  if (error) {
    std::fprintf(stderr, "fv2650install: cannot place %s: %s\n", copy.c_str(), error.message().c_str());
    return 1;
  }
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

}  // namespace

int main(int argc, char** argv) {
  fvinstall::DeviceKeyOptions options;
  bool remove = false;
  bool present = false;
  bool service = false;
  bool localServer = false;
  unsigned instance = 0;
  fs::path folder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--serial" && hasValue) {
      options.serial = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--index" && hasValue) {
      options.index = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--twain-ds" && hasValue) {
      options.twainDsPath = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--twain-64" && hasValue) {
      options.twain64Path = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--friendly-name" && hasValue) {
      options.friendlyName = fvp::WideFromUtf8(argv[++i]);
    } else if (arg == "--remove") {
      remove = true;
    } else if (arg == "--present") {
      present = true;
    } else if (arg == "--service") {
      service = true;
    } else if (arg == "--local-server") {
      localServer = true;
    } else if (arg == "--instance" && hasValue) {
      instance = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--folder" && hasValue) {
      folder = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: fv2650install [--serial TEXT] [--index N] [--twain-ds PATH] [--twain-64 PATH] "
                   "[--friendly-name TEXT] [--remove] [--present] [--service [--instance D] [--local-server] "
                   "[--folder DIR]]\n");
      return 2;
    }
  }
  if (instance > 9 || options.index > 9999) {
    std::fprintf(stderr, "fv2650install: --instance is a digit, --index at most 9999\n");
    return 2;
  }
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
