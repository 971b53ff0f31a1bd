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
  // The other store's context node, when it is one of ours and has one.
  static fvxml::NodeRef ContextOf(XmlStoreRoot* pOther);
  // Moves to a neighbour of the context node (from the root when there is
  // no context node).
  bool Step(_xmlNode* (*next)(_xmlNode*));
};
