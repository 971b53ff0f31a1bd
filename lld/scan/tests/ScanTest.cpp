// The scan path against the simulated scanner over the real device file:
// sessions of front, back and two-sided sheets block by block, the bytes
// against the simulator's pattern, the metadata by XPath, the device
// conditions, control sheets and the commands the preparation sends.
//
// Divisions: sessions; conditions; control sheets, separation sheets and
// patch codes.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/CQRNFolvanixLLD.h"
#include "device_key.h"
#include "fvsim/scanner.h"
#include "fvsim/sheets.h"
#include "fvtest/settings_request.h"
#include "fvtest/temp_root.h"
#include "fvtest/xpath.h"
#include "platform/codec.h"
#include "platform/handle.h"
#include "platform/sysinfo.h"
#include "settings/DeviceStoredValues.h"
#include "tests/fresh_process.h"

namespace {

using fvsim::Bytes;
using fvsim::Side;

// Gives the tests the members a client cannot see.
class TestLLD : public CScannerLLD {
 public:
  using CScannerLLD::CScannerLLD;
  // The records the next session copies (front, back).
  WindowDescriptor* Windows() { return m_Settings.GetWindowDescription(); }
  // Picks the flag record of the active document source: index 1 when the second source is active,
  // 0 otherwise. The tests set exclusion flags here after Start and before the first Read, as they
  // do with Windows().
  DocumentSourceFlags& Source() { return m_Settings.m_SourceFlags[m_Settings.m_bSecondSourceActive ? 1 : 0]; }
  // A reference, so a test can switch the patch setting on in place; the separation and patch test
  // sets it to 1 before reading.
  BYTE& PatchPresent() { return m_Settings.m_byBarcodePresent; }
  // Gives an empty text when GetCurrent gives null, so a Doc can always be built from it. The
  // control-sheet tests read from it the stream type the driver stored for the next session.
  std::wstring Current() const { return m_Settings.GetCurrent() ? m_Settings.GetCurrent() : L""; }
};

using Doc = fvtest::XmlDoc;

// The outcome of one Read call: its error code, the boundary it reported, the bytes it wrote, and
// its metadata text (empty when Read gave no document).
struct Block {
  LLDError result;
  // boundaryBlock for a block inside an image; the batch test expects 2, 3 and 6 where sides,
  // sheets and the session end.
  DWORD boundary;
  // Sized to the capacity before the call, then shrunk to the size Read reports.
  Bytes data;
  std::wstring meta;
};

// A settings request for the ADF: sides "front", "back" or "duplex"; the
// stream type per side; resolution; JPEG transfer; more ADF-level XML.
std::wstring Request(const std::string& sides, const std::string& frontType = "Gray",
                     const std::string& backType = "", int dpi = 100, bool jpeg = false,
                     const std::string& adfExtra = "") {
  // The front is set for every sides value but "back", and the back for every value but "front",
  // so "duplex" sets both. An empty backType copies frontType: Request("duplex", "Color") asks for
  // Color on both sides.
  fvtest::AdfRequest r;
  r.front = {sides != "back", frontType, dpi, jpeg};
  r.back = {sides != "front", backType.empty() ? frontType : backType, dpi, jpeg};
  // Passed through to the request builder for the ADF part, as the hand-fed test does with its
  // AutoFeed element.
  r.adfExtra = adfExtra;
  return fvtest::SettingsRequest(r);
}

// Each test starts from a fresh driver process. Start builds the simulator, feeder, present event
// and driver in that order, and TearDown releases the driver before the simulator, so a test may
// call TearDown and SetUp itself to run another scenario.
class Scan : public fvtest::RootTest {
 protected:
  // Only checks for a fresh process; the simulator and driver wait for Start, so each test chooses
  // its own scenario and request.
  void SetUp() override { ASSERT_TRUE(lldtest::FreshDriverProcess()); }
  // Resetting empty unique_ptrs does nothing, so a test may call this before any Start, as the
  // looped tests do on their first pass.
  void TearDown() override {
    m_lld.reset();
    m_sim.reset();
    // The present event is closed only when Start created one.
    if (m_present) ::CloseHandle(m_present);
  }

