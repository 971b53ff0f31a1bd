// The document state every store keeps, shared by the store's two
// implementation halves (MSXML6StoreBase and MSXML6StoreTmpl).
//
// Include as "xmlstore/MSXML6Root.h" (link `support_xmlstore`).
//
// Contract:
// - Without a document there is no context node, current node, match list
//   or schema collection, unless RestoreContext has put back a saved
//   position (whose nodes may then belong to an earlier document).
// - The context node and the current node always stand on the same node.
// - The store logs under the concrete class's feature name; each part's
//   constructor sets its own name, so lines written while a base part is
//   being built carry that part's name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "log/LogClient.h"
#include "platform/types.h"
#include "xmlstore/XmlNodeRef.h"
#include "xmlstore/XmlStoreRoot.h"

struct XmlStoreContext {
  fvxml::NodeRef contextNode;
  fvxml::NodeRef currentNode;
  std::shared_ptr<fvxml::MatchList> matchList;  // shared read position
};

class MSXML6Root : public virtual XmlStoreRoot, public CLogClient {
 public:
  MSXML6Root();
  ~MSXML6Root() override;
  MSXML6Root(const MSXML6Root&) = delete;
  MSXML6Root& operator=(const MSXML6Root&) = delete;

 protected:
  // The cursor: both references move together.
  void MoveTo(fvxml::NodeRef node);
  // The selection algorithm of SetContext (".." included).
  bool SelectContext(std::wstring_view xpath);
  // The first node `xpath` selects from the context node (absolute paths
  // and a missing context node read from the document element).
  fvxml::NodeRef SelectFirst(std::wstring_view xpath);
  // The context node's name, after SeekRootNode when there is none.
  bool ReadNodeName(std::wstring& name);
  // The context node's text as UTF-8; false without a context node.
  bool ReadText(std::string& text);
  // Sets a node's text; false for an empty reference, a node kind without
  // text and characters XML cannot carry.
  bool WriteText(const fvxml::NodeRef& node, std::wstring_view value);
  // The document node; empty without a document.
  fvxml::NodeRef DocumentNode() const;
  // The document element; empty when there is none.
  fvxml::NodeRef DocumentElement() const;
  void LogParseError(int line, const std::wstring& reason);

  std::shared_ptr<fvxml::Document> m_pDocument;                // null until Initialize
  fvxml::NodeRef m_pContextNode;                               // the cursor
  fvxml::NodeRef m_pCurrentNode;                               // same node as the cursor
  std::shared_ptr<fvxml::MatchList> m_pMatchList;              // last selection
  HRESULT m_hrLast = 0;                                        // last recorded document call
  std::shared_ptr<fvxml::SchemaCollection> m_pSchemaCollection;  // from the first AddSchema
};
