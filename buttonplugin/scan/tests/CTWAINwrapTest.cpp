// The scan wrapper against the stand-in data source: a whole duplex job
// with the source's requests in order, memory transfer at each depth, the
// end of a page, cancel, the feeder questions, the open failures and the
// result mapping.
#include "CTWAINwrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/message.h"
#include "platform/sysinfo.h"
#include "twain_fixture.h"
#include "twainds/Pattern.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

namespace {

// The application's defaults, as a scanner object hands them out, for a
// small window so that pages stay small.
_QPSCANINFO Description(LONG dataType, LONG duplex) {
  _QPSCANINFO info{};
  info.ADF = 2;
  info.DataType = dataType;
  info.Intensity = info.Contrast = info.Threshold = 50;
  info.Xresolution = info.Yresolution = 100;
  info.Window = {0, 0, 50, 30};  // 0.5 x 0.3 inches: 50 x 30 pixels
  info.ScanHardware = QPSCANHRDW_ADF;
  info.Duplex = duplex;
  return info;
}

class WrapTest : public twaintest::TwainTest {
 protected:
  // TearDown runs after every test, so each test's wrapper is released even when an assertion
  // returned early. That frees its identifier, and the next test starts again at 1. A null
  // description is passed, and the identifier test passes null to Initialize as well.
  void TearDown() override { m_wrap.Uninitialize(nullptr); }

  // Config runs only after a successful open. A failed Initialize returns its own status, and the
  // source is never configured.
  DWORD InitAndConfig(_QPSCANINFO* info) {
    DWORD status = m_wrap.Initialize(info, SourcePath().c_str());
    if (status != QPHARDWARE_STATUS_OK) return status;
    return m_wrap.Config(info);
  }

  // Reads one image to its end in blocks of `block` bytes.
  std::vector<BYTE> ReadImage(_QPSCANINFO* info, DWORD block, DWORD* status) {
    std::vector<BYTE> image;
    std::vector<BYTE> buffer(block);
    // Ten thousand blocks is far more than any page here needs. A wrapper that never reports the
    // end therefore yields a wrong image and a failed comparison instead of a hung test.
    for (int guard = 0; guard < 10000; ++guard) {
      bool end = false;
      DWORD n = m_wrap.Read(info, buffer.data(), block, status, &end);
      // Only the n bytes this Read reports are appended. Anything after them in buffer is left
      // over from an earlier read.
      image.insert(image.end(), buffer.begin(), buffer.begin() + n);
      // The loop stops at the end of the image or at the first failing status. *status keeps the
      // last Read's value, which the callers check.
      if (end || QPStatusFailed(*status)) break;
    }
    return image;
  }

