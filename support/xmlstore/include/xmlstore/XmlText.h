// Text as the XML store takes and writes it, for code that writes markup
// the store's way without a document (a prepared form filled in per use).
#pragma once

#include <string>
#include <string_view>

namespace fvxml {

// True when every character can stand in an XML document (no control
// characters but tab, line feed and carriage return; neither U+FFFE nor
// U+FFFF): what the store refuses to set otherwise.
bool IsXmlText(std::wstring_view text);

// Appends `text` escaped as the store writes it: in an element's content
// `&`, `<`, `>` and carriage return; in an attribute's value `&`, `"`, and
// carriage return, line feed and tab (which a reader would fold).
template <class Char>
void AppendEscaped(std::basic_string<Char>& out, std::basic_string_view<Char> text, bool attribute = false) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = attribute ? nullptr : "&gt;";
        break;
      case '"':
        entity = attribute ? "&quot;" : nullptr;
        break;
      case '\r':  // a raw one would become a line feed
        entity = "&#xD;";
        break;
      case '\n':
        entity = attribute ? "&#xA;" : nullptr;
        break;
      case '\t':
        entity = attribute ? "&#x9;" : nullptr;
        break;
      default:
        break;
    }
    if (!entity) continue;
    out.append(text.substr(run, i - run));
    for (const char* e = entity; *e; ++e) out += static_cast<Char>(*e);
    run = i + 1;
  }
  out.append(text.substr(run));
}

}  // namespace fvxml
