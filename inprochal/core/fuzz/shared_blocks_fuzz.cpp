// What a client reads from the shared memory another process writes: the
// raster-block layout of a payload buffer (taken by the block manager's
// AttachBuffer, then walked as the client does after a Read, the other side
// rewriting the control part in between) and the metadata block header
// (ReadMetaBlock). No value found there may make a reader map or read
// outside the mapping.
//
// Input: the first bytes of the buffer's control part (the area, the block
// table, the descriptor list); the same bytes are read as a metadata block.
// One mapping of the real FvSharedBuffers.so components serves every input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inproc/MetaBlock.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "sharedbuffers/SharedBuffers.h"

namespace {

constexpr ULONGLONG kBufferSize = 4 * 65536;

struct Fixture {
  CComPtr<ISharedMemoryBuffer> buffer;
  BYTE* control = nullptr;  // a view of the first 64 KiB

  Fixture() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) std::abort();
    self[n] = 0;
    std::string folder(self);
    folder.resize(folder.rfind('/'));
    HMODULE library = ::LoadLibraryW(fvp::WideFromUtf8(folder + "/FvSharedBuffers.so").c_str());
    auto registerServer =
        library ? reinterpret_cast<HRESULT (*)()>(::GetProcAddress(library, "DllRegisterServer")) : nullptr;
    if (!registerServer || registerServer() != S_OK) std::abort();
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(::CoCreateInstance(CLSID_SharedMemoryBuffer, nullptr, CLSCTX_ALL,
                                  __uuidof(ISharedMemoryBuffer), reinterpret_cast<void**>(&buffer.p))))
      std::abort();
    CComBSTR name((L"FvFuzzBlocks." + std::to_wstring(::getpid())).c_str());
    void* view = nullptr;
    if (FAILED(buffer->AllocateBuffer(kBufferSize, name)) || FAILED(buffer->MapView(0, 65536, &view)))
      std::abort();
    control = static_cast<BYTE*>(view);
  }
};

void Touch(const void* p, ULONGLONG n) {
  if (!n) return;
  const volatile BYTE* b = static_cast<const BYTE*>(p);
  (void)b[0];
  (void)b[n - 1];
}

void WalkBlocks(IRasterBlockManager* manager) {
  if (manager->FirstBlock() != S_OK) std::abort();  // attached: there is a first block
  for (int i = 0; i < 64; ++i) {
    ULONGLONG size = 0, used = 0;
    if (manager->GetBlockSize(&size) != S_OK) std::abort();
    if (SUCCEEDED(manager->GetBlockUsed(&used))) {
      if (used > size) std::abort();
      void* block = nullptr;
      if (used && SUCCEEDED(manager->MapBlock(0, used, &block))) {
        Touch(block, used);
        manager->UnmapBlock(block);
      }
    }
    if (manager->NextBlock() != S_OK) break;
  }
  // The manager's list, as the filler appends to it.
  CComPtr<IRasterBlockDescriptor> self;
  if (SUCCEEDED(
          manager->QueryInterface(__uuidof(IRasterBlockDescriptor), reinterpret_cast<void**>(&self.p)))) {
    LONG level = 0;
    self->GetBoundary(&level);
    self->AppendDescriptor(self);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::size_t n = std::min<std::size_t>(size, 65536);
  std::memset(fixture.control, 0, 65536);
  std::memcpy(fixture.control, data, n);

  CComPtr<IRasterBlockManager> manager;
  if (FAILED(::CoCreateInstance(CLSID_RasterBlockManager, nullptr, CLSCTX_ALL, __uuidof(IRasterBlockManager),
                                reinterpret_cast<void**>(&manager.p))))
    std::abort();
  if (SUCCEEDED(manager->AttachBuffer(fixture.buffer))) {
    // The other side writes the control part again after the attach
    // (block used counts, levels, the descriptor count).
    std::memcpy(fixture.control, data, n);
    WalkBlocks(manager);
  }

  // The same bytes as a metadata block, in a buffer exactly their size.
  MetaBlockView meta;
  const HRESULT hr = ReadMetaBlock(data, size, &meta);
  if (hr == S_OK) {
    if (meta.dataSize && (meta.data < data || meta.data + meta.dataSize > data + size)) std::abort();
    Touch(meta.data, meta.dataSize);
  }
  return 0;
}
