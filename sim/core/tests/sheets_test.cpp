// The sheet engine: scenario text, feeding, the short-read and end-of-image
// answers, the conditions, JPEG, and the pattern's bytes.
#include "fvsim/sheets.h"

#include <gtest/gtest.h>

#include <string>

namespace fvsim {
namespace {

void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Writes a big-endian 32-bit value as two 16-bit halves, high half first.
void PutBe32(std::uint8_t* p, std::uint32_t v) {
  PutBe16(p, static_cast<std::uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<std::uint16_t>(v));
}

// A window of 1/10 x 1/20 inch at 80 dpi: 8 pixels by 4 lines.
CommandRequest SetWindow(std::uint8_t id, std::uint8_t bits, std::uint8_t compression = 0, std::uint8_t onePage = 0) {
  // The 74 bytes are the 8-byte header followed by one 66-byte window descriptor.
  CommandRequest r{Bytes(12, 0), 74, Bytes(74, 0)};
  r.cdb[0] = 0x24;
  // Bytes 6 and 7 of the header give the descriptor length.
  PutBe16(&r.dataOut[6], 66);
  std::uint8_t* w = &r.dataOut[8];
  // Window id 0x00 is the front and 0x80 the back, matching byte 5 of the READ block.
  w[0] = id;
  PutBe16(w + 2, 80);
  PutBe16(w + 4, 80);
  // Width 120 and length 60 in 1/1200 inch are 1/10 and 1/20 inch; at 80 dpi that is 8 pixels and
  // 4 lines.
  PutBe32(w + 14, 120);
  PutBe32(w + 18, 60);
  // The composition byte is 5 for 24-bit colour, 2 for 8-bit gray and 0 otherwise.
  w[25] = bits == 24 ? 5 : bits == 8 ? 2 : 0;
  w[26] = bits;
  // Byte 32 carries the compression; the JPEG test sets it to 0x81.
  w[32] = compression;
  // A nonzero byte 57 makes the feed wait for a new SCAN after each sheet, as the one-page test
  // shows.
  w[57] = onePage;
  return r;
}

CommandRequest Cdb(std::uint8_t op, std::uint8_t type = 0, std::uint8_t window = 0, std::uint32_t length = 0) {
  CommandRequest r{Bytes(12, 0), length, {}};
  r.cdb[0] = op;
  r.cdb[2] = type;
  r.cdb[5] = window;
  return r;
}
// The side is chosen only by byte 5 of the block: 0x80 for the back, 0x00 for the front.
CommandRequest ReadImage(Side side, std::uint32_t length) {
  return Cdb(0x28, 0x00, side == Side::kBack ? 0x80 : 0x00, length);
}

struct Fixture {
  SheetFeeder feeder;
  // A parse failure is recorded as a test failure, but the fixture is still built from whatever
  // the scenario holds.
  explicit Fixture(const std::string& text) : feeder(Parsed(text)) {}
  static Scenario Parsed(const std::string& text) {
    Scenario s;
    std::string error;
    EXPECT_TRUE(Scenario::Parse(text, &s, &error)) << error;
    return s;
  }
  // Dereferences the answer, so every command sent here must be one the feeder answers.
  CommandReply Send(const CommandRequest& r) { return *feeder.Answer(r); }
  // The front window is always set and the back only for duplex, both before the SCAN that starts
  // the feed.
  void Start(bool duplex, std::uint8_t bits = 24, std::uint8_t compression = 0) {
    ASSERT_EQ(Send(SetWindow(0x00, bits, compression)).status, kStatusGood);
    if (duplex) {
      ASSERT_EQ(Send(SetWindow(0x80, bits, compression)).status, kStatusGood);
    }
    ASSERT_EQ(Send(Cdb(0x1B)).status, kStatusGood);
  }
  // Reads one side's image to its end in reads of `chunk` bytes.
  Bytes ReadSide(Side side, std::uint32_t chunk) {
    Bytes all;
    // The guard caps the loop at 1000 reads, so a feeder that never reports the end of image fails
    // the test instead of hanging it.
    for (int guard = 0; guard < 1000; ++guard) {
      const CommandReply r = Send(ReadImage(side, chunk));
      all.insert(all.end(), r.Data(), r.Data() + r.DataSize());
      if (r.status == kStatusGood) {
        EXPECT_EQ(r.DataSize(), chunk);
        continue;
      }
      // A short answer has sense key 0 and puts the residue (bytes asked minus bytes given) in the
      // info field; flag 0x20 is set exactly when that residue is nonzero.
      EXPECT_EQ(r.sense.key, 0);
      EXPECT_EQ(r.sense.info, chunk - r.DataSize());
      EXPECT_EQ(r.sense.flags & 0x20, r.sense.info ? 0x20 : 0);
      // Flag 0x40 ends the image. Without it, only 0x20 may be set, meaning no more data for now
      // and the read should be repeated.
      if (r.sense.flags & 0x40) return all;
      EXPECT_EQ(r.sense.flags, 0x20);
    }
    ADD_FAILURE() << "no end of image";
    return all;
  }
};

TEST(SheetScenario, ParsesLinesAndConditions) {
  Scenario s;
  std::string error;
  // "#" starts a comment and ";" separates lines, so this gives 2 + 1 + 1 + 1 = 5 sheets, indexed
  // 0 to 4.
  ASSERT_TRUE(Scenario::Parse("sheets 2 # plain\nsheet jam;sheet control=gray patch-back=T late=3 extra=0x10\n"
                              "sheet separation double-feed\nstripe 4096",
                              &s, &error))
      << error;
  ASSERT_EQ(s.sheets.size(), 5u);
  EXPECT_FALSE(s.sheets[1].jam);
  EXPECT_TRUE(s.sheets[2].jam);
  EXPECT_EQ(s.sheets[3].controlFront, 0x0105);
  // patch-back=T stores 84, the code of the character given.
  EXPECT_EQ(s.sheets[3].patchBack, 84u);
  EXPECT_EQ(s.sheets[3].late, 3u);
  // Values may be written in hex: extra=0x10 is 16.
  EXPECT_EQ(s.sheets[3].extraBytes, 16u);
  // separation sets the control word to 1 on both sides.
  EXPECT_EQ(s.sheets[4].controlFront, 1);
  EXPECT_EQ(s.sheets[4].controlBack, 1);
  EXPECT_TRUE(s.sheets[4].doubleFeed);
  EXPECT_EQ(s.stripe, 4096u);
}

TEST(SheetScenario, RefusesBadInputNamingTheLine) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"sheets", "line 1"},         {"sheets -1", "line 1"},
      {"sheet\nsheet jammed", "line 2: unknown condition \"jammed\""},
      {"sheet patch=4", "unknown condition"}, {"sheet control=0", "unknown condition"},
      {"sheets 999999999", "too many sheets"}, {"stripe 1 2", "unexpected"}, {"feed 3", "unknown word"},
  };
  for (const auto& c : cases) {
    Scenario s;
    std::string error;
    EXPECT_FALSE(Scenario::Parse(c.text, &s, &error)) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
  }
}