  // Starts the simulator with the scenario, opens and configures the driver.
  void Start(const std::string& scenario, const std::wstring& request) {
    // The scenario is parsed before any device exists, so a malformed one fails with the parser's
    // message.
    fvsim::Scenario s;
    std::string error;
    ASSERT_TRUE(fvsim::Scenario::Parse(scenario, &s, &error)) << error;
    // The simulator starts with default options; the sheets come from the feeder installed on its
    // engine.
    m_sim = fvsim::SimulatedScanner::Start({});
    ASSERT_TRUE(m_sim);
    m_feeder = std::make_unique<fvsim::SheetFeeder>(s);
    m_feeder->Install(m_sim->Engine());
    // Made from the same interface path the driver opens, and kept until TearDown.
    m_present = fvinstall::CreatePresentEvent(m_sim->InterfacePath());
    ASSERT_NE(m_present, nullptr);
    m_lld = std::make_unique<TestLLD>(m_sim->InterfacePath());
    ASSERT_EQ(m_lld->OpenScanner(), errOK);
    const LLDError set = m_lld->SetScannerCurrentString(request.c_str());
    // errValueAdjusted is accepted as well: the driver may adjust a requested value and still take
    // the settings.
    ASSERT_TRUE(set == errOK || set == errValueAdjusted) << set;
    DWORD timeout = 0;
    // The timeout is a DWORD of 0, passed by address with its size. The tests then read from a
    // locked driver, and several check that it is still statusLocked afterwards.
    ASSERT_EQ(m_lld->LockScanner(&timeout, sizeof timeout), errOK);
  }
  // One Read into a buffer of capacity bytes. A capacity below one line is refused with
  // errInvalidParameter, which two tests use to get the windows set up before reading.
  Block ReadBlock(SIZE_T capacity = 50000) {
    Block b{errOK, 0, Bytes(capacity), L""};
    SIZE_T size = capacity;
    // Null before the call, so a Read that gives no metadata leaves b.meta empty; SysFreeString on
    // null does nothing.
    BSTR meta = nullptr;
    // size goes in as the capacity and comes back as the number of bytes written.
    b.result = m_lld->Read(b.data.data(), &size, &meta, &b.boundary);
    b.data.resize(size);
    if (meta) b.meta.assign(meta, ::SysStringLen(meta));
    ::SysFreeString(meta);
    return b;
  }
  // Reads blocks until the session ends or a call fails.
  std::vector<Block> ReadSession(SIZE_T capacity = 50000) {
    // Stops at the first failed call or at boundarySession, keeping that block last so tests can
    // check its result and boundary.
    std::vector<Block> blocks;
    // The guard of 10000 reads turns a session that never ends into a test failure instead of a
    // hang.
    for (int guard = 0; guard < 10000; ++guard) {
      blocks.push_back(ReadBlock(capacity));
      if (blocks.back().result != errOK || blocks.back().boundary == boundarySession) return blocks;
    }
    ADD_FAILURE() << "the session does not end";
    return blocks;
  }
  // The images of the blocks, by (page, side), in the order they ended.
  struct Image {
    int page;
    Side side;
    Bytes data;
    std::wstring lastMeta;
  };
  // Joins the blocks of each image by the Page and Side in their metadata. Keying by (page, side)
  // lets duplex blocks that alternate sides still join in order.
  static std::vector<Image> Images(const std::vector<Block>& blocks) {
    std::vector<Image> done;
    std::map<std::pair<int, int>, Bytes> open;
    for (const auto& b : blocks) {
      // Failed reads are skipped; their bytes join no image.
      if (b.result != errOK) continue;
      Doc meta(b.meta);
      const int page = meta.Int("/Result/Address/Page");
      // Any side not named Back counts as the front.
      const int side = meta["/Result/Address/Side"] == "Back" ? 1 : 0;
      auto& bytes = open[{page, side}];
      bytes.insert(bytes.end(), b.data.begin(), b.data.end());
      // An image is complete at the first block whose boundary is not boundaryBlock, and it keeps
      // that block's metadata as lastMeta.
      if (b.boundary != boundaryBlock) {
        done.push_back({page, static_cast<Side>(side), bytes, b.meta});
        // Erasing the entry lets a later image with the same key start from empty. Images still
        // open when the blocks run out are not returned.
        open.erase({page, side});
      }
    }
    return done;
  }
  // The expected bytes for a sheet and side, built from the geometry of the last window the driver
  // set for that side. It holds only once the driver has sent its windows.
  Bytes Pattern(unsigned sheet, Side side) const {
    return fvsim::PatternImage(m_feeder->LastWindow(side)->Geometry(), sheet, side);
  }
  // Every command the engine recorded since it started or since the last ClearRecord.
  std::vector<fvsim::RecordedCommand> Commands() const { return m_sim->Engine().Record(); }

  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  std::unique_ptr<fvsim::SheetFeeder> m_feeder;
  std::unique_ptr<TestLLD> m_lld;
  HANDLE m_present = nullptr;
};

// ---- Sessions ------------------------------------------------------------------

TEST_F(Scan, FrontBackAndDuplexBatchesDeliverEveryImageWholeInOrder) {
  // perSheet lists the sides each sheet yields; a back-only session still yields one image per
  // sheet.
  const struct {
    const char* sides;
    std::vector<Side> perSheet;
  } cases[] = {
      {"front", {Side::kFront}},
      {"back", {Side::kBack}},
      {"duplex", {Side::kFront, Side::kBack}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sides);
    // TearDown, then SetUp, gives each case a fresh process, simulator and driver.
    TearDown();
    SetUp();
    Start("sheets 3\nstripe 7000", Request(c.sides));
    const auto blocks = ReadSession();
    ASSERT_EQ(blocks.back().result, errOK);
    const auto images = Images(blocks);
    // Three sheets times one or two sides: 3 images for front or back, 6 for duplex.
    ASSERT_EQ(images.size(), 3 * c.perSheet.size());
    // Boundaries: blocks are 1; each sheet's first finished side 2 (duplex),
    // its last 3, and the last sheet's last 6.
    std::vector<DWORD> ends;
    for (const auto& b : blocks)
      if (b.boundary != boundaryBlock) ends.push_back(b.boundary);
    // Duplex: each sheet ends 2, then 3, except that the last sheet's second end is 6, giving six
    // ends. Simplex ends each sheet once: 3, 3, 6.
    const std::vector<DWORD> expected =
        c.perSheet.size() == 2 ? std::vector<DWORD>{2, 3, 2, 3, 2, 6} : std::vector<DWORD>{3, 3, 6};
    EXPECT_EQ(ends, expected);
    for (size_t i = 0; i < images.size(); ++i) {
      const auto& image = images[i];
      // Images come in sheet order, perSheet.size() to a sheet. For duplex, i = 3 gives 3 / 2 + 1
      // = sheet 2.
      const unsigned sheet = static_cast<unsigned>(i / c.perSheet.size() + 1);
      EXPECT_EQ(image.page, static_cast<int>(sheet));
      EXPECT_EQ(image.data, Pattern(sheet, image.side)) << "sheet " << sheet << " side " << int(image.side);
      const Doc meta(image.lastMeta);
      EXPECT_EQ(meta["/Result/ImageSize"], std::to_string(image.data.size()));
      // Image is i + 1 for front and duplex. A back-only session adds i + 1 again, so its three
      // images are numbered 2, 4 and 6.
      EXPECT_EQ(meta["/Result/Address/Image"],
                std::to_string(i + 1 + (c.perSheet.size() == 1 && c.sides[0] == 'b' ? i + 1 : 0)))
          << "back-only sessions count the dropped front images too";
      EXPECT_EQ(meta["/Result/Address/ScanMode"], c.perSheet.size() == 2 ? "Duplex" : "Simplex");
    }
    if (c.perSheet.size() == 2) {
      // The stripes make the sides alternate within a sheet.
      int turns = 0;
      // Six images each kept whole in turn would change side at most five times, at image ends.
      // More than six turns shows blocks of the two sides interleaved within sheets.
      for (size_t i = 1; i < blocks.size(); ++i)
        turns +=
            Doc(blocks[i].meta)["/Result/Address/Side"] != Doc(blocks[i - 1].meta)["/Result/Address/Side"];
      EXPECT_GT(turns, 6);
    }
    // The driver stays locked after the session ends.
    EXPECT_EQ(m_lld->GetStatusMember(), statusLocked);
  }
}

// A device whose buffer gives the host a stripe of at most one line a read:
// a 150 dpi page comes line by line, whole, in a few thousand commands.
TEST_F(Scan, AStripeOfOneBytePerReadStillGivesWholeLines) {
  // One 150 dpi front side. Each Read has room for a megabyte, so the one-line blocks checked
  // below come from the device, not from the capacity.
  Start("stripe 1\nsheets 1", Request("front", "Gray", "", 150));
  const auto started = std::chrono::steady_clock::now();
  const auto blocks = ReadSession(1 << 20);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(blocks.back().result, errOK);
  ASSERT_EQ(blocks.back().boundary, boundarySession);
  const auto images = Images(blocks);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].data, Pattern(1, Side::kFront));
  const DWORD bpl = m_feeder->LastWindow(Side::kFront)->Geometry().BytesPerLine();
  for (const auto& b : blocks) {
    // Empty blocks are allowed; only those with data must each be exactly one whole line.
    if (!b.data.empty()) {
      ASSERT_EQ(b.data.size(), bpl);
    }
  }
  // The few thousand commands of the whole session must finish within a minute.
  EXPECT_LT(seconds, 60);
}

