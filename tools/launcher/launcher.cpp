// fvqplauncher: a stand-in for the maker's 32-bit button/launcher
// application. It finds the hardware modules by their component category,
// creates the first one's class, picks the scanner, registers a callback
// object, and on every press of the scan button scans the feeder through
// the module's Scan into image files (PBM, PGM or PPM, one per side).
//
//   fvqplauncher [--output DIR] [--mode bw|grey|color] [--resolution DPI]
//                [--number N] [--scans N] [--timeout SECONDS]
//   fvqplauncher --register MODULE | --unregister MODULE
//
// --number picks the scanner: 0 (the default) the first, "Brelt Folvanix
// 2650", 1 the second, "Brelt Folvanix 2650 #2", and so on. It prints the
// scanner's friendly name, then "ready" once the button is watched, then
// one line per event and per page, and "scanner not reachable: ..." while
// no HAL service watches the scanner's button (then "scanner reachable"
// once one does); it ends after --scans jobs, after --timeout seconds, or
// on SIGINT/SIGTERM (exit 0), exits 1 when no module or no scanner is
// found and 2 on a bad command line. A long press scans both sides, a
// short one the front only. --register and --unregister call the module's
// DllRegisterServer or DllUnregisterServer, as the product's installer does.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "hal/ButtonEvents.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "qp4/IHardwareInterface.h"

namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Event {
  bool removed;  // OnDeviceRemoved, else OnScannerEvent
  std::wstring name;
  LONG duplex;
};

// The application's callback object: called on the module's watch thread,
// it queues what it is told for the application's thread.
class ClientCallback final : public IQPVClientCallback {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IQPVClientCallback) {
      *ppv = static_cast<IQPVClientCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE OnScannerEvent(BSTR eventName, LONG duplex, LONG) override {
    Push({false, eventName ? eventName : L"", duplex});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LONG) override {
    Push({true, L"", 0});
    return S_OK;
  }

  // The next event, waiting up to `wait`.
  bool Next(Event* event, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(m_lock);
    if (!m_ready.wait_for(hold, wait, [&] { return !m_events.empty(); })) return false;
    *event = m_events.front();
    m_events.pop_front();
    return true;
  }

 private:
  void Push(Event event) {
    {
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_events.size() < 1000) m_events.push_back(std::move(event));
    }
    m_ready.notify_one();
  }

  std::atomic<ULONG> m_refs{1};
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<Event> m_events;
};

// The classes registered in the category of hardware modules.
std::vector<CLSID> HardwareModules() {
  std::vector<CLSID> classes;
  HKEY root = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &root) != ERROR_SUCCESS) return classes;
  const std::wstring category = L"\\Implemented Categories\\" + fvp::GuidToString(CATID_QP4HardwareModules);
  for (DWORD index = 0;; ++index) {
    wchar_t name[256] = {};
    DWORD length = 256;
    if (::RegEnumKeyExW(root, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, (std::wstring(name) + category).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      continue;
    ::RegCloseKey(key);
    CLSID clsid{};
    if (SUCCEEDED(::CLSIDFromString(name, &clsid))) classes.push_back(clsid);
  }
  ::RegCloseKey(root);
  return classes;
}

std::string Text(BSTR text) { return text ? fvp::Utf8FromWide(text) : std::string(); }

std::string Property(IHardwareInterface* hw, HRESULT (STDMETHODCALLTYPE IHardwareInterface::*get)(BSTR*)) {
  BSTR value = nullptr;
  if (FAILED((hw->*get)(&value))) return "?";
  std::string text = Text(value);
  ::SysFreeString(value);
  return text;
}

// The HAL service's button poll holds the scanner's button events while it
// runs (not while the service is stopped, nor while another client holds
// the scanner); without them no press can arrive.
bool ButtonWatched(const std::wstring& friendlyName) {
  for (hal::ButtonPress press : {hal::ButtonPress::kShort, hal::ButtonPress::kLong}) {
    HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, hal::ButtonEventName(friendlyName, press).c_str());
    if (event) {
      ::CloseHandle(event);
      return true;
    }
  }
  return false;
}

