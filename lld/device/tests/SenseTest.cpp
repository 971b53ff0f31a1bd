// Sense decoding: the table's rules, a sample of answers through the real
// decoder, and the same conditions as the device reports them.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "AttachedScanner.h"
#include "device/FolvanixInterface.h"
#include "device/SenseTable.h"
#include "fvsim/scanner.h"
#include "fvtest/temp_root.h"

namespace {

// keyByte is the whole byte 2 of the sense record, so samples can set its upper four bits beside
// the key; error and text are what DecodeSense returns and what the last error text then reads.
struct Sample {
  BYTE keyByte, code, qualifier;
  LONG error;
  const wchar_t* text;
};

// Answers whose decoding the driver's callers rely on, and neighbours that
// must not be mistaken for a listed condition.
const Sample kSamples[] = {
    {0x0, 0x00, 0x00, errOK, L"NO SENSE"},
    {0x2, 0x00, 0x00, errNotReady, L"NOT READY"},
    {0x2, 0x04, 0x80, errCoverOpen, L"DOOR OPEN"},
    {0x2, 0x04, 0x82, errImprinterCoverOpen, L"IMPRINTER DOOR OPEN"},
    {0x2, 0x04, 0x84, errImprinterCoverOpen, L"IMPRINTER DOOR OPEN"},
    {0x3, 0x3A, 0x00, errNoDocument, L"MEDIUM NOT PRESENT"},
    {0x3, 0x80, 0x01, errPaperJam, L"JAMMING AT DOCUMENT LEAD"},
    {0x3, 0x80, 0x0D, errDoubleFeedStop, L"DOUBLE FEED ERROR"},
    {0x3, 0x80, 0x0F, errStapled, L"STAPLED DOCS ERROR"},
    {0x3, 0x80, 0x10, errStapled, L"STAPLED DOCS ERROR"},
    {0x3, 0x80, 0x11, errStapled, L"STAPLED DOCS ERROR"},
    {0x3, 0x80, 0x8D, errDoubleFeedWait, L"DOUBLE FEED ERROR WAIT"},
    {0x3, 0x80, 0x9E, errFoldedCornerWait, L"DOG EAR ERROR WAIT"},
    {0x6, 0x29, 0x00, errMessageError, L"UNIT ATTENTION"},
    {0xF, 0xFF, 0xFF, errCannotConnect, L"Cannot connect to the scanner."},
    // The length and medium bits of byte 2 play no part.
    {0x63, 0x3A, 0x00, errNoDocument, L"MEDIUM NOT PRESENT"},
    {0x60, 0x00, 0x00, errOK, L"NO SENSE"},
    // Neighbours of listed conditions are unknown.
    {0x2, 0x04, 0x83, errUnknownCondition, L"ERR UNKNOWN"},
    {0x0, 0x00, 0x01, errUnknownCondition, L"ERR UNKNOWN"},
    {0x6, 0x29, 0x01, errUnknownCondition, L"ERR UNKNOWN"},
    {0x1, 0x00, 0x00, errUnknownCondition, L"ERR UNKNOWN"},
};

// Writes a fixed-format sense record: response code 0x70 in byte 0, the key byte in byte 2, code
// and qualifier in bytes 12 and 13. Other bytes keep what the caller put there, so callers zero
// the array first; returning it lets the call go straight into DecodeSense.
BYTE* Fill(BYTE (&sense)[18], BYTE keyByte, BYTE code, BYTE qualifier) {
  sense[0] = 0x70;
  sense[2] = keyByte;
  sense[12] = code;
  sense[13] = qualifier;
  return sense;
}

TEST(SenseTable, EachConditionIsListedOnceAndDecodesToItself) {
  // One decoder serves every entry, and each decode replaces the last error text, so the text
  // check right after it sees only this entry's text.
  CFolvanixInterface scanner;
  std::set<std::tuple<BYTE, BYTE, BYTE>> seen;
  for (const lld::SenseCondition& c : lld::SenseConditions()) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.key) << "/" << int(c.code) << "/"
                                    << int(c.qualifier));
    EXPECT_TRUE(seen.insert({c.key, c.code, c.qualifier}).second) << "listed twice";
    EXPECT_LE(c.key, 0x0F) << "a sense key has four bits";
    EXPECT_TRUE((c.error >= errOK && c.error <= errImprinterCoverOpen) || c.error == errCannotConnect);
    EXPECT_NE(c.error, errUnknownCondition) << "1 is what an unlisted sense decodes to";
    ASSERT_NE(c.text, nullptr);
    BYTE sense[18] = {};
    EXPECT_EQ(scanner.DecodeSense(Fill(sense, c.key, c.code, c.qualifier)), c.error);
    EXPECT_EQ(scanner.GetLastErrorText(), c.text);
  }
  // A floor on the count, since an emptied table would pass every check in the loop.
  EXPECT_GE(seen.size(), 50u);
}

