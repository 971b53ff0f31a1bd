// What both of fv2650scan's paths share.
#include "scan_common.h"

#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/codec.h"

namespace fvscan {

std::string Utf8(const std::wstring& text) { return fvp::Utf8FromWide(text); }
std::string TakeUtf8(BSTR text) {
  std::string out = text ? Utf8(std::wstring(text, ::SysStringLen(text))) : std::string();
  ::SysFreeString(text);
  return out;
}

Xml::Xml(const std::string& text)
    : m_doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}

Xml::~Xml() {
  if (m_doc) xmlFreeDoc(m_doc);
}

template <class Fn>
void Xml::Select(const std::string& xpath, Fn each) const {
  if (!m_doc) return;
  xmlXPathContextPtr context = xmlXPathNewContext(m_doc);
  xmlXPathObjectPtr found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context);
  if (found && found->nodesetval)
    for (int i = 0; i < found->nodesetval->nodeNr; ++i) each(found->nodesetval->nodeTab[i]);
  xmlXPathFreeObject(found);
  xmlXPathFreeContext(context);
}

std::vector<std::string> Xml::All(const std::string& xpath) const {
  std::vector<std::string> out;
  Select(xpath, [&](xmlNodePtr node) {
    xmlChar* text = xmlNodeGetContent(node);
    out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    xmlFree(text);
  });
  return out;
}

std::string Xml::One(const std::string& xpath) const {
  auto all = All(xpath);
  return all.empty() ? std::string() : all.front();
}

std::vector<std::string> Xml::Elements(const std::string& xpath) const {
  std::vector<std::string> out;
  Select(xpath, [&](xmlNodePtr node) {
    xmlBufferPtr buffer = xmlBufferCreate();
    if (xmlNodeDump(buffer, m_doc, node, 0, 0) >= 0)
      out.emplace_back(reinterpret_cast<const char*>(xmlBufferContent(buffer)));
    xmlBufferFree(buffer);
  });
  return out;
}

// "<operation>: <description> (code n)" from a result document.
std::string Condition(const std::string& operation, const std::string& result) {
  Xml doc(result);
  const std::string code = doc.One("/Result/ErrorCode");
  const std::string text = doc.One("/Result/Description");
  return operation + ": " + (text.empty() ? "failed" : text) + (code.empty() ? "" : " (code " + code + ")");
}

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
        sides += std::string("<Format><JPEGTransfer><Enum><Value IsCurrent=\"true\">") +
                 (o.jpeg ? "On" : "Off") + "</Value></Enum></JPEGTransfer></Format>";
      sides += "<Resolutions><Enum><Value IsCurrent=\"true\">" + std::to_string(o.resolution) +
               "</Value></Enum></Resolutions></Item></List></Streams>";
    }
    sides += "</Item>";
  }
  *request =
      fvp::WideFromUtf8("<Scanner><DocumentSources><List><Item ID=\"" + sourceId + "\"><ImageSources><List>" +
                        sides + "</List></ImageSources></Item></List></DocumentSources></Scanner>");
  return true;
}

namespace {

// Written under "<path>.part" and renamed when complete: a failed write
// (a full file system) leaves nothing under the final name.
bool WriteFile(const std::string& path, const std::string& head, const std::vector<BYTE>& data,
               std::string* error) {
  const std::string part = path + ".part";
  FILE* f = std::fopen(part.c_str(), "wb");
  if (!f) return *error = "cannot write " + path + ": " + std::strerror(errno), false;
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
            (data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size());
  ok = std::fflush(f) == 0 && ok;
  const int err = errno;
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(part.c_str(), path.c_str()) == 0) return true;
  *error = "cannot write " + path + ": " + std::strerror(ok ? errno : err);
  std::remove(part.c_str());
  return false;
}

}  // namespace

