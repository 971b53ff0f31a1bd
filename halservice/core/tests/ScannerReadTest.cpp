// Read into real shared buffers: the raster blocks and descriptors the
// manager keeps in the client's mapping, and the metadata block, checked
// against the simulator's images.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "api/LLDTypes.h"
#include "fvtest/xpath.h"
#include "hal_fixture.h"
#include "kernel/kernel_internal.h"
#include "platform/com.h"
#include "platform/faults.h"
#include "platform/filemap.h"
#include "platform/loader.h"
#include "read_helpers.h"
#include "sharedbuffers/SharedBuffers.h"

namespace haltest {
namespace {

const LONG kPid = static_cast<LONG>(::GetCurrentProcessId());

struct MetaBlock {
  MetaBlockHeader header{};
  std::wstring document;
  std::vector<BYTE> data;
  std::vector<BYTE> raw;  // header and document as they lie
};

using fvtest::Select;

class ReadTest : public HalTest {
 protected:
  void SetUp() override {
    HalTest::SetUp();
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    m_coInit = true;
    m_buffers = RegisterSharedBuffers();
    ASSERT_NE(m_buffers, nullptr);
  }
  void TearDown() override {
    fvp::SetFaultHook({});
    m_meta.Release();
    HalTest::TearDown();
    if (m_coInit) ::CoUninitialize();
    if (m_buffers) ::FreeLibrary(m_buffers);
  }

  // A session set up as a client does: open, settings, lock, raster blocks
  // through code 16, and a metadata buffer of the client's own.
  CQRNHALScanner& Session(const std::string& scenario, LONG blockSize = 262144, LONG blocks = 32) {
    StartDevice(scenario);
    CQRNHALScanner& s = NewScanner();
    EXPECT_EQ(Control(s, QRNHAL_CC_OPEN_SCANNER).hr, S_OK);
    const ControlOutcome set = Control(s, QRNHAL_CC_SET_CURRENT, kDuplexGray);
    EXPECT_EQ(set.hr, S_OK) << fvp::Utf8FromWide(set.xmlOut);
    LONG status = 0;
    EXPECT_EQ(s.raw_LockScanner(kPid, &status, 1000), S_OK);
    const std::wstring allocate = L"<Allocate><MemSize>" + std::to_wstring(blockSize * blocks) +
                                  L"</MemSize><BlockSize>" + std::to_wstring(blockSize) + L"</BlockSize></Allocate>";
    const ControlOutcome buffer = Control(s, QRNHAL_CC_ALLOCATE_RBLOCKS, allocate.c_str());
    EXPECT_EQ(buffer.hr, S_OK);
    const std::wstring prefix = L"<Buffer><Name>", suffix = L"</Name></Buffer>";
    EXPECT_EQ(buffer.xmlOut.rfind(prefix, 0), 0u) << fvp::Utf8FromWide(buffer.xmlOut);
    if (buffer.xmlOut.size() > prefix.size() + suffix.size())
      m_rasterName = buffer.xmlOut.substr(prefix.size(), buffer.xmlOut.size() - prefix.size() - suffix.size());
    EXPECT_EQ(::CoCreateInstance(CLSID_SharedMemoryBuffer, nullptr, CLSCTX_ALL, __uuidof(ISharedMemoryBuffer),
                                 reinterpret_cast<void**>(&m_meta)),
              S_OK);
    CComBSTR metaName(L"Local\\HalMeta");
    EXPECT_EQ(m_meta->AllocateBuffer(1 << 20, metaName), S_OK);
    return s;
  }
  HRESULT Read(CQRNHALScanner& s, LONG level, const wchar_t* meta = L"Local\\HalMeta") {
    CComBSTR raster(m_rasterName.c_str()), metaName(meta);
    return s.raw_Read(raster, meta ? metaName.m_str : nullptr, level);
  }
  MetaBlock ReadMeta() {
    MetaBlock m;
    LPVOID view = nullptr;
    EXPECT_EQ(m_meta->MapView(0, 1 << 20, &view), S_OK);
    if (!view) return m;
    const BYTE* p = static_cast<const BYTE*>(view);
    std::memcpy(&m.header, p, sizeof m.header);
    if (m.header.DataOffset + m.header.DataSize <= (1u << 20) && m.header.XmlSize >= 2) {
      m.document = fvp::WideFromUtf16Le(p + m.header.XmlOffset, m.header.XmlSize - 2, false);
      m.raw.assign(p, p + m.header.DataOffset);
      m.data.assign(p + m.header.DataOffset, p + m.header.DataOffset + m.header.DataSize);
    }
    m_meta->UnmapView(view);
    return m;
  }
  std::vector<BYTE> Pattern(unsigned sheet, fvsim::Side side) const {
    return fvsim::PatternImage(m_feeder->LastWindow(side)->Geometry(), sheet, side);
  }

