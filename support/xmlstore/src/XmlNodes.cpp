// Node access and tree changes with the DOM's rules.
//
// Divisions: node access; tree changes.
#include <cstring>

#include "XmlDocument.h"
#include "platform/codec.h"

namespace fvxml {
namespace {

// Unlike the markup writer's Str, null stays null here rather than becoming an empty string.
const char* Str(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Builds "p:name" from prefix "p" and local name "name", or just "name" when there is no prefix.
std::string QualifiedName(const xmlChar* prefix, const xmlChar* name) {
  std::string qname;
  if (prefix) {
    qname = Str(prefix);
    qname += ':';
  }
  qname += Str(name);
  return qname;
}

// Compares without building a string. With prefix "p" and qname "p:a", the length check passes (3
// > 1), qname[1] is ':', and "a" is compared from index 2. Without a prefix the whole qname must
// equal the name, so "p:a" never matches an unprefixed attribute "a".
bool HasQualifiedName(const xmlChar* prefix, const xmlChar* name, const std::string& qname) {
  std::size_t nameStart = 0;
  if (prefix) {
    std::size_t prefixLength = std::strlen(Str(prefix));
    // The length test rejects a qname that is only the prefix, such as "p", before
    // qname[prefixLength] is read.
    if (qname.size() <= prefixLength || qname.compare(0, prefixLength, Str(prefix)) != 0 ||
        qname[prefixLength] != ':') {
      return false;
    }
    nameStart = prefixLength + 1;
  }
  return qname.compare(nameStart, std::string::npos, Str(name)) == 0;
}

// Matches by prefix as written, not by namespace URI, and returns the first match in the element's
// attribute order, or null.
xmlAttrPtr FindAttribute(xmlNodePtr element, const std::string& qname) {
  for (xmlAttrPtr attr = element->properties; attr; attr = attr->next) {
    if (HasQualifiedName(attr->ns ? attr->ns->prefix : nullptr, attr->name, qname)) return attr;
  }
  return nullptr;
}

// Splits "p:name" into its parts; false unless it is a qualified name.
bool SplitQName(const std::string& qname, std::string& prefix, std::string& local) {
  // xmlValidateQName gives 0 for a valid name; the empty string is turned away before it is
  // called.
  if (qname.empty() || xmlValidateQName(BAD_CAST qname.c_str(), 0) != 0) return false;
  // A valid qualified name has at most one colon, so splitting at the first one is enough.
  std::size_t colon = qname.find(':');
  if (colon == std::string::npos) {
    prefix.clear();
    local = qname;
  } else {
    prefix = qname.substr(0, colon);
    local = qname.substr(colon + 1);
  }
  return true;
}

// On a shorter string, compare(0, 6, ...) compares the whole string, so "xml" or "xmlns" alone
// fails that test.
bool IsNamespaceDeclaration(const std::string& qname) {
  return qname == "xmlns" || qname.compare(0, 6, "xmlns:") == 0;
}

// Links a node that is in no tree as the last child, without the text
// merging of xmlAddChild.
void LinkLast(xmlNodePtr parent, xmlNodePtr child) {
  // Only the new child's links and the parent's ends change. A child still in a tree would leave
  // its old neighbours pointing at it. No text merge happens, so a counted text node is never
  // freed behind a NodeRef.
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last) {
    parent->last->next = child;
  } else {
    parent->children = child;
  }
  parent->last = child;
}

// `except` lets ReplaceChild swap the document element for another element.
bool HasElementChild(xmlNodePtr parent, xmlNodePtr except) {
  for (xmlNodePtr child = parent->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && child != except) return true;
  }
  return false;
}

// Whether the DOM lets `child` stand under `parent` (in the place of
// `replaced`, when given).
bool MayHold(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr replaced) {
  switch (parent->type) {
    case XML_ELEMENT_NODE:
      return child->type == XML_ELEMENT_NODE || child->type == XML_TEXT_NODE ||
             child->type == XML_CDATA_SECTION_NODE || child->type == XML_COMMENT_NODE ||
             child->type == XML_PI_NODE || child->type == XML_ENTITY_REF_NODE;
    case XML_DOCUMENT_NODE:
      // A document holds at most one element. Text and CDATA are refused under it.
      if (child->type == XML_ELEMENT_NODE) return !HasElementChild(parent, replaced);
      return child->type == XML_COMMENT_NODE || child->type == XML_PI_NODE;
    case XML_ATTRIBUTE_NODE:
      return child->type == XML_TEXT_NODE || child->type == XML_ENTITY_REF_NODE;
    default:
      return false;
  }
}

}  // namespace

// ---- node access ---------------------------------------------------------------

