// The value interface of the XML store over a string type.
//
// Include as "xmlstore/XmlStoreTmpl.h" (link `support_xmlstore`).
//
// Contract (beyond XmlStoreRoot's):
// - Text goes in as zero-terminated wide strings (a null value is the empty
//   text; a null name, path or file gives false) and comes out into a String
//   the caller passes, which is untouched on failure.
// - XPath is XPath 1.0 without namespace prefixes. A relative path is read
//   from the context node, or from the document element when there is no
//   context node; a path that begins with "/" from the document element.
//   Where several nodes match, the first in document order is used.
// - Text of a node: for an element or the document the text of all its
//   descendants joined, for an attribute its value, for a text, comment or
//   processing instruction its content. Setting the text of an element
//   replaces all its children by one text node. A value holding a character
//   that XML cannot carry (a control character other than tab, line feed
//   and carriage return) is refused.
// - Integers are 32-bit and written as "%d" in the "C" locale.
// - Parsing is safe for outside input: a document type declaration is
//   refused, nothing is fetched from the network or the file system, and
//   documents above 64 MiB are refused. White-space-only text between
//   elements is dropped (unless xml:space="preserve"); comments are kept;
//   an XML declaration stays as the processing instruction "xml".
// - Markup (GetXML, GetContextXML) has no XML declaration and no added
//   white space; SaveXMLFile writes UTF-8.
#pragma once

#include "platform/types.h"
#include "xmlstore/XmlStoreRoot.h"

template <class String, class Char>
class XmlStoreTmpl : public virtual XmlStoreRoot {
 public:
  // Replaces the document by the parsed text; false (and an empty
  // document) when it does not parse.
  virtual bool ParseXML(const Char* pszXML) = 0;
  // The document element's markup.
  virtual bool GetXML(String& strXML) = 0;
  // The context node's markup.
  virtual bool GetContextXML(String& strXML) = 0;
  // ".." is SeekParent; otherwise the selection becomes the match list and
  // its first node the context node.
  virtual bool SetContext(const Char* pszXPath) = 0;
  // Without a context node it first runs SeekRootNode.
  virtual bool GetNodeName(String& strName) = 0;
  // A new element appended under the context node (under the document node
  // when there is none, which succeeds only while there is no document
  // element); it becomes the context node.
  virtual bool CreateNode(const Char* pszName, const Char* pszNamespaceURI) = 0;
  virtual bool CreateNode(const Char* pszName) = 0;

  // Attributes of the context element.
  virtual bool SetAttribute(const Char* pszName, const Char* pszValue) = 0;
  virtual bool GetAttribute(const Char* pszName, String& strValue) = 0;
  virtual bool SetAttributeInt(const Char* pszName, LONG lValue) = 0;
  virtual ULONG GetAttributeLength(const Char* pszName) = 0;
  // The default only when the attribute is missing; not a number gives 0.
  virtual LONG GetAttributeInt(const Char* pszName, LONG lDefault) = 0;
  // False when there was no such attribute.
  virtual bool RemoveAttribute(const Char* pszName) = 0;

  // Text of the context node.
  virtual bool SetString(const Char* pszValue) = 0;
  // Sets the text of the first node the path selects; else of the context
  // node when its name is the path; else of a new child element named by
  // the path. The result is the write's.
  virtual bool SetString(const Char* pszXPath, const Char* pszValue) = 0;
  virtual bool SetInt(const Char* pszXPath, LONG lValue) = 0;
  virtual bool GetString(String& strValue) = 0;
  // Text of the first node the path selects; the context does not move.
  virtual bool GetString(const Char* pszXPath, String& strValue) = 0;
  virtual ULONG GetStringLength(const Char* pszXPath) = 0;
  // The default when nothing is selected.
  virtual LONG GetInt(const Char* pszXPath, LONG lDefault) = 0;

  virtual bool SaveXMLFile(const Char* pszPath) = 0;
  // Replaces the document by the file's; false when it cannot be read or
  // does not parse.
  virtual bool LoadXMLFile(const Char* pszPath) = 0;

  // Schemas are added after the document is in place (a new document drops
  // them). The namespace URI must be the schema's target namespace.
  virtual bool AddSchema(const Char* pszNamespaceURI, const Char* pszSchema) = 0;
  virtual bool RemoveSchemas() = 0;
  // Validates the document against the schema of its document element's
  // namespace.
  virtual bool Validate() = 0;

  // Both interfaces name SetInt and GetInt; keep both sets visible.
  using XmlStoreRoot::GetInt;
  using XmlStoreRoot::SetInt;
};
