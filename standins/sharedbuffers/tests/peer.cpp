// The other process of the shared buffer tests:
//   peer read NAME OFFSET LENGTH  opens the buffer NAME and prints those
//                                 bytes in hex
//   peer fill NAME                fills the raster blocks laid out in NAME
//                                 as the HAL service's read does: half of
//                                 each block with 0x10 + its index, one
//                                 descriptor per block (Page = index), level
//                                 1 per block and 3 with the last, error
//                                 code 5 on the manager
// Exits 0 on success, else the number of the step that failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "sharedbuffers/SharedBuffers.h"

namespace {

template <class I>
CComPtr<I> Create(REFCLSID clsid) {
  CComPtr<I> object;
  CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(I), reinterpret_cast<void**>(&object.p));
  return object;
}

int Read(const std::string& name, ULONGLONG offset, ULONGLONG length) {
  auto buffer = Create<ISharedMemoryBuffer>(CLSID_SharedMemoryBuffer);
  if (!buffer) return 1;
  CComBSTR text(fvp::WideFromUtf8(name).c_str());
  if (buffer->SetName(text) != S_OK) return 2;
  void* view = nullptr;
  if (buffer->MapView(offset, length, &view) != S_OK) return 3;
  for (ULONGLONG i = 0; i < length; ++i) std::printf("%02x", static_cast<const BYTE*>(view)[i]);
  std::printf("\n");
  return buffer->UnmapView(view) == S_OK ? 0 : 4;
}

int Fill(const std::string& name) {
  auto buffer = Create<ISharedMemoryBuffer>(CLSID_SharedMemoryBuffer);
  auto manager = Create<IRasterBlockManager>(CLSID_RasterBlockManager);
  if (!buffer || !manager) return 1;
  CComBSTR text(fvp::WideFromUtf8(name).c_str());
  if (buffer->SetName(text) != S_OK) return 2;
  if (manager->AttachBuffer(buffer) != S_OK) return 3;
  CComQIPtr<IRasterBlockDescriptor> own(manager);
  if (!own || manager->FirstBlock() != S_OK) return 4;
  for (LONG index = 0;; ++index) {
    ULONGLONG size = 0;
    void* view = nullptr;
    if (manager->GetBlockSize(&size) != S_OK || manager->MapBlock(0, size / 2, &view) != S_OK) return 5;
    std::memset(view, 0x10 + index, size / 2);
    if (manager->UnmapBlock(view) != S_OK || manager->SetBlockUsed(size / 2) != S_OK) return 6;
    auto descriptor = Create<IRasterBlockDescriptor>(CLSID_RasterBlockDescriptor);
    if (!descriptor || descriptor->SetPage(index) != S_OK || own->AppendDescriptor(descriptor) != S_OK)
      return 7;
    if (manager->SetBlockBoundary(1) != S_OK) return 8;
    HRESULT next = manager->NextBlock();
    if (next == S_FALSE) break;  // the last block stays current
    if (next != S_OK) return 9;
  }
  if (manager->SetBlockBoundary(3) != S_OK) return 10;
  return own->SetErrorCode(5) == S_OK ? 0 : 11;
}

}  // namespace

int main(int argc, char** argv) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 100;
  int result = 101;
  if (argc == 5 && std::strcmp(argv[1], "read") == 0)
    result = Read(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  else if (argc == 3 && std::strcmp(argv[1], "fill") == 0)
    result = Fill(argv[2]);
  CoUninitialize();
  return result;
}