TEST(SheetFeederTest, DuplexSheetsComeWholeInStripesThenTheFeederIsEmpty) {
  // At 24 bits, 8 pixels make 24 bytes a line and 96 bytes a side; the front is read in 16-byte
  // pieces and the back in one 96-byte read.
  Fixture f("sheets 2\nstripe 10");
  f.Start(true);
  const ImageGeometry g = f.feeder.Window(Side::kFront)->Geometry();
  ASSERT_EQ(g.pixelsPerLine, 8u);
  ASSERT_EQ(g.lines, 4u);
  for (unsigned sheet = 1; sheet <= 2; ++sheet) {
    EXPECT_EQ(f.ReadSide(Side::kFront, 16), PatternImage(g, sheet, Side::kFront)) << sheet;
    EXPECT_EQ(f.ReadSide(Side::kBack, 96), PatternImage(g, sheet, Side::kBack)) << sheet;
  }
  EXPECT_EQ(f.feeder.SheetsLeft(), 0u);
  // Once the feeder is empty, BUFFER STATUS and image READ both answer ASC 0x3A.
  const CommandReply status = f.Send(Cdb(0x34, 0, 0, 12));
  EXPECT_EQ(status.status, kStatusCheckCondition);
  EXPECT_EQ(status.sense.asc, 0x3A);
  EXPECT_EQ(f.Send(ReadImage(Side::kFront, 16)).sense.asc, 0x3A);
}

