// The pass-through command text and the device texts that reach XML
// documents, on arbitrary text. A parsed command always fits the packet's
// command field; escaped text always makes a document that parses and
// reads back as the text without the characters XML cannot carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/CQRNFolvanixLLD.h"
#include "platform/codec.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

std::wstring ReadBack(const std::wstring& doc) {
  MSXML6StoreSTL store;
  std::wstring text;
  if (!store.ParseXML(doc.c_str())) std::abort();
  store.SetContext(L"/a");
  store.GetString(text);
  return text;
}

// What a parser gives back for `text`: line ends become line feeds, and
// text of blanks alone between elements is dropped.
std::wstring AsParsed(const std::wstring& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r') {
      out += L'\n';
      if (i + 1 < text.size() && text[i + 1] == L'\n') ++i;
    } else {
      out += text[i];
    }
  }
  if (out.find_first_not_of(L" \t\n") == std::wstring::npos) out.clear();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::wstring text = fvp::WideFromUtf8(bytes);

  PassThroughCommand command;
  command.dwCdbLength = 0xA5A5A5A5;
  if (lld::ParsePassThrough(text.c_str(), &command) == errOK) {
    if (command.dwCdbLength < 1 || command.dwCdbLength > kMaxCdbLength) std::abort();
  } else if (command.dwCdbLength != 0xA5A5A5A5) {
    std::abort();  // a refused text leaves the command alone
  }

  const std::wstring clean = AsParsed(lld::XmlChars(text));
  if (AsParsed(ReadBack(L"<a><![CDATA[" + lld::CDataText(text) + L"]]></a>")) != clean) std::abort();
  if (AsParsed(ReadBack(L"<a>" + lld::XmlText(text) + L"</a>")) != clean) std::abort();
  ReadBack(L"<a>" + lld::XmlText(lld::TextFromDeviceBytes(data, size)) + L"</a>");
  return 0;
}
