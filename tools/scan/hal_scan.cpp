// fv2650scan's own path: a pipeline host over the whole system. It finds
// the scanner's device key, creates the in-process HAL by INPROC_CLSID,
// opens the service class of HAL_CLSID, locks with its own process id,
// configures the source module with its settings and has it produce sheet
// after sheet into a payload of shared-memory blocks, and writes each
// side's image with its own metadata document. Ctrl-C is the job's stop
// request: the sheet being read is finished, then the session ends. Unlock
// and close happen on every way out.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "hal/QRNHAL.h"
#include "inproc/QRNModule.h"
#include "pipeline/QRNPipeline.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "scan_common.h"
#include "sharedbuffers/SharedBuffers.h"

namespace fvscan {
namespace {

constexpr ULONGLONG kBlockSize = 0x400000;  // the driver's largest block
constexpr wchar_t kImageClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// ---- The device keys ---------------------------------------------------------------

struct InstalledScanner {
  std::string devicePath;  // SymbolicName
  CLSID inproc;            // INPROC_CLSID: the in-process HAL
  std::wstring hal;        // HAL_CLSID: the device's service class, braced
};

bool KeyText(HKEY key, const wchar_t* subkey, const wchar_t* name, std::wstring* text) {
  wchar_t value[520] = {};
  DWORD bytes = sizeof value / 2;
  if (::RegGetValueW(key, subkey, name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS) return false;
  *text = value;
  return true;
}

// A device key of this model that names no usable classes, and what is wrong.
struct BrokenKey {
  std::string devicePath;  // SymbolicName, when there is one
  std::string key;
  std::string fault;
};

// The scanners of this model whose key names both classes, in key order,
// and the keys of this model that do not.
std::vector<InstalledScanner> InstalledScanners(std::vector<BrokenKey>* broken) {
  std::vector<InstalledScanner> found;
  HKEY imageClass = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, &imageClass) != ERROR_SUCCESS)
    return found;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = 256;
    if (::RegEnumKeyExW(imageClass, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    std::wstring model, path, inproc, hal;
    CLSID clsid, halClass;
    if (!KeyText(imageClass, name, L"HAL_MODEL", &model) || model != L"FV2650") continue;
    const bool named = KeyText(imageClass, name, L"SymbolicName", &path);
    const bool hasInproc = KeyText(imageClass, name, L"INPROC_CLSID", &inproc);
    const bool hasHal = KeyText(imageClass, name, L"HAL_CLSID", &hal);
    // A key of a scanner installed without its service names neither class.
    if (!hasInproc && !hasHal) continue;
    std::string fault;
    if (!named)
      fault = "it has no SymbolicName";
    else if (!hasInproc)
      fault = "it has no INPROC_CLSID";
    else if (::CLSIDFromString(inproc.c_str(), &clsid) != S_OK)
      fault = "its INPROC_CLSID \"" + Utf8(inproc) + "\" is no class ID";
    else if (!hasHal)
      fault = "it has no HAL_CLSID";
    else if (::CLSIDFromString(hal.c_str(), &halClass) != S_OK)
      fault = "its HAL_CLSID \"" + Utf8(hal) + "\" is no class ID";
    if (fault.empty())
      found.push_back({Utf8(path), clsid, hal});
    else
      broken->push_back({Utf8(path), Utf8(name), fault});
  }
  ::RegCloseKey(imageClass);
  return found;
}

bool SamePath(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- What a Produce left in the payload ----------------------------------------------

struct FilledBlock {
  const BYTE* data;
  ULONGLONG used;
  LONG boundary;
};

// The blocks with data or a level and the descriptor list of the raster
// buffer's layout, every field checked against the mapping.
bool ReadLayout(const BYTE* base, ULONGLONG size, std::vector<FilledBlock>* blocks,
                std::vector<RasterBlockRecord>* records) {
  RasterBlockArea area;
  if (size < sizeof area) return false;
  std::memcpy(&area, base, sizeof area);
  if (area.magic != kRasterBlockMagic || area.version != kRasterBlockVersion ||
      area.blockCount > kMaxRasterBlocks || area.descriptorCount > area.descriptorCapacity ||
      area.blockSize == 0 || area.blockCount == 0)
    return false;
  const ULONGLONG control = sizeof area + ULONGLONG{area.blockCount} * sizeof(RasterBlockEntry) +
                            ULONGLONG{area.descriptorCapacity} * sizeof(RasterBlockRecord);
  if (control > size || area.dataOffset > size || area.blockSize > (size - area.dataOffset) / area.blockCount)
    return false;
  for (DWORD i = 0; i < area.blockCount; ++i) {
    RasterBlockEntry entry;
    std::memcpy(&entry, base + sizeof area + i * sizeof entry, sizeof entry);
    if (entry.used > area.blockSize) return false;
    if (entry.used || entry.boundary)
      blocks->push_back({base + area.dataOffset + i * area.blockSize, entry.used, entry.boundary});
  }
  records->resize(area.descriptorCount);
  if (!records->empty())  // an empty vector's data() may be null
    std::memcpy(records->data(), base + sizeof area + area.blockCount * sizeof(RasterBlockEntry),
                area.descriptorCount * sizeof(RasterBlockRecord));
  return true;
}

// Blocks in a sheet of letter width and legal length with both sides.
DWORD BlocksForASheet(const Options& o) {
  const double bytesPerPixel = o.mode == "color" ? 3 : o.mode == "gray" ? 1 : 0.125;
  const double side = 8.5 * o.resolution * 14.0 * o.resolution * bytesPerPixel;
  const double sheet = side * (o.source == "duplex" ? 2 : 1);
  const double blocks = std::ceil(sheet / kBlockSize) + 1;
  return static_cast<DWORD>(std::min(64.0, std::max(4.0, blocks)));
}

constexpr int kPayloads = 2;  // one is written while the next sheet is read into the other

// Waits for SIGINT or SIGTERM (blocked in every thread) and asks the job to
// stop; SIGUSR1 ends the watch.
class StopWatch {
 public:
  explicit StopWatch(IQRNPipelineJob* job) : m_job(job) {
    m_thread = std::thread([this] { Watch(); });
  }
  ~StopWatch() {
    pthread_kill(m_thread.native_handle(), SIGUSR1);
    m_thread.join();
  }
  static void BlockSignals() {
    sigset_t set = Signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

 private:
  static sigset_t Signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, signal);
    return set;
  }
  void Watch() {
    const sigset_t set = Signals();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0 || signal == SIGUSR1) return;
      std::fprintf(stderr, "fv2650scan: stopping after this sheet\n");
      m_job->RequestStop();
    }
  }
  IQRNPipelineJob* m_job;
  std::thread m_thread;
};

