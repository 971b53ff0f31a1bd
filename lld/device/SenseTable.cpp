/*
 * Maps sense triples (key, additional code, qualifier) to an LLDError and a condition text through
 * one static table. FindSenseCondition walks the rows in order and returns a pointer to the first
 * row whose three bytes all equal its arguments. SenseConditions exposes the same rows as a span.
 * Both results point into static storage, so they stay valid for the whole program and the caller
 * owns nothing.
 */
#include "device/SenseTable.h"

#include <iterator>

namespace lld {
namespace {

// Sense key, code, qualifier, LLDError, condition text.
constexpr SenseCondition kConditions[] = {
    {0x0, 0x00, 0x00, errOK, L"NO SENSE"},
    {0x2, 0x00, 0x00, errNotReady, L"NOT READY"},
    {0x2, 0x04, 0x01, errNotReady, L"LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x2, 0x04, 0x80, errCoverOpen, L"DOOR OPEN"},
    {0x2, 0x04, 0x82, errImprinterCoverOpen, L"IMPRINTER DOOR OPEN"},
    {0x2, 0x04, 0x84, errImprinterCoverOpen, L"IMPRINTER DOOR OPEN"},
    {0x2, 0x80, 0x01, errScannerStopped, L"SCANNER STOPPED"},
    {0x2, 0x80, 0x02, errAdfStopped, L"ADF STOPPED"},
    {0x3, 0x3A, 0x00, errNoDocument, L"MEDIUM NOT PRESENT"},
    {0x3, 0x80, 0x01, errPaperJam, L"JAMMING AT DOCUMENT LEAD"},
    {0x3, 0x80, 0x02, errPaperJam, L"JAMMING AT DOCUMENT DISCHARGE 1"},
    {0x3, 0x80, 0x04, errPaperJam, L"DOCUMENT INTERNAL REST"},
    {0x3, 0x80, 0x06, errPaperJam, L"JAMMING AT DOCUMENT FEED 1"},
    {0x3, 0x80, 0x07, errPaperJam, L"JAMMING AT DOCUMENT FEED 2"},
    {0x3, 0x80, 0x08, errPaperJam, L"JAMMING AT DOCUMENT FEED 3"},
    {0x3, 0x80, 0x09, errPaperJam, L"JAMMING AT DOCUMENT FEED 4"},
    {0x3, 0x80, 0x0A, errSkew, L"SKEW ERROR"},
    {0x3, 0x80, 0x0B, errMediaLength, L"MINIMUM MEDIA ERROR"},
    {0x3, 0x80, 0x0C, errMediaLength, L"MEDIA LENGTH ERROR"},
    {0x3, 0x80, 0x0D, errDoubleFeedStop, L"DOUBLE FEED ERROR"},
    {0x3, 0x80, 0x0E, errEngineFault, L"BARCODE ERROR"},
    {0x3, 0x80, 0x0F, errStapled, L"STAPLED DOCS ERROR"},
    {0x3, 0x80, 0x10, errStapled, L"STAPLED DOCS ERROR"},
    {0x3, 0x80, 0x11, errStapled, L"STAPLED DOCS ERROR"},
    {0x3, 0x80, 0x8D, errDoubleFeedWait, L"DOUBLE FEED ERROR WAIT"},
    {0x3, 0x80, 0x9D, errFoldedCornerStop, L"DOG EAR ERROR"},
    {0x3, 0x80, 0x9E, errFoldedCornerWait, L"DOG EAR ERROR WAIT"},
    {0x4, 0x08, 0x80, errBadParameter, L"INTERNAL PARAMETER ERROR"},
    {0x4, 0x08, 0x81, errEngineFault, L"INTERNAL DMA ERROR"},
    {0x4, 0x08, 0x82, errEngineFault, L"INTERNAL COMMAND ERROR"},
    {0x4, 0x08, 0x83, errEngineFault, L"INTERNAL COMMUNICATION ERROR"},
    {0x4, 0x44, 0x80, errEngineFault, L"INTERNAL RAM ERROR"},
    {0x4, 0x44, 0x81, errEepromFault, L"INTERNAL EEPROM ERROR"},
    {0x4, 0x44, 0x82, errEngineFault, L"FPGA ERROR"},
    {0x4, 0x47, 0x00, errParityError, L"SCSI PARITY ERROR"},
    {0x4, 0x80, 0x01, errLampFailure, L"LAMP FAILURE WITHIN REGULAR TEMPETATURE"},
    {0x4, 0x80, 0x02, errMechanicalFault, L"DOCUMENT SIZE DETECT ERROR"},
    {0x4, 0x80, 0x04, errMechanicalFault, L"DOCUMENT HOPPER ERROR"},
    {0x4, 0x80, 0x05, errMechanicalFault, L"DOCUMENT SENSOR ADJUST ERROR"},
    {0x4, 0x80, 0x07, errCarriageFault, L"CARRIAGE ERROR"},
    {0x5, 0x1A, 0x00, errBadParameter, L"PARAMETER LIST LENGTH ERROR"},
    {0x5, 0x20, 0x00, errInvalidCommand, L"INVALID COMMAND OPERATION CODE"},
    {0x5, 0x24, 0x00, errInvalidCdbField, L"INVALID FIELD IN CDB"},
    {0x5, 0x25, 0x00, errUnitNotSupported, L"LOGICAL UNIT NOT SUPPORTED"},
    {0x5, 0x26, 0x00, errInvalidListField, L"INVALID FIELD IN PARAMETER LIST"},
    {0x5, 0x2C, 0x01, errInvalidWindows, L"TOO MANY WINDOWS SPECIFIED"},
    {0x5, 0x2C, 0x02, errInvalidWindows, L"INVALID COMBINATION OF WINDOWS SPECIFIED"},
    {0x5, 0x2C, 0x80, errOutOfScanArea, L"OUT OF SCANNING AREA (NOT ENOUGH MEMORY)"},
    {0x5, 0x2C, 0x81, errUnitNotSupported, L"NO BACK SCANNING UNIT"},
    {0x5, 0x2C, 0x82, errUnitNotSupported, L"NO IMPRINTER UNIT"},
    {0x5, 0x3D, 0x00, errMessageError, L"INVALID BITS IN IDENTIFY MESSAGE"},
    {0x6, 0x29, 0x00, errMessageError, L"UNIT ATTENTION"},
    {0xB, 0x1B, 0x00, errTransferError, L"SYNCRONOUS DATA TRANSFER ERROR"},
    {0xB, 0x43, 0x00, errMessageError, L"MESSAGE ERROR"},
    {0xB, 0x49, 0x00, errMessageError, L"INVALID MESSAGE ERROR"},
    {0xB, 0x80, 0x01, errTransferError, L"IMAGE DATA TRANSFERRING ERROR"},
    {0xF, 0xFF, 0xFF, errCannotConnect, L"Cannot connect to the scanner."},
};

}  // namespace

// The span covers every row, including the four triples the transport stores itself
// (0x0F/0xFF/0xFF, 0x05/0x1A/0x00, 0x05/0x24/0x00, 0x05/0x26/0x00), so each of them resolves to a
// row. Several rows share an LLDError (seven map to errPaperJam) and some share a text, so neither
// identifies a triple.
std::span<const SenseCondition> SenseConditions() { return kConditions; }

// The key must arrive with its flag bits stripped. A sense byte of 0x23 (incorrect length plus key
// 3) matches no row, while 0x03 with code 0x80 and qualifier 0x01 finds errPaperJam. A no-sense
// reply, 0/0/0, finds the errOK row rather than null.
const SenseCondition* FindSenseCondition(BYTE key, BYTE code, BYTE qualifier) {
  // Matching is exact on all three bytes, with no fallback to a coarser row: 0x02/0x04/0x02 gives
  // null even though 0x02/0x00/0x00 exists. No triple repeats, so the order of rows does not
  // change the result.
  for (const auto& c : kConditions)
    if (c.key == key && c.code == code && c.qualifier == qualifier) return &c;
  // Callers must test for null before reading error or text.
  return nullptr;
}

}  // namespace lld
