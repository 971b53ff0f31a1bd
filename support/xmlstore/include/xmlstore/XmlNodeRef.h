// Counted references into a store's document, the store's counterpart of
// the DOM's node references.
//
// Include through "xmlstore/MSXML6Root.h"; callers never use these directly.
//
// Contract:
// - A NodeRef keeps its document alive and marks its node as referenced:
//   a node that is removed from the tree while referenced (directly or by a
//   reference to one of its descendants or attributes) is kept until the
//   last such reference goes, and freed with the document at the latest.
// - A MatchList is the result of one selection in document order with one
//   read position; it is shared (not copied) between a store and the
//   records saved from it, and counts as a reference to each of its nodes.
// - Not thread-safe: one thread at a time uses a document and its
//   references.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

struct _xmlNode;

namespace fvxml {

class Document;

class NodeRef {
 public:
  NodeRef() noexcept = default;
  NodeRef(std::shared_ptr<Document> doc, _xmlNode* node);
  NodeRef(const NodeRef& other);
  NodeRef(NodeRef&& other) noexcept;
  NodeRef& operator=(NodeRef other) noexcept;
  ~NodeRef();

  _xmlNode* Get() const { return m_node; }
  const std::shared_ptr<Document>& Doc() const { return m_doc; }
  explicit operator bool() const { return m_node != nullptr; }
  bool operator==(const NodeRef& other) const { return m_node == other.m_node; }
  void Reset() { *this = NodeRef(); }

 private:
  std::shared_ptr<Document> m_doc;  // keeps the node's storage alive
  _xmlNode* m_node = nullptr;       // counted in the node's reference count
};

class MatchList {
 public:
  MatchList(std::shared_ptr<Document> doc, std::vector<_xmlNode*> nodes);
  ~MatchList();
  MatchList(const MatchList&) = delete;
  MatchList& operator=(const MatchList&) = delete;

  // The node at the read position, which then advances; empty at the end.
  NodeRef Next();
  std::size_t Size() const { return m_nodes.size(); }

 private:
  std::shared_ptr<Document> m_doc;  // keeps the nodes' storage alive
  std::vector<_xmlNode*> m_nodes;   // each counted once
  std::size_t m_next = 0;           // read position
};

class SchemaCollection;

}  // namespace fvxml