HRESULT Control(IQRNHAL* hal, LONG code, const std::wstring& in, std::string* out) {
  CComBSTR xmlIn(in.c_str());
  BSTR xmlOut = nullptr;
  CComVariant bufIn, bufOut;
  const HRESULT hr = hal->Control(code, in.empty() ? nullptr : xmlIn.m_str, &xmlOut, &bufIn, &bufOut);
  if (out)
    *out = TakeUtf8(xmlOut);
  else
    ::SysFreeString(xmlOut);
  return hr;
}

// What a user can act on, where the code says it; empty for other codes.
std::string Words(HRESULT hr) {
  switch (static_cast<unsigned>(hr)) {
    case 0x800706BAu:  // the server is unavailable
    case 0x800706BEu:  // the call failed on the way
    case 0x80010108u:  // the object has disconnected
      return "the HAL service has gone (it ended or was stopped)";
    case 0x80080005u:
      return "the HAL service could not be started";
    case 0x80070005u:
      return "access is denied";
    default:
      return "";
  }
}

// "0x800706BA: the HAL service has gone (...)", or the code alone.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  const std::string words = Words(hr);
  return words.empty() ? text : text + (": " + words);
}

// A scan session through the in-process HAL: everything it holds, released
// in the right order on every way out.
class HalSession {
 public:
  HalSession(const Options& o, ImageSink* sink, ScanFigures* figures)
      : m_o(o), m_sink(sink), m_figures(figures) {}
  ~HalSession() { End(); }

