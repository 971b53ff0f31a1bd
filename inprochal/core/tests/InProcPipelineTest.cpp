// The in-process HAL object's pipeline faces in process: Configure and
// Produce with the pipeline stand-in's job and payload over real shared
// buffers, the metadata blocks the fake service writes (good and damaged),
// the buffer requests and the plug-in locator.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fvtest/com_library.h"
#include "inproc/MetaBlock.h"
#include "inproc_fixture.h"
#include "pipeline/QRNPipeline.h"
#include "platform/loader.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace inproctest {
namespace {

// The HAL fixture, extended with the shared-buffer and pipeline servers. It adds a payload holding
// two 65536-byte raster blocks and a pipeline job, created fresh for each test.
class InProcPipeline : public InProcHAL {
 protected:
  void SetUp() override {
    InProcHAL::SetUp();
    ASSERT_EQ(fvtest::RegisterServerLibrary("FvSharedBuffers.so"), S_OK);
    ASSERT_EQ(fvtest::RegisterServerLibrary("FvPipeline.so"), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QRNPayload, nullptr, CLSCTX_ALL, __uuidof(IRasterBlockManager),
                               reinterpret_cast<void**>(&m_payload.p)),
              S_OK);
    ASSERT_EQ(m_payload->AllocateBlocks(65536, 2), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_QRNPipelineJob, nullptr, CLSCTX_ALL, __uuidof(IUnknown),
                               reinterpret_cast<void**>(&m_job.p)),
              S_OK);
  }
  void TearDown() override {
    // The payload and job are released before the base fixture tears down its own part.
    m_payload.Release();
    m_job.Release();
    InProcHAL::TearDown();
  }

  // Opened, locked and configured as a pipeline host does.
  void Connect(bool configure = true) {
    ASSERT_EQ(Open(1), S_OK);
    LONG status = 0;
    ASSERT_EQ(m_hal->raw_LockScanner(4242, &status, 1000), S_OK);
    if (configure) {
      ASSERT_EQ(m_hal->Configure(nullptr, nullptr, nullptr, m_job, CComBSTR(L"<Scanner/>")), S_OK);
    }
    // Draining the journal leaves later checks seeing only the lines the test itself causes.
    Journal();
  }
  // The fake stores this text as the scenario for its following Reads, without journaling it.
  void Scenario(const std::wstring& words) { ASSERT_EQ(Control(QRNHAL_CC_WRITE_FIRMWARE, &words), S_OK); }
  std::wstring MetaData() {
    CComQIPtr<IQRNPayload> payload(m_payload.p);
    CComBSTR text;
    payload->GetMetaData(&text);
    // "(none)" stands for a payload that was given no metadata.
    return text ? std::wstring(text) : L"(none)";
  }
  std::vector<BYTE> Background(LONG side) {
    CComQIPtr<IQRNPayload> payload(m_payload.p);
    const BYTE* data = nullptr;
    DWORD size = 0;
    payload->GetBackgroundData(side, &data, &size);
    return {data, data + size};
  }
  // This is the shared buffer's name, which Produce passes to the service's Read as the raster
  // name.
  std::wstring RasterName() {
    CComPtr<IUnknown> buffer;
    m_payload->GetBuffer(&buffer.p);
    CComQIPtr<ISharedMemoryBuffer> shared(buffer.p);
    CComBSTR name;
    shared->GetBufferName(&name);
    return std::wstring(name);
  }
  // The meta name of the last Read the service saw.
  static std::wstring MetaNameOf(const std::wstring& readLine) {
    // Read lines have the form "read raster|meta|level". The text between the first and last bar
    // is the meta name, as long as the raster name has no bar.
    const std::size_t first = readLine.find(L'|'), last = readLine.rfind(L'|');
    return readLine.substr(first + 1, last - first - 1);
  }

  CComPtr<IRasterBlockManager> m_payload;
  CComPtr<IUnknown> m_job;
};

// This is the same byte pattern the fake writes as a block's data: byte i is i % 251. Bytes(4, 4)
// is therefore the second half of an 8-byte block.
std::vector<BYTE> Bytes(std::size_t from, std::size_t count) {
  std::vector<BYTE> out;
  for (std::size_t i = from; i < from + count; ++i) out.push_back(static_cast<BYTE>(i % 251));
  return out;
}

