// The shared buffer components, loaded from FvSharedBuffers.so as their
// registration names it, with a second process that opens the same buffers.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fvtest/temp_root.h"
#include "kernel/kernel_internal.h"
#include "platform/faults.h"
#include "platform/filemap.h"
#include "platform/launch.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/env.h"
#include "platform/loader.h"
#include "sharedbuffers/SharedBuffers.h"

namespace {

// The peer's exit status and the first line it printed; exitCode stays -1 when the spawn fails or
// the peer ends by a signal rather than by exiting.
struct PeerResult {
  int exitCode = -1;
  std::string output;
};

// Tests run against m_root, whose Path() is where each peer's output file is written and where the
// kernel keeps the files of named objects that DataObjectOf reads.
class SharedBuffers : public fvtest::RootTest {
 protected:
  // DllRegisterServer is called once per test so that the CoCreateInstance calls below find the
  // components by their registration. The library is freed right away because the registration,
  // not this handle, is what later creations go by.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    HMODULE module = LoadLibraryW(fvp::WidePath(fvtest::BinDir() + "/FvSharedBuffers.so").c_str());
    ASSERT_NE(module, nullptr);
    auto registerServer = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);
    FreeLibrary(module);
  }
  void TearDown() override { CoUninitialize(); }

  // EXPECT rather than ASSERT, since gtest's fatal assertions only work in functions returning
  // void; on failure the caller gets a null pointer and its next ASSERT_TRUE or call stops the
  // test.
  template <class I>
  CComPtr<I> Create(REFCLSID clsid) {
    CComPtr<I> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(I), reinterpret_cast<void**>(&object.p)),
              S_OK);
    return object;
  }

  // Starts the peer program with the given arguments and this process's environment, sends its
  // stdout to peer.out in the test root, waits for it and returns its exit code and first output
  // line.
  PeerResult RunPeer(std::vector<std::string> args) {
    std::string program = fvtest::BinDir() + "/sharedbuffers_peer";
    std::string outputPath = m_root.Path() + "/peer.out";
    // argv and envp point into `args` and `environment`, which live until the spawn has copied
    // them; the arrays end with the null pointer that posix_spawn requires.
    std::vector<char*> argv{program.data()};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = fvp::EnvSnapshot();
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 of the child is opened with O_TRUNC, so each run replaces the output of the
    // previous peer rather than appending to it.
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    PeerResult result;
    if (fvp::SpawnProgram(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // Only a normal exit counts; a peer killed by a signal reports -1, like one that never
      // started.
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // The peer's read mode prints one line of hex, so a single getline holds all of it.
    std::ifstream file(outputPath);
    std::getline(file, result.output);
    return result;
  }
};

// Builds the string from SysStringLen rather than from a terminating null, so the whole BSTR is
// converted.
std::string Narrow(BSTR text) { return fvp::Utf8FromWide(std::wstring(text, SysStringLen(text))); }

// 70001 lies 4465 bytes into the second 64 KiB step, so the address handed out is not the base of
// its view. Four bytes go to 70001..70004; the peer reads six from 70000 and sees 00, the four
// written bytes, then 00 at 70005: "0001fe7f8000".
TEST_F(SharedBuffers, BufferWrittenHereIsReadInAnotherProcess) {
  auto buffer = Create<ISharedMemoryBuffer>(CLSID_SharedMemoryBuffer);
  ASSERT_EQ(buffer->AllocateBuffer(200000, CComBSTR(L"Meta")), S_OK);
  CComQIPtr<ISharedBufferName> named(buffer);
  ASSERT_TRUE(named);
  CComBSTR name;
  ASSERT_EQ(named->GetName(&name), S_OK);
  EXPECT_STREQ(name, L"Meta");
  ULONGLONG size = 0;
  EXPECT_EQ(buffer->GetSize(&size), S_OK);
  EXPECT_EQ(size, 200000u);
  // An offset inside the mapping that is no view boundary.
  void* view = nullptr;
  ASSERT_EQ(buffer->MapView(70001, 4, &view), S_OK);
  std::memcpy(view, "\x01\xfe\x7f\x80", 4);
  EXPECT_EQ(buffer->UnmapView(view), S_OK);  // the data stay in the mapping
  PeerResult peer = RunPeer({"read", "Meta", "70000", "6"});
  EXPECT_EQ(peer.exitCode, 0);
  EXPECT_EQ(peer.output, "0001fe7f8000");
  // A name that nobody holds is refused, in the other process as here.
  EXPECT_EQ(RunPeer({"read", "Nobody", "0", "1"}).exitCode, 2);
}

// Each refusal also checks that the out pointer, preset to 1, is reset to null.
TEST_F(SharedBuffers, BufferRefusesBadInput) {
  auto buffer = Create<ISharedMemoryBuffer>(CLSID_SharedMemoryBuffer);
  void* view = reinterpret_cast<void*>(1);
  // Before AllocateBuffer or SetName there is no mapping, so any range is unexpected.
  EXPECT_EQ(buffer->MapView(0, 1, &view), E_UNEXPECTED);
  EXPECT_EQ(view, nullptr);
  CComBSTR empty(L"");
  EXPECT_EQ(buffer->AllocateBuffer(0, CComBSTR(L"B")), E_INVALIDARG);
  EXPECT_EQ(buffer->AllocateBuffer(kMaxSharedBufferSize + 1, CComBSTR(L"B")), E_INVALIDARG);
  EXPECT_EQ(buffer->AllocateBuffer(10, nullptr), E_INVALIDARG);
  EXPECT_EQ(buffer->AllocateBuffer(10, empty), E_INVALIDARG);
  // SetName only opens an existing name; it never creates one.
  EXPECT_EQ(buffer->SetName(CComBSTR(L"Nobody")), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(buffer->AllocateBuffer(100000, CComBSTR(L"B")), S_OK);
  // A second owner of a live name would mix two clients' data.
  auto other = Create<ISharedMemoryBuffer>(CLSID_SharedMemoryBuffer);
  // AllocateBuffer refuses a name that is already live, while SetName attaches a second object to
  // the same data; the 0xAB written through `buffer` below is read back through `other`.
  EXPECT_EQ(other->AllocateBuffer(100000, CComBSTR(L"B")), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(other->SetName(CComBSTR(L"B")), S_OK);

  struct Range {
    ULONGLONG offset, length;
  } bad[] = {{0, 0}, {0, 100001}, {99999, 2}, {100000, 1}, {100001, 1}, {~0ull - 4, 8}};
  for (const Range& range : bad) {
    view = reinterpret_cast<void*>(1);
    EXPECT_EQ(buffer->MapView(range.offset, range.length, &view), E_INVALIDARG) << range.offset;
    EXPECT_EQ(view, nullptr);
  }
  // The very last byte, 99999 with length 1, is a valid range.
  ASSERT_EQ(buffer->MapView(99999, 1, &view), S_OK);
  static_cast<BYTE*>(view)[0] = 0xAB;
  // UnmapView wants exactly the address MapView returned: one byte further in is refused, and so
  // is a second unmap of the same address.
  EXPECT_EQ(buffer->UnmapView(static_cast<BYTE*>(view) + 1), E_INVALIDARG);
  EXPECT_EQ(buffer->UnmapView(view), S_OK);
  EXPECT_EQ(buffer->UnmapView(view), E_INVALIDARG);
  ASSERT_EQ(other->MapView(99999, 1, &view), S_OK);
  EXPECT_EQ(static_cast<BYTE*>(view)[0], 0xAB);
  EXPECT_EQ(other->UnmapView(view), S_OK);
  // A null out pointer is reported as E_POINTER rather than written through.
  EXPECT_EQ(buffer->GetSize(nullptr), E_POINTER);
}

// Reads the raster block manager's layout straight from the shared mapping, to check what the
// manager and the peer wrote.
class RasterBlocks : public SharedBuffers {
 protected:
  // The manager's layout, read through its buffer.
  struct View {
    // The layout is the RasterBlockArea header, then blockCount entries, then the descriptor
    // records, with the blocks at dataOffset, blockSize apart. Descriptor i is at
    // sizeof(RasterBlockArea) + blockCount * sizeof(RasterBlockEntry) + i *
    // sizeof(RasterBlockRecord).
    CComPtr<ISharedMemoryBuffer> buffer;
    BYTE* base = nullptr;
    // The view is given back through the same buffer that mapped it; a View that never mapped has
    // a null base and skips this.
    ~View() {
      if (base) buffer->UnmapView(base);
    }
    const RasterBlockArea& Area() const { return *reinterpret_cast<const RasterBlockArea*>(base); }
    RasterBlockArea& MutableArea() { return *reinterpret_cast<RasterBlockArea*>(base); }
    const RasterBlockEntry& Entry(DWORD i) const {
      return reinterpret_cast<const RasterBlockEntry*>(base + sizeof(RasterBlockArea))[i];
    }
    const RasterBlockRecord& Descriptor(DWORD i) const {
      return reinterpret_cast<const RasterBlockRecord*>(base + sizeof(RasterBlockArea) +
                                                        Area().blockCount * sizeof(RasterBlockEntry))[i];
    }
    const BYTE* Block(DWORD i) const { return base + Area().dataOffset + i * Area().blockSize; }
  };

  // Maps the manager's whole buffer, from offset 0 for its full size, so that every offset of the
  // layout can be reached from base.
  void Open(IRasterBlockManager* manager, View* view) {
    CComPtr<IUnknown> object;
    ASSERT_EQ(manager->GetBuffer(&object), S_OK);
    view->buffer = CComQIPtr<ISharedMemoryBuffer>(object);
    ASSERT_TRUE(view->buffer);
    ULONGLONG size = 0;
    ASSERT_EQ(view->buffer->GetSize(&size), S_OK);
    void* base = nullptr;
    ASSERT_EQ(view->buffer->MapView(0, size, &base), S_OK);
    view->base = static_cast<BYTE*>(base);
  }
};

// Three blocks of 100000 bytes are allocated here and filled by another process that only knows
// the buffer's name.
TEST_F(RasterBlocks, AnotherProcessFillsTheBlocksAndDescribesThem) {
  auto manager = Create<IRasterBlockManager>(CLSID_RasterBlockManager);
  ASSERT_EQ(manager->AllocateBlocks(100000, 3), S_OK);
  CComPtr<IUnknown> object;
  ASSERT_EQ(manager->GetBuffer(&object), S_OK);
  CComQIPtr<ISharedBufferName> named(object);
  ASSERT_TRUE(named);
  CComBSTR name;
  ASSERT_EQ(named->GetName(&name), S_OK);
  // rfind from position 0 is a starts-with test on the generated name.
  EXPECT_EQ(std::wstring(name).rfind(L"FvRasterBlocks.", 0), 0u);

  // The peer fills half of each block with 0x10 + its index, appends one descriptor per block with
  // Page = index, sets boundary 1 on each block and 3 again on the last, and sets error code 5 on
  // the manager.
  ASSERT_EQ(RunPeer({"fill", Narrow(name)}).exitCode, 0);

  View view;
  Open(manager, &view);
  ASSERT_EQ(view.Area().descriptorCount, 3u);
  for (DWORD i = 0; i < 3; ++i) {
    EXPECT_EQ(view.Entry(i).used, 50000u);
    // Blocks 0 and 1 keep level 1; block 2 gets 1 and is then raised to 3, because NextBlock's
    // S_FALSE leaves the last block current.
    EXPECT_EQ(view.Entry(i).boundary, i == 2 ? 3 : 1);
    EXPECT_EQ(view.Descriptor(i).values[kRbPage], static_cast<LONG>(i));
    // Each block holds its own bytes, the second half untouched.
    EXPECT_EQ(view.Block(i)[0], 0x10 + i);
    EXPECT_EQ(view.Block(i)[49999], 0x10 + i);
    // Only the first 50000 of the 100000 bytes were written, so byte 50000 still holds the zero of
    // fresh data.
    EXPECT_EQ(view.Block(i)[50000], 0);
  }
  // The error code set through the manager's own descriptor interface lands in the header's
  // manager record, and reads back the same through this process's manager.
  EXPECT_EQ(view.Area().manager.values[kRbErrorCode], 5);
  CComQIPtr<IRasterBlockDescriptor> own(manager);
  LONG error = 0;
  EXPECT_EQ(own->GetErrorCode(&error), S_OK);
  EXPECT_EQ(error, 5);

  // The payload's owner ends the session without walking the blocks: the
  // level goes with the last block that holds data.
  EXPECT_EQ(manager->SetBlockBoundary(6), S_OK);
  // The boundary goes to block 2, the block the peer's fill left current and the last that holds
  // data.
  EXPECT_EQ(view.Entry(2).boundary, 6);

  // A new fill starts from nothing.
  ASSERT_EQ(RunPeer({"fill", Narrow(name)}).exitCode, 0);
  // After a second fill the count is 3 again, not 6, so the descriptors of the first fill do not
  // accumulate.
  EXPECT_EQ(view.Area().descriptorCount, 3u);
}

// Shapes and ranges outside the limits are refused, and each refused MapBlock clears its out
// pointer.
TEST_F(RasterBlocks, BlocksKeepToTheirLimits) {
  auto manager = Create<IRasterBlockManager>(CLSID_RasterBlockManager);
  // Without AllocateBlocks or AttachBuffer there are no blocks to start from.
  EXPECT_EQ(manager->FirstBlock(), E_UNEXPECTED);
  struct Shape {
    ULONGLONG blockSize;
    DWORD count;
  } bad[] = {{0, 1}, {1, 0}, {1, kMaxRasterBlocks + 1}, {kMaxSharedBufferSize, 1}, {~0ull / 2, 4}};
  for (const Shape& shape : bad)
    EXPECT_EQ(manager->AllocateBlocks(shape.blockSize, shape.count), E_INVALIDARG) << shape.blockSize;

  ASSERT_EQ(manager->AllocateBlocks(1000, 2), S_OK);
  void* view = reinterpret_cast<void*>(1);
  // Allocating sets no current block; FirstBlock has to come first.
  EXPECT_EQ(manager->MapBlock(0, 1, &view), E_UNEXPECTED);  // no current block yet
  EXPECT_EQ(view, nullptr);
  ASSERT_EQ(manager->FirstBlock(), S_OK);
  struct Range {
    ULONGLONG offset, length;
  } outside[] = {{0, 0}, {0, 1001}, {990, 11}, {1000, 1}, {~0ull - 4, 8}};
  for (const Range& range : outside) {
    view = reinterpret_cast<void*>(1);
    EXPECT_EQ(manager->MapBlock(range.offset, range.length, &view), E_INVALIDARG) << range.offset;
    EXPECT_EQ(view, nullptr);
  }
  // The used count cannot exceed the block size, here 1000.
  EXPECT_EQ(manager->SetBlockUsed(1001), E_INVALIDARG);
  // The last byte of the first block is not the first of the second.
  ASSERT_EQ(manager->MapBlock(999, 1, &view), S_OK);
  static_cast<BYTE*>(view)[0] = 0x55;
  EXPECT_EQ(manager->UnmapBlock(view), S_OK);
  EXPECT_EQ(manager->UnmapBlock(view), E_INVALIDARG);
  EXPECT_EQ(manager->NextBlock(), S_OK);
  ASSERT_EQ(manager->MapBlock(0, 1000, &view), S_OK);
  EXPECT_EQ(static_cast<BYTE*>(view)[0], 0);
  EXPECT_EQ(manager->UnmapBlock(view), S_OK);
  // S_FALSE marks that no block follows; GetBlockSize below still answers because the last block
  // stays current.
  EXPECT_EQ(manager->NextBlock(), S_FALSE);
  ULONGLONG size = 0;
  EXPECT_EQ(manager->GetBlockSize(&size), S_OK);  // the last block stays current
  EXPECT_EQ(size, 1000u);
  // A null buffer is refused even with a non-zero length.
  EXPECT_EQ(manager->SetFrontBackgroundData(nullptr, 4), E_POINTER);
  const BYTE background[3] = {1, 2, 3};
  EXPECT_EQ(manager->SetBackBackgroundData(background, 3), S_OK);
}

// AttachBuffer must check the layout it finds before trusting any offset in it.
TEST_F(RasterBlocks, AttachRefusesALayoutThatDoesNotFitItsMapping) {
  auto manager = Create<IRasterBlockManager>(CLSID_RasterBlockManager);
  auto plain = Create<ISharedMemoryBuffer>(CLSID_SharedMemoryBuffer);
  ASSERT_EQ(plain->AllocateBuffer(100000, CComBSTR(L"Plain")), S_OK);
  // A plain buffer with no layout in it is refused.
  EXPECT_EQ(manager->AttachBuffer(plain), E_INVALIDARG);  // no layout at all
  EXPECT_EQ(manager->AttachBuffer(nullptr), E_POINTER);

  auto owner = Create<IRasterBlockManager>(CLSID_RasterBlockManager);
  ASSERT_EQ(owner->AllocateBlocks(4096, 2), S_OK);
  View view;
  Open(owner, &view);
  // A copy of the intact header, written back after each damage, so that every refusal below has
  // one damaged field as its only cause.
  const RasterBlockArea good = view.Area();
  struct Damage {
    const char* what;
    void (*apply)(RasterBlockArea&);
  } damages[] = {
      {"magic", [](RasterBlockArea& a) { a.magic = 0; }},
      {"version", [](RasterBlockArea& a) { a.version = 2; }},
      {"block count", [](RasterBlockArea& a) { a.blockCount = 3; }},
      {"no blocks", [](RasterBlockArea& a) { a.blockCount = 0; }},
      {"block size", [](RasterBlockArea& a) { a.blockSize = ~0ull / 2; }},
      {"data offset", [](RasterBlockArea& a) { a.dataOffset = 16; }},
      {"descriptor list", [](RasterBlockArea& a) { a.descriptorCapacity = 0x7FFFFFFF; }},
  };
  // Each damage is written into the live header through the mapped view, which is the same data
  // the manager reads when it attaches.
  for (const Damage& damage : damages) {
    damage.apply(view.MutableArea());
    EXPECT_EQ(manager->AttachBuffer(view.buffer), E_INVALIDARG) << damage.what;
    view.MutableArea() = good;
  }
  EXPECT_EQ(manager->AttachBuffer(view.buffer), S_OK);
  EXPECT_EQ(manager->FirstBlock(), S_OK);
  // A descriptor count damaged after the attach is not trusted either.
  CComQIPtr<IRasterBlockDescriptor> own(manager);
  // The manager rereads the count from shared memory when appending, so a count over the capacity
  // written after the attach is reported as invalid data rather than used.
  view.MutableArea().descriptorCount = good.descriptorCapacity + 1;
  EXPECT_EQ(own->AppendDescriptor(own), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
}

// One block's descriptor list accepts kDescriptorsPerBlock records and copies every property of
// each.
TEST_F(RasterBlocks, DescriptorListCopiesEveryPropertyUntilFull) {
  auto manager = Create<IRasterBlockManager>(CLSID_RasterBlockManager);
  CComQIPtr<IRasterBlockDescriptor> list(manager);
  ASSERT_TRUE(list);
  auto descriptor = Create<IRasterBlockDescriptor>(CLSID_RasterBlockDescriptor);
  // Appending before any blocks exist is unexpected.
  EXPECT_EQ(list->AppendDescriptor(descriptor), E_UNEXPECTED);  // no blocks yet
  ASSERT_EQ(manager->AllocateBlocks(100, 1), S_OK);

  // Distinct values through every setter, in interface order.
  using Setter = HRESULT (STDMETHODCALLTYPE IRasterBlockDescriptor::*)(LONG);
  // The array follows the order of the setters, so setter p gets -7 + 1000 * p: -7 for the first,
  // 993 for the second, and so on; the checks below rely on this order matching the record's
  // values.
  const Setter setters[kRbPropertyCount] = {
      &IRasterBlockDescriptor::SetCompression,  &IRasterBlockDescriptor::SetPixels,
      &IRasterBlockDescriptor::SetInterleave,   &IRasterBlockDescriptor::SetAlignment,
      &IRasterBlockDescriptor::SetLineOrder,    &IRasterBlockDescriptor::SetPixelOrder,
      &IRasterBlockDescriptor::SetPixelGender,  &IRasterBlockDescriptor::SetBitOrder,
      &IRasterBlockDescriptor::SetBytesPerLine, &IRasterBlockDescriptor::SetPage,
      &IRasterBlockDescriptor::SetImage,        &IRasterBlockDescriptor::SetSide,
      &IRasterBlockDescriptor::SetLineOffset,   &IRasterBlockDescriptor::SetNumberOfLines,
      &IRasterBlockDescriptor::SetLeft,         &IRasterBlockDescriptor::SetTop,
      &IRasterBlockDescriptor::SetWidth,        &IRasterBlockDescriptor::SetLength,
      &IRasterBlockDescriptor::SetXResolution,  &IRasterBlockDescriptor::SetYResolution,
      &IRasterBlockDescriptor::SetErrorCode,    &IRasterBlockDescriptor::SetBoundary,
      &IRasterBlockDescriptor::SetBitsPerPixel, &IRasterBlockDescriptor::SetLinesPerSide,
      &IRasterBlockDescriptor::SetSideOrder,
  };
  LONG value = -7;
  for (Setter setter : setters) {
    // The member pointer is called through the raw interface pointer of the descriptor.
    ASSERT_EQ((descriptor.p->*setter)(value), S_OK);
    value += 1000;
  }
  EXPECT_EQ(descriptor->SetMetaData(CComBSTR(L"<Operation/>")), S_OK);
  // A plain descriptor keeps properties only; appending to it is not implemented.
  EXPECT_EQ(descriptor->AppendDescriptor(descriptor), E_NOTIMPL);  // a plain one has no list

  // One block holds exactly kDescriptorsPerBlock records; the next append is reported as out of
  // memory.
  for (DWORD i = 0; i < kDescriptorsPerBlock; ++i) ASSERT_EQ(list->AppendDescriptor(descriptor), S_OK) << i;
  EXPECT_EQ(list->AppendDescriptor(descriptor), E_OUTOFMEMORY);

  View view;
  Open(manager, &view);
  EXPECT_EQ(view.Area().descriptorCount, kDescriptorsPerBlock);
  for (DWORD p = 0; p < kRbPropertyCount; ++p) {
    // The first and the last records carry the same values, so each append copies every property.
    EXPECT_EQ(view.Descriptor(0).values[p], static_cast<LONG>(p * 1000 - 7)) << p;
    EXPECT_EQ(view.Descriptor(kDescriptorsPerBlock - 1).values[p], static_cast<LONG>(p * 1000 - 7)) << p;
  }
  // The manager's own properties are its record, apart from the list.
  EXPECT_EQ(list->SetBoundary(6), S_OK);
  EXPECT_EQ(view.Area().manager.values[kRbBoundary], 6);
  EXPECT_EQ(view.Descriptor(0).values[kRbBoundary], static_cast<LONG>(kRbBoundary * 1000 - 7));
}


// The data object of the live mapping `name`, as a client that shrinks its
// buffer would reach it.
std::string DataObjectOf(const std::string& root, const std::wstring& name) {
  // Finds the name of the data object behind the live mapping `name`, by reading the object header
  // the kernel keeps in a file under the root's objects directory, named by the encoded normalised
  // name.
  std::wstring normalised;
  fvp::kernel::NormaliseName(name, &normalised);
  fvp::kernel::ObjectHeader header{};
  std::ifstream(root + "/objects/" + fvp::kernel::EncodeName(normalised), std::ios::binary)
      .read(reinterpret_cast<char*>(&header), sizeof header);
  return header.shmName;
}

// Shrinking or growing the data object with ftruncate changes the data under every mapping of it,
// as a client that shrinks its buffer would.
void ResizeData(const std::string& data, off_t size) {
  const int fd = ::shm_open(data.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Kept views: every range comes from one view mapped once; data cut short
// under it fail the range that lost pages, and the next range is mapped
// anew over the data as they are then.
TEST_F(SharedBuffers, KeptViewsAreMappedOnceUntilTheirDataAreCutShort) {
  // Counts the views the buffer maps while views are kept: one view serves every range until its
  // data are cut short, and ReleaseViews forces a new one.
  auto buffer = Create<ISharedMemoryBuffer>(CLSID_SharedMemoryBuffer);
  ASSERT_EQ(buffer->AllocateBuffer(1 << 20, CComBSTR(L"Kept")), S_OK);
  CComQIPtr<ISharedBufferViews> views(buffer);
  ASSERT_TRUE(views);
  ASSERT_EQ(views->KeepViews(), S_OK);
  int mapped = 0;
  // The hook counts each call at the kMapView point, which is each time the buffer maps a view.
  fvp::ScopedFaultHook count([&mapped](const fvp::FaultCall& c) -> DWORD {
    if (c.point == fvp::FaultPoint::kMapView) ++mapped;
    return 0;
  });
  BYTE* first = nullptr;
  BYTE* whole = nullptr;
  ASSERT_EQ(buffer->MapView(70001, 100, reinterpret_cast<void**>(&first)), S_OK);
  ASSERT_EQ(buffer->MapView(0, 1 << 20, reinterpret_cast<void**>(&whole)), S_OK);
  // Both ranges come from the one kept view, so the range at 70001 is exactly 70001 bytes past the
  // whole range.
  EXPECT_EQ(first, whole + 70001);
  std::memcpy(first, "\x01\xfe", 2);
  EXPECT_EQ(buffer->UnmapView(first), S_OK);
  EXPECT_EQ(buffer->UnmapView(whole), S_OK);
  EXPECT_EQ(buffer->UnmapView(whole), E_INVALIDARG) << "each range is given back once";
  ASSERT_EQ(buffer->MapView(70000, 4, reinterpret_cast<void**>(&first)), S_OK);
  EXPECT_EQ(first[1], 0x01);
  EXPECT_EQ(buffer->UnmapView(first), S_OK);
  // Three MapView calls, one view mapped.
  EXPECT_EQ(mapped, 1);

  // The owner cuts its data to nothing and grows them again: a range
  // written meanwhile lost its bytes, the one written after is kept.
  const std::string data = DataObjectOf(m_root.Path(), L"Kept");
  BYTE* cut = nullptr;
  ASSERT_EQ(buffer->MapView(4096, 8192, reinterpret_cast<void**>(&cut)), S_OK);
  // The data are cut to nothing while `cut` is still handed out, so the memset below writes where
  // no data are.
  ResizeData(data, 0);
  std::memset(cut, 0x5a, 8192);
  ResizeData(data, 1 << 20);
  // UnmapView reports ERROR_FILE_INVALID for the range whose data were lost.
  EXPECT_EQ(buffer->UnmapView(cut), HRESULT_FROM_WIN32(ERROR_FILE_INVALID));
  BYTE* again = nullptr;
  ASSERT_EQ(buffer->MapView(4096, 8192, reinterpret_cast<void**>(&again)), S_OK);
  // The view that lost its pages is given up and the next range comes from a newly mapped view.
  EXPECT_EQ(mapped, 2) << "mapped anew";
  EXPECT_EQ(again[0], 0) << "nothing of the lost write reached the data";
  std::memset(again, 0x33, 8192);
  EXPECT_EQ(buffer->UnmapView(again), S_OK);
  // The peer maps the buffer by name and sees the bytes written after the regrowth.
  EXPECT_EQ(RunPeer({"read", "Kept", "4096", "2"}).output, "3333");
  // ReleaseViews drops the kept views, so the next MapView maps again and the count becomes 3.
  EXPECT_EQ(views->ReleaseViews(), S_OK);
  ASSERT_EQ(buffer->MapView(0, 1, reinterpret_cast<void**>(&first)), S_OK);
  EXPECT_EQ(mapped, 3);
  EXPECT_EQ(buffer->UnmapView(first), S_OK);
}

// The pages of a kept range are in place when it is handed out (one call,
// not a fault for each page), and only those of the 64 KiB steps it
// touches; a range of data cut short before its first use still fails.
TEST_F(SharedBuffers, KeptRangesComeWithTheirPagesInPlace) {
  // /proc/self/pagemap holds one 64-bit entry per virtual page, with bit 63 set when the page is
  // present in memory.
  const long page = ::sysconf(_SC_PAGESIZE);
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(pagemap, 0);
  auto present = [&](const BYTE* at) {
    std::uint64_t entry = 0;
    // The entry for an address sits at its page number times 8.
    const off_t where = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(at) / page * sizeof entry);
    return ::pread(pagemap, &entry, sizeof entry, where) == static_cast<ssize_t>(sizeof entry) && (entry >> 63);
  };
  auto buffer = Create<ISharedMemoryBuffer>(CLSID_SharedMemoryBuffer);
  ASSERT_EQ(buffer->AllocateBuffer(1 << 20, CComBSTR(L"Taken")), S_OK);
  CComQIPtr<ISharedBufferViews> views(buffer);
  ASSERT_EQ(views->KeepViews(), S_OK);
  BYTE* range = nullptr;
  // The range runs from 131077 to 327685, so it touches the 64 KiB steps 2 to 5; the pages from 2
  // * 65536 up to 6 * 65536 should be present and the pages just outside that span should not.
  ASSERT_EQ(buffer->MapView(2 * 65536 + 5, 3 * 65536, reinterpret_cast<void**>(&range)), S_OK);
  // Kept ranges all come from one view of the whole mapping, so the view's base is the range minus
  // its offset.
  BYTE* const view = range - (2 * 65536 + 5);
  int missing = 0;
  for (long at = 2 * 65536; at < 6 * 65536; at += page) missing += !present(view + at);
  EXPECT_EQ(missing, 0) << "pages of the range not in place";
  EXPECT_FALSE(present(view + 2 * 65536 - page)) << "a page before the range's steps";
  EXPECT_FALSE(present(view + 6 * 65536)) << "a page after the range's steps";
  EXPECT_EQ(buffer->UnmapView(range), S_OK);

  auto cut = Create<ISharedMemoryBuffer>(CLSID_SharedMemoryBuffer);
  ASSERT_EQ(cut->AllocateBuffer(1 << 20, CComBSTR(L"TakenCut")), S_OK);
  CComQIPtr<ISharedBufferViews> cutViews(cut);
  ASSERT_EQ(cutViews->KeepViews(), S_OK);
  BYTE* first = nullptr;
  ASSERT_EQ(cut->MapView(0, 4096, reinterpret_cast<void**>(&first)), S_OK);
  // After its first range was used, the data are cut to one 64 KiB step, leaving 4 * 65536 beyond
  // them.
  ResizeData(DataObjectOf(m_root.Path(), L"TakenCut"), 65536);
  BYTE* beyond = nullptr;
  // MapView still hands out a range beyond the data, but the write into it loses its bytes and
  // UnmapView reports ERROR_FILE_INVALID.
  ASSERT_EQ(cut->MapView(4 * 65536, 8192, reinterpret_cast<void**>(&beyond)), S_OK);
  std::memset(beyond, 0x5a, 8192);
  EXPECT_EQ(cut->UnmapView(beyond), HRESULT_FROM_WIN32(ERROR_FILE_INVALID));
  cut->UnmapView(first);
  ::close(pagemap);
}

}  // namespace