  // Cuts the data of mapping `name` to nothing when the `call`-th view is
  // mapped from now on, as a client that shrinks its buffer under the
  // service would.
  void ShrinkAtView(const std::wstring& name, int call) {
    std::wstring normalised;
    fvp::kernel::NormaliseName(name, &normalised);
    fvp::kernel::ObjectHeader header{};
    std::ifstream(m_root.Path() + "/objects/" + fvp::kernel::EncodeName(normalised), std::ios::binary)
        .read(reinterpret_cast<char*>(&header), sizeof header);
    const std::string data(header.shmName);
    auto count = std::make_shared<int>(0);
    fvp::SetFaultHook([data, count, call](const fvp::FaultCall& c) -> DWORD {
      if (c.point == fvp::FaultPoint::kMapView && ++*count == call) {
        const int fd = ::shm_open(data.c_str(), O_RDWR, 0);
        EXPECT_EQ(::ftruncate(fd, 0), 0);
        ::close(fd);
      }
      return 0;
    });
  }

  // Code 20 or 21 for `name`, as the in-process HAL sends them.
  HRESULT Register(CQRNHALScanner& s, const std::wstring& name, bool release = false) {
    const std::wstring document = L"<Parameters><MMFName>" + name + L"</MMFName>" +
                                  (release ? L"" : L"<ReqSize>0</ReqSize>") + L"</Parameters>";
    return Control(s, release ? QRNHAL_CC_RELEASEVBUFF : QRNHAL_CC_ALLOCATEVBUFF, document.c_str()).hr;
  }
  // The images of one sheet read into the raster mapping, checked against
  // the simulator's.
  void ExpectSheet(unsigned sheet) {
    const Filled f = ReadRasterMapping(m_rasterName);
    ASSERT_EQ(f.descriptors.size(), f.blocks.size());
    std::map<LONG, std::vector<BYTE>> images;
    for (size_t i = 0; i < f.blocks.size(); ++i) {
      auto& image = images[f.descriptors[i].values[kRbSide]];
      image.insert(image.end(), f.blocks[i].data.begin(), f.blocks[i].data.end());
    }
    ASSERT_EQ(images.size(), 2u);
    for (fvsim::Side side : {fvsim::Side::kFront, fvsim::Side::kBack})
      EXPECT_EQ(images[static_cast<LONG>(side)], Pattern(sheet, side)) << "sheet " << sheet;
  }

  void ExpectServesOn(CQRNHALScanner& s) {
    fvp::SetFaultHook({});
    LONG status = 0;
    EXPECT_EQ(s.raw_UnlockScanner(&status), S_OK);
    EXPECT_EQ(Control(s, QRNHAL_CC_INFO).hr, S_OK);
  }

