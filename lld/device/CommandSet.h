// The engine's command set as data: its operation codes, and one entry per
// operation with its command block, data phase, record, trace lines and
// dump. The command methods of CFolvanixInterface run these entries; a
// model-dependent length or a side is the only thing a method adds.
//
// Command blocks (all multi-byte fields big-endian):
//   6 bytes   opcode, 0, 0, 0, allocation length (0 without data), 0
//   10 bytes  opcode, modifier, type, 0, qualifier (page), window
//             (0x00 front, 0x80 back; the channel of a gamma table),
//             transfer length (24 bits), 0
// Vendor commands are 10-byte blocks: 0xE0 reads and 0xE1 writes, the
// vendor type in byte 2.
//
// Commands take the time-out their caller has set (the driver object sets
// it per phase); the one the command set fixes itself is kLedReadTimeout.
#pragma once

#include "device/RecordLayout.h"
#include "device/WireRecords.h"
#include "platform/types.h"

namespace lld {

// Operation codes.
enum Opcode : BYTE {
  kOpTestUnitReady = 0x00,
  kOpRequestSense = 0x03,
  kOpInquiry = 0x12,
  kOpReleaseUnit = 0x17,
  kOpScan = 0x1B,
  kOpSetWindow = 0x24,
  kOpRead = 0x28,  // READ(10): the type selects image data or an information record
  kOpSend = 0x2A,  // SEND(10): gamma tables
  kOpObjectPosition = 0x31,
  kOpGetDataBufferStatus = 0x34,
  kOpWriteBuffer = 0x3B,  // firmware
  kOpVendorRead = 0xE0,
  kOpVendorWrite = 0xE1,
  kOpImprinter = 0xE4,
  kOpBarcode = 0xE6,
};

// Directions of the data phase.
constexpr int kDirNone = 0;
constexpr int kDirIn = 1;
constexpr int kDirOut = 2;

// Windows of the 10-byte block's byte 5.
using win::kBackWindow;
using win::kFrontWindow;

// The LED read of SetIndicator waits this long, whatever was set.
constexpr DWORD kLedReadTimeout = 10000;  // ms

enum class Cdb : BYTE { k6, k10 };

// The info lines a command writes on its feature: "<name> Entered" (with a
// full stop for kEntryDot) and "<name> Exit. [TRUE|FALSE]".
enum class Trace : BYTE { kNone, kBoth, kEntryDot };

// Where the record's dump goes: nowhere, the data feature, or the main
// feature (each only when its flag allows info lines).
enum class DumpTo : BYTE { kNone, kData, kMain };

struct Operation {
  const wchar_t* name;
  BYTE opcode;
  BYTE modifier;  // byte 1 of a 10-byte block
  BYTE type;      // byte 2: the data or vendor type
  Cdb form;
  int direction;
  DWORD length;  // bytes of the data phase; a method may give the model's own
  Trace trace = Trace::kBoth;
  DumpTo dump = DumpTo::kNone;
  Layout fields = {};  // the record, for its byte order and dump
};

// What a call adds to its entry; 0 takes the entry's value.
struct CommandArgs {
  DWORD length = 0;       // bytes of the data phase
  DWORD blockLength = 0;  // the block's transfer length, when not the data's
  BYTE modifier = 0;
  BYTE type = 0;
  BYTE qualifier = 0;
  BYTE window = 0;
  bool whole = true;  // a record read must come whole
};

// ---- Standard commands -----------------------------------------------------------
inline constexpr Operation kTestUnitReady{L"TestUnitReady", kOpTestUnitReady, 0, 0,
                                          Cdb::k6,          kDirNone,         0, Trace::kEntryDot};
inline constexpr Operation kRequestSense{L"RequestSense", kOpRequestSense, 0,  0,
                                         Cdb::k6,         kDirIn,          18, Trace::kBoth,
                                         DumpTo::kData,   kSenseDataFields};
inline constexpr Operation kInquiry{L"Inquiry",    kOpInquiry,        0, 0, Cdb::k6, kDirIn, 96, Trace::kBoth,
                                    DumpTo::kData, kInquiryDataFields};
inline constexpr Operation kReleaseUnit{L"ReleaseUnit", kOpReleaseUnit, 0, 0, Cdb::k6, kDirNone, 0};
inline constexpr Operation kScan{L"Scan", kOpScan, 0, 0, Cdb::k6, kDirNone, 0};
inline constexpr Operation kSendFirmware{L"SendFirmware", kOpWriteBuffer, 0x05, 0, Cdb::k10, kDirOut, 0};
inline constexpr Operation kSetWindow{
    L"SetWindow",  kOpSetWindow,       0, 0, Cdb::k10, kDirOut, sizeof(WindowData), Trace::kBoth,
    DumpTo::kData, kWindowHeaderFields};
inline constexpr Operation kClearWindows{L"SetWindow", kOpSetWindow, 0, 0, Cdb::k10, kDirNone, 0};
inline constexpr Operation kReadWindowInfo{
    L"ReadWindowInfo", kOpRead,          0, 0x80, Cdb::k10, kDirIn, sizeof(WindowInfo), Trace::kNone,
    DumpTo::kNone,     kWindowInfoFields};
inline constexpr Operation kReadImageData{L"ReadImageData", kOpRead, 0, 0x00, Cdb::k10, kDirIn, 0};
inline constexpr Operation kReadDocument{
    L"ReadDocument",    kOpRead, 0, 0x81, Cdb::k10, kDirIn, sizeof(DocumentInfo), Trace::kBoth, DumpTo::kMain,
    kDocumentInfoFields};
inline constexpr Operation kReadSupportInfo{
    L"ReadSupportInfo", kOpRead,           0, 0x93, Cdb::k10, kDirIn, sizeof(SupportInfo), Trace::kBoth,
    DumpTo::kMain,      kSupportInfoFields};
inline constexpr Operation kReadPageInfo{L"ReadPageInfo", kOpRead,       0,           0x90, Cdb::k10,
                                         kDirIn,          kPageInfoSize, Trace::kNone};
inline constexpr Operation kReadPageStatus{L"ReadPageStatus", kOpRead,     0, 0x92, Cdb::k10, kDirIn,
                                           kPageStatusSize,   Trace::kNone};
// The type is 3 for the front and 5 for the back.
inline constexpr Operation kSendGammaCorrData{L"SendGammaCorrData", kOpSend, 0, 3, Cdb::k10, kDirOut,
                                              kGammaDataSize};
inline constexpr Operation kObjectPositionLoad{
    L"ObjectPositionLoad", kOpObjectPosition, 1, 0, Cdb::k10, kDirNone, 0};
inline constexpr Operation kObjectPositionUnLoad{
    L"ObjectPositionUnLoad", kOpObjectPosition, 0, 0, Cdb::k10, kDirNone, 0};
inline constexpr Operation kGetDataBufferStatus{L"GetDataBufferStatus",
                                                kOpGetDataBufferStatus,
                                                0,
                                                0,
                                                Cdb::k10,
                                                kDirIn,
                                                sizeof(BufferStatus),
                                                Trace::kBoth,
                                                DumpTo::kMain,
                                                kBufferStatusFields};

// ---- Vendor commands --------------------------------------------------------------
// The block asks 24 bytes for entries 3 and 4; the data phase always 28.
inline constexpr Operation kGetVersion{L"GetVersion", kOpVendorRead, 0, 0x83, Cdb::k10, kDirIn, kVersionSize};
inline constexpr Operation kGetCounter{
    L"GetCounter", kOpVendorRead,      0, 0x86, Cdb::k10, kDirIn, sizeof(TotalCounter), Trace::kBoth,
    DumpTo::kMain, kTotalCounterFields};
inline constexpr Operation kClearWarning{
    L"ClearWarning", kOpVendorWrite,     0, 0x91, Cdb::k10, kDirOut, sizeof(WarningClear), Trace::kBoth,
    DumpTo::kMain,   kWarningClearFields};
// 12 bytes for entries 3 and 4, else 8.
inline constexpr Operation kSetWarningThresholds{
    L"SetWarningThresholds", kOpVendorWrite, 0, 0x9D, Cdb::k10, kDirOut, 8, Trace::kNone};
inline constexpr Operation kSetTime{
    L"SetTime",    kOpVendorWrite,   0, 0x85, Cdb::k10, kDirOut, sizeof(DeviceTime), Trace::kBoth,
    DumpTo::kMain, kDeviceTimeFields};
inline constexpr Operation kSetManualFeedTimeout{
    L"SetManualFeedTimeout", kOpVendorWrite, 0, 0x8D, Cdb::k10, kDirOut, 2};
// Byte 1 selects the back imprinter; the length is 7 and the text's.
inline constexpr Operation kSetImprinterParams{
    L"SetImprinterParams", kOpImprinter,          0, 0, Cdb::k10, kDirOut, kImprinterHeaderSize, Trace::kBoth,
    DumpTo::kMain,         kImprinterParamsFields};
inline constexpr Operation kSetBarcodeParams{
    L"SetBarcodeParams", kOpBarcode,          0, 0, Cdb::k10, kDirOut, sizeof(BarcodeParams), Trace::kBoth,
    DumpTo::kNone,       kBarcodeParamsFields};
inline constexpr Operation kWakupSleep{L"Wakup_Sleep", kOpVendorWrite, 0, 0x45, Cdb::k10, kDirOut, 2};
inline constexpr Operation kGetKeyEvent{
    L"GetKeyEvent", kOpVendorRead,  0, 0xB2, Cdb::k10, kDirIn, sizeof(KeyEvent), Trace::kBoth,
    DumpTo::kMain,  kKeyEventFields};
// The reads GetKeyEvent makes, by model: this product's button state,
// entries 0 and 2's two bytes, and the others' engine state and queue.
inline constexpr Operation kReadButton{L"GetKeyEvent", kOpVendorRead, 0, 0x32,
                                       Cdb::k10,       kDirIn,        6, Trace::kNone};
inline constexpr Operation kReadKeyPair{L"GetKeyEvent", kOpVendorRead, 0, 0xB2,
                                        Cdb::k10,       kDirIn,        2, Trace::kNone};
inline constexpr Operation kReadEngineState{L"GetKeyEvent", kOpVendorRead, 0,  0x01,
                                            Cdb::k10,       kDirIn,        12, Trace::kNone};
inline constexpr Operation kReadKeyQueue{L"GetKeyEvent", kOpVendorRead,    0,           0xB2, Cdb::k10,
                                         kDirIn,         sizeof(KeyEvent), Trace::kNone};
inline constexpr Operation kGetDuplexLED{
    L"GetDuplexLED", kOpVendorRead,   0, 0xB2, Cdb::k10, kDirIn, sizeof(DuplexLed), Trace::kBoth,
    DumpTo::kMain,   kDuplexLedFields};
inline constexpr Operation kSetIndicator{L"SetIndicator", kOpVendorWrite, 0, 0xB6, Cdb::k10, kDirOut, 2};
inline constexpr Operation kGetSensorFlags{L"GetSensorFlags", kOpVendorRead, 0, 0xAE, Cdb::k10, kDirIn,
                                           kSensorFlagsSize,  Trace::kNone};
inline constexpr Operation kSetLCDImage{L"SetLCDImage", kOpVendorWrite, 0, 0xB5, Cdb::k10,
                                        kDirOut,        kLcdImageSize};
inline constexpr Operation kSetColor{
    L"SetColor",   kOpVendorWrite,  0, 0xB4, Cdb::k10, kDirOut, sizeof(LcdColors), Trace::kBoth,
    DumpTo::kMain, kLcdColorsFields};
inline constexpr Operation kGetSN{L"GetSN", kOpVendorRead, 0, 0x92, Cdb::k10, kDirIn, kSerialSize};
// 4 bytes with a power-off time, else 2 (the model decides).
inline constexpr Operation kGetSleepTime{L"GetSleepTime", kOpVendorRead, 0, 0x9E, Cdb::k10, kDirIn, 4};
inline constexpr Operation kSetSleepTime{L"SetSleepTime", kOpVendorWrite, 0, 0x9F, Cdb::k10, kDirOut, 4};
// 24 bytes for entries 3 and 4, else 16.
inline constexpr Operation kGetAllCounters{
    L"GetAllCounters", kOpVendorRead,     0, 0x9C, Cdb::k10, kDirIn, 16, Trace::kBoth,
    DumpTo::kNone,     kAllCountersFields};
// Its own lines: the entry always, the exit only when the device is asked.
inline constexpr Operation kGetPowerOffSupport{
    L"GetPowerOffSupport", kOpVendorRead, 0, 0x9E, Cdb::k10, kDirIn, 4, Trace::kNone};

}  // namespace lld