// A device that scans at its own rate: the driver reads what is there,
// waits for the rest and loses nothing.
TEST_F(Scan, APacedDeviceIsReadAsItScans) {
  // 100 dpi letter: 1100 lines a side, a tenth of a second each.
  Start("pace 11000\nsheets 3", Request("duplex"));
  const auto started = std::chrono::steady_clock::now();
  const auto blocks = ReadSession(1 << 20);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(blocks.back().result, errOK);
  ASSERT_EQ(blocks.back().boundary, boundarySession);
  const auto images = Images(blocks);
  ASSERT_EQ(images.size(), 6u);
  for (const auto& image : images)
    EXPECT_EQ(image.data, Pattern(static_cast<unsigned>(image.page), image.side)) << image.page;
  // Three duplex sheets of 1100 lines at a tenth of a second each bound the time from below.
  EXPECT_GE(seconds, 0.28) << "three sheets cannot come faster than the device scans them";
  int polls = 0;
  // Counts the commands with opcode 0x34; at least three are expected, one per sheet.
  for (const auto& c : Commands()) polls += c.opcode() == 0x34;
  EXPECT_GE(polls, 3) << "the driver waited for each sheet's data";
}

TEST_F(Scan, MetadataOfAMiddleAndALastBlock) {
  Start("sheets 1", Request("front", "Gray", "", 100));
  // The blocks are 100 lines of the window's bytes per line.
  DWORD bpl = 0, lines = 0;
  {
    const Block probe = ReadBlock(1);  // below one line: refused, nothing read
    EXPECT_EQ(probe.result, errInvalidParameter);
    // Taken after the probe, once the driver has prepared and sent the window; the 100-line blocks
    // below are sized from it.
    const auto g = m_feeder->LastWindow(Side::kFront)->Geometry();
    bpl = g.BytesPerLine();
    lines = g.lines;
  }
  const auto blocks = ReadSession(100 * bpl);
  // At least a first, a middle and a last block.
  ASSERT_GE(blocks.size(), 3u);
  const Doc middle(blocks[1].meta);
  const std::string image = std::to_string(bpl * lines);
  EXPECT_EQ(blocks[1].boundary, boundaryBlock);
  EXPECT_EQ(middle["/Result/Address/Page"], "1");
  EXPECT_EQ(middle["/Result/Address/Image"], "1");
  EXPECT_EQ(middle["/Result/Address/Side"], "Front");
  EXPECT_EQ(middle["/Result/Address/LineOffset"], "100");
  EXPECT_EQ(middle["/Result/Address/NumberOfLines"], "100");
  EXPECT_EQ(middle["/Result/Address/ByteOffset"], std::to_string(100 * bpl));
  EXPECT_EQ(middle["/Result/Address/NumberOfBytes"], std::to_string(100 * bpl));
  EXPECT_EQ(middle["/Result/Address/DocumentSource"], "ADF");
  EXPECT_EQ(middle["/Result/Address/ImageSource"], "Front1");
  EXPECT_EQ(middle["/Result/Address/Stream"], "Gray1");
  EXPECT_EQ(middle["/Result/Address/USB_VID"], "2F3A");
  EXPECT_EQ(middle["/Result/Format/Pixels"], "SingleChannel");
  EXPECT_EQ(middle["/Result/Format/Interleave"], "Pixel") << "the template's value stays";
  EXPECT_EQ(middle["/Result/Format/Compression"], "None");
  EXPECT_EQ(middle["/Result/Format/BytesPerLine"], std::to_string(bpl));
  EXPECT_EQ(middle["/Result/Format/BitsPerPixel"], "8");
  // Width equals bpl because 8-bit gray has one byte per pixel.
  EXPECT_EQ(middle["/Result/ImageDimensions/Width"], std::to_string(bpl));
  // A middle block reports Length and ImageSize as 0; only the image end gives them.
  // EstimateLength and EstimateImageSize already carry the window's line count and bpl * lines.
  EXPECT_EQ(middle["/Result/ImageDimensions/Length"], "0");
  EXPECT_EQ(middle["/Result/ImageSize"], "0");
  EXPECT_EQ(middle["/Result/Resolutions/X"], "100");
  EXPECT_EQ(middle["/Result/EstimateLength"], std::to_string(lines));
  EXPECT_EQ(middle["/Result/EstimateImageSize"], image);
  EXPECT_FALSE(middle.Has("/Result/ControlSheet"));

  const Doc last(blocks.back().meta);
  EXPECT_EQ(blocks.back().boundary, boundarySession);
  EXPECT_EQ(last["/Result/Address/Image"], "1") << "the image end has counted it already";
  EXPECT_EQ(last["/Result/ImageDimensions/Length"], std::to_string(lines));
  EXPECT_EQ(last["/Result/ImageSize"], image);
  // The last block starts at the image size less its own bytes: with 1100 lines of 200 bytes and a
  // last block of 100 lines, that is 220000 - 20000 = 200000.
  EXPECT_EQ(last["/Result/Address/ByteOffset"], std::to_string(bpl * lines - blocks.back().data.size()));
}