  CTWAINwrapOver m_wrap;
};

// What a row of the pattern looks like once delivered: BGR at 24 bits, the
// words exchanged at 48, as the source sent it otherwise.
std::vector<BYTE> ExpectedImage(int page, int side, int width, int lines, int bits, bool swapped) {
  // Each row is padded to a multiple of four bytes. At 24 bits and 50 pixels that is 1200 bits, or
  // 150 bytes, rounded to 152, the WidthBytes the job test expects. At 8 bits it is 50 rounded to
  // 52, and at 1 bit 7 bytes rounded to 8.
  const int stride = ((bits * width + 7) / 8 + 3) / 4 * 4;
  // The image is zero-filled, so padding bytes and bitonal pixels that are off need no write.
  std::vector<BYTE> image(static_cast<std::size_t>(stride) * lines, 0);
  for (int y = 0; y < lines; ++y) {
    BYTE* row = image.data() + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      // There is one channel up to 16 bits and three at 24 and 48.
      for (int c = 0; c < (bits >= 24 ? 3 : 1); ++c) {
        // When swapped, channel 0 lands in position 2 and channel 2 in position 0, so the source's
        // channel order is reversed in each pixel.
        const int to = swapped && bits >= 24 ? 2 - c : c;
        if (bits == 8) row[x] = fvtwainds::PatternSample8(page, side, 0, x, y);
        if (bits == 24) row[3 * x + to] = fvtwainds::PatternSample8(page, side, c, x, y);
        if (bits == 16 || bits == 48) {
          const std::uint16_t v = fvtwainds::PatternSample16(page, side, c, x, y);
          // 16-bit samples take two bytes per pixel. 48-bit pixels take six bytes, with two per
          // channel at the possibly reversed position. The low byte is written first.
          BYTE* p = row + (bits == 16 ? 2 * x : 6 * x + 2 * to);
          p[0] = static_cast<BYTE>(v);
          p[1] = static_cast<BYTE>(v >> 8);
        }
      }
      // Bitonal pixels pack eight to a byte, highest bit first. For example, x = 9 sets 0x40 in
      // byte 1.
      if (bits == 1 && fvtwainds::PatternBit(page, side, x, y))
        row[x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
    }
  }
  return image;
}

// Duplex with two pages yields four images in turn: front and back of page 1, then front and back
// of page 2, as the sides and pages arrays list.
TEST_F(WrapTest, ADuplexJobOfTwoPagesWalksTheStatesInTheSourcesOrder) {
  Script("pages 2\n");
  _QPSCANINFO info = Description(QPSCANMODE_COLOR, 1);
  ASSERT_EQ(m_wrap.Initialize(&info, SourcePath().c_str()), QPHARDWARE_STATUS_OK);
  EXPECT_EQ(m_wrap.InstanceId(), 1u);
  EXPECT_EQ(m_wrap.Session()->State(), 4);
  std::vector<std::string> init = Requests();
  // The open ends with the two feeder settings, 0x1002 before 0x103b.
  EXPECT_EQ(init.back(), "DG_CONTROL DAT_CAPABILITY MSG_SET 0x103b=1");
  EXPECT_EQ(init[init.size() - 2], "DG_CONTROL DAT_CAPABILITY MSG_SET 0x1002=1");
  ASSERT_EQ(m_wrap.Config(&info), QPHARDWARE_STATUS_OK);
  EXPECT_EQ(m_wrap.Session()->State(), 4);
  // The open and Config requests are discarded here, so job holds only what the four transfers
  // send.
  Requests();

  const int sides[] = {0, 1, 0, 1}, pages[] = {1, 1, 2, 2};
  for (int image = 0; image < 4; ++image) {
    ASSERT_EQ(m_wrap.Start(&info), QPHARDWARE_STATUS_OK) << image;
    EXPECT_EQ(info.WidthPixels, 50);
    EXPECT_EQ(info.Lines, 30);
    EXPECT_EQ(info.PixelBits, 24);
    EXPECT_EQ(info.WidthBytes, 152);
    EXPECT_EQ(info.DataType, QPSCANMODE_COLOR);
    EXPECT_EQ(info.PagesScanned, pages[image]);
    EXPECT_EQ(info.ActiveSide, sides[image]);
    DWORD status = 0;
    // Blocks of seven 152-byte rows split the 30 rows into four reads of 7 and one of 2. This is
    // why rows=7 and rows=2 both appear in the log.
    std::vector<BYTE> data = ReadImage(&info, 152 * 7, &status);
    EXPECT_EQ(status, QPHARDWARE_STATUS_OK);
    // After the last row the session stays in state 7 until Finish.
    EXPECT_EQ(m_wrap.Session()->State(), 7);
    EXPECT_EQ(info.LinesScanned, 30);
    EXPECT_EQ(data, ExpectedImage(pages[image], sides[image], 50, 30, 24, true)) << image;
    EXPECT_EQ(m_wrap.Finish(&info), QPHARDWARE_STATUS_OK);
    // Finish drops to state 6 while images are pending. After the fourth image no transfer is
    // pending and the source is disabled, which leaves state 4.
    EXPECT_EQ(m_wrap.Session()->State(), image < 3 ? 6 : 4);
    EXPECT_EQ(m_wrap.GetADFStatus(), image < 3 ? QPHARDWARE_STATUS_ADF_PAGE : QPHARDWARE_STATUS_ADF_EMPTY);
  }
  std::vector<std::string> job = Requests();
  const std::vector<std::string> firstPage = {
      "DG_CONTROL DAT_USERINTERFACE 0x8002 0",
      "DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS",
      "DG_CONTROL DAT_SETUPMEMXFER MSG_GET",
      "DG_IMAGE DAT_IMAGEINFO MSG_GET image=1",
      "DG_IMAGE 0x8001 MSG_GET",
      "DG_IMAGE DAT_IMAGEMEMXFER MSG_GET rows=7",
  };
  EXPECT_EQ(std::vector<std::string>(job.begin(), job.begin() + 6), firstPage);
  // The pending count falls from 3 after the first image to 0 after the fourth.
  EXPECT_THAT(
      job, IsSupersetOf({"DG_IMAGE DAT_IMAGEMEMXFER MSG_GET rows=2", "DG_IMAGE DAT_EXTIMAGEINFO MSG_GET",
                         "DG_CONTROL DAT_PENDINGXFERS MSG_ENDXFER count=3",
                         "DG_IMAGE DAT_IMAGEINFO MSG_GET image=2", "DG_IMAGE DAT_IMAGEINFO MSG_GET image=4",
                         "DG_CONTROL DAT_PENDINGXFERS MSG_ENDXFER count=0"}));
  EXPECT_EQ(job.back(), "DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS");
  // The source is enabled once for the whole job, not once per image.
  EXPECT_EQ(std::count(job.begin(), job.end(), "DG_CONTROL DAT_USERINTERFACE MSG_ENABLEDS"), 1);
  // After the last page the feeder is done: no question reaches the source.
  EXPECT_EQ(m_wrap.GetADFStatus(), QPHARDWARE_STATUS_ADF_EMPTY);
  // With the feeder known to be empty, GetADFStatus answers without sending a single request.
  EXPECT_THAT(Requests(), ElementsAre());
  EXPECT_EQ(m_wrap.Uninitialize(&info), QPHARDWARE_STATUS_OK);
  EXPECT_EQ(m_wrap.Session(), nullptr);
  EXPECT_EQ(Requests().back(), "DG_CONTROL DAT_IDENTITY MSG_CLOSEDS");
  // Uninitialize frees identifier 1 again, so the smallest free identifier is 1.
  EXPECT_EQ(CTWAINSessionMap::SmallestFreeId(), 1u);
}

TEST_F(WrapTest, MemoryTransferDeliversWholeRowsInTheApplicationsOrder) {
  struct Case {
    LONG dataType;
    const char* script;
    int bits;
    LONG compression;
    LONG expectedType;
    bool swapped;
  } cases[] = {
      {QPSCANMODE_BITONAL, "", 1, 0, QPSCANMODE_BITONAL, false},
      {QPSCANMODE_GREY, "", 8, 0, QPSCANMODE_GREY, false},
      {QPSCANMODE_GREY, "bits 16\n", 16, 0, QPSCANMODE_GREY16, false},
      {QPSCANMODE_COLOR, "", 24, 0, QPSCANMODE_COLOR, true},
      {QPSCANMODE_COLOR, "", 24, 1, QPSCANMODE_COLOR, false},  // JPEG data is never touched
      {QPSCANMODE_COLOR, "bits 48\n", 48, 0, QPSCANMODE_COLOR48, true},
  };
  // Each case writes its own script and uses a fresh wrapper, released at the end of the loop, so
  // no settings carry over.
  for (const Case& c : cases) {
    Script(c.script);
    _QPSCANINFO info = Description(c.dataType, 0);
    info.Compression = c.compression;
    CTWAINwrapOver wrap;
    ASSERT_EQ(wrap.Initialize(&info, SourcePath().c_str()), QPHARDWARE_STATUS_OK);
    ASSERT_EQ(wrap.Config(&info), QPHARDWARE_STATUS_OK);
    ASSERT_EQ(wrap.Start(&info), QPHARDWARE_STATUS_OK) << c.bits;
    EXPECT_EQ(info.PixelBits, c.bits);
    EXPECT_EQ(info.DataType, c.expectedType) << c.bits;
    // A 4000-byte buffer holds 26 rows of 152 bytes at 24 bits (3952 bytes), so most reads stop
    // short of the buffer's end.
    std::vector<BYTE> image, buffer(4000);
    DWORD status = 0;
    bool end = false;
    while (!end) {
      DWORD n = wrap.Read(&info, buffer.data(), static_cast<DWORD>(buffer.size()), &status, &end);
      ASSERT_EQ(status, QPHARDWARE_STATUS_OK);
      // Every read must be a whole number of rows, whatever the depth and the buffer size.
      ASSERT_EQ(n % static_cast<DWORD>(info.WidthBytes), 0u) << "whole rows only";
      image.insert(image.end(), buffer.begin(), buffer.begin() + n);
    }
    // Simplex with the default script gives one image: page 1, side 0.
    EXPECT_EQ(image, ExpectedImage(1, 0, 50, 30, c.bits, c.swapped)) << c.bits << " bits";
    // Reading after the end returns no bytes and reports the end again.
    EXPECT_EQ(wrap.Read(&info, buffer.data(), 4000, &status, &end), 0u);  // the image has ended
    EXPECT_TRUE(end);
    EXPECT_EQ(wrap.Finish(&info), QPHARDWARE_STATUS_OK);
    wrap.Uninitialize(&info);
  }
}

TEST_F(WrapTest, ABufferSmallerThanARowAsksForNothing) {
  _QPSCANINFO info = Description(QPSCANMODE_COLOR, 0);
  ASSERT_EQ(InitAndConfig(&info), QPHARDWARE_STATUS_OK);
  ASSERT_EQ(m_wrap.Start(&info), QPHARDWARE_STATUS_OK);
  Requests();
  // 151 bytes is one short of a 152-byte colour row.
  BYTE buffer[151];
  DWORD status = 0;
  // end starts true to show that Read clears it when the image has not ended.
  bool end = true;
  EXPECT_EQ(m_wrap.Read(&info, buffer, sizeof buffer, &status, &end), 0u);
  EXPECT_FALSE(end);
  EXPECT_EQ(status, QPHARDWARE_STATUS_FAIL);  // the source refuses a transfer of no row
  // The request still reaches the source, but without a rows= count, and the source refuses it.
  EXPECT_THAT(Requests(), Contains("DG_IMAGE DAT_IMAGEMEMXFER MSG_GET"));
}

TEST_F(WrapTest, CancelMidPageEndsTheJobAndTheFeederIsDone) {
  Script("pages 3\ncancel-at 1 2\n");
  _QPSCANINFO info = Description(QPSCANMODE_GREY, 0);
  ASSERT_EQ(InitAndConfig(&info), QPHARDWARE_STATUS_OK);
  ASSERT_EQ(m_wrap.Start(&info), QPHARDWARE_STATUS_OK);
  // Ten grey rows of 52 bytes each: 50 pixels padded to 52.
  std::vector<BYTE> buffer(52 * 10);
  DWORD status = 0;
  bool end = false;
  EXPECT_EQ(m_wrap.Read(&info, buffer.data(), 520, &status, &end), 520u);
  // The second read returns nothing, and the status reports the source's cancel.
  EXPECT_EQ(m_wrap.Read(&info, buffer.data(), 520, &status, &end), 0u);
  EXPECT_EQ(status, QPHARDWARE_STATUS_USERCANCEL);
  Requests();
  EXPECT_EQ(m_wrap.Cancel(), QPHARDWARE_STATUS_OK);
  EXPECT_EQ(m_wrap.Session()->State(), 4);
  // Cancel ends the two images still pending of the three pages, resets the transfers and disables
  // the source. That leaves state 4 with no transfer open.
  EXPECT_THAT(Requests(), ElementsAre("DG_CONTROL DAT_PENDINGXFERS MSG_ENDXFER count=2",
                                      "DG_CONTROL DAT_PENDINGXFERS MSG_RESET",
                                      "DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS"));
  EXPECT_EQ(m_wrap.GetADFStatus(), QPHARDWARE_STATUS_ADF_EMPTY);
  EXPECT_THAT(Requests(), ElementsAre());
}

TEST_F(WrapTest, TheFeederIsAskedOnlyOutsideATransfer) {
  struct Case {
    const char* script;
    DWORD status;
  } cases[] = {
      {"", QPHARDWARE_STATUS_ADF_PAGE},
      {"empty\n", QPHARDWARE_STATUS_ADF_EMPTY},
      {"throw getcurrent 0x1003\n", QPHARDWARE_STATUS_FAIL},
      {"refuse getcurrent 0x1003 5\n", QPHARDWARE_STATUS_ADF_PAGE},
  };
  // Each case asks right after the open, in state 4, where the source is always queried. A thrown
  // error on 0x1003 maps to FAIL, while a refusal with condition 5 still reports a page.
  for (const Case& c : cases) {
    Script(c.script);
    CTWAINwrapOver wrap;
    _QPSCANINFO info = Description(QPSCANMODE_GREY, 0);
    ASSERT_EQ(wrap.Initialize(&info, SourcePath().c_str()), QPHARDWARE_STATUS_OK) << c.script;
    Requests();
    EXPECT_EQ(wrap.GetADFStatus(), c.status) << c.script;
    EXPECT_THAT(Requests(), IsSupersetOf({"DG_CONTROL DAT_CAPABILITY MSG_GETCURRENT 0x1002"}));
    wrap.Uninitialize(&info);
  }
  Script("pages 2\n");
  _QPSCANINFO info = Description(QPSCANMODE_GREY, 0);
  ASSERT_EQ(InitAndConfig(&info), QPHARDWARE_STATUS_OK);
  ASSERT_EQ(m_wrap.Start(&info), QPHARDWARE_STATUS_OK);
  DWORD status;
  // One block of 30 grey rows reads the whole first page.
  ReadImage(&info, 52 * 30, &status);
  ASSERT_EQ(m_wrap.Finish(&info), QPHARDWARE_STATUS_OK);
  Requests();
  // In state 6, with an image pending, the feeder is known to hold a page and the source gets no
  // question.
  EXPECT_EQ(m_wrap.GetADFStatus(), QPHARDWARE_STATUS_ADF_PAGE);  // a page pending: the source is not asked
  EXPECT_THAT(Requests(), ElementsAre());
}

TEST_F(WrapTest, TransfersAreAwaitedHoweverTheSourceAnnouncesThem) {
  struct Case {
    const char* script;
    DWORD status;
  } cases[] = {
      {"xferready callback\n", QPHARDWARE_STATUS_OK},
      {"xferready closedsreq\n", QPHARDWARE_STATUS_USERCANCEL},
      {"empty\n", QPHARDWARE_STATUS_ADF_EMPTY},
      {"fail 0x0009 0x0502 20\n", QPHARDWARE_STATUS_PAPERJAM},
  };
  // Start returns once the transfer is ready, however the script announces it: a callback gives
  // OK, a close request gives a user cancel, an empty feeder gives ADF_EMPTY, and a failure with
  // condition 20 gives a paper jam.
  for (const Case& c : cases) {
    Script(c.script);
    CTWAINwrapOver wrap;
    _QPSCANINFO info = Description(QPSCANMODE_GREY, 0);
    ASSERT_EQ(wrap.Initialize(&info, SourcePath().c_str()), QPHARDWARE_STATUS_OK);
    ASSERT_EQ(wrap.Config(&info), QPHARDWARE_STATUS_OK);
    EXPECT_EQ(wrap.Start(&info), c.status) << c.script;
    wrap.Uninitialize(&info);
    // Whatever Start returned, Uninitialize closes the source last.
    EXPECT_EQ(Requests().back(), "DG_CONTROL DAT_IDENTITY MSG_CLOSEDS");
  }
  // Announced in the event loop: a thread message the source claims.
  Script("xferready event\n");
  _QPSCANINFO info = Description(QPSCANMODE_GREY, 0);
  ASSERT_EQ(InitAndConfig(&info), QPHARDWARE_STATUS_OK);
  // The message is posted to the test's own thread before Start. Start's wait picks it up and
  // hands it to the source through MSG_PROCESSEVENT.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), 0x0400, 0, 0));
  EXPECT_EQ(m_wrap.Start(&info), QPHARDWARE_STATUS_OK);
  EXPECT_THAT(Requests(), Contains("DG_CONTROL DAT_EVENT MSG_PROCESSEVENT"));
}

// An open that fails with condition 4 maps to DRIVERBUSY and with 23 to NOTFOUND. Condition 9, a
// missing second entry and a thrown feeder setting all give FAIL.
TEST_F(WrapTest, OpenFailuresMapToTheApplicationsStatus) {
  struct Case {
    const char* script;
    DWORD status;
  } cases[] = {
      {"no-ds2\n", QPHARDWARE_STATUS_FAIL},
      {"fail 0x0003 0x0401 4\n", QPHARDWARE_STATUS_DRIVERBUSY},
      {"fail 0x0003 0x0401 23\n", QPHARDWARE_STATUS_NOTFOUND},
      {"fail 0x0003 0x0401 9\n", QPHARDWARE_STATUS_FAIL},
      {"throw set 0x103b\n", QPHARDWARE_STATUS_FAIL},
      {"refuse set 0x103b 13\n", QPHARDWARE_STATUS_OK},  // other failures of the feeder settings are accepted
  };
  for (const Case& c : cases) {
    Script(c.script);
    CTWAINwrapOver wrap;
    _QPSCANINFO info = Description(QPSCANMODE_GREY, 0);
    EXPECT_EQ(wrap.Initialize(&info, SourcePath().c_str()), c.status) << c.script;
    // Only a successful open takes identifier 1 and enters it in the map. A failed one leaves 0
    // and no entry.
    EXPECT_EQ(wrap.InstanceId(), c.status == QPHARDWARE_STATUS_OK ? 1u : 0u);
    EXPECT_EQ(CTWAINSessionMap::Contains(1), c.status == QPHARDWARE_STATUS_OK);
    wrap.Uninitialize(&info);
  }
  CTWAINwrapOver wrap;
  // A path with no library behind it fails, as does a null path.
  EXPECT_EQ(wrap.Initialize(nullptr, L"/nonexistent/FvTwainDS.so"), QPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(wrap.Initialize(nullptr, nullptr), QPHARDWARE_STATUS_FAIL);
}

// Identifiers go to the smallest free number. After 1 is released, the third wrapper takes 1 even
// though 2 is still held.
TEST_F(WrapTest, TwoWrappersTakeTheSmallestFreeIdentifiers) {
  CTWAINwrapOver second, third;
  ASSERT_EQ(m_wrap.Initialize(nullptr, SourcePath().c_str()), QPHARDWARE_STATUS_OK);
  ASSERT_EQ(second.Initialize(nullptr, SourcePath().c_str()), QPHARDWARE_STATUS_OK);
  EXPECT_EQ(m_wrap.InstanceId(), 1u);
  EXPECT_EQ(second.InstanceId(), 2u);
  m_wrap.Uninitialize(nullptr);
  ASSERT_EQ(third.Initialize(nullptr, SourcePath().c_str()), QPHARDWARE_STATUS_OK);
  EXPECT_EQ(third.InstanceId(), 1u);
}

// A job begun while the last one is open (mid-page here) ends that one
// first: its source is closed and its identifier freed, so no entry of the
// map is left for a session that is gone.
TEST_F(WrapTest, ASecondInitializeEndsTheOpenJobFirst) {
  Script("pages 2\n");
  _QPSCANINFO info = Description(QPSCANMODE_GREY, 0);
  ASSERT_EQ(InitAndConfig(&info), QPHARDWARE_STATUS_OK);
  ASSERT_EQ(m_wrap.Start(&info), QPHARDWARE_STATUS_OK);
  Requests();
  // This is the same wrapper, opened again mid-page on the first of two pages.
  ASSERT_EQ(m_wrap.Initialize(&info, SourcePath().c_str()), QPHARDWARE_STATUS_OK);
  const std::vector<std::string> requests = Requests();
  ASSERT_GE(requests.size(), 4u);
  // The old job is ended first. The one image still pending is ended, transfers are reset, the
  // source is disabled and then closed, all before the new open.
  EXPECT_THAT(std::vector<std::string>(requests.begin(), requests.begin() + 4),
              ElementsAre("DG_CONTROL DAT_PENDINGXFERS MSG_ENDXFER count=1", "DG_CONTROL DAT_PENDINGXFERS MSG_RESET",
                          "DG_CONTROL DAT_USERINTERFACE MSG_DISABLEDS", "DG_CONTROL DAT_IDENTITY MSG_CLOSEDS"));
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "DG_CONTROL DAT_IDENTITY MSG_OPENDS"), 1);
  // The new job reuses identifier 1 rather than taking 2, so the map holds only the live session.
  EXPECT_EQ(m_wrap.InstanceId(), 1u);
  EXPECT_FALSE(CTWAINSessionMap::Contains(2));
  EXPECT_EQ(m_wrap.Session()->State(), 4);
  EXPECT_EQ(m_wrap.GetADFStatus(), QPHARDWARE_STATUS_ADF_PAGE);  // the new job's feeder is asked afresh