std::size_t ExpectedImageBytes(const Xml& meta) {
  if (meta.One("/Result/Format/Compression") == "JPG") return 0;
  const unsigned long long bytesPerLine = std::strtoull(meta.One("/Result/Format/BytesPerLine").c_str(), nullptr, 10);
  const unsigned long long lines = std::strtoull(meta.One("/Result/ImageDimensions/Length").c_str(), nullptr, 10);
  // A description out of all proportion sizes nothing: the image grows as it comes.
  constexpr unsigned long long kLargest = 1ull << 30;
  return bytesPerLine && lines && lines <= kLargest / bytesPerLine ? static_cast<std::size_t>(bytesPerLine * lines) : 0;
}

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
    head = std::string(bits == 1   ? "P4"
                       : bits == 8 ? "P5"
                                   : "P6") +
           "\n" + std::to_string(width) + " " + std::to_string(lines) + "\n" + (bits == 1 ? "" : "255\n");
    ext = ".pnm";
  }
  if (!WriteFile(*name + ext, head, data, error)) return false;
  if (!WriteFile(*name + ".xml", metaText, {}, error)) {
    std::remove((*name + ext).c_str());  // an image without its metadata is not kept either
    return false;
  }
  *name += ext;
  return true;
}

std::uint64_t ImageBound(const Xml& meta) {
  // The driver writes these as LONGs: capped there, twice a quarter more
  // of their product still fits.
  auto number = [&](const char* path) {
    return std::min<std::uint64_t>(std::strtoull(meta.One(path).c_str(), nullptr, 10), 0x7FFFFFFF);
  };
  const std::uint64_t lines =
      std::max(number("/Result/ImageDimensions/Length"), number("/Result/EstimateLength"));
  const std::uint64_t window =
      std::max(number("/Result/Format/BytesPerLine") * lines, number("/Result/EstimateImageSize"));
  const std::uint64_t raw = window + window / 4;
  return meta.One("/Result/Format/Compression") == "JPG" ? 2 * raw : raw;
}

bool AppendBlock(std::vector<BYTE>* image, const BYTE* data, std::size_t size, const Xml& meta,
                 std::string* error) {
  if (size == 0) return true;  // a boundary alone
  const std::uint64_t bound = ImageBound(meta);
  const std::string which =
      "page " + meta.One("/Result/Address/Page") + " " + meta.One("/Result/Address/Side");
  if (bound == 0 || image->size() + std::uint64_t{size} > bound) {
    *error = bound == 0 ? "the metadata of " + which + " names no image size"
                        : which + " is larger than its window allows (more than " + std::to_string(bound) +
                              " bytes): the scanner sent too much";
    return false;
  }
  try {
    // Sized once from the image's geometry (within its bound), not grown
    // block by block.
    if (image->empty()) {
      const std::uint64_t expected = ExpectedImageBytes(meta);
      if (expected <= bound && expected > image->capacity())
        image->reserve(static_cast<std::size_t>(expected));
    }
    image->insert(image->end(), data, data + size);
  } catch (const std::bad_alloc&) {
    *error = "not enough memory for " + which;
    return false;
  }
  return true;
}

bool ImageFiles::Append(LONG side, const BYTE* data, std::size_t size, const std::string& meta,
                        std::string* error) {
  auto& image = m_images[side == 1 ? 1 : 0];
  if (AppendBlock(&image, data, size, Xml(meta), error)) return true;
  image.clear();
  image.shrink_to_fit();
  return false;
}

bool ImageFiles::Pending(LONG side) const { return !m_images[side == 1 ? 1 : 0].empty(); }

bool ImageFiles::EndImage(LONG side, const std::string& meta, std::string* error) {
  std::string name;
  const bool ok = WriteImage(m_o, Xml(meta), meta, std::move(m_images[side == 1 ? 1 : 0]), &name, error);
  m_images[side == 1 ? 1 : 0].clear();
  if (ok && !m_o.quiet) std::printf("  %s\n", name.c_str());
  return ok;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "fv2650scan: %s\n", message.c_str());
  return 1;
}

}  // namespace fvscan
