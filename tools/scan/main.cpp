// fv2650scan: scans a batch through the low-level driver, in the manner of
// scanadf, and writes every image as a file with its metadata beside it.
//
//   fv2650scan --list
//   fv2650scan [--device PATH] [--source front|back|duplex] [--mode color|gray|mono]
//              [--resolution DPI] [--jpeg] [--output DIR] [--driver PATH] [--quiet]
//
// It loads FV2650LD.so and binds Control and Read only, as the HAL service
// does, and plays the service's other part too: it keeps the device's
// present event set while it works. Raw images become PNM files (P4 for
// black and white, P5 gray, P6 colour), JPEG streams ".jpg" files; each
// image's last metadata document goes to a ".xml" file of the same name:
// "<DIR>/page0001-front.pnm", "<DIR>/page0001-front.xml". Exit status 0
// when the batch was scanned, 1 on a device condition or another failure
// (reported in words), 2 for bad arguments.
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api/LLDError.h"
#include "api/LLDTypes.h"
#include "platform/bstr.h"
#include "platform/codec.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/sync.h"

namespace {

using ControlFn = BOOL (*)(PVOID, DWORD, LPCWSTR, BSTR*, PVOID, SIZE_T, PVOID, SIZE_T*, BSTR*);
using ReadFn = BOOL (*)(PVOID, PBYTE, SIZE_T*, BSTR*, DWORD*);

constexpr SIZE_T kBlockSize = 0x400000;  // the driver's largest block

struct Options {
  bool list = false;
  std::string device;
  std::string source = "front";
  std::string mode = "color";
  int resolution = 300;
  bool jpeg = false;
  std::string output = ".";
  std::string driver = "FV2650LD.so";
  bool quiet = false;
};

std::string Utf8(const std::wstring& text) { return fvp::Utf8FromWide(text); }
std::string TakeUtf8(BSTR text) {
  std::string out = text ? Utf8(std::wstring(text, ::SysStringLen(text))) : std::string();
  ::SysFreeString(text);
  return out;
}

// A parsed document with XPath lookups.
class Xml {
 public:
  explicit Xml(const std::string& text)
      : m_doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
  ~Xml() {
    if (m_doc) xmlFreeDoc(m_doc);
  }
  Xml(const Xml&) = delete;
  Xml& operator=(const Xml&) = delete;
  bool Ok() const { return m_doc != nullptr; }
  // Text (or attribute value) of every node the path selects.
  std::vector<std::string> All(const std::string& xpath) const {
    std::vector<std::string> out;
    if (!m_doc) return out;
    xmlXPathContextPtr context = xmlXPathNewContext(m_doc);
    xmlXPathObjectPtr found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context);
    if (found && found->nodesetval) {
      for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
        xmlChar* text = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        xmlFree(text);
      }
    }
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
    return out;
  }
  std::string One(const std::string& xpath) const {
    auto all = All(xpath);
    return all.empty() ? std::string() : all.front();
  }

 private:
  xmlDocPtr m_doc;
};

