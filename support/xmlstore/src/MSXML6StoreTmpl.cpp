// The XML store's calls for both string kinds (std::wstring and CComBSTR),
// over the document of XmlDocument.h.
//
// Divisions: document lifecycle; schemas; cursor; attributes; text.
#include "xmlstore/MSXML6StoreTmpl.h"

#include <cstdio>
#include <type_traits>

#include "XmlDocument.h"
#include "XmlSchema.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/numparse.h"

namespace {

// A null pointer gives an empty view, which is how a null value becomes the empty text.
std::wstring_view View(const wchar_t* psz) { return psz ? std::wstring_view(psz) : std::wstring_view(); }

std::string Utf8(const wchar_t* psz) { return fvp::Utf8FromWide(View(psz)); }

LONG ToInt(const std::string& text) { return _wtol(fvp::WideFromUtf8(text).c_str()); }

// Reads in 64 KiB chunks and gives up once the total would pass kMaxDocumentBytes, so an oversized
// file is refused without being read in full. A read error also gives false.
bool ReadFile(const std::string& path, std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  bytes.clear();
  char chunk[64 * 1024];
  bool ok = true;
  while (std::size_t got = std::fread(chunk, 1, sizeof chunk, file)) {
    if (bytes.size() + got > fvxml::kMaxDocumentBytes) {
      ok = false;
      break;
    }
    bytes.append(chunk, got);
  }
  if (std::ferror(file)) ok = false;
  std::fclose(file);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose is checked too, since buffered bytes are only flushed to the file at that point.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

template <class String, class Char>
MSXML6StoreTmpl<String, Char>::MSXML6StoreTmpl() {
  // Both instantiations hand their text to wide-character helpers, so any other Char is rejected
  // at compile time.
  static_assert(std::is_same_v<Char, wchar_t>, "the store's text is wide");
  this->SetLogFeature(L"MSXML6StoreTmpl");
}

template <class String, class Char>
MSXML6StoreTmpl<String, Char>::~MSXML6StoreTmpl() = default;

template <class String, class Char>
void MSXML6StoreTmpl<String, Char>::Deliver(String& strResult, const std::wstring& text) {
  _bstr_t holder;
  if (!text.empty()) holder = text.c_str();
  BSTRToString(strResult, holder);
}

template <class String, class Char>
template <class Write>
bool MSXML6StoreTmpl<String, Char>::WithDecimal(LONG lValue, Write write) {
  // Starting from null makes IntToString allocate the buffer. It is freed after the write whatever
  // the write returns.
  Char* buffer = nullptr;
  IntToString(&buffer, lValue);
  bool result = write(buffer);
  FreeBuffer(&buffer);
  return result;
}

// ---- document lifecycle --------------------------------------------------------

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::LoadDocument(bool fromFile, const Char* psz) {
  // The old document, cursor and schemas go first. If the load fails, the store is left with the
  // empty document from Initialize.
  this->Clear();
  this->Initialize();
  if (!m_pDocument) return false;
  fvxml::ParseError error;
  std::shared_ptr<fvxml::Document> parsed;
  if (fromFile) {
    std::string bytes;
    // A file's bytes go to ParseBytes, so the parser works out their encoding. A file that cannot
    // be read or is too large fails before any parsing.
    if (!psz || !ReadFile(fvp::NativePath(View(psz)), bytes)) return false;
    parsed = fvxml::Document::ParseBytes(bytes, error);
  } else {
    parsed = fvxml::Document::ParseText(View(psz), error);
    m_hrLast = parsed ? S_OK : S_FALSE;
    // Only parsing from text records m_hrLast and logs the parser's line and reason.
    if (!parsed) this->LogParseError(error.line, error.reason);
  }
  if (!parsed) return false;
  m_pDocument = std::move(parsed);
  return true;
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::ParseXML(const Char* pszXML) {
  return LoadDocument(false, pszXML);
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::LoadXMLFile(const Char* pszPath) {
  return LoadDocument(true, pszPath);
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::SaveXMLFile(const Char* pszPath) {
  if (!m_pDocument || !pszPath) return false;
  // FileText produces the UTF-8 text of the whole document node.
  return WriteFile(fvp::NativePath(View(pszPath)), fvxml::FileText(m_pDocument->Doc()));
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::GetXML(String& strXML) {
  // Markup of the document element only, so an XML declaration or comments before it are not
  // included.
  fvxml::NodeRef root = this->DocumentElement();
  if (!root) return false;
  m_hrLast = S_OK;
  Deliver(strXML, fvp::WideFromUtf8(fvxml::Markup(root.Get())));
  return true;
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::GetContextXML(String& strXML) {
  if (!m_pContextNode) return false;
  m_hrLast = S_OK;
  Deliver(strXML, fvp::WideFromUtf8(fvxml::Markup(m_pContextNode.Get())));
  return true;
}

// ---- schemas -------------------------------------------------------------------------

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::AddSchema(const Char* pszNamespaceURI, const Char* pszSchema) {
  if (!m_pDocument) return false;
  // The collection is made on the first schema, and RemoveSchemas drops it again.
  if (!m_pSchemaCollection) {
    m_pSchemaCollection = std::make_shared<fvxml::SchemaCollection>();
    m_hrLast = S_OK;
  }
  fvxml::ParseError error;
  std::shared_ptr<fvxml::Document> schemaDoc = fvxml::Document::ParseText(View(pszSchema), error);
  m_hrLast = schemaDoc ? S_OK : S_FALSE;
  if (!schemaDoc) {
    this->LogParseError(error.line, error.reason);
    return false;
  }
  // The namespace is passed on as given; a null URI becomes the empty string through Utf8.
  return m_pSchemaCollection->Add(Utf8(pszNamespaceURI), std::move(schemaDoc));
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::RemoveSchemas() {
  if (!m_pDocument || !m_pSchemaCollection) return false;
  m_pSchemaCollection.reset();
  return true;
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::Validate() {
  // Without a document or at least one added schema, there is nothing to validate against, and the
  // result is false.
  if (!m_pDocument || !m_pSchemaCollection) return false;
  fvxml::ParseError error;
  if (m_pSchemaCollection->Validate(m_pDocument->Doc(), error)) return true;
  this->LogParseError(error.line, error.reason);
  return false;
}

// ---- cursor ----------------------------------------------------------------------------

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::SetContext(const Char* pszXPath) {
  if (!pszXPath) return false;
  // ".." is handled inside SelectContext as SeekParent.
  return this->SelectContext(pszXPath);
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::GetNodeName(String& strName) {
  std::wstring name;
  if (!this->ReadNodeName(name)) return false;
  Deliver(strName, name);
  return true;
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::CreateNode(const Char* pszName, const Char* pszNamespaceURI) {
  if (!m_pDocument || !pszName) return false;
  // With no context node, the element goes under the document node, so this only succeeds while
  // the document has no element yet.
  fvxml::NodeRef parent = m_pContextNode ? m_pContextNode : this->DocumentNode();
  fvxml::Document& doc = *parent.Doc();
  xmlNodePtr element = fvxml::NewElement(doc, parent.Get(), Utf8(pszName), Utf8(pszNamespaceURI));
  if (!element) return false;
  if (!fvxml::AppendChild(parent.Get(), element)) {
    // Freed here because the failed append left it outside the tree.
    fvxml::FreeUnlinked(element);
    return false;
  }
  this->MoveTo(fvxml::NodeRef(parent.Doc(), element));
  return true;
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::CreateNode(const Char* pszName) {
  // An empty namespace URI, which Utf8 passes on as an empty string.
  return CreateNode(pszName, L"");
}

// ---- attributes ------------------------------------------------------------------------

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::SetAttribute(const Char* pszName, const Char* pszValue) {
  // A null value is the empty text and is allowed; a null name or an unusable character is not.
  if (!m_pContextNode || !pszName || !fvxml::IsXmlText(View(pszValue))) return false;
  return fvxml::SetAttributeValue(*m_pContextNode.Doc(), m_pContextNode.Get(), Utf8(pszName), Utf8(pszValue));
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::GetAttribute(const Char* pszName, String& strValue) {
  std::string value;
  if (!m_pContextNode || !pszName || !fvxml::GetAttributeValue(m_pContextNode.Get(), Utf8(pszName), value)) {
    return false;
  }
  Deliver(strValue, fvp::WideFromUtf8(value));
  return true;
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::SetAttributeInt(const Char* pszName, LONG lValue) {
  // Goes through SetAttribute, so a value of 7 is written as the text "7" under the same checks.
  return WithDecimal(lValue, [&](const Char* text) { return SetAttribute(pszName, text); });
}

template <class String, class Char>
ULONG MSXML6StoreTmpl<String, Char>::GetAttributeLength(const Char* pszName) {
  std::string value;
  if (!m_pContextNode || !pszName || !fvxml::GetAttributeValue(m_pContextNode.Get(), Utf8(pszName), value)) {
    return 0;
  }
  return fvxml::Utf16Units(value);
}

template <class String, class Char>
LONG MSXML6StoreTmpl<String, Char>::GetAttributeInt(const Char* pszName, LONG lDefault) {
  std::string value;
  // Only a missing attribute gives the default; a present but non-numeric value gives 0 through
  // ToInt.
  if (!m_pContextNode || !pszName || !fvxml::GetAttributeValue(m_pContextNode.Get(), Utf8(pszName), value)) {
    return lDefault;
  }
  return ToInt(value);
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::RemoveAttribute(const Char* pszName) {
  if (!m_pContextNode || !pszName) return false;
  return fvxml::RemoveAttribute(*m_pContextNode.Doc(), m_pContextNode.Get(), Utf8(pszName));
}

// ---- text ------------------------------------------------------------------------------

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::SetString(const Char* pszValue) {
  // With no context node, WriteText returns false.
  return this->WriteText(m_pContextNode, View(pszValue));
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::SetString(const Char* pszXPath, const Char* pszValue) {
  // SelectFirst needs a context node, so without one nothing is selected and the call fails here.
  if (!m_pContextNode || !pszXPath) return false;
  std::wstring_view value = View(pszValue);
  // A selected node, else the context node by its own name: the result is
  // the write's.
  if (fvxml::NodeRef target = this->SelectFirst(pszXPath)) return this->WriteText(target, value);
  // Example: with context <a> and no child selected by "a", SetString(L"a", L"x") sets a's own
  // text to "x".
  if (fvxml::NodeName(m_pContextNode.Get()) == pszXPath) return this->WriteText(m_pContextNode, value);
  // Else a new child named by the path, which must be an element name.
  if (!fvxml::IsXmlText(value)) return false;
  fvxml::Document& doc = *m_pContextNode.Doc();
  xmlNodePtr element = fvxml::NewElement(doc, m_pContextNode.Get(), Utf8(pszXPath), std::string());
  if (!element) return false;
  // The text is set before the element is linked, so a failure frees an element that was never in
  // the tree. The cursor does not move onto the new child.
  if (!fvxml::SetNodeText(doc, element, fvp::Utf8FromWide(value)) ||
      !fvxml::AppendChild(m_pContextNode.Get(), element)) {
    fvxml::FreeUnlinked(element);
    return false;
  }
  return true;
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::SetInt(const Char* pszXPath, LONG lValue) {
  // Example: SetInt(L"n", -5) writes "-5" through SetString, with the same select, context-name or
  // new-child choice.
  return WithDecimal(lValue, [&](const Char* text) { return SetString(pszXPath, text); });
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::GetString(String& strValue) {
  std::string text;
  if (!this->ReadText(text)) return false;
  Deliver(strValue, fvp::WideFromUtf8(text));
  return true;
}

template <class String, class Char>
bool MSXML6StoreTmpl<String, Char>::GetString(const Char* pszXPath, String& strValue) {
  if (!pszXPath) return false;
  // The cursor and the match list stay where they were; only a first match is read.
  fvxml::NodeRef node = this->SelectFirst(pszXPath);
  if (!node) return false;
  Deliver(strValue, fvp::WideFromUtf8(fvxml::NodeText(node.Get())));
  return true;
}

template <class String, class Char>
ULONG MSXML6StoreTmpl<String, Char>::GetStringLength(const Char* pszXPath) {
  if (!pszXPath) return 0;
  fvxml::NodeRef node = this->SelectFirst(pszXPath);
  // The length is counted in UTF-16 units of the node's text, so an absent node and an empty text
  // both give 0.
  return node ? fvxml::Utf16Units(fvxml::NodeText(node.Get())) : 0;
}

template <class String, class Char>
LONG MSXML6StoreTmpl<String, Char>::GetInt(const Char* pszXPath, LONG lDefault) {
  if (!pszXPath) return lDefault;
  fvxml::NodeRef node = this->SelectFirst(pszXPath);
  // A selected node whose text is not a number gives 0, not the default.
  return node ? ToInt(fvxml::NodeText(node.Get())) : lDefault;
}

// These match the extern declarations in the header, which is how those users get the code without
// instantiating it themselves.
template class MSXML6StoreTmpl<std::wstring, wchar_t>;
template class MSXML6StoreTmpl<CComBSTR, wchar_t>;