TEST_F(Scan, AnEmptyFeederFailsEachSessionStartAndPreparesAgain) {
  Start("", Request("front"));
  // Cleared after Start, so the count below covers only the two failed reads.
  m_sim->Engine().ClearRecord();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With no sheet, each Read fails at a session boundary with no data, and the driver does not
    // stay failed: the next Read prepares again.
    const Block b = ReadBlock();
    EXPECT_EQ(b.result, 7);
    EXPECT_EQ(b.boundary, boundarySession);
    EXPECT_TRUE(b.data.empty());
  }
  int preparations = 0;
  // A preparation shows as opcode 0x28 with cdb[2] 0x93, the "28.93" entry of the preparation
  // trace; two reads must give two.
  for (const auto& c : Commands()) preparations += c.opcode() == 0x28 && c.cdb[2] == 0x93;
  EXPECT_EQ(preparations, 2) << "the support information is read by each preparation";
}

TEST_F(Scan, PreparationSendsItsCommandsInOrder) {
  Start("sheets 1", Request("duplex"));
  m_sim->Engine().ClearRecord();
  const Block b = ReadBlock();
  ASSERT_EQ(b.result, errOK);
  std::vector<std::string> trace;
  for (const auto& c : Commands()) {
    char name[16];
    // Reads (0x28) and opcodes from 0xE0 up are named with cdb[2] after a dot, such as "28.93";
    // other commands by their opcode alone.
    std::snprintf(name, sizeof name, c.cdb[0] == 0x28 || c.cdb[0] >= 0xE0 ? "%02X.%02X" : "%02X", c.cdb[0],
                  c.cdb[2]);
    std::string entry = name;
    // For 0x24, byte 8 of the data sent marks the side (0x80 back, otherwise front), and "-" means
    // no data was sent.
    if (c.cdb[0] == 0x24) entry += c.dataOut.empty() ? "-" : c.dataOut[8] == 0x80 ? "B" : "F";
    // For 0x28 with cdb[2] 0x80, cdb[5] 0x80 marks the back.
    if (c.cdb[0] == 0x28 && c.cdb[2] == 0x80) entry += c.cdb[5] == 0x80 ? "B" : "F";
    trace.push_back(entry);
    // The trace stops at the first 0x1B, the last entry the expected list names.
    if (c.cdb[0] == 0x1B) break;
  }
  // Gray: one gamma table per side, front first.
  const std::vector<std::string> expected = {"00",  "24-",    "24-", "28.93",  "2A",    "2A",
                                             "24F", "28.80F", "24B", "28.80B", "28.81", "1B"};
  EXPECT_EQ(trace, expected);
}