void SayReachable(bool reachable) {
  std::printf("%s\n", reachable ? "scanner reachable"
                                : "scanner not reachable: no HAL service watches its button "
                                  "(the scanner's service is not started, or another program holds the scanner)");
  std::fflush(stdout);
}

// A whole decimal number from `low` to `high`.
bool ParseNumber(const char* text, long low, long high, long* value) {
  const char* end = text + std::strlen(text);
  long parsed = 0;
  const auto [stop, error] = std::from_chars(text, end, parsed);
  if (error != std::errc() || stop != end || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

struct Options {
  std::string output = ".";
  LONG dataType = QPSCANMODE_GREY;
  LONG resolution = 100;
  LONG number = 0;
  int scans = 0;    // 0: until stopped
  int timeout = 0;  // seconds, 0: none
};

// One image as the module delivered it (rows of WidthBytes) to a PNM file.
bool WriteImage(const std::string& path, const _QPSCANINFO& info, const std::vector<BYTE>& data) {
  const LONG width = info.WidthPixels, lines = info.Lines, stride = info.WidthBytes;
  if (width <= 0 || lines <= 0 || stride <= 0) return false;
  const LONG rows = std::min<LONG>(lines, static_cast<LONG>(data.size() / stride));
  std::ofstream out(path, std::ios::binary);
  const char* magic = info.PixelBits == 1 ? "P4" : info.PixelBits == 8 ? "P5" : "P6";
  out << magic << "\n" << width << " " << rows << "\n" << (info.PixelBits == 1 ? "" : "255\n");
  for (LONG y = 0; y < rows; ++y) {
    const BYTE* row = data.data() + static_cast<std::size_t>(y) * stride;
    if (info.PixelBits == 24) {
      for (LONG x = 0; x < width; ++x) {
        const char rgb[3] = {static_cast<char>(row[3 * x + 2]), static_cast<char>(row[3 * x + 1]),
                             static_cast<char>(row[3 * x])};  // delivered as B, G, R
        out.write(rgb, 3);
      }
    } else {
      out.write(reinterpret_cast<const char*>(row), info.PixelBits == 1 ? (width + 7) / 8 : width);
    }
  }
  return static_cast<bool>(out);
}

// A scan job: every sheet in the feeder, both sides when `duplex`.
int ScanJob(IHardwareInterface* hw, const Options& options, bool duplex, int job) {
  _QPSCANINFO* defaults = nullptr;
  if (FAILED(hw->GetDefaults(&defaults))) return 0;
  _QPSCANINFO info = *defaults;
  ::CoTaskMemFree(defaults);
  info.DataType = options.dataType;
  info.Xresolution = info.Yresolution = options.resolution;
  info.Window = {0, 0, options.resolution * 85 / 10, options.resolution * 11};  // letter
  info.Duplex = duplex ? 1 : 0;
  _QPSTATUS status = QPHARDWARE_STATUS_OK;
  hw->ScanCommand(QPSCAN_INITIALIZE, &info, &status);
  if (QPStatusFailed(status)) {
    std::printf("initialize failed: 0x%08X\n", static_cast<unsigned>(status));
    return 0;
  }
  std::vector<BYTE> buffer(static_cast<std::size_t>(info.MaxBufferSize > 0 ? info.MaxBufferSize : 64000));
  const LONG size = static_cast<LONG>(buffer.size());
  LONG written = 0;
  int pages = 0;
  if (SUCCEEDED(hw->Scan(QPSCAN_CONFIG, &info, size, buffer.data(), &written))) {
    for (int image = 1; image <= 1000 && !g_stop; ++image) {
      std::vector<BYTE> data;
      HRESULT hr = hw->Scan(QPSCAN_START, &info, size, buffer.data(), &written);
      while (SUCCEEDED(hr) && written > 0) {
        data.insert(data.end(), buffer.begin(), buffer.begin() + written);
        hr = hw->Scan(QPSCAN_SCAN, &info, size, buffer.data(), &written);
      }
      if (FAILED(hr)) {
        std::printf("scan ended: 0x%08X\n", static_cast<unsigned>(hr));
        break;
      }
      const std::string ext = info.PixelBits == 1 ? ".pbm" : info.PixelBits == 8 ? ".pgm" : ".ppm";
      const std::string file = options.output + "/job" + std::to_string(job) + "-page" +
                               std::to_string(info.PagesScanned) + (info.ActiveSide ? "-back" : "-front") +
                               ext;
      if (WriteImage(file, info, data)) {
        ++pages;
        std::printf("page %s (%ld x %ld, %zu bytes)\n", file.c_str(), static_cast<long>(info.WidthPixels),
                    static_cast<long>(info.Lines), data.size());
      } else {
        std::printf("page %s not written\n", file.c_str());
      }
      hw->Scan(QPSCAN_FINISH, &info, size, buffer.data(), &written);
      hw->ScanCommand(QPSCAN_GETADFSTATUS, &info, &status);
      if (status != QPHARDWARE_STATUS_ADF_PAGE) break;
    }
  }
  hw->ScanCommand(QPSCAN_UNINITIALIZE, &info, &status);
  std::fflush(stdout);
  return pages;
}

int Register(const std::string& module, bool install) {
  HMODULE library = ::LoadLibraryW(fvp::WideFromUtf8(module).c_str());
  if (!library) {
    std::fprintf(stderr, "fvqplauncher: cannot load %s (%u)\n", module.c_str(),
                 static_cast<unsigned>(::GetLastError()));
    return 1;
  }
  using Entry = HRESULT (*)();
  auto entry = reinterpret_cast<Entry>(
      ::GetProcAddress(library, install ? "DllRegisterServer" : "DllUnregisterServer"));
  const HRESULT hr = entry ? entry() : E_FAIL;
  ::FreeLibrary(library);
  if (FAILED(hr))
    std::fprintf(stderr, "fvqplauncher: registration failed: 0x%08X\n", static_cast<unsigned>(hr));
  return FAILED(hr) ? 1 : 0;
}

int Run(const Options& options) {
  const std::vector<CLSID> modules = HardwareModules();
  if (modules.empty()) {
    std::fprintf(stderr, "fvqplauncher: no hardware module is registered\n");
    return 1;
  }
  IHardwareInterface* hw = nullptr;
  if (FAILED(::CoCreateInstance(modules.front(), nullptr, CLSCTX_INPROC_SERVER, IID_IHardwareInterface,
                                reinterpret_cast<void**>(&hw)))) {
    std::fprintf(stderr, "fvqplauncher: the module's class cannot be created\n");
    return 1;
  }
  _QPSTATUS status = QPHARDWARE_STATUS_OK;
  // The first scanner has the object's own name, so its one device search
  // is IsInstalled's. Further ones are numbered from 2 ("... #2"); the
  // numbering searches too, but reports nothing, so IsInstalled asks again.
  // (A search can take seconds: it waits for a device key that lacks the
  // service's values.)
  if (options.number > 0) {
    _QPSCANINFO pick{};
    pick.Value = options.number + 1;
    hw->ScanCommand(QPSCAN_SET_FRIENDLY_NUMBER, &pick, &status);
  }
  LONG installed = 0;
  hw->IsInstalled(&installed);
  BSTR friendlyName = nullptr;
  if (FAILED(hw->get_FriendlyName(&friendlyName))) friendlyName = nullptr;
  const std::wstring wideName = friendlyName ? friendlyName : L"";
  ::SysFreeString(friendlyName);
  const std::string name = fvp::Utf8FromWide(wideName);
  if (!installed) {
    std::fprintf(stderr, "fvqplauncher: no scanner named %s is connected\n", name.c_str());
    hw->Release();
    return 1;
  }
  std::fprintf(stderr, "%s (%s): events %s, resolutions %s\n", name.c_str(),
               Property(hw, &IHardwareInterface::get_ShortName).c_str(),
               Property(hw, &IHardwareInterface::get_EventNames).c_str(),
               Property(hw, &IHardwareInterface::get_SupportedResolutions).c_str());

  auto* callback = new ClientCallback;
  hw->ScanCommand(QPSCAN_DEVICE_CONNECT, nullptr, &status);
  _QPSCANINFO client{};
  callback->AddRef();  // the reference handed over
  client.Value = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(callback)));
  hw->ScanCommand(QPSCAN_REGISTER_QPV_CLIENT, &client, &status);
  std::printf("%s\nready\n", name.c_str());
  std::fflush(stdout);
  bool reachable = ButtonWatched(wideName);
  if (!reachable) SayReachable(false);
  auto nextLook = std::chrono::steady_clock::now() + 1s;

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout);
  int jobs = 0;
  bool removed = false;
  while (!g_stop && (options.scans == 0 || jobs < options.scans) &&
         (options.timeout == 0 || std::chrono::steady_clock::now() < until)) {
    if (std::chrono::steady_clock::now() >= nextLook) {
      nextLook = std::chrono::steady_clock::now() + 1s;
      if (ButtonWatched(wideName) != reachable) {
        reachable = !reachable;
        SayReachable(reachable);
      }
    }
    Event event;
    if (!callback->Next(&event, 100ms)) continue;
    if (event.removed) {
      if (!removed) std::printf("device removed\n");
      removed = true;
      continue;
    }
    removed = false;
    std::printf("event %s %s\n", fvp::Utf8FromWide(event.name).c_str(), event.duplex ? "long" : "short");
    std::fflush(stdout);
    if (event.name != L"SCAN") continue;
    ++jobs;
    const int pages = ScanJob(hw, options, event.duplex != 0, jobs);
    std::printf("job %d: %d images\n", jobs, pages);
    std::fflush(stdout);
  }
  hw->ScanCommand(QPSCAN_UNREGISTER_QPV_CLIENT, nullptr, &status);
  hw->ScanCommand(QPSCAN_DEVICE_DISCONNECT, nullptr, &status);
  hw->Release();
  callback->Release();
  return 0;
}

