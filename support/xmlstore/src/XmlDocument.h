// The store's engine over libxml2: documents, node lifetime, safe parsing,
// selection, text and tree changes, markup.
//
// The file is divided into: the document and its node lifetime, parsing,
// selection, node access, tree changes, markup. Keep new code in its part.
//
// Node lifetime: libxml2 frees nodes when they leave the tree; the DOM the
// store stands for keeps them while anything refers to them. Each node
// counts the NodeRefs and match lists that refer to it in its `_private`
// word. A subtree that leaves the tree goes through Document::Retire: it is
// freed at once when nothing in it is counted, else it waits in the
// document's graveyard until its last count goes (or the document goes).
// Every way a node leaves the tree passes Retire; nothing here calls a
// libxml2 function that frees nodes of a tree on its own (xmlSetProp,
// xmlNodeSetContent on elements, xmlAddChild's text merge, ...).
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xmlstore/XmlNodeRef.h"
#include "xmlstore/XmlText.h"

namespace fvxml {

// ---- the document and its node lifetime --------------------------------------

// Once per thread before libxml2 is used: the library set up, every
// external load refused process-wide, error messages kept off stderr.
void InitLibrary();

struct ParseError {
  int line = 0;
  std::wstring reason;
};

// libxml2's message as a reason text (without its line feed).
std::wstring ErrorReason(const char* message);

// Largest document text (UTF-8 bytes) or file the store parses.
inline constexpr std::size_t kMaxDocumentBytes = 64u << 20;

class Document {
 public:
  // Takes ownership of `doc`.
  explicit Document(xmlDocPtr doc);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A new document without nodes; null when memory runs out.
  static std::shared_ptr<Document> CreateEmpty();
  // Wide text already decoded (its encoding declaration is not used).
  static std::shared_ptr<Document> ParseText(std::wstring_view text, ParseError& error);
  // File bytes; the encoding comes from the byte-order mark or declaration.
  static std::shared_ptr<Document> ParseBytes(std::string_view bytes, ParseError& error);

  xmlDocPtr Doc() const { return m_doc; }
  xmlNodePtr Node() const { return reinterpret_cast<xmlNodePtr>(m_doc); }

  // Takes over a subtree just unlinked from its tree.
  void Retire(xmlNodePtr subtree);
  // Called when a node's count fell to 0.
  void Unreferenced(xmlNodePtr node);

  // Evaluates `xpath` at `context` (a node of this document). False when the
  // expression does not parse or is not a node-set. With `all` the nodes in
  // document order, else only the first in document order (or none).
  bool Select(xmlNodePtr context, const std::string& xpath, bool all, std::vector<xmlNodePtr>& nodes);

 private:
  xmlDocPtr m_doc;                       // owned
  std::vector<xmlNodePtr> m_graveyard;   // unlinked subtrees still referred to
  xmlXPathContextPtr m_xpath = nullptr;  // made on the first selection
};

// ---- node access ---------------------------------------------------------------

// The DOM's view of the tree: attributes and the document have no parent
// and attributes no siblings.
xmlNodePtr Parent(xmlNodePtr node);
xmlNodePtr FirstChild(xmlNodePtr node);
xmlNodePtr NextSibling(xmlNodePtr node);

// "#document", "#text", "#comment", "#cdata-section", a processing
// instruction's target, or the qualified name of an element or attribute.
std::wstring NodeName(xmlNodePtr node);
// The node's text (UTF-8): descendants' text joined for elements and the
// document, the value of an attribute, the content of the other kinds.
std::string NodeText(xmlNodePtr node);
// Replaces the text; false for kinds that hold none (the document).
bool SetNodeText(Document& doc, xmlNodePtr node, std::string_view text);

// Attribute of `element` by qualified name; namespace declarations
// ("xmlns", "xmlns:p") read as attributes too.
bool GetAttributeValue(xmlNodePtr element, const std::string& name, std::string& value);
// Creates or replaces the attribute; false for other node kinds, names
// that are not qualified names, undeclared prefixes and namespace
// declarations.
bool SetAttributeValue(Document& doc, xmlNodePtr element, const std::string& name, std::string_view value);
bool RemoveAttribute(Document& doc, xmlNodePtr element, const std::string& name);

// UTF-16 code units of UTF-8 text.
unsigned Utf16Units(std::string_view utf8);

// ---- tree changes ----------------------------------------------------------------

// A new element, not yet in the tree, named `qname` in namespace `uri`
// (empty: none), with the namespace declarations it needs below `scope`.
// Null when the name is not a qualified name or a prefix has no namespace.
xmlNodePtr NewElement(Document& doc, xmlNodePtr scope, const std::string& qname, const std::string& uri);
// A deep copy of `node` (of any document) for `doc`, not yet in the tree.
xmlNodePtr CopyNode(Document& doc, xmlNodePtr node);
// Links `child` (not in any tree) as the last child of `parent`; false when
// the DOM refuses such a child there (a second document element, an
// element under a text node, ...). On false the caller still owns it.
bool AppendChild(xmlNodePtr parent, xmlNodePtr child);
// Puts `child` in the place of `old`, which goes to Retire.
bool ReplaceChild(Document& doc, xmlNodePtr old, xmlNodePtr child);
// Unlinks `node` from its parent and retires it.
bool RemoveChild(Document& doc, xmlNodePtr node);
// Frees a node (with its subtree) that is in no tree.
void FreeUnlinked(xmlNodePtr node);

// ---- markup --------------------------------------------------------------------------

// The node's markup as UTF-8, with the namespace declarations it needs;
// nothing is added between nodes except after each top-level node of a
// document.
std::string Markup(xmlNodePtr node);
// The whole document as a UTF-8 file.
std::string FileText(xmlDocPtr doc);

}  // namespace fvxml
