// XPath look-ups in a document a test got (a result, metadata or settings
// document): the texts a path selects, over "xmlstore/XPathDoc.h".
//
// Header-only: the test links libxml2.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/codec.h"
#include "xmlstore/XPathDoc.h"

namespace fvtest {

class XmlDoc : public fvxml::XPathDoc {
 public:
  explicit XmlDoc(const std::wstring& text) : XPathDoc(fvp::Utf8FromWide(text)) {}

  bool Parsed() const { return Ok(); }
  // The first one's text, "<none>" when nothing matches.
  std::string operator[](const std::string& xpath) const {
    auto all = All(xpath);
    return all.empty() ? "<none>" : all.front();
  }
  int Int(const std::string& xpath) const { return std::atoi((*this)[xpath].c_str()); }
  bool Has(const std::string& xpath) const { return !All(xpath).empty(); }
};

// The texts an XPath selects in `document`.
inline std::vector<std::string> Select(const std::wstring& document, const std::string& xpath) {
  return XmlDoc(document).All(xpath);
}

}  // namespace fvtest
