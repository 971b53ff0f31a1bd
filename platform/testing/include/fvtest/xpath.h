// XPath look-ups in a document a test got (a result, metadata or settings
// document), over libxml2: the texts a path selects.
//
// Header-only: the test links libxml2.
#pragma once

#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/codec.h"

namespace fvtest {

class XmlDoc {
 public:
  explicit XmlDoc(const std::wstring& text) {
    const std::string utf8 = fvp::Utf8FromWide(text);
    m_doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  }
  ~XmlDoc() {
    if (m_doc) xmlFreeDoc(m_doc);
  }
  XmlDoc(XmlDoc&& o) noexcept : m_doc(o.m_doc) { o.m_doc = nullptr; }
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;

  bool Parsed() const { return m_doc != nullptr; }
  // The text of every node the path selects, in document order.
  std::vector<std::string> All(const std::string& xpath) const {
    std::vector<std::string> out;
    if (!m_doc) return out;
    xmlXPathContextPtr c = xmlXPathNewContext(m_doc);
    xmlXPathObjectPtr r = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), c);
    if (r && r->nodesetval)
      for (int i = 0; i < r->nodesetval->nodeNr; ++i) {
        xmlChar* t = xmlNodeGetContent(r->nodesetval->nodeTab[i]);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        xmlFree(t);
      }
    xmlXPathFreeObject(r);
    xmlXPathFreeContext(c);
    return out;
  }
  // The first one's text, "<none>" when nothing matches.
  std::string operator[](const std::string& xpath) const {
    auto all = All(xpath);
    return all.empty() ? "<none>" : all.front();
  }
  int Int(const std::string& xpath) const { return std::atoi((*this)[xpath].c_str()); }
  bool Has(const std::string& xpath) const { return !All(xpath).empty(); }

 private:
  xmlDocPtr m_doc = nullptr;
};

// The texts an XPath selects in `document`.
inline std::vector<std::string> Select(const std::wstring& document, const std::string& xpath) {
  return XmlDoc(document).All(xpath);
}

}  // namespace fvtest