// "<operation>: <description> (code n)" from a result document.
std::string Condition(const std::string& operation, const std::string& result) {
  Xml doc(result);
  const std::string code = doc.One("/Result/ErrorCode");
  const std::string text = doc.One("/Result/Description");
  return operation + ": " + (text.empty() ? "failed" : text) + (code.empty() ? "" : " (code " + code + ")");
}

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
               PVOID pOut, SIZE_T* outSize, const char* operation, std::string* error, LONG* pCode = nullptr) {
    BSTR text = nullptr, result = nullptr;
    const BOOL ok = m_control(handle, code, in ? in->c_str() : nullptr, out ? &text : nullptr, pIn, sizeIn, pOut,
                              outSize, &result);
    const std::string resultText = TakeUtf8(result);
    if (out) *out = TakeUtf8(text);
    else ::SysFreeString(text);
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

// The request that selects sides, stream, resolution and JPEG transfer,
// with the item IDs of the supported document.
bool BuildRequest(const Options& o, const std::string& supported, std::wstring* request, std::string* error) {
  Xml doc(supported);
  const std::string adf = "//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]";
  const std::string sourceId = doc.One(adf + "/@ID");
  if (sourceId.empty()) return *error = "no document source in the supported settings", false;
  const std::string type = o.mode == "color" ? "Color" : o.mode == "gray" ? "Gray" : "Mono";
  std::string sides;
  for (const char* side : {"Front", "Back"}) {
    const bool wanted = o.source == "duplex" || (o.source == "front") == (std::string(side) == "Front");
    const std::string item = adf + "//Item[@Name=\"ImageSource\"][@Type=\"" + side + "\"]";
    const std::string sideId = doc.One(item + "/@ID");
    const std::string streamId = doc.One(item + "//Item[@Name=\"Stream\"][@Type=\"" + type + "\"]/@ID");
    if (sideId.empty() || streamId.empty()) {
      if (!wanted) continue;
      return *error = std::string("the scanner has no ") + side + " " + type + " stream", false;
    }
    sides += "<Item ID=\"" + sideId + "\" IsSet=\"" + (wanted ? "true" : "false") + "\">";
    if (wanted) {
      sides += "<Streams><List><Item ID=\"" + streamId + "\" IsSet=\"true\">";
      if (type != "Mono")
        sides += std::string("<Format><JPEGTransfer><Enum><Value IsCurrent=\"true\">") + (o.jpeg ? "On" : "Off") +
                 "</Value></Enum></JPEGTransfer></Format>";
      sides += "<Resolutions><Enum><Value IsCurrent=\"true\">" + std::to_string(o.resolution) +
               "</Value></Enum></Resolutions></Item></List></Streams>";
    }
    sides += "</Item>";
  }
  *request = fvp::WideFromUtf8("<Scanner><DocumentSources><List><Item ID=\"" + sourceId +
                               "\"><ImageSources><List>" + sides +
                               "</List></ImageSources></Item></List></DocumentSources></Scanner>");
  return true;
}

bool WriteFile(const std::string& path, const std::string& head, const std::vector<BYTE>& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
            (data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size());
  return std::fclose(f) == 0 && ok;
}

// Writes one finished image and its metadata; the name without extension
// goes to `name`.
bool WriteImage(const Options& o, const Xml& meta, const std::string& metaText, std::vector<BYTE> data,
                std::string* name, std::string* error) {
  char base[64];
  std::snprintf(base, sizeof base, "page%04d-%s", std::atoi(meta.One("/Result/Address/Page").c_str()),
                meta.One("/Result/Address/Side") == "Back" ? "back" : "front");
  *name = o.output + "/" + base;
  std::string head;
  std::string ext = ".jpg";
  if (meta.One("/Result/Format/Compression") != "JPG") {
    const int width = std::atoi(meta.One("/Result/ImageDimensions/Width").c_str());
    const int bits = std::atoi(meta.One("/Result/Format/BitsPerPixel").c_str());
    const size_t bytesPerLine = std::strtoul(meta.One("/Result/Format/BytesPerLine").c_str(), nullptr, 10);
    const size_t lines = bytesPerLine ? data.size() / bytesPerLine : 0;
    data.resize(lines * bytesPerLine);
    if (bits == 1 && meta.One("/Result/Format/PixelGender") != "WhiteIsZero")
      for (BYTE& b : data) b = static_cast<BYTE>(~b);  // PBM: 1 is black
    if (bits == 24 && meta.One("/Result/Format/Pixels") == "BGR")
      for (size_t i = 0; i + 2 < data.size(); i += 3) std::swap(data[i], data[i + 2]);
    head = std::string(bits == 1 ? "P4" : bits == 8 ? "P5" : "P6") + "\n" + std::to_string(width) + " " +
           std::to_string(lines) + "\n" + (bits == 1 ? "" : "255\n");
    ext = ".pnm";
  }
  if (!WriteFile(*name + ext, head, data) ||
      !WriteFile(*name + ".xml", metaText, {}))
    return *error = "cannot write " + *name + ext, false;
  *name += ext;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fv2650scan --list\n"
               "       fv2650scan [--device PATH] [--source front|back|duplex] [--mode color|gray|mono]\n"
               "                  [--resolution DPI] [--jpeg] [--output DIR] [--driver PATH] [--quiet]\n");
  return 2;
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool value = i + 1 < argc;
    if (arg == "--list") o->list = true;
    else if (arg == "--jpeg") o->jpeg = true;
    else if (arg == "--quiet") o->quiet = true;
    else if (arg == "--device" && value) o->device = argv[++i];
    else if (arg == "--source" && value) o->source = argv[++i];
    else if (arg == "--mode" && value) o->mode = argv[++i];
    else if (arg == "--resolution" && value) o->resolution = std::atoi(argv[++i]);
    else if (arg == "--output" && value) o->output = argv[++i];
    else if (arg == "--driver" && value) o->driver = argv[++i];
    else return false;
  }
  const bool sourceOk = o->source == "front" || o->source == "back" || o->source == "duplex";
  const bool modeOk = o->mode == "color" || o->mode == "gray" || o->mode == "mono";
  return sourceOk && modeOk && o->resolution > 0;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "fv2650scan: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return Usage();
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
  // there; without it the driver opens nothing. This front end still
  // drives the driver itself rather than scanning through the service, so
  // it holds the event itself while it works.
  HANDLE present = ::CreateEventW(nullptr, TRUE, TRUE, lld::DevicePresentEventName(path).c_str());
  if (!present) return Fail("cannot create the device-present event");
  ::SetEvent(present);
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closePresent{present};

  PVOID handle = nullptr;
  SIZE_T handleSize = sizeof handle;
  if (!driver.Control(nullptr, ccOpenScanner, &path, nullptr, nullptr, 0, &handle, &handleSize, "open", &error))
    return Fail(error);
  int status = 0;
  auto close = [&]() {
    std::string ignored;
    driver.Control(handle, ccUnlockScanner, nullptr, nullptr, nullptr, 0, nullptr, nullptr, "unlock", &ignored);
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
  if (!driver.Control(handle, ccLockScanner, nullptr, nullptr, &lockTimeout, sizeof lockTimeout, nullptr, nullptr,
                      "lock", &error)) {
    close();
    return Fail(error);
  }

  std::vector<BYTE> block(kBlockSize);
  std::map<std::string, std::vector<BYTE>> open;  // side -> bytes of its image so far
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
    image.insert(image.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(size));
    if (boundary != boundaryBlock) {
      std::string name;
      if (!WriteImage(o, meta, metaText, std::move(image), &name, &error)) {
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