  int Run(const InstalledScanner& scanner) {
    if (FAILED(::CoCreateInstance(scanner.inproc, nullptr, CLSCTX_INPROC_SERVER, IID_IQRNHAL,
                                  reinterpret_cast<void**>(&m_hal.p))))
      return Fail("cannot create the in-process HAL (is it registered? fv2650install --service)");
    CComQIPtr<IQRNModule> module(m_hal.p);
    CComQIPtr<IQRNMemMgr> memory(m_hal.p);
    if (!module || !memory) return Fail("the in-process HAL is no pipeline source module");

    HRESULT hr =
        Control(m_hal, QRNHAL_CC_OPEN_SCANNER, L"<HAL_CLSID>" + scanner.hal + L"</HAL_CLSID>", nullptr);
    if (hr == QRNHAL_S_SCANNER_BUSY) return Fail("the scanner is in use by another application");
    if (hr != S_OK) return Fail("cannot open the scanner through its HAL service (" + Hex(hr) + ")");
    m_opened = true;
    LONG status = 0;
    hr = m_hal->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 10000);
    m_locked = true;  // the in-process HAL counts the lock as asked for whatever the answer
    if (hr == QRNHAL_S_SCANNER_BUSY) return Fail("the scanner is in use by another application");
    if (hr != S_OK) return Fail("cannot lock the scanner (" + Hex(hr) + ")");

    std::string supported, error;
    std::wstring request;
    if ((hr = Control(m_hal, QRNHAL_CC_GET_SUPPORTED, L"", &supported)) != S_OK)
      return Fail("cannot read the settings (" + Hex(hr) + ")");
    if (!BuildRequest(m_o, supported, &request, &error)) return Fail(error);
    // Sent once on its own, so that a refusal is seen: the source module's
    // first configuration answers S_OK whatever the service said.
    hr = Control(m_hal, QRNHAL_CC_SET_CURRENT, request, nullptr);
    if (hr == QRNHAL_S_SCANNER_BUSY) return Fail("the scanner is in use by another application");
    if (hr == QRNHAL_S_LLD_FAILED)
      std::fprintf(
          stderr,
          "fv2650scan: note: the scanner did not take every setting as asked; it scans with its own\n");
    else if (hr != S_OK)
      return Fail("cannot set the settings (" + Hex(hr) + ")");

    if (FAILED(::CoCreateInstance(CLSID_QRNPipelineJob, nullptr, CLSCTX_ALL, __uuidof(IQRNPipelineJob),
                                  reinterpret_cast<void**>(&m_job.p))))
      return Fail("the pipeline's components are not registered (fv2650install --service)");
    m_memory = memory;
    // Two payloads in turn: the images of one are written while the
    // service reads the next sheet into the other.
    for (Payload& p : m_payloads) {
      if (FAILED(::CoCreateInstance(CLSID_QRNPayload, nullptr, CLSCTX_ALL, __uuidof(IRasterBlockManager),
                                    reinterpret_cast<void**>(&p.manager.p))))
        return Fail("the pipeline's components are not registered (fv2650install --service)");
      if (FAILED(hr = p.manager->AllocateBlocks(kBlockSize, BlocksForASheet(m_o))))
        return Fail("cannot allocate the raster blocks (" + Hex(hr) + ")");
      CComPtr<IUnknown> buffer;
      p.manager->GetBuffer(&buffer.p);
      p.raster = buffer.p;
      if (!p.raster || FAILED(p.raster->GetBufferName(&p.name))) return Fail("the payload has no shared buffer");
      // Mapped once for the job: a fresh view would fault every page in again.
      if (FAILED(p.raster->GetSize(&p.size)) || FAILED(p.raster->MapView(0, p.size, &p.view)) || !p.view)
        return Fail("cannot map the raster buffer");
      // Its pages made and taken in at once, not a fault for each page in
      // this process and the service: a fault costs many times the page.
      ::madvise(p.view, static_cast<std::size_t>(p.size), MADV_POPULATE_WRITE);
      if ((hr = memory->CreateMMFile(p.name, static_cast<LONG>(std::min<ULONGLONG>(p.size, 0x7FFFFFFF)))) != S_OK)
        return Fail("the HAL service cannot open the raster buffer (" + Hex(hr) + ")");
      p.registered = true;
    }
    if ((hr = module->Configure(nullptr, nullptr, nullptr, m_job, CComBSTR(request.c_str()))) != S_OK)
      return Fail("cannot configure the source module (" + Hex(hr) + ")");

