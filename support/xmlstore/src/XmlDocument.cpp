// Documents, node lifetime (counts, graveyard) and selection.
#include "XmlDocument.h"

#include <libxml/xpathInternals.h>

#include <algorithm>
#include <cstdint>

namespace fvxml {
namespace {

// The count lives in the node's `_private` word, which nothing else of
// libxml2 that the store uses touches. Attributes and the document share
// the node's leading layout, `_private` included.
std::uintptr_t& Count(xmlNodePtr node) { return reinterpret_cast<std::uintptr_t&>(node->_private); }

void AddRef(xmlNodePtr node) { ++Count(node); }

void Release(Document& doc, xmlNodePtr node) {
  if (--Count(node) == 0) doc.Unreferenced(node);
}

// True when the subtree holds a counted node (attributes and their text
// included). It walks the tree by its links and allocates nothing: node
// releases in destructors call it, where running out of memory must not
// throw.
bool Referenced(xmlNodePtr root) {
  auto counted = [](xmlNodePtr node) {
    if (Count(node) != 0) return true;
    if (node->type != XML_ELEMENT_NODE) return false;
    for (xmlAttrPtr attr = node->properties; attr; attr = attr->next) {
      if (Count(reinterpret_cast<xmlNodePtr>(attr)) != 0) return true;
      for (xmlNodePtr text = attr->children; text; text = text->next)
        if (Count(text) != 0) return true;
    }
    return false;
  };
  xmlNodePtr node = root;
  for (;;) {
    if (counted(node)) return true;
    // An entity reference's children belong to the entity.
    if (node->type != XML_ENTITY_REF_NODE && node->children) {
      node = node->children;
      continue;
    }
    while (node != root && !node->next) node = node->parent;
    if (node == root) return false;
    node = node->next;
  }
}

void SilentXPathError(void*, xmlErrorPtr) {}

// Compiled expressions, kept per thread across documents: the driver asks
// the same paths of document after document. A compiled expression is
// bound to no document.
class ExprCache {
 public:
  ~ExprCache() {
    for (Entry& entry : m_entries) xmlXPathFreeCompExpr(entry.expr);
    if (m_compiler) xmlXPathFreeContext(m_compiler);
  }

  xmlXPathCompExprPtr Get(const std::string& xpath) {
    auto it = std::find_if(m_entries.begin(), m_entries.end(),
                           [&](const Entry& entry) { return entry.text == xpath; });
    if (it != m_entries.end()) {
      std::rotate(m_entries.begin(), it, it + 1);  // most recently used first
      return m_entries.front().expr;
    }
    if (!m_compiler) {
      m_compiler = xmlXPathNewContext(nullptr);
      if (!m_compiler) return nullptr;
      m_compiler->error = SilentXPathError;
    }
    xmlXPathCompExprPtr expr = xmlXPathCtxtCompile(m_compiler, BAD_CAST xpath.c_str());
    if (!expr) return nullptr;
    if (m_entries.size() == kSize) {
      xmlXPathFreeCompExpr(m_entries.back().expr);
      m_entries.pop_back();
    }
    m_entries.insert(m_entries.begin(), Entry{xpath, expr});
    return expr;
  }

