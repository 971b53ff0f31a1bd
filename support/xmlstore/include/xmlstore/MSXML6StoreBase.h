// The node-cursor half of the store: XmlStoreRoot's operations.
//
// Include as "xmlstore/MSXML6StoreBase.h" (link `support_xmlstore`).
#pragma once

#include "xmlstore/MSXML6Root.h"

class MSXML6StoreBase : public virtual MSXML6Root {
 public:
  MSXML6StoreBase();
  ~MSXML6StoreBase() override;

  bool Initialize() override;
  void Clear() override;
  void Destroy() override;
  bool SeekRootNode() override;
  bool SeekParent() override;
  bool SeekFirstChild() override;
  bool SeekNextSibling() override;
  bool SeekNext() override;
  ULONG GetNodeNameLength() override;
  bool AppendNode(XmlStoreRoot* pOther) override;
  bool ReplaceNode(XmlStoreRoot* pOther) override;
  bool DeleteNode() override;
  XmlStoreContext* SaveContext() override;
  void FreeContext(XmlStoreContext* pContext) override;
  void RestoreContext(XmlStoreContext* pContext) override;
  bool SetInt(LONG lValue) override;
  ULONG GetTextLength() override;
  LONG GetInt(LONG lDefault) override;
  void ShowContext() override;

 private:
  // A deep copy of the other store's context node for this context node's
  // document, not yet in the tree; null unless both stores are ours and
  // have a context node.
  _xmlNode* CopyOfContext(XmlStoreRoot* pOther);
  // Moves to a neighbour of the context node (from the root when there is
  // no context node).
  bool Step(_xmlNode* (*next)(_xmlNode*));
};