TEST_F(InProcPipeline, ConfigureRefusesAPrecursorAndMissingSettingsWithoutSendingThem) {
  ASSERT_EQ(Open(1), S_OK);
  Journal();
  // Any module will do as the precursor; only its presence counts.
  IQRNModule* something = reinterpret_cast<IQRNModule*>(m_job.p);
  EXPECT_EQ(m_hal->Configure(nullptr, something, nullptr, m_job, CComBSTR(L"<Scanner/>")), E_INVALIDARG);
  EXPECT_TRUE(m_sink->Saw(L"Source module with a Precursor is not a valid configuration"));
  EXPECT_EQ(m_hal->Configure(nullptr, nullptr, nullptr, m_job, nullptr), E_INVALIDARG);
  EXPECT_TRUE(m_sink->Saw(L"No configuration information provided"));
  EXPECT_EQ(Journal(), Lines{});
  // The job given with the refused calls is kept: a stop request reaches Produce.
  LONG status = 0;
  ASSERT_EQ(m_hal->raw_LockScanner(4242, &status, 1000), S_OK);
  CComQIPtr<IQRNPipelineJob>(m_job.p)->RequestStop();
  EXPECT_EQ(m_hal->Produce(m_payload), E_ABORT);
}

TEST_F(InProcPipeline, OnlyTheFirstRefusedConfigurationIsReportedAsDone) {
  ASSERT_EQ(Open(1), S_OK);
  Journal();
  CComBSTR refused(L"<Scanner>refuse</Scanner>");
  // A refused first configuration is logged but returns S_OK. The same refusal a second time
  // returns the service's QRNHAL_S_LLD_FAILED.
  EXPECT_EQ(m_hal->Configure(nullptr, nullptr, nullptr, nullptr, refused), S_OK);
  EXPECT_TRUE(m_sink->Saw(L"Failed setting current HAL Configuration"));
  EXPECT_EQ(m_hal->Configure(nullptr, nullptr, nullptr, nullptr, refused), QRNHAL_S_LLD_FAILED);
  // The first also has the service hold the metadata buffer it made.
  const Lines journal = Journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[0], ControlLine(QRNHAL_CC_SET_CURRENT, L"<Scanner>refuse</Scanner>"));
  // Between the two configurations comes the buffer request for the object's metadata mapping. It
  // asks for 1048576 bytes, the same 1 << 20 the fake writes into.
  EXPECT_EQ(journal[1].rfind(L"control 00000014 <Parameters><MMFName>FV2650IP.Meta.", 0), 0u);
  EXPECT_NE(journal[1].find(L"<ReqSize>1048576</ReqSize>"), std::wstring::npos);
  EXPECT_EQ(journal[2], ControlLine(QRNHAL_CC_SET_CURRENT, L"<Scanner>refuse</Scanner>"));
}

TEST_F(InProcPipeline, ProduceBeforeConfigureReadsWithoutMetadata) {
  Connect(false);
  EXPECT_EQ(m_hal->Produce(m_payload), S_OK);
  // Without Configure, Produce reads at session level 3 with "None" as the meta name. The fake
  // writes no block for that name, so no metadata reaches the payload.
  EXPECT_EQ(Journal(), Lines{L"read " + RasterName() + L"|None|3"});
  EXPECT_EQ(MetaData(), L"(none)");
}