xmlNodePtr Parent(xmlNodePtr node) {
  // libxml2 gives an attribute its element as parent, but the DOM does not. This null also makes
  // RemoveChild and ReplaceChild refuse attributes and the document.
  if (node->type == XML_ATTRIBUTE_NODE || node->type == XML_DOCUMENT_NODE) return nullptr;
  return node->parent;
}

xmlNodePtr FirstChild(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_DOCUMENT_NODE:
      return node->children;
    default:
      return nullptr;  // text content or an entity's children, not DOM children
  }
}

xmlNodePtr NextSibling(xmlNodePtr node) {
  if (node->type == XML_ATTRIBUTE_NODE || node->type == XML_DOCUMENT_NODE) return nullptr;
  return node->next;
}

std::wstring NodeName(xmlNodePtr node) {
  switch (node->type) {
    case XML_DOCUMENT_NODE:
      return L"#document";
    case XML_TEXT_NODE:
      return L"#text";
    case XML_CDATA_SECTION_NODE:
      return L"#cdata-section";
    case XML_COMMENT_NODE:
      return L"#comment";
    case XML_DOCUMENT_FRAG_NODE:
      return L"#document-fragment";
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
      // The prefix comes from the node's namespace. A default namespace has no prefix, so the
      // local name stands alone.
      return fvp::WideFromUtf8(QualifiedName(node->ns ? node->ns->prefix : nullptr, node->name));
    default:
      // For a processing instruction or an entity reference this is its name; a node without a
      // name reads as "".
      return fvp::WideFromUtf8(node->name ? Str(node->name) : "");
  }
}

std::string NodeText(xmlNodePtr node) {
  switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      // These kinds hold their text directly and are read without allocating. The others go
      // through xmlNodeGetContent, whose copy is freed below.
      return node->content ? Str(node->content) : "";
    default:
      break;
  }
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? Str(content) : "";
  xmlFree(content);
  return text;
}

bool SetNodeText(Document& doc, xmlNodePtr node, std::string_view text) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: {
      // Unlinking moves node->children to the next child, so the loop ends. Each child is retired,
      // so a referenced text node survives in the graveyard instead of being freed as
      // xmlNodeSetContent would free it.
      while (xmlNodePtr child = node->children) {
        xmlUnlinkNode(child);
        doc.Retire(child);
      }
      // Empty text leaves no child, and the markup then writes the element as "<a/>".
      if (text.empty()) return true;
      xmlNodePtr textNode = xmlNewDocTextLen(node->doc, BAD_CAST text.data(), static_cast<int>(text.size()));
      if (!textNode) return false;
      LinkLast(node, textNode);
      return true;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      // For these kinds only the content string is replaced; no child node is freed.
      xmlNodeSetContentLen(node, BAD_CAST text.data(), static_cast<int>(text.size()));
      return true;
    default:
      return false;
  }
}

bool GetAttributeValue(xmlNodePtr element, const std::string& name, std::string& value) {
  if (element->type != XML_ELEMENT_NODE) return false;
  // An ordinary attribute is looked for first. Namespace declarations are searched only when none
  // matches.
  if (xmlAttrPtr attr = FindAttribute(element, name)) {
    value = NodeText(reinterpret_cast<xmlNodePtr>(attr));
    return true;
  }
  if (IsNamespaceDeclaration(name)) {
    // For "xmlns:p" the prefix is "p", read after the six-character "xmlns:". For "xmlns" it is
    // null, which matches the default declaration, whose prefix is null.
    const char* prefix = name.size() > 6 ? name.c_str() + 6 : nullptr;
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) {
      if (prefix ? xmlStrEqual(ns->prefix, BAD_CAST prefix) : ns->prefix == nullptr) {
        value = ns->href ? Str(ns->href) : "";
        return true;
      }
    }
  }
  return false;
}

bool SetAttributeValue(Document& doc, xmlNodePtr element, const std::string& name, std::string_view value) {
  if (element->type != XML_ELEMENT_NODE) return false;
  // Through SetNodeText the old value's text nodes are retired rather than freed by xmlSetProp.
  if (xmlAttrPtr attr = FindAttribute(element, name)) {
    return SetNodeText(doc, reinterpret_cast<xmlNodePtr>(attr), value);
  }
  std::string prefix, local;
  // Namespace declarations are valid qualified names, so they are refused separately.
  if (!SplitQName(name, prefix, local) || IsNamespaceDeclaration(name)) return false;
  xmlNsPtr ns = nullptr;
  if (!prefix.empty()) {
    // The prefix must be bound on the element or one of its ancestors.
    ns = xmlSearchNs(element->doc, element, BAD_CAST prefix.c_str());
    if (!ns) return false;
  }
  // Copied into a std::string so that libxml2 gets NUL-terminated text, which a string_view need
  // not be.
  std::string text(value);
  return xmlNewNsProp(element, ns, BAD_CAST local.c_str(), BAD_CAST text.c_str()) != nullptr;
}

