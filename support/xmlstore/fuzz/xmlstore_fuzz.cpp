// The XML store on arbitrary text: the first line is an XPath expression,
// the rest a document. Parsing, navigation, selection, edits and markup
// must never crash, and whatever markup the store writes must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/codec.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

// Walks the tree depth first with the cursor calls, reading each node.
void Walk(MSXML6StoreSTL& store) {
  std::wstring text;
  if (!store.SeekRootNode()) return;
  int depth = 0;
  for (int steps = 0; steps < 2000; ++steps) {
    store.GetNodeName(text);
    store.GetNodeNameLength();
    store.GetString(text);
    store.GetTextLength();
    store.GetInt(-1);
    store.GetAttribute(L"ID", text);
    store.GetAttributeInt(L"IsCurrent", 0);
    if (store.SeekFirstChild()) {
      ++depth;
      continue;
    }
    while (!store.SeekNextSibling()) {
      if (depth == 0 || !store.SeekParent()) return;
      --depth;
    }
  }
}

// Markup the store wrote must be a document it reads back.
void ExpectReparses(const std::wstring& markup) {
  MSXML6StoreSTL again;
  if (!again.ParseXML(markup.c_str())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = input.find('\n');
  if (lineEnd == std::string::npos || lineEnd > 128) return 0;  // long paths only test XPath's own speed
  const std::wstring xpath = fvp::WideFromUtf8(input.substr(0, lineEnd));
  const std::wstring xml = fvp::WideFromUtf8(input.substr(lineEnd + 1));

  MSXML6StoreSTL store;
  if (!store.ParseXML(xml.c_str())) {
    std::wstring markup;
    if (store.GetXML(markup)) std::abort();  // a refused text leaves no document
    return 0;
  }
  Walk(store);

  std::wstring text;
  store.SeekRootNode();
  store.GetString(xpath.c_str(), text);
  store.GetStringLength(xpath.c_str());
  store.GetInt(xpath.c_str(), 0);
  if (store.SetContext(xpath.c_str())) {
    XmlStoreContext* saved = store.SaveContext();
    while (store.SeekNext()) store.GetContextXML(text);
    store.RestoreContext(saved);
    store.SetAttribute(L"Fuzz", xpath.c_str());
    store.SetString(xpath.c_str());
    store.CreateNode(xpath.c_str());
    store.RestoreContext(saved);
    store.DeleteNode();
    store.FreeContext(saved);
  }
  store.SeekRootNode();
  store.SetString(xpath.c_str(), xml.substr(0, 64).c_str());

  std::wstring markup;
  if (store.GetXML(markup)) ExpectReparses(markup);
  return 0;
}