const char kUsage[] =
    "usage: fvqplauncher [--output DIR] [--mode bw|grey|color] [--resolution DPI] [--number N]\n"
    "                    [--scans N] [--timeout SECONDS]\n"
    "       fvqplauncher --register MODULE | --unregister MODULE\n"
    "--number N picks the scanner: 0 the first (\"Brelt Folvanix 2650\"), 1 the second\n"
    "(\"Brelt Folvanix 2650 #2\"), and so on.\n";

}  // namespace

int main(int argc, char** argv) {
  // A reader of its output may go away first; a write then just fails.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  Options options;
  bool usable = true;
  for (int i = 1; usable && i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    long value = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if ((arg == "--register" || arg == "--unregister") && hasValue) {
      return Register(argv[++i], arg == "--register");
    } else if (arg == "--output" && hasValue) {
      options.output = argv[++i];
    } else if (arg == "--mode" && hasValue) {
      const std::string mode = argv[++i];
      options.dataType = mode == "bw"      ? QPSCANMODE_BITONAL
                         : mode == "color" ? QPSCANMODE_COLOR
                                           : QPSCANMODE_GREY;
    } else if (arg == "--resolution" && hasValue) {
      usable = ParseNumber(argv[++i], 0, 100000, &value);
      options.resolution = value;
    } else if (arg == "--number" && hasValue) {
      // "... #N+1" must stay a short number.
      usable = ParseNumber(argv[++i], 0, 9999, &value);
      options.number = value;
    } else if (arg == "--scans" && hasValue) {
      usable = ParseNumber(argv[++i], 0, 1000000, &value);
      options.scans = static_cast<int>(value);
    } else if (arg == "--timeout" && hasValue) {
      usable = ParseNumber(argv[++i], 0, 100000000, &value);
      options.timeout = static_cast<int>(value);
    } else {
      usable = false;
    }
    if (!usable) {
      const std::string shown = argv[i] == arg ? arg : arg + " " + argv[i];  // the option with its value
      std::fprintf(stderr, "fvqplauncher: %s: not understood\n%s", shown.c_str(), kUsage);
      return 2;
    }
  }
  if (options.resolution < 50 || options.resolution > 600) options.resolution = 100;
  std::error_code made;
  std::filesystem::create_directories(options.output, made);
  if (made) {
    std::fprintf(stderr, "fvqplauncher: cannot make %s: %s\n", options.output.c_str(),
                 made.message().c_str());
    return 1;
  }
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  const int code = Run(options);
  ::CoUninitialize();
  return code;
}