bool RemoveAttribute(Document& doc, xmlNodePtr element, const std::string& name) {
  if (element->type != XML_ELEMENT_NODE) return false;
  xmlAttrPtr attr = FindAttribute(element, name);
  if (!attr) return false;
  xmlNodePtr node = reinterpret_cast<xmlNodePtr>(attr);
  // The attribute leaves the element's properties list before it is retired.
  xmlUnlinkNode(node);
  doc.Retire(node);
  return true;
}

// Turns away C0 controls other than tab, LF and CR, and U+FFFE and U+FFFF.
bool IsXmlText(std::wstring_view text) {
  for (wchar_t c : text) {
    if ((c < 0x20 && c != L'\t' && c != L'\n' && c != L'\r') || c == 0xFFFE || c == 0xFFFF) return false;
  }
  return true;
}

unsigned Utf16Units(std::string_view utf8) {
  // "é" (C3 A9) counts 1 unit; a four-byte character starting F0 counts 2: one for the lead byte
  // and one more because the byte is >= 0xF0.
  unsigned units = 0;
  for (char c : utf8) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte starts a character
    if (byte >= 0xF0) ++units;           // outside the BMP: a surrogate pair
  }
  return units;
}

// ---- tree changes ----------------------------------------------------------------

xmlNodePtr NewElement(Document& doc, xmlNodePtr scope, const std::string& qname, const std::string& uri) {
  std::string prefix, local;
  if (!SplitQName(qname, prefix, local)) return nullptr;
  if (!prefix.empty() && uri.empty()) return nullptr;  // a prefix needs a namespace
  // The element is made with no namespace; the namespace is attached below once the scope has been
  // searched.
  xmlNodePtr element = xmlNewDocNode(doc.Doc(), nullptr, BAD_CAST local.c_str(), nullptr);
  if (!element) return nullptr;
  const xmlChar* wanted = prefix.empty() ? nullptr : BAD_CAST prefix.c_str();
  bool inElement = scope && scope->type == XML_ELEMENT_NODE;
  // The null prefix looks up the default namespace. A document or null scope finds nothing, so a
  // namespace URI is then always declared on the element.
  xmlNsPtr inScope = inElement ? xmlSearchNs(doc.Doc(), scope, wanted) : nullptr;
  if (!uri.empty()) {
    // If scope binds "p" to "u", then "p:a" in "u" reuses that binding with no declaration. The
    // same name in "v" gets xmlns:p="v" on the new element.
    if (inScope && xmlStrEqual(inScope->href, BAD_CAST uri.c_str())) {
      element->ns = inScope;
    } else {
      element->ns = xmlNewNs(element, BAD_CAST uri.c_str(), wanted);
      if (!element->ns) {
        // The element is in no tree and carries no count yet, so it can be freed at once.
        xmlFreeNode(element);
        return nullptr;
      }
    }
  } else if (inScope && inScope->href && *inScope->href) {
    // Under a default namespace an element in none needs xmlns="".
    xmlNewNs(element, BAD_CAST "", nullptr);
  }
  return element;
}

xmlNodePtr CopyNode(Document& doc, xmlNodePtr node) {
  // A document cannot be copied, and null says so. Otherwise the 1 asks for a recursive copy of
  // the subtree.
  if (node->type == XML_DOCUMENT_NODE) return nullptr;
  return xmlDocCopyNode(node, doc.Doc(), 1);
}

bool AppendChild(xmlNodePtr parent, xmlNodePtr child) {
  if (!MayHold(parent, child, nullptr)) return false;
  LinkLast(parent, child);
  return true;
}

bool ReplaceChild(Document& doc, xmlNodePtr old, xmlNodePtr child) {
  xmlNodePtr parent = Parent(old);
  // Passing `old` as the replaced node lets a document's element be replaced by another element.
  if (!parent || !MayHold(parent, child, old)) return false;
  // xmlReplaceNode unlinks `old`; Retire then frees it or keeps it while it is referenced.
  xmlReplaceNode(old, child);
  doc.Retire(old);
  return true;
}

bool RemoveChild(Document& doc, xmlNodePtr node) {
  // Attributes, the document and nodes already unlinked have no DOM parent, so they give false.
  if (!Parent(node)) return false;
  xmlUnlinkNode(node);
  doc.Retire(node);
  return true;
}

void FreeUnlinked(xmlNodePtr node) {
  // Retire hands attributes here as xmlNodePtr; they are cast back to xmlAttrPtr for xmlFreeProp.
  if (node->type == XML_ATTRIBUTE_NODE) {
    xmlFreeProp(reinterpret_cast<xmlAttrPtr>(node));
  } else {
    xmlFreeNode(node);
  }
}

}  // namespace fvxml