TEST_F(InProcPipeline, ProduceHandsTheSheetsMetadataAndBackgroundOn) {
  struct Case {
    const wchar_t* scenario;
    std::vector<BYTE> front, back;
  } cases[] = {
      {L"data=0", {}, {}},
      {L"data=8;sides=2", Bytes(0, 4), Bytes(4, 4)},
      {L"data=7;sides=2", Bytes(0, 3), Bytes(3, 3)},  // the last byte is not passed
      {L"data=5;sides=1", {}, Bytes(0, 5)},
      {L"data=5;sides=0", Bytes(0, 5), {}},
      {L"data=5;sides=3", {}, {}},
  };
  Connect();
  for (const Case& c : cases) {
    // Each case starts from a cleared payload, so nothing carries over from the last case.
    CComQIPtr<IQRNPayload>(m_payload.p)->Clear();
    Scenario(std::wstring(c.scenario) + L";doc=<Operation><Result><Page>1</Page></Result></Operation>");
    ASSERT_EQ(m_hal->Produce(m_payload), S_OK) << fvp::Utf8FromWide(c.scenario);
    EXPECT_EQ(MetaData(), L"<Operation><Result><Page>1</Page></Result></Operation>");
    EXPECT_EQ(Background(kPayloadFront), c.front) << fvp::Utf8FromWide(c.scenario);
    EXPECT_EQ(Background(kPayloadBack), c.back) << fvp::Utf8FromWide(c.scenario);
  }
  // The service read one sheet each time into the payload's buffer.
  const Lines reads = Journal();
  ASSERT_EQ(reads.size(), std::size(cases));
  // Each sheet is read into the payload's buffer, with a meta name beginning FV2650IP.Meta. and
  // session level 3.
  EXPECT_EQ(reads[0].rfind(L"read " + RasterName() + L"|FV2650IP.Meta.", 0), 0u);
  EXPECT_EQ(reads[0].substr(reads[0].size() - 2), L"|3");
}

TEST_F(InProcPipeline, ADamagedMetadataBlockHandsNothingOn) {
  // Each scenario either bends one header field away from where the fake really lays the text and
  // data out, or drops the text terminator. Every one must be rejected with ERROR_INVALID_DATA and
  // leave the payload without metadata.
  const wchar_t* scenarios[] = {
      L"xml=0",
      L"xml=8",
      L"xml=1048576",
      L"xml=4000000000000",
      L"noterm=1",
      L"data=4;dataoffset=1048575",
      L"datasize=18446744073709551615",
  };
  Connect();
  for (const wchar_t* scenario : scenarios) {
    CComQIPtr<IQRNPayload>(m_payload.p)->Clear();
    Scenario(scenario);
    EXPECT_EQ(m_hal->Produce(m_payload), HRESULT_FROM_WIN32(ERROR_INVALID_DATA))
        << fvp::Utf8FromWide(scenario);
    EXPECT_EQ(MetaData(), L"(none)") << fvp::Utf8FromWide(scenario);
  }
}

TEST_F(InProcPipeline, AReadThatWritesNoBlockNeverHandsOnThePreviousOne) {
  Connect();
  Scenario(L"doc=<Operation><Result><Page>1</Page></Result></Operation>");
  ASSERT_EQ(m_hal->Produce(m_payload), S_OK);
  // The mapping still holds the block just written, so the cases below must not hand it on again.
  CComQIPtr<IQRNPayload>(m_payload.p)->Clear();
  // The service fails before it writes: its failure, and nothing handed on.
  Scenario(L"mode=fail");
  EXPECT_EQ(m_hal->Produce(m_payload), E_FAIL);
  EXPECT_EQ(MetaData(), L"(none)");
  // A service that answers success without a block is not believed.
  Scenario(L"mode=none");
  // With mode=none, the fake returns S_OK but writes no block. Produce treats this as invalid
  // data, not as success.
  EXPECT_EQ(m_hal->Produce(m_payload), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_EQ(MetaData(), L"(none)");
  // A failed read whose block the service did write hands that block on.
  Scenario(L"mode=failwrite;doc=<Operation><Result><ErrorCode>2</ErrorCode></Result></Operation>");
  EXPECT_EQ(m_hal->Produce(m_payload), E_FAIL);
  EXPECT_EQ(MetaData(), L"<Operation><Result><ErrorCode>2</ErrorCode></Result></Operation>");
}

TEST_F(InProcPipeline, AStopRequestCancelsAfterTheSheetAndEndsTheSession) {
  Connect();
  CComQIPtr<IQRNPipelineJob>(m_job.p)->RequestStop();
  // The sheet is read and handed on first. Then the operation is cancelled on the service and
  // Produce returns E_ABORT.
  EXPECT_EQ(m_hal->Produce(m_payload), E_ABORT);
  const Lines lines = Journal();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(L"read ", 0), 0u);
  EXPECT_EQ(lines[1], ControlLine(QRNHAL_CC_CANCEL_OPERATION, L"(null)"));
  EXPECT_NE(MetaData(), L"(none)");  // the sheet was handed on first
  // The payload's session ends at level 6.
  CComPtr<IUnknown> buffer;
  ASSERT_EQ(m_payload->GetBuffer(&buffer.p), S_OK);
  CComQIPtr<ISharedMemoryBuffer> shared(buffer.p);
  LPVOID view = nullptr;
  // Only the area header and the first entry after it are mapped, to read that entry's boundary.
  ASSERT_EQ(shared->MapView(0, sizeof(RasterBlockArea) + sizeof(RasterBlockEntry), &view), S_OK);
  EXPECT_EQ(
      reinterpret_cast<const RasterBlockEntry*>(static_cast<const RasterBlockArea*>(view) + 1)->boundary, 6);
  shared->UnmapView(view);
}

