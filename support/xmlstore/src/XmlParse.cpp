// Safe parsing of outside documents into the DOM the store stands for.
//
// Outside input: no document type declaration (so no entities beyond the
// predefined ones and no entity expansion), nothing fetched from the
// network or the file system (every external load is refused
// process-wide), libxml2's default limits on depth and text size, and a
// cap on the document's size.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xpath.h>

#include <mutex>

#include "XmlDocument.h"
#include "platform/codec.h"

namespace fvxml {
namespace {

xmlParserInputPtr RefuseExternalLoad(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }
void SilentGenericError(void*, const char*, ...) {}

}  // namespace

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseExternalLoad);
  });
  // libxml2's generic error channel is per thread; messages that reach it
  // would go to stderr.
  thread_local bool silenced = false;
  if (!silenced) {
    xmlSetGenericErrorFunc(nullptr, SilentGenericError);
    silenced = true;
  }
}

std::wstring ErrorReason(const char* message) {
  std::wstring reason = fvp::WideFromUtf8(message ? message : "");
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L' ')) reason.pop_back();
  return reason;
}

namespace {

// What the handlers of one parse record.
struct ParseState {
  bool failed = false;
  ParseError error;  // the first error
};

void Fail(ParseState& state, int line, std::wstring reason) {
  if (state.failed) return;
  state.failed = true;
  state.error.line = line;
  state.error.reason = std::move(reason);
}

void OnError(void* ctx, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  if (error->level < XML_ERR_ERROR) return;  // warnings do not fail the parse
  Fail(*static_cast<ParseState*>(ctxt->_private), error->line, ErrorReason(error->message));
}

// Called as soon as "<!DOCTYPE name ..." is read, before any declaration
// inside it.
void OnDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  Fail(*static_cast<ParseState*>(ctxt->_private), xmlSAX2GetLineNumber(ctx),
       L"document type declarations are not allowed");
  xmlStopParser(ctxt);
}

bool IsBlank(xmlChar c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsBlankText(const xmlChar* text) {
  if (!text) return true;
  for (; *text; ++text) {
    if (!IsBlank(*text)) return false;
  }
  return true;
}

// The element's own xml:space setting: 1 "preserve", 0 "default", -1 none.
int OwnSpaceSetting(xmlNodePtr element) {
  for (xmlAttrPtr attr = element->properties; attr; attr = attr->next) {
    if (attr->ns && xmlStrEqual(attr->ns->href, XML_XML_NAMESPACE) && xmlStrEqual(attr->name, BAD_CAST "space")) {
      const xmlChar* value = attr->children ? attr->children->content : nullptr;
      if (xmlStrEqual(value, BAD_CAST "preserve")) return 1;
      if (xmlStrEqual(value, BAD_CAST "default")) return 0;
    }
  }
  return -1;
}

// Drops text nodes that hold only white space, as a DOM that does not
// preserve white space keeps them, except under xml:space="preserve".
void DropBlankText(xmlNodePtr element, bool preserve) {
  if (int own = OwnSpaceSetting(element); own != -1) preserve = own == 1;
  xmlNodePtr child = element->children;
  while (child) {
    xmlNodePtr next = child->next;
    if (child->type == XML_TEXT_NODE && !preserve && IsBlankText(child->content)) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    } else if (child->type == XML_ELEMENT_NODE) {
      DropBlankText(child, preserve);
    }
    child = next;
  }
}

// The data of the XML declaration at the start of `head` (decoded text), as
// the DOM keeps it in the processing instruction "xml"; false without one.
bool DeclarationData(std::wstring_view head, std::wstring& data) {
  if (!head.empty() && head.front() == 0xFEFF) head.remove_prefix(1);
  if (head.size() < 6 || head.substr(0, 5) != L"<?xml" || !IsBlank(static_cast<xmlChar>(head[5]))) {
    return false;
  }
  std::size_t end = head.find(L"?>");
  if (end == std::wstring_view::npos) return false;
  std::wstring_view body = head.substr(6, end - 6);
  while (!body.empty() && IsBlank(static_cast<xmlChar>(body.front()))) body.remove_prefix(1);
  while (!body.empty() && IsBlank(static_cast<xmlChar>(body.back()))) body.remove_suffix(1);
  data.assign(body);
  return true;
}

// The first characters of a file, enough for its declaration: UTF-16 (by
// its byte-order mark or its leading "<") or a single-byte superset of
// ASCII.
std::wstring FileHead(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::wstring head;
  std::size_t n = bytes.size();
  bool le = n >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == '<' && byte(1) == 0));
  bool be = n >= 2 && ((byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0 && byte(1) == '<'));
  if (le || be) {
    std::size_t start = (byte(0) == 0xFF || byte(0) == 0xFE) ? 2 : 0;
    for (std::size_t i = start; i + 1 < n && head.size() < 256; i += 2) {
      head.push_back(static_cast<wchar_t>(le ? byte(i) | (byte(i + 1) << 8) : (byte(i) << 8) | byte(i + 1)));
    }
  } else {
    std::size_t start = (n >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) ? 3 : 0;
    for (std::size_t i = start; i < n && head.size() < 256; ++i) head.push_back(static_cast<wchar_t>(byte(i)));
  }
  return head;
}

std::shared_ptr<Document> Parse(std::string_view bytes, const char* encoding, int extraOptions,
                                const std::wstring& head, ParseError& error) {
  InitLibrary();
  if (bytes.size() > kMaxDocumentBytes) {
    error = {0, L"the document is too large"};
    return nullptr;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    error = {0, L"out of memory"};
    return nullptr;
  }
  ParseState state;
  ctxt->_private = &state;
  ctxt->sax->serror = OnError;
  ctxt->sax->internalSubset = OnDoctype;
  // Not set, on purpose: XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR,
  // XML_PARSE_XINCLUDE, XML_PARSE_HUGE.
  int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES | extraOptions;
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, bytes.data(), static_cast<int>(bytes.size()), nullptr, encoding, options);
  if (!ctxt->wellFormed || !ctxt->nsWellFormed) Fail(state, ctxt->lastError.line, ErrorReason(ctxt->lastError.message));
  if (!doc) Fail(state, 0, L"the document could not be parsed");
  xmlFreeParserCtxt(ctxt);
  if (state.failed) {
    if (doc) xmlFreeDoc(doc);
    error = state.error;
    return nullptr;
  }
  auto document = std::make_shared<Document>(doc);
  if (xmlNodePtr root = xmlDocGetRootElement(doc)) DropBlankText(root, false);
  std::wstring declaration;
  if (DeclarationData(head, declaration)) {
    xmlNodePtr pi = xmlNewDocPI(doc, BAD_CAST "xml", BAD_CAST fvp::Utf8FromWide(declaration).c_str());
    if (pi) {
      if (doc->children) {
        xmlAddPrevSibling(doc->children, pi);
      } else {
        xmlAddChild(document->Node(), pi);
      }
    }
  }
  // Element order numbers make document-order sorting cheap.
  xmlXPathOrderDocElems(doc);
  return document;
}

}  // namespace

std::shared_ptr<Document> Document::ParseText(std::wstring_view text, ParseError& error) {
  std::string utf8 = fvp::Utf8FromWide(text);
  std::wstring head(text.substr(0, 256));
  // The text is decoded already: a declared encoding means nothing here.
  return Parse(utf8, "UTF-8", XML_PARSE_IGNORE_ENC, head, error);
}

std::shared_ptr<Document> Document::ParseBytes(std::string_view bytes, ParseError& error) {
  return Parse(bytes, nullptr, 0, FileHead(bytes), error);
}

}  // namespace fvxml