// The buffer fills with whole lines: a stripe below one line still gives
// a line a read, a longer one its bytes.
TEST(SheetFeederTest, AStripeHoldsAtLeastOneLine) {
  // Stripes of 1 and 23 are below one 24-byte line, yet the first read still gets a whole line; a
  // 30-byte stripe gives 30 bytes.
  for (const auto& [stripe, most] : {std::pair{1u, 24u}, {23u, 24u}, {30u, 30u}}) {
    SCOPED_TRACE(stripe);
    Fixture f("sheet\nstripe " + std::to_string(stripe));
    f.Start(false);
    const ImageGeometry g = f.feeder.Window(Side::kFront)->Geometry();
    ASSERT_EQ(g.BytesPerLine(), 24u);
    const CommandReply first = f.Send(ReadImage(Side::kFront, 96));
    EXPECT_EQ(first.DataSize(), most);
    Bytes all(first.Data(), first.Data() + first.DataSize());
    const Bytes rest = f.ReadSide(Side::kFront, 96);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, PatternImage(g, 1, Side::kFront));
  }
}

TEST(SheetFeederTest, BufferStatusAndDocumentReadFollowTheFeeder) {
  Fixture f("sheet late=2");
  f.Start(false);
  // The first document read and the first buffer status see no sheet; by the second document read
  // the sheet is there (0x20).
  EXPECT_EQ(f.Send(Cdb(0x28, 0x81, 0, 6)).dataIn[0], 0);  // not placed yet
  EXPECT_EQ(f.Send(Cdb(0x34, 0, 0, 12)).dataIn[11], 0);    // buffer empty, no check condition
  EXPECT_EQ(f.Send(Cdb(0x28, 0x81, 0, 6)).dataIn[0], 0x20);
  const Bytes status = f.Send(Cdb(0x34, 0, 0, 12)).dataIn;
  EXPECT_EQ(status[11], 96);  // 8 pixels x 3 x 4 lines
  // Bytes 3 and 7 are the low bytes of the pixels-per-line and line counts, 8 and 4.
  const Bytes info = f.Send(Cdb(0x28, 0x80, 0, 16)).dataIn;
  EXPECT_EQ(info[3], 8);
  EXPECT_EQ(info[7], 4);
}

TEST(SheetFeederTest, DoubleFeedPausesUntilScanAndShowsInTheSensorFlags) {
  Fixture f("sheet double-feed\nsheet folded-corner control=simplex patch=2\nsheet");
  // At 8 bits a side is 32 bytes, so one 64-byte read ends it.
  f.Start(false, 8);
  f.ReadSide(Side::kFront, 64);
  EXPECT_EQ(f.Send(Cdb(0xE0, 0xAE, 0, 4)).dataIn[1], 0x02);
  // After a double feed the next sheet is held back: the read returns no data and only flag 0x20
  // until SCAN is sent again.
  const CommandReply waiting = f.Send(ReadImage(Side::kFront, 64));
  EXPECT_EQ(waiting.sense.flags, 0x20);
  EXPECT_EQ(waiting.DataSize(), 0u);
  ASSERT_EQ(f.Send(Cdb(0x1B)).status, kStatusGood);
  f.ReadSide(Side::kFront, 64);
  EXPECT_EQ(f.Send(Cdb(0xE0, 0xAE, 0, 4)).dataIn[1], 0x04);
  // For this sheet, page status gives 0x0002 on the front window and zeros on the back window.
  EXPECT_EQ(f.Send(Cdb(0x28, 0x92, 0, 2)).dataIn, (Bytes{0x00, 0x02}));
  EXPECT_EQ(f.Send(Cdb(0x28, 0x90, 0, 6)).dataIn, (Bytes{0, 0, 0, 0, 0, 50}));
  EXPECT_EQ(f.Send(Cdb(0x28, 0x92, 0x80, 2)).dataIn, (Bytes{0, 0}));
}

TEST(SheetFeederTest, JamAndCoverOpenStopTheFeedAtTheirSheet) {
  for (const char* condition : {"jam", "cover-open"}) {
    Fixture f(std::string("sheet\nsheet ") + condition + "\nsheet");
    f.Start(true);
    f.ReadSide(Side::kFront, 96);
    f.ReadSide(Side::kBack, 96);
    const CommandReply r = f.Send(Cdb(0x34, 0, 0, 12));
    ASSERT_EQ(r.status, kStatusCheckCondition) << condition;
    const Sense expected = std::string(condition) == "jam" ? kSensePaperJam : kSenseDoorOpen;
    EXPECT_EQ(r.sense.key, expected.key);
    EXPECT_EQ(r.sense.ascq, expected.ascq);
    // The faulty second sheet stops the scan and is taken from the feeder, leaving only the third
    // sheet.
    EXPECT_FALSE(f.feeder.Scanning());
    EXPECT_EQ(f.feeder.SheetsLeft(), 1u);
  }
}