  // The new job scans, and its end leaves the map empty.
  ASSERT_EQ(m_wrap.Config(&info), QPHARDWARE_STATUS_OK);
  ASSERT_EQ(m_wrap.Start(&info), QPHARDWARE_STATUS_OK);
  DWORD status = 0;
  // 30 grey rows of 52 bytes make 1560 bytes.
  EXPECT_EQ(ReadImage(&info, 52 * 30, &status).size(), 52u * 30u);
  EXPECT_EQ(status, QPHARDWARE_STATUS_OK);
  m_wrap.Uninitialize(&info);
  EXPECT_FALSE(CTWAINSessionMap::Contains(1));
  EXPECT_EQ(CTWAINSessionMap::SmallestFreeId(), 1u);
}

// Results that share an upper part map by their low part. 0x140001 is a paper jam but 0x140005 is
// FAIL. 6 and 0xD0002 count as success.
TEST(WrapResults, MapTWAINResultFollowsTheTable) {
  CTWAINwrap wrap;
  const struct {
    TW_UINT32 result;
    DWORD status;
  } cases[] = {
      {0, QPHARDWARE_STATUS_OK},
      {0xD0002, QPHARDWARE_STATUS_OK},
      {6, QPHARDWARE_STATUS_OK},
      {3, QPHARDWARE_STATUS_USERCANCEL},
      {0x30001, QPHARDWARE_STATUS_OUT_OF_MEMORY},
      {0x40001, QPHARDWARE_STATUS_DRIVERBUSY},
      {0x140001, QPHARDWARE_STATUS_PAPERJAM},
      {0x150001, QPHARDWARE_STATUS_DOUBLE_FEED},
      {0x170001, QPHARDWARE_STATUS_NOTFOUND},
      {0x180001, QPHARDWARE_STATUS_LIDOPEN},
      {0x1D0001, QPHARDWARE_STATUS_ADF_EMPTY},
      {0x80000001, QPHARDWARE_STATUS_DOCSKEW},
      {0x20001, QPHARDWARE_STATUS_FAIL},
      {0x140005, QPHARDWARE_STATUS_FAIL},
      {1, QPHARDWARE_STATUS_FAIL},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap.MapTWAINResult(c.result), c.status) << std::hex << c.result;
}

