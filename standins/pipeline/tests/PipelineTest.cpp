// The pipeline stand-in loaded as a source module's host loads it: the job's
// stop request across threads, and the payload over real shared buffers.
#include <gtest/gtest.h>

#include <thread>

#include "fvtest/com_library.h"
#include "fvtest/temp_root.h"
#include "pipeline/QRNPipeline.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "sharedbuffers/SharedBuffers.h"

namespace {

class PipelineTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Both libraries must be registered, because creating a payload also creates a raster-block
    // manager from FvSharedBuffers.so.
    ASSERT_EQ(fvtest::RegisterServerLibrary("FvSharedBuffers.so"), S_OK);
    ASSERT_EQ(fvtest::RegisterServerLibrary("FvPipeline.so"), S_OK);
  }
  // Balances the CoInitializeEx in SetUp for every test.
  void TearDown() override { CoUninitialize(); }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void; callers check the returned pointer for null themselves.
  template <class I>
  CComPtr<I> Make(REFCLSID clsid) {
    CComPtr<I> object;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, __uuidof(I), reinterpret_cast<void**>(&object.p)),
              S_OK);
    return object;
  }
};

TEST_F(PipelineTest, AStopRequestedOnAnyThreadReachesTheModule) {
  CComPtr<IQRNPipelineJob> job = Make<IQRNPipelineJob>(CLSID_QRNPipelineJob);
  ASSERT_TRUE(job);
  CComQIPtr<IQRNModuleFramework> framework(job.p);
  ASSERT_TRUE(framework);
  // Starts as VARIANT_TRUE, so the first check proves IsStopRequested actually wrote
  // VARIANT_FALSE.
  VARIANT_BOOL stop = VARIANT_TRUE;
  ASSERT_EQ(framework->IsStopRequested(&stop), S_OK);
  EXPECT_EQ(stop, VARIANT_FALSE);
  // Joining before the next check guarantees the request from the other thread has happened before
  // the flag is read.
  std::thread([&] { job->RequestStop(); }).join();
  ASSERT_EQ(framework->IsStopRequested(&stop), S_OK);
  EXPECT_EQ(stop, VARIANT_TRUE);
  job->Reset();
  ASSERT_EQ(framework->IsStopRequested(&stop), S_OK);
  EXPECT_EQ(stop, VARIANT_FALSE);
  EXPECT_EQ(framework->IsStopRequested(nullptr), E_POINTER);
}

TEST_F(PipelineTest, ThePayloadIsAManagerThatKeepsWhatItIsHanded) {
  CComPtr<IRasterBlockManager> manager = Make<IRasterBlockManager>(CLSID_QRNPayload);
  ASSERT_TRUE(manager);
  // Two blocks of 65536 bytes each, in a new buffer owned by the manager.
  ASSERT_EQ(manager->AllocateBlocks(65536, 2), S_OK);
  CComPtr<IUnknown> buffer;
  ASSERT_EQ(manager->GetBuffer(&buffer.p), S_OK);
  CComQIPtr<ISharedMemoryBuffer> shared(buffer.p);
  ASSERT_TRUE(shared);
  CComBSTR name;
  ASSERT_EQ(shared->GetBufferName(&name), S_OK);
  // rfind from position 0 returns 0 only if the name starts with the prefix.
  EXPECT_EQ(std::wstring(name).rfind(L"FvRasterBlocks.", 0), 0u);

  // The descriptor record is the manager's own, in the layout.
  CComQIPtr<IRasterBlockDescriptor> descriptor(manager.p);
  ASSERT_TRUE(descriptor);
  ASSERT_EQ(descriptor->SetErrorCode(2), S_OK);
  LPVOID view = nullptr;
  ASSERT_EQ(shared->MapView(0, sizeof(RasterBlockArea), &view), S_OK);
  // The manager record sits at offset 40 of RasterBlockArea, so the value 2 set through the
  // payload is visible directly in the mapped layout.
  EXPECT_EQ(static_cast<const RasterBlockArea*>(view)->manager.values[kRbErrorCode], 2);
  shared->UnmapView(view);

  CComQIPtr<IQRNPayload> payload(manager.p);
  ASSERT_TRUE(payload);
  const BYTE front[] = {1, 2, 3}, back[] = {9};
  ASSERT_EQ(descriptor->SetMetaData(CComBSTR(L"<Operation/>")), S_OK);
  ASSERT_EQ(manager->SetFrontBackgroundData(front, 3), S_OK);
  ASSERT_EQ(manager->SetBackBackgroundData(back, 1), S_OK);
  // Null data with a nonzero size is refused with E_POINTER, and the back data set just before are
  // kept.
  EXPECT_EQ(manager->SetBackBackgroundData(nullptr, 1), E_POINTER);
  CComBSTR meta;
  ASSERT_EQ(payload->GetMetaData(&meta), S_OK);
  EXPECT_EQ(std::wstring(meta), L"<Operation/>");
  const BYTE* data = nullptr;
  DWORD size = 0;
  ASSERT_EQ(payload->GetBackgroundData(kPayloadFront, &data, &size), S_OK);
  EXPECT_EQ(std::vector<BYTE>(data, data + size), std::vector<BYTE>(front, front + 3));
  ASSERT_EQ(payload->GetBackgroundData(kPayloadBack, &data, &size), S_OK);
  EXPECT_EQ(std::vector<BYTE>(data, data + size), std::vector<BYTE>(back, back + 1));
  // Side 2 is neither front nor back.
  EXPECT_EQ(payload->GetBackgroundData(2, &data, &size), E_INVALIDARG);

  ASSERT_EQ(payload->Clear(), S_OK);
  CComBSTR none;
  ASSERT_EQ(payload->GetMetaData(&none), S_OK);
  // After Clear, GetMetaData still succeeds but hands back a null string.
  EXPECT_EQ(none.m_str, nullptr);
  ASSERT_EQ(payload->GetBackgroundData(kPayloadFront, &data, &size), S_OK);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

}  // namespace
