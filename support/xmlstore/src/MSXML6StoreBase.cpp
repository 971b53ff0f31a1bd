/*
 * Implements the cursor half of the store on top of MSXML6Root's state. Navigation, node copying
 * and deletion all end in MoveTo, so the context and current node stay equal. Saved contexts share
 * the match list with the store.
 */
#include "xmlstore/MSXML6StoreBase.h"

#include <cstdio>

#include "XmlDocument.h"
#include "log/Utils.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/numparse.h"

MSXML6StoreBase::MSXML6StoreBase() { SetLogFeature(L"MSXML6StoreBase"); }

MSXML6StoreBase::~MSXML6StoreBase() { Clear(); }

bool MSXML6StoreBase::Initialize() {
  // Clear also drops the schemas and the match list, so a new document starts with neither.
  if (m_pDocument) Clear();
  m_pContextNode.Reset();
  m_pCurrentNode.Reset();
  m_pDocument = fvxml::Document::CreateEmpty();
  m_hrLast = m_pDocument ? S_OK : E_OUTOFMEMORY;
  if (!m_pDocument) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"MSXML6StoreBase::Initialize failed, hr=%x\n", m_hrLast);
    m_pSchemaCollection.reset();
    return false;
  }
  return true;
}

void MSXML6StoreBase::Clear() {
  m_pContextNode.Reset();
  m_pCurrentNode.Reset();
  m_pMatchList.reset();
  m_pDocument.reset();
  m_pSchemaCollection.reset();
}

void MSXML6StoreBase::Destroy() { delete this; }

bool MSXML6StoreBase::SeekRootNode() {
  // Selecting "/" puts the document node in context. Because SelectContext has already set a
  // context, the SeekFirstChild call does not come back into SeekRootNode.
  if (!SelectContext(L"/")) return false;
  SeekFirstChild();
  return true;
}

bool MSXML6StoreBase::SeekParent() {
  if (!m_pContextNode) return false;
  xmlNodePtr parent = fvxml::Parent(m_pContextNode.Get());
  if (!parent) return false;
  MoveTo(fvxml::NodeRef(m_pContextNode.Doc(), parent));
  return true;
}

bool MSXML6StoreBase::SeekFirstChild() { return Step(fvxml::FirstChild); }

bool MSXML6StoreBase::SeekNextSibling() { return Step(fvxml::NextSibling); }

// Shared by SeekFirstChild and SeekNextSibling; `next` picks the neighbour. Without a context
// node, the walk starts from the document's first child.
bool MSXML6StoreBase::Step(xmlNodePtr (*next)(xmlNodePtr)) {
  if (!m_pContextNode && !SeekRootNode()) return false;
  xmlNodePtr node = next(m_pContextNode.Get());
  if (!node) return false;
  MoveTo(fvxml::NodeRef(m_pContextNode.Doc(), node));
  return true;
}

bool MSXML6StoreBase::SeekNext() {
  // Reads on from the match list's position, which a restored context shares, so stepping in one
  // moves the other too.
  if (!m_pContextNode || !m_pMatchList) return false;
  fvxml::NodeRef next = m_pMatchList->Next();
  if (!next) return false;
  MoveTo(std::move(next));
  return true;
}

ULONG MSXML6StoreBase::GetNodeNameLength() {
  std::wstring name;
  if (!ReadNodeName(name)) return 0;
  return static_cast<ULONG>(fvp::Utf16Length(name));
}

xmlNodePtr MSXML6StoreBase::CopyOfContext(XmlStoreRoot* pOther) {
  // Only this library's stores have a context node to copy, so any other kind of store gives null.
  // The copy is made inside this store's document.
  auto* other = dynamic_cast<MSXML6StoreBase*>(pOther);
  if (!other || !other->m_pContextNode || !m_pContextNode) return nullptr;
  return fvxml::CopyNode(*m_pContextNode.Doc(), other->m_pContextNode.Get());
}

bool MSXML6StoreBase::AppendNode(XmlStoreRoot* pOther) {
  xmlNodePtr copy = CopyOfContext(pOther);
  if (!copy) return false;
  if (!fvxml::AppendChild(m_pContextNode.Get(), copy)) {
    // The copy was never linked into the tree, so it has to be freed here.
    fvxml::FreeUnlinked(copy);
    return false;
  }
  MoveTo(fvxml::NodeRef(m_pContextNode.Doc(), copy));
  return true;
}

bool MSXML6StoreBase::ReplaceNode(XmlStoreRoot* pOther) {
  xmlNodePtr copy = CopyOfContext(pOther);
  if (!copy) return false;
  if (!fvxml::ReplaceChild(*m_pContextNode.Doc(), m_pContextNode.Get(), copy)) {
    fvxml::FreeUnlinked(copy);
    return false;
  }
  MoveTo(fvxml::NodeRef(m_pContextNode.Doc(), copy));
  return true;
}

bool MSXML6StoreBase::DeleteNode() {
  if (!m_pContextNode) return false;
  // The parent is taken before the removal; afterwards the removed node lives on only through the
  // references that still point to it.
  xmlNodePtr parent = fvxml::Parent(m_pContextNode.Get());
  if (!parent || !fvxml::RemoveChild(*m_pContextNode.Doc(), m_pContextNode.Get())) return false;
  MoveTo(fvxml::NodeRef(m_pContextNode.Doc(), parent));
  return true;
}

XmlStoreContext* MSXML6StoreBase::SaveContext() {
  if (!m_pContextNode) return nullptr;
  // The node references are copied, which keeps the nodes alive, but the match list is shared, not
  // duplicated.
  return new XmlStoreContext{m_pContextNode, m_pCurrentNode, m_pMatchList};
}

void MSXML6StoreBase::FreeContext(XmlStoreContext* pContext) { delete pContext; }

void MSXML6StoreBase::RestoreContext(XmlStoreContext* pContext) {
  // The record is copied into the store, not consumed, so the same record can be restored again.
  if (!pContext) return;
  m_pContextNode = pContext->contextNode;
  m_pCurrentNode = pContext->currentNode;
  m_pMatchList = pContext->matchList;
}

bool MSXML6StoreBase::SetInt(LONG lValue) {
  wchar_t buffer[32];
  if (BufferPrintfC(buffer, 32, L"%d", lValue) < 0) return false;
  return WriteText(m_pContextNode, buffer);
}

ULONG MSXML6StoreBase::GetTextLength() {
  std::string text;
  if (!ReadText(text)) return 0;
  return fvxml::Utf16Units(text);
}

LONG MSXML6StoreBase::GetInt(LONG lDefault) {
  std::string text;
  if (!ReadText(text)) return lDefault;
  // _wtol reads leading digits: "42abc" gives 42 and "abc" gives 0.
  return _wtol(fvp::WideFromUtf8(text).c_str());
}

void MSXML6StoreBase::ShowContext() {
  // No message boxes here: the text goes to the standard error stream.
  std::wstring text = L"Context is Null.";
  if (m_pContextNode) text = fvp::WideFromUtf8(fvxml::Markup(m_pContextNode.Get()));
  std::fprintf(stderr, "Document from Context\n%s\n", fvp::Utf8FromWide(text).c_str());
}
