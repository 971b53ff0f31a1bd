// Global memory blocks: a table from handle to block, so that a handle
// that names no live block is refused instead of freed or followed.
#include "platform/heap.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/errors.h"

namespace {

struct Block {
  std::unique_ptr<unsigned char[]> data;
  SIZE_T size = 0;
  DWORD locks = 0;
  bool moveable = false;
};

// A moveable block's handle is the address of this tag, never of the data,
// so a caller that mixes the two is caught.
struct MoveableTag {
  unsigned char unused;
};

struct Table {
  std::mutex lock;
  std::unordered_map<HGLOBAL, Block> blocks;
  std::unordered_map<HGLOBAL, std::unique_ptr<MoveableTag>> tags;
};

Table& TheTable() {
  static Table* table = new Table;  // outlives every module's static destructors
  return *table;
}

// The live block `handle` names, else null with ERROR_INVALID_HANDLE; the
// caller holds the table's lock.
Block* Find(Table& t, HGLOBAL handle) {
  auto it = t.blocks.find(handle);
  if (it != t.blocks.end()) return &it->second;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  Block block;
  block.data.reset(new (std::nothrow) unsigned char[dwBytes ? dwBytes : 1]);
  if (!block.data) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (uFlags & GMEM_ZEROINIT) std::memset(block.data.get(), 0, dwBytes ? dwBytes : 1);
  block.size = dwBytes;
  block.moveable = (uFlags & GMEM_MOVEABLE) != 0;
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  HGLOBAL handle = block.data.get();
  if (block.moveable) {
    auto tag = std::make_unique<MoveableTag>();
    handle = tag.get();
    t.tags.emplace(handle, std::move(tag));
  }
  t.blocks.emplace(handle, std::move(block));
  return handle;
}

LPVOID GlobalLock(HGLOBAL hMem) {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  Block* b = Find(t, hMem);
  if (!b) return nullptr;
  if (b->moveable) ++b->locks;
  return b->data.get();
}

BOOL GlobalUnlock(HGLOBAL hMem) {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  Block* b = Find(t, hMem);
  if (!b) return FALSE;
  if (b->locks == 0) {
    SetLastError(ERROR_NOT_LOCKED);
    return FALSE;
  }
  if (--b->locks > 0) return TRUE;
  SetLastError(NO_ERROR);
  return FALSE;
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
  Table& t = TheTable();
  Block freed;  // released after the lock
  std::lock_guard guard(t.lock);
  Block* b = Find(t, hMem);
  if (!b) return hMem;
  freed = std::move(*b);
  t.blocks.erase(hMem);
  t.tags.erase(hMem);
  return nullptr;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
  Table& t = TheTable();
  std::lock_guard guard(t.lock);
  Block* b = Find(t, hMem);
  return b ? b->size : 0;
}