    StopWatch watch(m_job);
    return Produce(module);
  }

 private:
  int Produce(IQRNModule* module) {
    int images = 0, sheets = 0;
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    // Every way out waits for the images read before it.
    auto fail = [&](const std::string& why) {
      std::string unwritten;
      return Fail(m_sink->Drain(&unwritten) ? why : unwritten);
    };
    for (unsigned turn = 0;; ++turn) {
      Payload& payload = m_payloads[turn % kPayloads];
      if (!m_sink->Reuse(static_cast<const BYTE*>(payload.view), static_cast<std::size_t>(payload.size), &error))
        return fail(error);
      CComQIPtr<IQRNPayload> data(payload.manager.p);
      data->Clear();
      const HRESULT hr = module->Produce(payload.manager);
      CComBSTR metaText;
      data->GetMetaData(&metaText);
      const Xml meta(Utf8(metaText.m_str ? metaText.m_str : L""));
      LONG level = 0;
      std::size_t taken = 0;
      if (!TakeBlocks(payload, meta, FAILED(hr), &images, &sheets, &level, &taken, &error)) return fail(error);
      if (hr == E_ABORT) {
        if (!m_sink->Drain(&error)) return Fail(error);
        m_figures->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("stopped: %d sheet(s), %d image(s) written to %s\n", sheets, images, m_o.output.c_str());
        return 130;
      }
      if (FAILED(hr)) {
        const auto failures = meta.Elements("/Operation/Result[ErrorCode != 0]");
        if (!failures.empty()) return fail(Condition("scan", failures.back()));
        const std::string words = Words(hr);
        return fail(words.empty() ? "scan: the HAL service answered " + Hex(hr)
                                  : "scan: " + words + " (" + Hex(hr).substr(0, 10) + ")");
      }
      if (level == 6) break;
      // A read that moved nothing would be asked again for ever.
      if (taken == 0) return fail("scan: the HAL service read nothing");
    }
    if (!m_sink->Drain(&error)) return Fail(error);
    m_figures->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!m_o.quiet)
      std::printf("%d sheet(s), %d image(s) written to %s\n", sheets, images, m_o.output.c_str());
    return images > 0 ? 0 : Fail("no image was scanned");
  }

  // The images and sheets the blocks of one Produce finish; the highest
  // level reached and the number of blocks taken.
  struct Payload;
  bool TakeBlocks(const Payload& payload, const Xml& meta, bool failed, int* images, int* sheets, LONG* level,
                  std::size_t* taken, std::string* error) {
    std::vector<FilledBlock> blocks;
    std::vector<RasterBlockRecord> records;
    const bool laidOut = ReadLayout(static_cast<const BYTE*>(payload.view), payload.size, &blocks, &records);
    // One descriptor and one metadata document per driver read, one read
    // per block. A failed Produce keeps what was read before the failure,
    // which it reports itself (a failed read leaves its level on a block
    // of its own).
    const auto results = meta.Elements("/Operation/Result[Address]");
    bool ok = laidOut && (failed || (records.size() == results.size() && records.size() == blocks.size()));
    if (!ok) *error = "the raster blocks, their descriptors and the metadata disagree";
    if (ok) blocks.resize(std::min({blocks.size(), records.size(), results.size()}));
    for (std::size_t i = 0; ok && i < blocks.size(); ++i) {
      const LONG side = records[i].values[kRbSide];
      ok = m_sink->Append(side, blocks[i].data, blocks[i].used, results[i], error);
      if (!ok) break;
      m_figures->bytes += blocks[i].used;
      const LONG boundary = blocks[i].boundary;
      *level = std::max(*level, boundary);
      // The session's end may come with the last block of data or alone.
      if (boundary < 2 || (boundary == 6 && !m_sink->Pending(side))) continue;
      ok = m_sink->EndImage(side, results[i], error);
      ++*images;
      if (ok && (boundary == 3 || boundary == 6)) {
        ++*sheets;
        if (!m_o.quiet) m_sink->Say("sheet " + std::to_string(*sheets) + " done");
      }
    }
    *taken = blocks.size();
    return ok;
  }

  void End() {
    std::string ignored;
    m_sink->Drain(&ignored);  // nothing may use the blocks once they go
    if (m_locked) {
      LONG status = 0;
      m_hal->UnlockScanner(&status);
      m_locked = false;
    }
    for (Payload& p : m_payloads)
      if (p.registered) m_memory->ReleaseMMFile(p.name), p.registered = false;
    m_memory.Release();
    if (m_opened) Control(m_hal, QRNHAL_CC_CLOSE_SCANNER, L"", nullptr);
    m_opened = false;
    for (Payload& p : m_payloads) {
      if (p.view) p.raster->UnmapView(p.view);
      p = Payload();
    }
    m_job.Release();
    m_hal.Release();
  }

  struct Payload {
    CComPtr<IRasterBlockManager> manager;
    CComQIPtr<ISharedMemoryBuffer> raster;
    CComBSTR name;
    ULONGLONG size = 0;
    LPVOID view = nullptr;    // the whole buffer, mapped for the job
    bool registered = false;  // the service holds it (code 20)
  };

  const Options& m_o;
  ImageSink* m_sink;       // where the images go
  ScanFigures* m_figures;  // how fast they came
  CComPtr<IQRNHAL> m_hal;
  CComPtr<IQRNMemMgr> m_memory;  // set once the service holds the raster buffer
  CComPtr<IQRNPipelineJob> m_job;
  Payload m_payloads[kPayloads];
  bool m_opened = false;
  bool m_locked = false;
};

}  // namespace