  bool m_coInit = false;
  HMODULE m_buffers = nullptr;
  std::wstring m_rasterName;
  CComPtr<ISharedMemoryBuffer> m_meta;
};

TEST_F(ReadTest, ADuplexSessionLandsInTheBlocksWithItsMetadataBlock) {
  CQRNHALScanner& s = Session("sheets 2");
  ASSERT_EQ(Read(s, boundarySession), S_OK);
  const Filled f = ReadRasterMapping(m_rasterName);

  // One driver read per block for separate sides: block i has descriptor i.
  ASSERT_FALSE(f.blocks.empty());
  ASSERT_EQ(f.descriptors.size(), f.blocks.size());
  std::map<std::pair<LONG, LONG>, std::vector<BYTE>> images;
  std::vector<LONG> ends;
  for (size_t i = 0; i < f.blocks.size(); ++i) {
    const RasterBlockRecord& d = f.descriptors[i];
    EXPECT_EQ(d.values[kRbBoundary], f.blocks[i].boundary) << i;
    EXPECT_EQ(d.values[kRbCompression], 0) << "None";
    EXPECT_EQ(d.values[kRbPixels], 2) << "SingleChannel";
    const fvsim::Side side = d.values[kRbSide] == 1 ? fvsim::Side::kBack : fvsim::Side::kFront;
    EXPECT_EQ(static_cast<DWORD>(d.values[kRbBytesPerLine]), m_feeder->LastWindow(side)->Geometry().BytesPerLine());
    EXPECT_EQ(d.values[kRbXResolution], 100);
    auto& image = images[{d.values[kRbPage], d.values[kRbSide]}];
    image.insert(image.end(), f.blocks[i].data.begin(), f.blocks[i].data.end());
    if (f.blocks[i].boundary != boundaryBlock) ends.push_back(f.blocks[i].boundary);
  }
  EXPECT_EQ(ends, (std::vector<LONG>{2, 3, 2, 6}));
  ASSERT_EQ(images.size(), 4u);
  for (unsigned sheet = 1; sheet <= 2; ++sheet)
    for (fvsim::Side side : {fvsim::Side::kFront, fvsim::Side::kBack})
      EXPECT_EQ(images[std::make_pair(static_cast<LONG>(sheet), static_cast<LONG>(side))], Pattern(sheet, side))
          << "sheet " << sheet << " side " << static_cast<int>(side);

  const MetaBlock m = ReadMeta();
  EXPECT_EQ(m.header.XmlOffset, 40u);
  EXPECT_EQ(m.header.XmlSize, (fvp::Utf16Length(m.document) + 1) * 2);
  EXPECT_EQ(m.raw[m.header.DataOffset - 1], 0);
  EXPECT_EQ(m.raw[m.header.DataOffset - 2], 0) << "the document ends in a null character";
  EXPECT_EQ(m.header.DataOffset, 40 + m.header.XmlSize);
  EXPECT_EQ(m.header.DataSides, 2u);
  EXPECT_EQ(m.document.rfind(L"<Operation><Result>", 0), 0u);
  EXPECT_EQ(Select(m.document, "/Operation/Result").size(), f.blocks.size()) << "one document per driver read";
  const auto sides = Select(m.document, "/Operation/Result/Address/Side");
  ASSERT_EQ(sides.size(), f.blocks.size());
  for (size_t i = 0; i < sides.size(); ++i)
    EXPECT_EQ(sides[i], f.descriptors[i].values[kRbSide] == 0 ? "Front" : "Back") << i;
  // The background data of the first image: a front half and a back half,
  // each of one level.
  ASSERT_GT(m.header.DataSize, 0u);
  ASSERT_EQ(m.header.DataSize % 2, 0u);
  const size_t half = m.data.size() / 2;
  for (size_t i = 0; i < m.data.size(); ++i) ASSERT_EQ(m.data[i], m.data[i < half ? 0 : half]) << i;
  EXPECT_EQ(ReadMeta().document, m.document) << "read twice, same bytes";
}

TEST_F(ReadTest, EachLevelStopsWhereItSays) {
  CQRNHALScanner& s = Session("sheets 2");
  const struct {
    LONG level;
    LONG lastBoundary;
    bool oneBlock;
  } steps[] = {
      {boundaryBlock, boundaryBlock, true},  // one block of the first front
      {boundaryImage, boundaryImage, false},  // the rest of that side
      {boundaryPage, boundaryPage, false},    // the back of sheet 1
      {5, boundarySession, false},            // 4 and 5 read on to the end
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.level);
    ASSERT_EQ(Read(s, step.level), S_OK);
    const Filled f = ReadRasterMapping(m_rasterName);
    ASSERT_FALSE(f.blocks.empty());
    if (step.oneBlock) {
      EXPECT_EQ(f.blocks.size(), 1u);
    }
    EXPECT_EQ(f.blocks.back().boundary, step.lastBoundary);
    for (size_t i = 0; i + 1 < f.blocks.size(); ++i) EXPECT_LT(f.blocks[i].boundary, step.level);
  }
}

TEST_F(ReadTest, LevelAndLockRules) {
  StartDevice();
  CQRNHALScanner& s = NewScanner();
  ASSERT_EQ(Control(s, QRNHAL_CC_OPEN_SCANNER).hr, S_OK);
  CComBSTR name(L"Local\\Nothing");
  for (LONG level : {0, 1, 6, 7, 9}) EXPECT_EQ(s.raw_Read(name, name, level), QRNHAL_E_NOT_LOCKED) << level;
  LONG status = 0;
  ASSERT_EQ(s.raw_LockScanner(kPid, &status, 0), S_OK);
  for (LONG level : {0, -1, 7, 255}) EXPECT_EQ(s.raw_Read(name, name, level), QRNHAL_E_BAD_SESSION_LEVEL) << level;
  EXPECT_EQ(s.raw_Read(name, name, 1), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << "no such raster buffer";
}

TEST_F(ReadTest, BlocksRunningOutEndTheReadWithSuccess) {
  CQRNHALScanner& s = Session("sheets 1", 20000, 2);
  ASSERT_EQ(Read(s, boundarySession), S_OK);
  const Filled f = ReadRasterMapping(m_rasterName);
  ASSERT_EQ(f.blocks.size(), 2u);
  for (const auto& b : f.blocks) {
    EXPECT_EQ(b.boundary, boundaryBlock);
    EXPECT_GT(b.used, 0u);
  }
}

TEST_F(ReadTest, ARefusedReadLeavesTheDriversErrorInTheMetadataBlock) {
  CQRNHALScanner& s = Session("sheet jam");
  EXPECT_EQ(Read(s, boundarySession), E_FAIL);
  const MetaBlock m = ReadMeta();
  EXPECT_EQ(m.header.XmlOffset, 40u);
  EXPECT_EQ(m.header.DataSize, 0u);
  EXPECT_EQ(m.header.DataSides, 2u);
  EXPECT_EQ(Select(m.document, "/Operation/Result/ErrorCode"), (std::vector<std::string>{"2"})) << "paper jam";
  const Filled f = ReadRasterMapping(m_rasterName);
  EXPECT_EQ(f.manager.values[kRbErrorCode], errPaperJam);
}

TEST_F(ReadTest, AMetadataBlockTooLargeForItsBufferFailsTheRead) {
  CQRNHALScanner& s = Session("sheets 1");
  CComPtr<ISharedMemoryBuffer> small;
  ASSERT_EQ(::CoCreateInstance(CLSID_SharedMemoryBuffer, nullptr, CLSCTX_ALL, __uuidof(ISharedMemoryBuffer),
                               reinterpret_cast<void**>(&small)),
            S_OK);
  ASSERT_EQ(small->AllocateBuffer(64, CComBSTR(L"Local\\HalSmallMeta")), S_OK);
  EXPECT_EQ(Read(s, boundaryBlock, L"Local\\HalSmallMeta"), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  LPVOID view = nullptr;
  ASSERT_EQ(small->MapView(0, 64, &view), S_OK);
  EXPECT_EQ(static_cast<const MetaBlockHeader*>(view)->XmlOffset, 0u) << "nothing written";
  small->UnmapView(view);
  // The next read into a buffer with room goes on with the session.
  EXPECT_EQ(Read(s, boundaryBlock), S_OK);
}

TEST_F(ReadTest, NoneAndNullNameNoMetadataBuffer) {
  CQRNHALScanner& s = Session("sheets 1");
  for (const wchar_t* meta : {L"None", static_cast<const wchar_t*>(nullptr)}) {
    ASSERT_EQ(Read(s, boundaryBlock, meta), S_OK);
    EXPECT_EQ(ReadMeta().header.XmlOffset, 0u) << "nothing written";
  }
}

// A client's buffer shrunk under the read fails that read; the object and
// its device serve on.
TEST_F(ReadTest, ARasterBufferShrunkUnderTheDriversReadFailsThatReadOnly) {
  CQRNHALScanner& s = Session("sheets 1");
  // The manager's header and layout views come first, then the first block.
  ShrinkAtView(m_rasterName, 3);
  EXPECT_EQ(Read(s, boundarySession), HRESULT_FROM_WIN32(ERROR_FILE_INVALID));
  ExpectServesOn(s);
}

TEST_F(ReadTest, AMetadataBufferShrunkBeforeItsBlockFailsThatReadOnly) {
  CQRNHALScanner& s = Session("sheets 1");
  ShrinkAtView(L"Local\\HalMeta", 1);
  EXPECT_EQ(Read(s, boundarySession), HRESULT_FROM_WIN32(ERROR_FILE_INVALID));
  ExpectServesOn(s);
}

// A buffer the service cannot open fails the read before the driver reads
// anything: the sheet waits for the next read.
TEST_F(ReadTest, ABufferThatCannotBeOpenedFailsTheReadBeforeTheDriverReads) {
  CQRNHALScanner& s = Session("sheets 1");
  for (const std::wstring& refused : {m_rasterName, std::wstring(L"Local\\HalMeta")}) {
    SCOPED_TRACE(fvp::Utf8FromWide(refused));
    {
      fvp::ScopedFaultHook fault([refused](const fvp::FaultCall& c) -> DWORD {
        return c.point == fvp::FaultPoint::kMappingOpen && c.name == refused ? ERROR_ACCESS_DENIED : 0;
      });
      EXPECT_EQ(Read(s, boundaryImage), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    }
    EXPECT_EQ(m_feeder->SheetsFed(), 0u);
  }
  EXPECT_EQ(Read(s, boundarySession), S_OK);
  EXPECT_EQ(m_feeder->SheetsFed(), 1u);
}


// A buffer the client registered (code 20) is mapped at its first Read and
// kept: later Reads map only the metadata block. Its release (code 21), an
// unlock and a close let the views go; the next Read maps anew.
TEST_F(ReadTest, ARegisteredBufferKeepsItsViewsUntilItIsLetGo) {
  CQRNHALScanner& s = Session("sheets 5");
  ASSERT_EQ(Register(s, m_rasterName), S_OK);
  int views = 0;
  fvp::ScopedFaultHook count([&views](const fvp::FaultCall& c) -> DWORD {
    if (c.point == fvp::FaultPoint::kMapView) ++views;
    return 0;
  });
  auto viewsOfARead = [&](unsigned sheet) {
    views = 0;
    EXPECT_EQ(Read(s, boundaryPage), S_OK);
    const int made = views;
    ExpectSheet(sheet);
    return made;
  };
  EXPECT_EQ(viewsOfARead(1), 2) << "the raster buffer's view and the metadata block's";
  EXPECT_EQ(viewsOfARead(2), 1) << "the metadata block's alone";
  ASSERT_EQ(Register(s, m_rasterName, true), S_OK);
  EXPECT_GT(viewsOfARead(3), 2) << "fresh views of a buffer no longer registered";
  ASSERT_EQ(Register(s, m_rasterName), S_OK);
  EXPECT_EQ(viewsOfARead(4), 2);
  // An unlock ends the session (the sheets left are the device's): the
  // next Read is refused by the driver, after the buffer was mapped anew.
  LONG status = 0;
  ASSERT_EQ(s.raw_UnlockScanner(&status), S_OK);
  ASSERT_EQ(s.raw_LockScanner(kPid, &status, 1000), S_OK);
  views = 0;
  Read(s, boundaryPage);
  EXPECT_EQ(views, 2) << "mapped anew after the unlock";
}

// A kept buffer cut short under the driver's read fails that read; the
// object serves on, and the next Read opens the buffer afresh.
TEST_F(ReadTest, AKeptBufferShrunkUnderTheDriversReadFailsThatReadOnly) {
  CQRNHALScanner& s = Session("sheets 3");
  ASSERT_EQ(Register(s, m_rasterName), S_OK);
  ASSERT_EQ(Read(s, boundaryPage), S_OK);
  ExpectSheet(1);
  std::wstring normalised;
  fvp::kernel::NormaliseName(m_rasterName, &normalised);
  fvp::kernel::ObjectHeader header{};
  std::ifstream(m_root.Path() + "/objects/" + fvp::kernel::EncodeName(normalised), std::ios::binary)
      .read(reinterpret_cast<char*>(&header), sizeof header);
  const std::string data(header.shmName);
  // The layout, which the client writes anew after the cut.
  off_t size = 0;
  RasterBlockArea layout{};
  {
    const int fd = ::shm_open(data.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    size = ::lseek(fd, 0, SEEK_END);
    ASSERT_EQ(::pread(fd, &layout, sizeof layout, 0), static_cast<ssize_t>(sizeof layout));
    ::close(fd);
  }
  // Cut at the driver's first transfer of the next sheet, grown back after.
  auto cut = std::make_shared<bool>(false);
  fvp::SetFaultHook([data, cut](const fvp::FaultCall& c) -> DWORD {
    if (c.point == fvp::FaultPoint::kDeviceRead && !*cut) {
      *cut = true;
      const int fd = ::shm_open(data.c_str(), O_RDWR, 0);
      EXPECT_EQ(::ftruncate(fd, 0), 0);
      ::close(fd);
    }
    return 0;
  });
  EXPECT_EQ(Read(s, boundaryPage), HRESULT_FROM_WIN32(ERROR_FILE_INVALID));
  fvp::SetFaultHook({});
  ASSERT_TRUE(*cut);
  {
    const int fd = ::shm_open(data.c_str(), O_RDWR, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    EXPECT_EQ(::pwrite(fd, &layout, sizeof layout, 0), static_cast<ssize_t>(sizeof layout));
    ::close(fd);
  }
  // The rest of the sheet comes into the buffer opened afresh.
  EXPECT_EQ(Read(s, boundaryPage), S_OK);
  const Filled f = ReadRasterMapping(m_rasterName);
  EXPECT_FALSE(f.blocks.empty());
  EXPECT_EQ(f.descriptors.size(), f.blocks.size());
  ExpectServesOn(s);
}

}  // namespace
}  // namespace haltest