TEST(SheetFeederTest, OnePageWindowsAndClearingTheWindowsStopTheFeed) {
  Fixture f("sheets 3");
  ASSERT_EQ(f.Send(SetWindow(0x00, 24, 0, 1)).status, kStatusGood);
  ASSERT_EQ(f.Send(Cdb(0x1B)).status, kStatusGood);
  f.ReadSide(Side::kFront, 96);
  // With a one-page window, the second sheet waits for a new SCAN.
  EXPECT_EQ(f.Send(ReadImage(Side::kFront, 96)).sense.flags, 0x20);  // waits for a new start
  ASSERT_EQ(f.Send(Cdb(0x1B)).status, kStatusGood);
  EXPECT_EQ(f.Send(ReadImage(Side::kFront, 10)).status, kStatusGood);
  // SET WINDOW without data clears the windows and ejects the sheet being read; after that an
  // image READ answers ASC 0x24.
  f.Send(Cdb(0x24));  // a sheet read half-way is ejected
  EXPECT_FALSE(f.feeder.Window(Side::kFront));
  EXPECT_EQ(f.Send(ReadImage(Side::kFront, 10)).sense.asc, 0x24);
  EXPECT_EQ(f.feeder.SheetsLeft(), 1u);
}

TEST(SheetFeederTest, ExtraBytesRunPastTheWindowAndJpegWindowsGiveTheStream) {
  Fixture extra("sheet extra=5");
  extra.Start(false, 8);
  const ImageGeometry g = extra.feeder.Window(Side::kFront)->Geometry();
  // 32 image bytes plus 5 extra are 37, read in 7-byte pieces: five full reads and then a short
  // one of 2.
  const Bytes raw = extra.ReadSide(Side::kFront, 7);
  ASSERT_EQ(raw.size(), g.ImageBytes() + 5);
  Bytes tail(5);
  // The extra bytes continue the pattern from offset ImageBytes(), as if the image ran on.
  PatternBytes(g, 1, Side::kFront, g.ImageBytes(), tail.data(), tail.size());
  EXPECT_EQ(Bytes(raw.end() - 5, raw.end()), tail);

  Fixture jpeg("sheets 1");
  // Compression 0x81 gives a JPEG stream, which starts with the FF D8 marker and matches
  // PatternJpeg called with 80 as its last argument.
  jpeg.Start(true, 24, 0x81);
  const Bytes stream = jpeg.ReadSide(Side::kBack, 4096);
  ASSERT_GT(stream.size(), 4u);
  EXPECT_EQ(stream[0], 0xFF);
  EXPECT_EQ(stream[1], 0xD8);
  EXPECT_EQ(stream, PatternJpeg(jpeg.feeder.Window(Side::kBack)->Geometry(), 1, Side::kBack, 80));
}

TEST(SheetPattern, ImagesDifferBySheetAndSideAndShowTheirText) {
  const ImageGeometry g{128, 40, 24};  // cell of 2 pixels
  const Bytes f1 = PatternImage(g, 1, Side::kFront);
  EXPECT_NE(f1, PatternImage(g, 2, Side::kFront));
  EXPECT_NE(f1, PatternImage(g, 1, Side::kBack));
  // "1" has its top row in column 2 only: pixels 6 and 7 (cell 2, margin 1 cell) of line 2.
  const std::uint32_t bpl = g.BytesPerLine();
  // A pixel counts as ink when its red and green bytes are both 0.
  for (std::uint32_t px = 0; px < 12; ++px) {
    const bool ink = px == 6 || px == 7;
    EXPECT_EQ(f1[2 * bpl + px * 3] == 0 && f1[2 * bpl + px * 3 + 1] == 0, ink) << px;
  }
  // Away from the text the rule holds.
  EXPECT_EQ(f1[30 * bpl + 100], static_cast<std::uint8_t>(100 + 90 + 37));
  Bytes part(50);
  PatternBytes(g, 1, Side::kFront, 7 * bpl - 20, part.data(), part.size());
  EXPECT_EQ(part, Bytes(f1.begin() + 7 * bpl - 20, f1.begin() + 7 * bpl + 30));
}

}  // namespace
}  // namespace fvsim