// ---- Conditions ----------------------------------------------------------------

TEST_F(Scan, AJamOnTheSecondSheetComesAfterTheFirstSheetWhole) {
  // Sheet 2 jams, so only sheet 1's two images arrive whole. The last read fails with errPaperJam
  // at the session boundary, without metadata, and the driver stays locked.
  Start("sheet\nsheet jam\nsheet", Request("duplex"));
  const auto blocks = ReadSession();
  const auto images = Images(blocks);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].data, Pattern(1, images[0].side));
  EXPECT_EQ(images[1].data, Pattern(1, images[1].side));
  EXPECT_EQ(blocks.back().result, errPaperJam);
  EXPECT_EQ(blocks.back().boundary, boundarySession);
  EXPECT_TRUE(blocks.back().meta.empty());
  EXPECT_EQ(m_lld->GetStatusMember(), statusLocked);
}

TEST_F(Scan, HandFedSheetsWaitWithoutSkippingPageNumbers) {
  // late=3: the document read and two buffer polls of the first attempt miss it.
  Start(
      "sheet\nsheet late=3\nsheet",
      Request(
          "front", "Gray", "", 100, false,
          "<AutoFeed><IsEnabled><Enum><Value IsCurrent=\"true\">Off</Value></Enum></IsEnabled></AutoFeed>"));
  // The (result, boundary) pair of every call, and the Page of each successful one.
  std::vector<std::pair<LONG, DWORD>> calls;
  std::vector<int> pages;
  for (int guard = 0; guard < 200; ++guard) {
    const Block b = ReadBlock(200000);
    calls.emplace_back(b.result, b.boundary);
    if (b.result == errOK) pages.push_back(Doc(b.meta).Int("/Result/Address/Page"));
    if (b.boundary == boundarySession) break;
  }
  // While sheet 2 is late, one call returns 68 at a sheet boundary. Sheets 2 and 3 then follow
  // with pages 2 and 3, no number skipped, and the last call fails with 7 at the session end.
  const std::vector<std::pair<LONG, DWORD>> expected = {{0, 3}, {68, 3}, {0, 3}, {0, 3}, {7, 6}};
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(pages, (std::vector<int>{1, 2, 3}));
}

TEST_F(Scan, DoubleFeedContinuesWithItsErrorInTheMetadataOrStops) {
  for (const bool goOn : {true, false}) {
    SCOPED_TRACE(goOn ? "continue" : "stop");
    TearDown();
    SetUp();
    Start("sheet\nsheet double-feed\nsheet", Request("duplex"));
    for (int side = 0; side < 2; ++side) {
      // Bit 0x10 of bySupportedFeatures_0x38 turns on double-feed detection, as in the no-sense
      // test.
      m_lld->Windows()[side].bySupportedFeatures_0x38 |= 0x10;
      // byMirrorImage 0x08 makes the scan go on with code 70 in the metadata; without it, the scan
      // stops with 10.
      m_lld->Windows()[side].byMirrorImage = goOn ? 0x08 : 0x00;
    }
    const auto blocks = ReadSession();
    const auto images = Images(blocks);
    if (goOn) {
      ASSERT_EQ(blocks.back().result, errOK);
      ASSERT_EQ(images.size(), 6u);
      // The sheet's last image carries the condition.
      for (size_t i = 0; i < images.size(); ++i) {
        const Doc meta(images[i].lastMeta);
        // Images are in the order they ended, two to a sheet, so index 3 is sheet 2's
        // last-finished side, the only one carrying ErrorCode.
        EXPECT_EQ(meta.Has("/Result/ErrorCode"), i == 3) << i;
        EXPECT_EQ(images[i].data, Pattern(static_cast<unsigned>(images[i].page), images[i].side));
      }
      const Doc flagged(images[3].lastMeta);
      EXPECT_EQ(flagged["/Result/Address/Page"], "2");
      EXPECT_EQ(flagged["/Result/ErrorCode"], "70");
      EXPECT_EQ(flagged["/Result/Description"], "Multiple pages were fed through the ADF at one time.");
      int scans = 0;
      // Two 0x1B commands: the first start and one restart after the double feed.
      for (const auto& c : Commands()) scans += c.opcode() == 0x1B;
      EXPECT_EQ(scans, 2) << "the device is started again after the double feed";
    } else {
      // Stopping fails the last read with 10. Sheet 2's first-finished side is still delivered
      // whole, giving three images.
      EXPECT_EQ(blocks.back().result, 10);
      EXPECT_EQ(blocks.back().boundary, boundarySession);
      EXPECT_EQ(images.size(), 3u) << "sheet 1 and the side of sheet 2 that ended first";
    }
  }
}