TEST_F(InProcPipeline, EachObjectHasAMetadataBufferOfItsOwn) {
  Connect();
  ASSERT_EQ(m_hal->Produce(m_payload), S_OK);
  const Lines first = Journal();
  // A second object, connected the same way, must use a metadata mapping name different from the
  // first's. Neither name may be a bare "Meta".
  m_hal = std::make_unique<CQRNHALScannerInProc>();
  Connect();
  ASSERT_EQ(m_hal->Produce(m_payload), S_OK);
  const Lines second = Journal();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(MetaNameOf(first[0]), MetaNameOf(second[0]));
  EXPECT_NE(MetaNameOf(first[0]), L"Meta");
}

TEST_F(InProcPipeline, ThePayloadMustBeAManagerWithASharedBuffer) {
  Connect();
  EXPECT_EQ(m_hal->Produce(nullptr), E_INVALIDARG);
  // The job is not a raster block manager, so it is rejected like null, and nothing is sent.
  EXPECT_EQ(m_hal->Produce(m_job), E_INVALIDARG);
  EXPECT_TRUE(m_sink->Saw(L"The Payload is invalid"));
  EXPECT_EQ(Journal(), Lines{});
}

TEST_F(InProcPipeline, BufferRequestsCarryTheNameAsData) {
  ASSERT_EQ(Open(1), S_OK);
  Journal();
  // The name is sent as element text, so <, & and > arrive escaped. A null name is rejected
  // without a message to the service.
  EXPECT_EQ(m_hal->CreateMMFile(CComBSTR(L"a<&>b"), 4096), S_OK);
  EXPECT_EQ(m_hal->ReleaseMMFile(CComBSTR(L"a<&>b")), S_OK);
  EXPECT_EQ(m_hal->CreateMMFile(nullptr, 4096), E_INVALIDARG);
  EXPECT_EQ(m_hal->ReleaseMMFile(nullptr), E_INVALIDARG);
  const std::wstring created =
      L"<Parameters><MMFName>a&lt;&amp;&gt;b</MMFName><ReqSize>4096</ReqSize></Parameters>";
  EXPECT_EQ(Journal(), (Lines{ControlLine(QRNHAL_CC_ALLOCATEVBUFF, created),
                              ControlLine(QRNHAL_CC_RELEASEVBUFF,
                                          L"<Parameters><MMFName>a&lt;&amp;&gt;b</MMFName></Parameters>")}));
  // Parsing the sent document gives back the original name, which shows the escaping round-trips.
  MSXML6StoreSTL store;
  ASSERT_TRUE(store.ParseXML(created.c_str()) && store.SeekRootNode());
  std::wstring name;
  ASSERT_TRUE(store.GetString(L"/Parameters/MMFName", name));
  EXPECT_EQ(name, L"a<&>b");
}

TEST_F(InProcPipeline, ThePluginIsBesideTheModuleThatHoldsTheCode) {
  EXPECT_EQ(m_hal->raw_DLLPath(nullptr), E_FAIL);
  // Whatever the current folder is.
  ASSERT_EQ(chdir("/"), 0);
  BSTR path = nullptr;
  ASSERT_EQ(m_hal->raw_DLLPath(&path), S_OK);
  // This test program holds the code here.
  EXPECT_EQ(std::wstring(path), fvp::WidePath(fvtest::BinDir()) + L"/FV2650CFG.dll");
  SysFreeString(path);
}

}  // namespace
}  // namespace inproctest
