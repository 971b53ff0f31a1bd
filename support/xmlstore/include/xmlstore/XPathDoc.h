// XPath look-ups in a document held as UTF-8 text, over libxml2, for code
// that reads documents it was given (results, metadata, settings) rather
// than building them as the store does: the texts and the markup a path
// selects.
//
// Include as "xmlstore/XPathDoc.h"; header-only, so its user links libxml2.
//
// Contract: the text is parsed with no network access and no error output;
// a text that does not parse gives a document that selects nothing.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <string>
#include <vector>

namespace fvxml {

class XPathDoc {
 public:
  explicit XPathDoc(const std::string& utf8)
      : m_doc(xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING)) {}
  ~XPathDoc() {
    if (m_doc) xmlFreeDoc(m_doc);
  }
  XPathDoc(XPathDoc&& o) noexcept : m_doc(o.m_doc) { o.m_doc = nullptr; }
  XPathDoc(const XPathDoc&) = delete;
  XPathDoc& operator=(const XPathDoc&) = delete;

  bool Ok() const { return m_doc != nullptr; }
  // The text (or attribute value) of every node the path selects, in
  // document order.
  std::vector<std::string> All(const std::string& xpath) const {
    std::vector<std::string> out;
    Select(xpath, [&](xmlNodePtr node) {
      xmlChar* text = xmlNodeGetContent(node);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      xmlFree(text);
    });
    return out;
  }
  // The first one's text; empty when nothing matches.
  std::string One(const std::string& xpath) const {
    auto all = All(xpath);
    return all.empty() ? std::string() : all.front();
  }
  // The markup of every element the path selects.
  std::vector<std::string> Elements(const std::string& xpath) const {
    std::vector<std::string> out;
    Select(xpath, [&](xmlNodePtr node) {
      xmlBufferPtr buffer = xmlBufferCreate();
      if (xmlNodeDump(buffer, m_doc, node, 0, 0) >= 0)
        out.emplace_back(reinterpret_cast<const char*>(xmlBufferContent(buffer)));
      xmlBufferFree(buffer);
    });
    return out;
  }

 private:
  // Calls `each` with every node the path selects.
  template <class Fn>
  void Select(const std::string& xpath, Fn each) const {
    if (!m_doc) return;
    xmlXPathContextPtr context = xmlXPathNewContext(m_doc);
    xmlXPathObjectPtr found =
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), context);
    if (found && found->nodesetval)
      for (int i = 0; i < found->nodesetval->nodeNr; ++i) each(found->nodesetval->nodeTab[i]);
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(context);
  }

  xmlDocPtr m_doc;
};

}  // namespace fvxml
