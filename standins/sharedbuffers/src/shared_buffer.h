// The shared-memory buffer object and the module's object count.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "sharedbuffers/SharedBuffers.h"

namespace fvsb {

// Live objects and LockServer locks of the module (DllCanUnloadNow).
extern std::atomic<long> g_moduleLocks;

// An HRESULT for the thread's last error; `fallback` when there is none.
HRESULT LastErrorResult(HRESULT fallback);

// Base of the module's objects: a reference count that locks the module.
class ObjectCount {
 protected:
  ObjectCount() { ++g_moduleLocks; }
  ~ObjectCount() { --g_moduleLocks; }
  std::atomic<ULONG> m_refs{1};
};

class SharedBuffer final : public ISharedMemoryBuffer,
                           public ISharedBufferName,
                           public ISharedBufferViews,
                           private ObjectCount {
 public:
  SharedBuffer() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetBufferName(BSTR* name) override;
  HRESULT STDMETHODCALLTYPE SetName(BSTR name) override;
  HRESULT STDMETHODCALLTYPE AllocateBuffer(ULONGLONG size, BSTR name) override;
  HRESULT STDMETHODCALLTYPE MapView(ULONGLONG offset, ULONGLONG length, LPVOID* address) override;
  HRESULT STDMETHODCALLTYPE UnmapView(LPVOID address) override;
  HRESULT STDMETHODCALLTYPE GetSize(ULONGLONG* size) override;

  HRESULT STDMETHODCALLTYPE GetName(BSTR* name) override { return GetBufferName(name); }

  HRESULT STDMETHODCALLTYPE KeepViews() override;
  HRESULT STDMETHODCALLTYPE ReleaseViews() override;

 private:
  // One view of the whole mapping, kept; given up once a range of it was
  // lost and no range of it is handed out any more.
  struct KeptView {
    BYTE* base = nullptr;
    unsigned handedOut = 0;
    bool lost = false;
    std::vector<bool> populated;  // per 64 KiB of the view: its pages taken in at once
  };
  struct HandedRange {
    KeptView* view;
    ULONGLONG length;
  };

  ~SharedBuffer();
  void Replace(HANDLE mapping, std::wstring name, ULONGLONG size);
  // Called under m_lock.
  HRESULT MapKept(ULONGLONG offset, ULONGLONG length, LPVOID* address);
  HRESULT UnmapKept(std::multimap<BYTE*, HandedRange>::iterator range);
  void DropKeptViews();
  void Populate(KeptView* view, ULONGLONG offset, ULONGLONG length);

  std::mutex m_lock;
  HANDLE m_mapping = nullptr;
  std::wstring m_name;
  ULONGLONG m_size = 0;
  // Address handed out -> base of its view (views start on 64 KiB bounds).
  std::map<BYTE*, void*> m_views;
  bool m_keep = false;
  std::vector<std::unique_ptr<KeptView>> m_kept;  // the last one is current unless lost
  std::multimap<BYTE*, HandedRange> m_handed;
};

}  // namespace fvsb
