// Sense decoding: every listed condition, and the combinations around them
// that must not be mistaken for one.
#include <gtest/gtest.h>

#include "AttachedScanner.h"
#include "device/FolvanixInterface.h"
#include "fvsim/scanner.h"
#include "fvtest/temp_root.h"

namespace {

struct Row {
  BYTE keyByte, code, qualifier;
  LONG error;
  const wchar_t* text;
};

const Row kRows[] = {
    {0x0, 0x00, 0x00, 0, L"NO SENSE"},
    {0x2, 0x00, 0x00, 3, L"NOT READY"},
    {0x2, 0x04, 0x01, 3, L"LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x2, 0x04, 0x80, 4, L"DOOR OPEN"},
    {0x2, 0x04, 0x82, 74, L"IMPRINTER DOOR OPEN"},
    {0x2, 0x04, 0x84, 74, L"IMPRINTER DOOR OPEN"},
    {0x2, 0x80, 0x01, 5, L"SCANNER STOPPED"},
    {0x2, 0x80, 0x02, 6, L"ADF STOPPED"},
    {0x3, 0x3A, 0x00, 7, L"MEDIUM NOT PRESENT"},
    {0x3, 0x80, 0x01, 2, L"JAMMING AT DOCUMENT LEAD"},
    {0x3, 0x80, 0x02, 2, L"JAMMING AT DOCUMENT DISCHARGE 1"},
    {0x3, 0x80, 0x04, 2, L"DOCUMENT INTERNAL REST"},
    {0x3, 0x80, 0x06, 2, L"JAMMING AT DOCUMENT FEED 1"},
    {0x3, 0x80, 0x07, 2, L"JAMMING AT DOCUMENT FEED 2"},
    {0x3, 0x80, 0x08, 2, L"JAMMING AT DOCUMENT FEED 3"},
    {0x3, 0x80, 0x09, 2, L"JAMMING AT DOCUMENT FEED 4"},
    {0x3, 0x80, 0x0A, 67, L"SKEW ERROR"},
    {0x3, 0x80, 0x0B, 9, L"MINIMUM MEDIA ERROR"},
    {0x3, 0x80, 0x0C, 9, L"MEDIA LENGTH ERROR"},
    {0x3, 0x80, 0x0D, 10, L"DOUBLE FEED ERROR"},
    {0x3, 0x80, 0x0E, 11, L"BARCODE ERROR"},
    {0x3, 0x80, 0x0F, 73, L"STAPLED DOCS ERROR"},
    {0x3, 0x80, 0x10, 73, L"STAPLED DOCS ERROR"},
    {0x3, 0x80, 0x11, 73, L"STAPLED DOCS ERROR"},
    {0x3, 0x80, 0x8D, 70, L"DOUBLE FEED ERROR WAIT"},
    {0x3, 0x80, 0x9D, 71, L"DOG EAR ERROR"},
    {0x3, 0x80, 0x9E, 72, L"DOG EAR ERROR WAIT"},
    {0x4, 0x08, 0x80, 14, L"INTERNAL PARAMETER ERROR"},
    {0x4, 0x08, 0x81, 11, L"INTERNAL DMA ERROR"},
    {0x4, 0x08, 0x82, 11, L"INTERNAL COMMAND ERROR"},
    {0x4, 0x08, 0x83, 11, L"INTERNAL COMMUNICATION ERROR"},
    {0x4, 0x44, 0x80, 11, L"INTERNAL RAM ERROR"},
    {0x4, 0x44, 0x81, 16, L"INTERNAL EEPROM ERROR"},
    {0x4, 0x44, 0x82, 11, L"FPGA ERROR"},
    {0x4, 0x47, 0x00, 17, L"SCSI PARITY ERROR"},
    {0x4, 0x80, 0x01, 18, L"LAMP FAILURE WITHIN REGULAR TEMPETATURE"},
    {0x4, 0x80, 0x02, 19, L"DOCUMENT SIZE DETECT ERROR"},
    {0x4, 0x80, 0x04, 19, L"DOCUMENT HOPPER ERROR"},
    {0x4, 0x80, 0x05, 19, L"DOCUMENT SENSOR ADJUST ERROR"},
    {0x4, 0x80, 0x07, 20, L"CARRIAGE ERROR"},
    {0x5, 0x1A, 0x00, 14, L"PARAMETER LIST LENGTH ERROR"},
    {0x5, 0x20, 0x00, 21, L"INVALID COMMAND OPERATION CODE"},
    {0x5, 0x24, 0x00, 22, L"INVALID FIELD IN CDB"},
    {0x5, 0x25, 0x00, 23, L"LOGICAL UNIT NOT SUPPORTED"},
    {0x5, 0x26, 0x00, 24, L"INVALID FIELD IN PARAMETER LIST"},
    {0x5, 0x2C, 0x01, 25, L"TOO MANY WINDOWS SPECIFIED"},
    {0x5, 0x2C, 0x02, 25, L"INVALID COMBINATION OF WINDOWS SPECIFIED"},
    {0x5, 0x2C, 0x80, 26, L"OUT OF SCANNING AREA (NOT ENOUGH MEMORY)"},
    {0x5, 0x2C, 0x81, 23, L"NO BACK SCANNING UNIT"},
    {0x5, 0x2C, 0x82, 23, L"NO IMPRINTER UNIT"},
    {0x5, 0x3D, 0x00, 27, L"INVALID BITS IN IDENTIFY MESSAGE"},
    {0x6, 0x29, 0x00, 27, L"UNIT ATTENTION"},
    {0xB, 0x1B, 0x00, 28, L"SYNCRONOUS DATA TRANSFER ERROR"},
    {0xB, 0x43, 0x00, 27, L"MESSAGE ERROR"},
    {0xB, 0x49, 0x00, 27, L"INVALID MESSAGE ERROR"},
    {0xB, 0x80, 0x01, 28, L"IMAGE DATA TRANSFERRING ERROR"},
    {0xF, 0xFF, 0xFF, 0x8000, L"Cannot connect to the scanner."},
    // The length and medium bits of byte 2 play no part.
    {0x63, 0x3A, 0x00, 7, L"MEDIUM NOT PRESENT"},
    // Neighbours of listed conditions are unknown.
    {0x2, 0x04, 0x83, 1, L"ERR UNKNOWN"},
    {0x0, 0x00, 0x01, 1, L"ERR UNKNOWN"},
    {0x6, 0x29, 0x01, 1, L"ERR UNKNOWN"},
    {0x1, 0x00, 0x00, 1, L"ERR UNKNOWN"},
};

BYTE* Fill(BYTE (&sense)[18], const Row& row) {
  sense[0] = 0x70;
  sense[2] = row.keyByte;
  sense[12] = row.code;
  sense[13] = row.qualifier;
  return sense;
}

TEST(SenseDecoding, EveryConditionAndItsNeighbours) {
  CFolvanixInterface scanner;
  for (const auto& row : kRows) {
    BYTE sense[18] = {};
    EXPECT_EQ(scanner.DecodeSense(Fill(sense, row)), row.error)
        << std::hex << int(row.keyByte) << "/" << int(row.code) << "/" << int(row.qualifier);
    EXPECT_EQ(scanner.GetLastErrorText(), row.text);
  }
  BYTE zeros[18] = {};
  EXPECT_EQ(scanner.DecodeSense(zeros), errOK);
  EXPECT_EQ(scanner.GetLastErrorText(), L"NO SENSE");
}

// The same conditions as the device reports them after a failed command.
class SenseFromDevice : public fvtest::RootTest {};

TEST_F(SenseFromDevice, ACheckConditionReportsTheDevicesCondition) {
  AttachedScanner attached;
  ASSERT_TRUE(attached.Start());
  CFolvanixInterface& scanner = attached.scanner;
  for (const auto& row : kRows) {
    if (row.error == errOK) continue;
    attached.sim->Engine().FailNext(0x00, {static_cast<BYTE>(row.keyByte & 0x0F), row.code, row.qualifier,
                                           static_cast<BYTE>(row.keyByte & 0xF0)});
    EXPECT_FALSE(scanner.TestUnitReady());
    EXPECT_EQ(scanner.GetStatusByte(), kStatusCheckCondition);
    EXPECT_EQ(scanner.DecodeSense(scanner.SenseCache()), row.error)
        << std::hex << int(row.keyByte) << "/" << int(row.code) << "/" << int(row.qualifier);
    EXPECT_EQ(scanner.GetLastError(), row.text);
  }
}

}  // namespace