TEST_F(Scan, AFoldedCornerGoesOnWithItsErrorAndAnOpenCoverEndsTheSession) {
  {
    SCOPED_TRACE("folded corner");
    Start("sheet\nsheet folded-corner\nsheet", Request("duplex"));
    // With bit 0x10 of byMirrorImage on both windows, a folded corner goes on and marks sheet 2's
    // last image with 72.
    for (int side = 0; side < 2; ++side) m_lld->Windows()[side].byMirrorImage |= 0x10;
    const auto blocks = ReadSession();
    ASSERT_EQ(blocks.back().result, errOK);
    const auto images = Images(blocks);
    ASSERT_EQ(images.size(), 6u);
    for (size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(Doc(images[i].lastMeta).Has("/Result/ErrorCode"), i == 3) << i;
      EXPECT_EQ(images[i].data, Pattern(static_cast<unsigned>(images[i].page), images[i].side));
    }
    const Doc flagged(images[3].lastMeta);
    EXPECT_EQ(flagged["/Result/Address/Page"], "2");
    EXPECT_EQ(flagged["/Result/ErrorCode"], "72");
  }
  TearDown();
  SetUp();
  {
    SCOPED_TRACE("cover open");
    Start("sheet\nsheet cover-open\nsheet", Request("duplex"));
    const auto blocks = ReadSession();
    const auto images = Images(blocks);
    // The cover opening on sheet 2 leaves only sheet 1's two images; the last read fails with 4
    // and the driver stays locked.
    ASSERT_EQ(images.size(), 2u);
    for (const auto& image : images) EXPECT_EQ(image.data, Pattern(1, image.side));
    EXPECT_EQ(blocks.back().result, 4) << "door open";
    EXPECT_EQ(blocks.back().boundary, boundarySession);
    EXPECT_EQ(m_lld->GetStatusMember(), statusLocked);
  }
}

TEST_F(Scan, ADoubleFeedWaitDoesNotOutliveItsSession) {
  Start("sheet double-feed\nsheet", Request("front"));
  m_lld->Windows()[0].bySupportedFeatures_0x38 |= 0x10;
  m_lld->Windows()[0].byMirrorImage = 0x08;
  // Stops the session after one sheet, so the double feed on that sheet is the last thing the
  // session sees.
  m_lld->Windows()[0].byContinuScanningPage = 1;  // one sheet per session
  const auto first = ReadSession();
  ASSERT_EQ(first.back().result, errOK);
  ASSERT_EQ(first.back().boundary, boundarySession);
  EXPECT_EQ(Doc(first.back().meta)["/Result/ErrorCode"], "70");
  // Cleared so the count below holds only the second session's commands.
  m_sim->Engine().ClearRecord();
  const auto second = ReadSession();
  ASSERT_EQ(second.back().result, errOK);
  int scans = 0;
  for (const auto& c : Commands()) scans += c.opcode() == 0x1B;
  EXPECT_EQ(scans, 1) << "the new session starts the device once; the old session's restart is gone";
  EXPECT_FALSE(Doc(second.back().meta).Has("/Result/ErrorCode"));
  // The second session gets sheet 2, without the first session's condition.
  EXPECT_EQ(Images(second).at(0).data, Pattern(2, Side::kFront));
}

TEST_F(Scan, AnOverlongImageIsCutToItsExpectedSize) {
  // Sheet 1's image is overlong; the driver delivers exactly ImageBytes for it and starts sheet 2
  // clean.
  Start("sheet extra=77\nsheet", Request("front"));
  ASSERT_EQ(ReadBlock(1).result, errInvalidParameter);  // the windows are known from here
  const auto g = m_feeder->LastWindow(Side::kFront)->Geometry();
  // Blocks of 50 lines of the front window.
  const auto images = Images(ReadSession(g.BytesPerLine() * 50));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].data, Pattern(1, Side::kFront));
  EXPECT_EQ(Doc(images[0].lastMeta)["/Result/ImageSize"], std::to_string(g.ImageBytes()));
  EXPECT_EQ(images[1].data, Pattern(2, Side::kFront));
}

TEST_F(Scan, JpegImagesComeAsTheDevicesStreamsAndAreDescribedSo) {
  Start("sheets 2", Request("duplex", "Color", "", 100, true));
  const auto blocks = ReadSession(10000);
  ASSERT_EQ(blocks.back().result, errOK);
  const auto images = Images(blocks);
  ASSERT_EQ(images.size(), 4u);
  for (const auto& image : images) {
    const auto geometry = m_feeder->LastWindow(image.side)->Geometry();
    // Each side's bytes must match the pattern's JPEG stream byte for byte.
    EXPECT_EQ(image.data, fvsim::PatternJpeg(geometry, static_cast<unsigned>(image.page), image.side, 80));
    const Doc meta(image.lastMeta);
    EXPECT_EQ(meta["/Result/Format/Compression"], "JPG");
    // JPEG blocks have no line structure: NumberOfLines and BytesPerLine are left out, and
    // LineOffset repeats ByteOffset.
    EXPECT_FALSE(meta.Has("/Result/Address/NumberOfLines"));
    EXPECT_FALSE(meta.Has("/Result/Format/BytesPerLine"));
    EXPECT_EQ(meta["/Result/Address/LineOffset"], meta["/Result/Address/ByteOffset"]);
    // Length still gives the lines the device reported.
    EXPECT_EQ(meta["/Result/ImageDimensions/Length"], std::to_string(geometry.lines))
        << "the lines the device reported";
    EXPECT_EQ(meta["/Result/ImageSize"], std::to_string(image.data.size()));
  }
}

