// fv2650scan's driver-only path: FV2650LD.so loaded and Control and Read
// bound by name, as the HAL service does, for tests and the benchmark.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "api/LLDError.h"
#include "api/LLDTypes.h"
#include "platform/codec.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/sync.h"
#include "scan_common.h"

namespace fvscan {
namespace {

using ControlFn = BOOL (*)(PVOID, DWORD, LPCWSTR, BSTR*, PVOID, SIZE_T, PVOID, SIZE_T*, BSTR*);
using ReadFn = BOOL (*)(PVOID, PBYTE, SIZE_T*, BSTR*, DWORD*);

constexpr SIZE_T kBlockSize = 0x400000;  // the driver's largest block

class Driver {
 public:
  bool Load(const std::string& path) {
    m_module = ::LoadLibraryW(fvp::WideFromUtf8(path).c_str());
    if (!m_module) return false;
    m_control = reinterpret_cast<ControlFn>(::GetProcAddress(m_module, "Control"));
    m_read = reinterpret_cast<ReadFn>(::GetProcAddress(m_module, "Read"));
    return m_control && m_read;
  }
  // A control call; false with the condition in words in `error`.
  bool Control(PVOID handle, DWORD code, const std::wstring* in, std::string* out, PVOID pIn, SIZE_T sizeIn,
               PVOID pOut, SIZE_T* outSize, const char* operation, std::string* error,
               LONG* pCode = nullptr) {
    BSTR text = nullptr, result = nullptr;
    const BOOL ok = m_control(handle, code, in ? in->c_str() : nullptr, out ? &text : nullptr, pIn, sizeIn,
                              pOut, outSize, &result);
    const std::string resultText = TakeUtf8(result);
    if (out)
      *out = TakeUtf8(text);
    else
      ::SysFreeString(text);
    if (!ok) *error = Condition(operation, resultText);
    if (pCode) *pCode = ok ? LONG{errOK} : std::atol(Xml(resultText).One("/Result/ErrorCode").c_str());
    return ok;
  }
  ReadFn read() const { return m_read; }

 private:
  HMODULE m_module = nullptr;
  ControlFn m_control = nullptr;
  ReadFn m_read = nullptr;
};

}  // namespace

int ScanThroughDriver(Options o) {
  Driver driver;
  if (!driver.Load(o.driver)) return Fail("cannot load " + o.driver);

  std::string error, text;
  if (!driver.Control(nullptr, ccGetDeviceList, nullptr, &text, nullptr, 0, nullptr, nullptr, "list devices",
                      &error))
    return Fail(error);
  const std::vector<std::string> devices = Xml(text).All("/DeviceList/DeviceID");
  if (o.list) {
    for (const auto& d : devices) std::printf("%s\n", d.c_str());
    return 0;
  }
  if (o.device.empty()) {
    if (devices.empty()) return Fail("no scanner is attached");
    o.device = devices.front();
  }
  const std::wstring path = fvp::WideFromUtf8(o.device);
  std::error_code made;
  std::filesystem::create_directories(o.output, made);
  if (made) return Fail("cannot create " + o.output + ": " + made.message());

  // The HAL service owns this event and keeps it set while the device is
  // there; without it the driver opens nothing. This path plays the
  // service's part, so it holds the event itself while it works.
  HANDLE present = ::CreateEventW(nullptr, TRUE, TRUE, lld::DevicePresentEventName(path).c_str());
  if (!present) return Fail("cannot create the device-present event");
  ::SetEvent(present);
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closePresent{present};

  PVOID handle = nullptr;
  SIZE_T handleSize = sizeof handle;
  if (!driver.Control(nullptr, ccOpenScanner, &path, nullptr, nullptr, 0, &handle, &handleSize, "open",
                      &error))
    return Fail(error);
  int status = 0;
  auto close = [&]() {
    std::string ignored;
    driver.Control(handle, ccUnlockScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, "unlock",
                   &ignored);
    driver.Control(handle, ccCloseScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, "close", &ignored);
  };

  std::string supported;
  std::wstring request;
  LONG setResult = errOK;
  if (!driver.Control(handle, ccGetSupportedSettings, nullptr, &supported, nullptr, 0, nullptr, nullptr,
                      "read the settings", &error) ||
      !BuildRequest(o, supported, &request, &error) ||
      (!driver.Control(handle, ccSetCurrentSettings, &request, nullptr, nullptr, 0, nullptr, nullptr,
                       "set the settings", &error, &setResult) &&
       setResult != errValueAdjusted)) {
    close();
    return Fail(error);
  }
  // An adjusted value is taken as the driver set it.
  if (setResult == errValueAdjusted) std::fprintf(stderr, "fv2650scan: note: %s\n", error.c_str());
  DWORD lockTimeout = 10000;
  if (!driver.Control(handle, ccLockScanner, nullptr, nullptr, &lockTimeout, sizeof lockTimeout, nullptr,
                      nullptr, "lock", &error)) {
    close();
    return Fail(error);
  }

  std::vector<BYTE> block(kBlockSize);
  std::map<std::string, std::vector<BYTE>> open;  // side -> bytes of its image so far
  std::map<std::string, ImageDocument> documents;  // side -> the address of its image so far
  int images = 0, sheets = 0;
  for (;;) {
    SIZE_T size = block.size();
    BSTR metaOut = nullptr;
    DWORD boundary = 0;
    const BOOL ok = driver.read()(handle, block.data(), &size, &metaOut, &boundary);
    const std::string metaText = TakeUtf8(metaOut);
    if (!ok) {
      // An empty feeder at the start is a condition; after sheets it is the batch's end.
      error = Condition("scan", metaText);
      status = 1;
      break;
    }
    Xml meta(metaText);
    const std::string side = meta.One("/Result/Address/Side");
    auto& image = open[side];
    if (!AppendBlock(&image, block.data(), size, meta, &error)) {
      status = 1;
      break;
    }
    if (size) documents[side].Add(meta, size);
    if (boundary != boundaryBlock) {
      std::string name;
      const std::string document = documents[side].Of(metaText);
      documents.erase(side);
      if (!WriteImage(o, Xml(document), document, {{image.data(), image.size()}}, &name, &error)) {
        status = 1;
        break;
      }
      image.clear();
      ++images;
      if (!o.quiet) std::printf("  %s\n", name.c_str());
    }
    if (boundary == boundaryPage || (boundary == boundarySession && size > 0)) {
      ++sheets;
      if (!o.quiet) std::printf("sheet %d done\n", sheets);
    }
    if (boundary == boundarySession) break;
    std::fflush(stdout);
  }
  close();
  if (status != 0) return Fail(error);
  std::printf("%d sheet(s), %d image(s) written to %s\n", sheets, images, o.output.c_str());
  return images > 0 ? 0 : Fail("no image was scanned");
}

}  // namespace fvscan