unsigned long long PayloadBytes(const Options& o) {
  return ULONGLONG{kPayloads} * BlocksForASheet(o) * kBlockSize;
}

int ScanThroughHal(Options o, ImageSink* sink, ScanFigures* figures) {
  // Before any thread exists, so that every one inherits the mask.
  StopWatch::BlockSignals();
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return Fail("cannot initialise COM");
  struct ComScope {
    ~ComScope() { ::CoUninitialize(); }
  } com;

  std::vector<BrokenKey> broken;
  const std::vector<InstalledScanner> scanners = InstalledScanners(&broken);
  if (o.list) {
    for (const auto& s : scanners) std::printf("%s\n", s.devicePath.c_str());
    return 0;
  }
  const InstalledScanner* scanner = nullptr;
  for (const auto& s : scanners)
    if (o.device.empty() || SamePath(s.devicePath, o.device)) {
      scanner = &s;
      break;
    }
  if (!scanner) {
    for (const BrokenKey& key : broken)
      if (o.device.empty() || SamePath(key.devicePath, o.device))
        return Fail("the device key " + key.key + (key.devicePath.empty() ? "" : " of " + key.devicePath) +
                    " is broken: " + key.fault + " (fv2650install --service installs it anew)");
    return Fail(o.device.empty() ? "no scanner is installed (fv2650install --service)"
                                 : "no scanner is installed at " + o.device);
  }
  std::error_code made;
  std::filesystem::create_directories(o.output, made);
  if (made) return Fail("cannot create " + o.output + ": " + made.message());
  ImageFiles files(o);
  ScanFigures ignored;
  return HalSession(o, sink ? sink : &files, figures ? figures : &ignored).Run(*scanner);
}

}  // namespace fvscan