TEST_F(Scan, TheBackWindowIsTheBackSidesOwnRecord) {
  Start("sheets 1", Request("duplex", "Color", "Gray"));
  const auto images = Images(ReadSession());
  ASSERT_EQ(images.size(), 2u);
  // The back window carries 8 bits per pixel while the front has 24, so each side's bytes per line
  // and stream come from its own window.
  EXPECT_EQ(m_feeder->LastWindow(Side::kBack)->bitsPerPixel, 8);
  for (const auto& image : images) {
    const Doc meta(image.lastMeta);
    EXPECT_EQ(image.data, Pattern(1, image.side));
    EXPECT_EQ(meta["/Result/Format/BitsPerPixel"], image.side == Side::kBack ? "8" : "24");
    EXPECT_EQ(meta["/Result/Format/BytesPerLine"],
              std::to_string(m_feeder->LastWindow(image.side)->Geometry().BytesPerLine()));
    EXPECT_EQ(meta["/Result/Address/Stream"], image.side == Side::kBack ? "Gray2" : "Color1");
  }
}

TEST_F(Scan, EachSideGetsTheGammaTablesOfItsOwnRecord) {
  Start("sheets 1", Request("duplex", "Color", "Gray"));
  // The request already gives the back record byGammaCorrection 0x80 before the scan.
  ASSERT_EQ(m_lld->Windows()[1].byGammaCorrection, 0x80);
  m_sim->Engine().ClearRecord();
  ASSERT_EQ(ReadBlock().result, errOK);
  std::vector<std::pair<int, int>> sent;  // (data type, channel)
  for (const auto& c : Commands())
    if (c.opcode() == 0x2A) sent.emplace_back(c.cdb[2], c.cdb[5]);
  // Front: red, green and blue of the colour stream; back: its gray.
  const std::vector<std::pair<int, int>> expected = {{3, 1}, {3, 2}, {3, 3}, {5, 4}};
  EXPECT_EQ(sent, expected);
  const auto& gamma = m_sim->Device().State().gamma;
  // The simulated device holds exactly one table under 0x104, with 256 entries.
  ASSERT_EQ(gamma.count(0x104), 1u);
  EXPECT_EQ(gamma.at(0x104).size(), 256u);
}

// A device that fails a command without naming a condition: the failure
// is never read as success, wherever it comes.
TEST_F(Scan, ACommandFailedWithoutSenseNeverReadsAsSuccess) {
  // A Sense with every field defaulted, so the failure names no condition.
  const fvsim::Sense none{};
  {
    SCOPED_TRACE("sensor flags at the image end");
    Start("sheets 2", Request("front"));
    m_lld->Windows()[0].bySupportedFeatures_0x38 |= 0x10;  // double-feed detection: the flags are read
    m_lld->Windows()[1].bySupportedFeatures_0x38 |= 0x10;
    // After the first block, the next 0xE0 command fails. It comes at the image end when the flags
    // are read, and the session must end with errDriverCrashed, not errOK.
    ASSERT_EQ(ReadBlock().result, errOK);
    m_sim->Engine().FailNext(0xE0, none);
    const auto blocks = ReadSession();
    EXPECT_EQ(blocks.back().result, errDriverCrashed);
    EXPECT_EQ(blocks.back().boundary, boundarySession);
  }
  TearDown();
  SetUp();
  {
    SCOPED_TRACE("windows cleared by a cancel");
    Start("sheets 2", Request("front"));
    ASSERT_EQ(ReadBlock().result, errOK);
    // Only while scanning does a cancel clear the windows with 0x24; failing that command makes
    // CancelOperation return errDriverCrashed.
    ASSERT_EQ(m_lld->GetStatusMember(), statusScanning);
    m_sim->Engine().FailNext(0x24, none);
    EXPECT_EQ(m_lld->CancelOperation(), errDriverCrashed);
  }
}

// A read that fails as its sheet ends still finishes the block's work: a
// control sheet on that sheet sets the next session's settings.
TEST_F(Scan, AReadFailedAtASheetEndStillStoresItsControlSheet) {
  // Sheet 1 is a gray control sheet that also double-feeds. Bit 0x02 of bySupportedFeatures_0x3E
  // is the same bit the control-sheet tests set.
  Start("sheet control=gray double-feed\nsheet", Request("front", "Color"));
  m_lld->Windows()[0].bySupportedFeatures_0x3E |= 0x02;
  m_lld->Windows()[0].bySupportedFeatures_0x38 |= 0x10;  // a double feed stops the scan
  const auto blocks = ReadSession();
  ASSERT_EQ(blocks.back().result, 10);
  EXPECT_EQ(blocks.back().boundary, boundarySession);
  // The stored settings now name a Gray stream, although the read failed.
  EXPECT_EQ(Doc(m_lld->Current())["//Item[@Name=\"Stream\"][@IsSet=\"true\"]/@Type"], "Gray");
  BYTE background[64000];
  SIZE_T size = sizeof background;
  BSTR meta = nullptr;
  // Besides up to 64000 bytes of data, the call gives the last block's metadata in meta; only the
  // metadata is checked here.
  ASSERT_EQ(m_lld->DoControlCode(ccGetBackgroundData, nullptr, &meta, nullptr, 0, background, &size), errOK);
  const Doc last(std::wstring(meta, ::SysStringLen(meta)));
  ::SysFreeString(meta);
  EXPECT_EQ(last["/Result/ControlSheet"], "Gray") << "the failed block's description is the last one";
}