TEST(WrapToneTables, TheModelsTablesRiseThroughTheirAnchors) {
  CTWAINwrapOver over;
  CTWAINwrap base;
  BYTE table[256];
  // A 255-byte table is refused, since the table needs 256 entries.
  EXPECT_FALSE(over.GetToneTable(1, nullptr, table, 255));
  // The base wrapper gives no table even with room for 256 entries.
  EXPECT_FALSE(base.GetToneTable(1, nullptr, table, 256));
  const struct {
    int type, lastZero, firstFull, at32, at64, at128, at192;
  } cases[] = {{1, 10, 210, 79, 140, 205, 245},
               {2, 10, 204, 87, 147, 214, 249},
               {0x103, 8, 215, 92, 149, 214, 245},  // the type's low byte counts
               {0, 16, 228, 53, 115, 187, 234},
               {7, 16, 228, 53, 115, 187, 234}};
  for (const auto& c : cases) {
    ASSERT_TRUE(over.GetToneTable(c.type, nullptr, table, 256));
    // lastZero is the last entry at 0 and firstFull the first at 255, so each table starts rising
    // and reaches full exactly there.
    EXPECT_EQ(table[c.lastZero], 0) << c.type;
    EXPECT_GT(table[c.lastZero + 1], 0) << c.type;
    EXPECT_EQ(table[c.firstFull], 255) << c.type;
    EXPECT_LT(table[c.firstFull - 1], 255) << c.type;
    EXPECT_EQ(table[32], c.at32);
    EXPECT_EQ(table[64], c.at64);
    EXPECT_EQ(table[128], c.at128);
    EXPECT_EQ(table[192], c.at192);
    // Each table never falls from one entry to the next.
    for (int i = 1; i < 256; ++i) EXPECT_GE(table[i], table[i - 1]) << c.type << " at " << i;
  }
}

}  // namespace
