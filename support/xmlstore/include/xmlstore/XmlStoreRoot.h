// The node-cursor interface of the XML store.
//
// Include as "xmlstore/XmlStoreRoot.h" (link `support_xmlstore`).
//
// Contract (for every store of this library):
// - A store owns one document and a cursor into it, the context node. Every
//   operation works at the context node; none lets an exception out except
//   running out of memory while a text holder is made (_com_error).
// - Failure shows only in the result: false, 0, a null record or the
//   caller's default. A failed operation leaves the context node where it
//   was.
// - Nodes stay valid while the store, a match list or a saved record refers
//   to them, also after they were removed from the tree or the document was
//   replaced by a new one.
// - Lengths are counts of UTF-16 code units.
// - One thread at a time uses a store.
#pragma once

#include "platform/types.h"

// A saved cursor (SaveContext): the context node, the current node and the
// match list with its read position, shared with the store. Owned by the
// caller, who frees it with FreeContext; restoring it does not consume it.
struct XmlStoreContext;

class XmlStoreRoot {
 public:
  virtual ~XmlStoreRoot() = default;

  // A new empty document (dropping what the store held).
  virtual bool Initialize() = 0;
  // Drops document, cursor, match list and schemas.
  virtual void Clear() = 0;
  // Deletes a store made with new.
  virtual void Destroy() = 0;

  // The first child of the document node (the document element unless the
  // XML declaration or a comment comes first); false without a document
  // element.
  virtual bool SeekRootNode() = 0;
  // The document node and attributes have no parent.
  virtual bool SeekParent() = 0;
  // Without a context node these start from SeekRootNode.
  virtual bool SeekFirstChild() = 0;
  virtual bool SeekNextSibling() = 0;
  // The next node of the last selection.
  virtual bool SeekNext() = 0;
  // Length of the context node's name; without a context node it first
  // runs SeekRootNode. 0 when there is no name.
  virtual ULONG GetNodeNameLength() = 0;

  // A deep copy of the other store's context node appended under this
  // context node / put in its place; the copy becomes the context node. The
  // other store must be one of this library's stores.
  virtual bool AppendNode(XmlStoreRoot* pOther) = 0;
  virtual bool ReplaceNode(XmlStoreRoot* pOther) = 0;
  // Removes the context node from its parent, which becomes the context.
  virtual bool DeleteNode() = 0;

  // Null without a context node.
  virtual XmlStoreContext* SaveContext() = 0;
  // Null records are ignored.
  virtual void FreeContext(XmlStoreContext* pContext) = 0;
  virtual void RestoreContext(XmlStoreContext* pContext) = 0;

  // The context node's text as "%d" in the "C" locale.
  virtual bool SetInt(LONG lValue) = 0;
  virtual ULONG GetTextLength() = 0;
  // The context node's text read as a decimal number (leading blanks, sign,
  // digits up to the first other character; 0 when it starts otherwise;
  // clamped to the 32-bit range); the default when there is no text.
  virtual LONG GetInt(LONG lDefault) = 0;

  // Debugging aid: shows the context node's markup.
  virtual void ShowContext() = 0;
};
