/*
 * Holds the cursor state that both halves of the store share: the document, the context and
 * current nodes, and the match list. Helpers here move the cursor, run XPath selections from it,
 * and read or write node text as UTF-8. Every node they hand out is wrapped in a NodeRef, so it
 * stays alive while it is referenced.
 */
#include "xmlstore/MSXML6Root.h"

#include "XmlDocument.h"
#include "XmlSchema.h"
#include "platform/codec.h"

MSXML6Root::MSXML6Root() : CLogClient(L"MSXML6Root") {}

MSXML6Root::~MSXML6Root() = default;

// The context and current node always move together: the reference is copied into the context,
// then moved into the current node.
void MSXML6Root::MoveTo(fvxml::NodeRef node) {
  m_pContextNode = node;
  m_pCurrentNode = std::move(node);
}

fvxml::NodeRef MSXML6Root::DocumentNode() const {
  if (!m_pDocument) return {};
  return fvxml::NodeRef(m_pDocument, m_pDocument->Node());
}

fvxml::NodeRef MSXML6Root::DocumentElement() const {
  if (!m_pDocument) return {};
  return fvxml::NodeRef(m_pDocument, xmlDocGetRootElement(m_pDocument->Doc()));
}

// The match list is dropped first, so after a failed selection the context node stays where it was
// but SeekNext has nothing left. A path starting with "/", or a store with no context node, is
// read from the document element.
bool MSXML6Root::SelectContext(std::wstring_view xpath) {
  if (xpath == L"..") return SeekParent();
  m_pMatchList.reset();
  fvxml::NodeRef base = m_pContextNode;
  if (!base || (!xpath.empty() && xpath.front() == L'/')) {
    base = DocumentElement();
    if (!base) return false;
  }
  std::vector<xmlNodePtr> nodes;
  if (!base.Doc()->Select(base.Get(), fvp::Utf8FromWide(xpath), true, nodes)) return false;
  m_pMatchList = std::make_shared<fvxml::MatchList>(base.Doc(), std::move(nodes));
  fvxml::NodeRef first = m_pMatchList->Next();
  if (!first) return false;
  MoveTo(std::move(first));
  return true;
}

// Unlike SelectContext, this needs a context node and leaves the cursor and the match list alone.
// Only the first selected node is kept.
fvxml::NodeRef MSXML6Root::SelectFirst(std::wstring_view xpath) {
  if (!m_pContextNode) return {};
  std::vector<xmlNodePtr> nodes;
  const auto& doc = m_pContextNode.Doc();
  if (!doc->Select(m_pContextNode.Get(), fvp::Utf8FromWide(xpath), false, nodes) || nodes.empty()) return {};
  return fvxml::NodeRef(doc, nodes.front());
}

bool MSXML6Root::ReadNodeName(std::wstring& name) {
  if (!m_pContextNode && !SeekRootNode()) return false;
  name = fvxml::NodeName(m_pContextNode.Get());
  return true;
}

bool MSXML6Root::ReadText(std::string& text) {
  if (!m_pContextNode) return false;
  text = fvxml::NodeText(m_pContextNode.Get());
  return true;
}

// A value holding a character XML cannot carry is refused before it is converted to UTF-8.
bool MSXML6Root::WriteText(const fvxml::NodeRef& node, std::wstring_view value) {
  if (!node || !fvxml::IsXmlText(value)) return false;
  return fvxml::SetNodeText(*node.Doc(), node.Get(), fvp::Utf8FromWide(value));
}

void MSXML6Root::LogParseError(int line, const std::wstring& reason) {
  if (LogOn(LOG_ERROR)) _LogFmtError(L"Parse error in line %d: %s\n", line, reason.c_str());
}