TEST(SenseDecoding, SampleAnswersAndTheirNeighbours) {
  CFolvanixInterface scanner;
  for (const auto& row : kSamples) {
    BYTE sense[18] = {};
    EXPECT_EQ(scanner.DecodeSense(Fill(sense, row.keyByte, row.code, row.qualifier)), row.error)
        << std::hex << int(row.keyByte) << "/" << int(row.code) << "/" << int(row.qualifier);
    EXPECT_EQ(scanner.GetLastErrorText(), row.text);
  }
  // All zeros, without the 0x70 response code, still decode as NO SENSE.
  BYTE zeros[18] = {};
  EXPECT_EQ(scanner.DecodeSense(zeros), errOK);
  EXPECT_EQ(scanner.GetLastErrorText(), L"NO SENSE");
}

// Sense ids the transport writes itself must be in the table and map to the errors their names
// give; ASSERT stops the case before a null entry is read.
TEST(SenseTable, TheConditionsTheTransportStoresDecodeAsTheirNamesSay) {
  const struct {
    lld::SenseId id;
    LONG error;
  } stored[] = {
      {lld::kSenseCannotConnect, errCannotConnect},
      {lld::kSenseListLengthError, errBadParameter},
      {lld::kSenseInvalidCdbField, errInvalidCdbField},
      {lld::kSenseInvalidListField, errInvalidListField},
  };
  for (const auto& s : stored) {
    const lld::SenseCondition* listed = lld::FindSenseCondition(s.id.key, s.id.code, s.id.qualifier);
    ASSERT_NE(listed, nullptr) << s.error;
    EXPECT_EQ(listed->error, s.error);
  }
}

// The same conditions as the device reports them after a failed command.
class SenseFromDevice : public fvtest::RootTest {};

TEST_F(SenseFromDevice, ACheckConditionReportsTheDevicesCondition) {
  AttachedScanner attached;
  ASSERT_TRUE(attached.Start());
  CFolvanixInterface& scanner = attached.scanner;
  for (const auto& row : kSamples) {
    // Rows that decode to errOK are skipped, since each command here is made to fail.
    if (row.error == errOK) continue;
    // The key goes in its four bits and the upper bits of the key byte go apart, so the device
    // reports byte 2 as the sample has it.
    attached.sim->Engine().FailNext(lld::kOpTestUnitReady,
                                    {static_cast<BYTE>(row.keyByte & 0x0F), row.code, row.qualifier,
                                     static_cast<BYTE>(row.keyByte & 0xF0)});
    EXPECT_FALSE(scanner.TestUnitReady());
    EXPECT_EQ(scanner.GetStatusByte(), kStatusCheckCondition);
    // The record decoded here is the one the transport fetched and cached after the check
    // condition.
    EXPECT_EQ(scanner.DecodeSense(scanner.SenseCache()), row.error)
        << std::hex << int(row.keyByte) << "/" << int(row.code) << "/" << int(row.qualifier);
    EXPECT_EQ(scanner.GetLastError(), row.text);
  }
}

}  // namespace