// ---- Control sheets, separation sheets and patch codes -------------------------

TEST_F(Scan, AGrayControlSheetWhileScanningColourEndsTheSessionAndTheNextScansGray) {
  Start("sheet\nsheet control=gray\nsheet", Request("front", "Color"));
  m_lld->Windows()[0].bySupportedFeatures_0x3E |= 0x02;
  const auto first = ReadSession();
  ASSERT_EQ(first.back().result, errOK);
  const auto images = Images(first);
  ASSERT_EQ(images.size(), 2u);
  // The control sheet on sheet 2 ends the session: two images, the second marked Gray.
  EXPECT_EQ(first.back().boundary, boundarySession);
  EXPECT_EQ(Doc(images[1].lastMeta)["/Result/ControlSheet"], "Gray");
  EXPECT_EQ(Doc(m_lld->Current())["//Item[@Name=\"Stream\"][@IsSet=\"true\"]/@Type"], "Gray");
  // The next session reads sheet 3 with the Gray stream, in JPEG, the gray stream's default.
  const auto second = Images(ReadSession());
  ASSERT_EQ(second.size(), 1u);
  const Doc meta(second[0].lastMeta);
  EXPECT_EQ(meta["/Result/Format/BitsPerPixel"], "8");
  EXPECT_EQ(meta["/Result/Format/Compression"], "JPG") << "the gray stream's own default";
  EXPECT_EQ(second[0].data,
            fvsim::PatternJpeg(m_feeder->LastWindow(Side::kFront)->Geometry(), 3, Side::kFront, 80));
}

TEST_F(Scan, ASimplexControlSheetMidSessionChangesOnlyTheNextSession) {
  // The first sheet of a session begins with the front, so its front ends first.
  Start("sheet control=simplex\nsheet\nsheet", Request("duplex"));
  m_lld->Windows()[0].bySupportedFeatures_0x3E |= 0x02;
  m_lld->Windows()[1].bySupportedFeatures_0x3E |= 0x02;
  const auto blocks = ReadSession();
  ASSERT_EQ(blocks.back().result, errOK);
  const auto images = Images(blocks);
  ASSERT_EQ(images.size(), 6u) << "the device keeps its two windows";
  for (const auto& image : images) {
    const Doc meta(image.lastMeta);
    EXPECT_EQ(meta["/Result/Address/ScanMode"], "Duplex");
    EXPECT_EQ(image.data, Pattern(static_cast<unsigned>(image.page), image.side));
    // Sheet 1's front reports Simplex and its back Simplex_Back; the later sheets keep Duplex.
    if (image.page == 1) {
      EXPECT_EQ(meta["/Result/ControlSheet"], image.side == Side::kFront ? "Simplex" : "Simplex_Back");
    }
  }
  // After the session, only a Front image source is set, for the next session.
  EXPECT_EQ(Doc(m_lld->Current()).All("//Item[@Name=\"ImageSource\"][@IsSet=\"true\"]/@Type"),
            (std::vector<std::string>{"Front"}));
}

TEST_F(Scan, SeparationAndPatchSheetsAreMarkedAndASeparationEndsTheSession) {
  Start("sheet patch=T\nsheet separation\nsheet", Request("duplex"));
  // Bits 0x06 of bySupportedFeatures_0x3E on both windows. With the patch setting on and both
  // exclusions set, sheet 1 carries patch T and sheet 2 is the separation sheet.
  for (int side = 0; side < 2; ++side) m_lld->Windows()[side].bySupportedFeatures_0x3E |= 0x06;
  m_lld->PatchPresent() = 1;
  m_lld->Source().byExcludePatchSheet = 1;
  m_lld->Source().byExcludeSeparationSheet = 1;
  const auto blocks = ReadSession();
  ASSERT_EQ(blocks.back().result, errOK);
  const auto images = Images(blocks);
  ASSERT_EQ(images.size(), 4u) << "the separation sheet ends the session";
  for (const auto& image : images) {
    const Doc meta(image.lastMeta);
    if (image.page == 1) {
      // Only the front of sheet 1 has a PatchCode; each image has exactly one PageWasBlank.
      EXPECT_EQ(meta.Has("/Result/PatchCode"), image.side == Side::kFront);
      if (image.side == Side::kFront) {
        EXPECT_EQ(meta["/Result/PatchCode"], "T");
      }
      EXPECT_EQ(meta.All("/Result/PageWasBlank").size(), 1u);
    } else {
      EXPECT_EQ(meta["/Result/ControlSheet"], "Separation");
      EXPECT_EQ(meta.All("/Result/PageWasBlank").size(), 1u);
    }
  }
  // Sheet 3 stays in the feeder once the separation sheet ends the session.
  EXPECT_EQ(m_feeder->SheetsLeft(), 1u);
}

}  // namespace