 private:
  static constexpr std::size_t kSize = 64;
  struct Entry {
    std::string text;
    xmlXPathCompExprPtr expr;
  };
  xmlXPathContextPtr m_compiler = nullptr;  // compiles; evaluates nothing
  std::vector<Entry> m_entries;
};

thread_local ExprCache t_exprCache;

}  // namespace

Document::Document(xmlDocPtr doc) : m_doc(doc) {}

Document::~Document() {
  // Graveyard nodes still point at the document's dictionary: free them
  // first.
  for (xmlNodePtr node : m_graveyard) FreeUnlinked(node);
  if (m_xpath) xmlXPathFreeContext(m_xpath);
  xmlFreeDoc(m_doc);
}

std::shared_ptr<Document> Document::CreateEmpty() {
  InitLibrary();
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  if (!doc) return nullptr;
  return std::make_shared<Document>(doc);
}

void Document::Retire(xmlNodePtr subtree) {
  if (Referenced(subtree)) {
    m_graveyard.push_back(subtree);
  } else {
    FreeUnlinked(subtree);
  }
}

void Document::Unreferenced(xmlNodePtr node) {
  if (m_graveyard.empty()) return;  // every counted node is in the tree
  xmlNodePtr top = node;
  while (top->parent) top = top->parent;
  if (top->type == XML_DOCUMENT_NODE) return;
  auto it = std::find(m_graveyard.begin(), m_graveyard.end(), top);
  if (it == m_graveyard.end() || Referenced(top)) return;
  m_graveyard.erase(it);
  FreeUnlinked(top);
}

bool Document::Select(xmlNodePtr context, const std::string& xpath, bool all,
                      std::vector<xmlNodePtr>& nodes) {
  nodes.clear();
  if (!m_xpath) {
    m_xpath = xmlXPathNewContext(m_doc);
    if (!m_xpath) return false;
    m_xpath->error = SilentXPathError;
    xmlXPathContextSetCache(m_xpath, 1, -1, 0);  // reuse result objects: fewer allocations
  }
  xmlXPathCompExprPtr expr = t_exprCache.Get(xpath);
  if (!expr) return false;
  m_xpath->node = context;
  xmlXPathObjectPtr result = xmlXPathCompiledEval(expr, m_xpath);
  if (!result) return false;
  bool isNodeSet = result->type == XPATH_NODESET;
  xmlNodeSetPtr set = result->nodesetval;
  if (isNodeSet && set && set->nodeNr > 0) {
    if (all) {
      if (set->nodeNr > 1) xmlXPathNodeSetSort(set);
      nodes.reserve(set->nodeNr);
      for (int i = 0; i < set->nodeNr; ++i) {
        // Namespace nodes are copies that die with the result.
        if (set->nodeTab[i]->type != XML_NAMESPACE_DECL) nodes.push_back(set->nodeTab[i]);
      }
    } else {
      xmlNodePtr first = nullptr;
      for (int i = 0; i < set->nodeNr; ++i) {
        xmlNodePtr node = set->nodeTab[i];
        if (node->type == XML_NAMESPACE_DECL) continue;
        if (!first || xmlXPathCmpNodes(node, first) == 1) first = node;
      }
      if (first) nodes.push_back(first);
    }
  }
  xmlXPathFreeObject(result);
  return isNodeSet;
}

}  // namespace fvxml

// ---- references ---------------------------------------------------------------------

namespace fvxml {

NodeRef::NodeRef(std::shared_ptr<Document> doc, xmlNodePtr node) : m_doc(std::move(doc)), m_node(node) {
  if (!m_doc) m_node = nullptr;
  if (m_node) AddRef(m_node);
}

NodeRef::NodeRef(const NodeRef& other) : m_doc(other.m_doc), m_node(other.m_node) {
  if (m_node) AddRef(m_node);
}

NodeRef::NodeRef(NodeRef&& other) noexcept : m_doc(std::move(other.m_doc)), m_node(other.m_node) {
  other.m_node = nullptr;
}

NodeRef& NodeRef::operator=(NodeRef other) noexcept {
  std::swap(m_doc, other.m_doc);
  std::swap(m_node, other.m_node);
  return *this;
}

NodeRef::~NodeRef() {
  if (m_node) Release(*m_doc, m_node);
}

MatchList::MatchList(std::shared_ptr<Document> doc, std::vector<xmlNodePtr> nodes)
    : m_doc(std::move(doc)), m_nodes(std::move(nodes)) {
  for (xmlNodePtr node : m_nodes) AddRef(node);
}

MatchList::~MatchList() {
  for (xmlNodePtr node : m_nodes) Release(*m_doc, node);
}

NodeRef MatchList::Next() {
  if (m_next >= m_nodes.size()) return NodeRef();
  return NodeRef(m_doc, m_nodes[m_next++]);
}

}  // namespace fvxml
