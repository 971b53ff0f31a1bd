// Markup of nodes and documents: no declaration in node markup, no added
// white space, empty elements as "<a/>", and on every element the
// namespace declarations its output needs (a node's markup stands on its
// own, even when the declarations sit on an ancestor in the tree).
#include <cstring>
#include <utility>

#include "XmlDocument.h"

namespace fvxml {
namespace {

const char* Str(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

class Writer {
 public:
  Writer(std::string& out, bool file) : m_out(out), m_file(file) {}

  void Node(xmlNodePtr node) {
    switch (node->type) {
      case XML_ELEMENT_NODE:
        Element(node);
        break;
      case XML_TEXT_NODE:
        Escaped(node->content, false);
        break;
      case XML_CDATA_SECTION_NODE:
        Cdata(Str(node->content));
        break;
      case XML_COMMENT_NODE:
        m_out += "<!--";
        m_out += Str(node->content);
        m_out += "-->";
        break;
      case XML_PI_NODE:
        m_out += "<?";
        m_out += Str(node->name);
        if (node->content && *node->content) {
          m_out += ' ';
          m_out += Str(node->content);
        }
        m_out += "?>";
        break;
      case XML_ENTITY_REF_NODE:
        m_out += '&';
        m_out += Str(node->name);
        m_out += ';';
        break;
      case XML_ATTRIBUTE_NODE:
        Attribute(reinterpret_cast<xmlAttrPtr>(node));
        break;
      case XML_DOCUMENT_NODE:
        for (xmlNodePtr child = node->children; child; child = child->next) {
          if (m_file && child->type == XML_PI_NODE && xmlStrEqual(child->name, BAD_CAST "xml")) {
            // A file is written as UTF-8 whatever the parsed text declared.
            m_out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
          } else {
            Node(child);
          }
          m_out += "\r\n";
        }
        break;
      default:
        break;
    }
  }

 private:
  void Element(xmlNodePtr element) {
    std::size_t scopeMark = m_scope.size();
    m_out += '<';
    QName(element->ns, element->name);
    for (xmlNsPtr ns = element->nsDef; ns; ns = ns->next) Declare(ns->prefix, ns->href);
    Need(element->ns);
    for (xmlAttrPtr attr = element->properties; attr; attr = attr->next) {
      if (attr->ns) Need(attr->ns);
    }
    for (xmlAttrPtr attr = element->properties; attr; attr = attr->next) {
      m_out += ' ';
      Attribute(attr);
    }
    if (!element->children) {
      m_out += "/>";
    } else {
      m_out += '>';
      for (xmlNodePtr child = element->children; child; child = child->next) Node(child);
      m_out += "</";
      QName(element->ns, element->name);
      m_out += '>';
    }
    m_scope.resize(scopeMark);
  }

  void Attribute(xmlAttrPtr attr) {
    QName(attr->ns, attr->name);
    m_out += "=\"";
    for (xmlNodePtr child = attr->children; child; child = child->next) {
      if (child->type == XML_TEXT_NODE) {
        Escaped(child->content, true);
      } else if (child->type == XML_ENTITY_REF_NODE) {
        Node(child);
      }
    }
    m_out += '"';
  }

  void QName(xmlNsPtr ns, const xmlChar* name) {
    if (ns && ns->prefix) {
      m_out += Str(ns->prefix);
      m_out += ':';
    }
    m_out += Str(name);
  }

  void Declare(const xmlChar* prefix, const xmlChar* href) {
    m_out += prefix ? " xmlns:" : " xmlns";
    if (prefix) m_out += Str(prefix);
    m_out += "=\"";
    Escaped(href, true);
    m_out += '"';
    m_scope.emplace_back(prefix, href);
  }

  // The namespace `ns` names as it is bound in the output so far ("" for
  // an unbound default, null for an unbound prefix).
  const xmlChar* Bound(const xmlChar* prefix) const {
    for (auto it = m_scope.rbegin(); it != m_scope.rend(); ++it) {
      if (xmlStrEqual(it->first, prefix)) return it->second;
    }
    return prefix ? nullptr : BAD_CAST "";
  }

  // Declares the element's or attribute's namespace when the output does
  // not bind it yet.
  void Need(xmlNsPtr ns) {
    if (ns && ns->prefix && xmlStrEqual(ns->prefix, BAD_CAST "xml")) return;
    const xmlChar* prefix = ns ? ns->prefix : nullptr;
    const xmlChar* href = ns && ns->href ? ns->href : BAD_CAST "";
    const xmlChar* bound = Bound(prefix);
    if (!bound || !xmlStrEqual(bound, href)) Declare(prefix, href);
  }

  void Escaped(const xmlChar* text, bool attribute) {
    if (text) AppendEscaped(m_out, std::string_view(Str(text)), attribute);
  }

  void Cdata(std::string_view text) {
    m_out += "<![CDATA[";
    for (std::size_t end; (end = text.find("]]>")) != std::string_view::npos;) {
      m_out.append(text.substr(0, end + 2));
      m_out += "]]><![CDATA[";
      text.remove_prefix(end + 2);
    }
    m_out.append(text);
    m_out += "]]>";
  }

  std::string& m_out;
  bool m_file;                                                     // whole-file output
  std::vector<std::pair<const xmlChar*, const xmlChar*>> m_scope;  // (prefix, namespace) in output order
};

}  // namespace

std::string Markup(xmlNodePtr node) {
  std::string out;
  Writer(out, false).Node(node);
  return out;
}

std::string FileText(xmlDocPtr doc) {
  std::string out;
  Writer(out, true).Node(reinterpret_cast<xmlNodePtr>(doc));
  return out;
}

}  // namespace fvxml
