// The simulated engine's command set: the device state its standard and
// vendor commands read and write, and the handlers that answer them as the
// device does.
//
// Contract:
// - Install replaces the engine's commands with this device's: every
//   command of the driver's command set is answered with its data, status
//   and sense. A command block the device does not take (an unknown
//   operation code, data type or vendor type code) ends in a check
//   condition with the sense of an invalid operation code (5/20/00) or an
//   invalid field in the command block (5/24/00); a data phase of the
//   wrong length in a parameter-list length error (5/1A/00).
// - The scanning commands (SET WINDOW, SCAN, the reads of type 0x00 to
//   0x92, GET DATA BUFFER STATUS, the sensor flags) answer from DeviceState
//   alone: windows stored, pending image bytes, page records, the document
//   flag. A SheetFeeder (sheets.h) installed after this device takes them
//   over and hands the other forms of its operation codes back here.
// - The model follows DeviceSettings::productId as the driver's table
//   orders it (entry 1 this product): lengths of the model-dependent
//   commands and the key-event protocol depend on it.
// - Multi-byte values are big-endian on the wire; DeviceState holds them
//   in host order, records the host sent (windows, imprinter and barcode
//   parameters) as the bytes received.
// - Thread safety: the state has its own lock. Handlers take it under the
//   engine's lock; State and Edit take only this one, so a test may call
//   them while commands run. Edit's function must not call the engine.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "fvsim/engine.h"

namespace fvsim {

// Values of the device a user chooses (command line, tests).
struct DeviceSettings {
  std::uint32_t productId = 0;           // 0: this model (device_ids.h)
  std::string serialNumber;              // GetSN, ASCII, at most 16; SimulatedScanner: empty = its serial
  std::string firmwareRevision;          // Inquiry bytes 32-35; empty: device_ids.h
  std::string firmwareVersion = "0111";  // GetVersion bytes 4-7
  std::uint32_t totalCounter = 0;
  std::uint32_t clearRollerScanCount = 0;
  std::uint32_t rollerScanCount = 0;
  std::uint32_t clearRollerScanWarning = 50000;
  std::uint32_t rollerScanWarning = 200000;
  std::uint8_t supportedFeatures = 0xC0;  // support information byte 0 (imprinter bits below)
  bool frontImprinter = false;            // bit 1 of the supported features
  bool backImprinter = false;             // bit 0
  bool powerOffSupport = true;            // takes a power-off time (4-byte sleep record)
  std::uint16_t sleepTime = 15;           // minutes, as the device stores them
  // As the device stores it: 31 to 60 stand for 30 to 59 minutes (the
  // driver adds one when it sends such a time and takes it off again when
  // it reads one back), every other value for itself.
  std::uint16_t powerOffTime = 0;
};

// A pending key event of the engine's event queue (models other than this one).
struct QueuedKey {
  std::uint8_t header;  // byRemainAndNumEvents
  std::uint8_t key;
};

struct DeviceState {
  DeviceSettings settings;
  int modelEntry = 1;  // entry of productId in the driver's table, -1 unknown

  // Scanning.
  std::map<std::uint8_t, Bytes> windows;  // window id (0x00, 0x80) -> 66 descriptor bytes as sent
  std::map<std::uint16_t, Bytes> gamma;   // (side << 8 | channel) -> 256 entries; side 0 front, 1 back
  bool documentPresent = false;
  std::uint8_t documentSize = 0;  // size code, bits 0-3 of the document information
  bool objectLoaded = false;
  int scansStarted = 0;
  int unitReleases = 0;
  std::array<Bytes, 2> imageData;  // per side: bytes the next reads hand out
  std::array<Bytes, 2> pageInfo{Bytes(6, 0), Bytes(6, 0)};
  std::array<Bytes, 2> pageStatus{Bytes(2, 0), Bytes(2, 0)};
  std::uint32_t bufferFilled = 0;  // GetDataBufferStatus
  std::uint8_t bufferWindow = 0;

  // Parameters the host sets.
  std::array<Bytes, 2> imprinter;  // by selector (0 front, 1 back): 7 + text bytes as sent
  Bytes barcode;                   // 86 bytes as sent
  std::uint16_t manualFeedTimeout = 0;
  Bytes clock;                 // SetTime: year, month, day, hour, minute, second
  bool thresholdsSet = false;  // SetWarningThresholds wrote the settings' warnings

  // Indicators and controls.
  bool awake = true;  // Wakup_Sleep: lamp on
  bool duplexLed = false;
  std::uint8_t indicator = 0;  // low four bits of the last SetIndicator
  std::uint16_t lcdBackground = 0, lcdText = 0xFFFF;
  Bytes lcdImage;

  // Buttons and sensors.
  bool buttonDown = false;            // this model: the duplex button is held
  std::uint64_t pressFrom = 0;        // a scripted press (PressButton): down on fvp::NowMs()
  std::uint64_t pressUntil = 0;       // from pressFrom up to pressUntil
  std::uint32_t engineStateWord = 0;  // other models: E0 type 0x01, bytes 4-7
  std::deque<QueuedKey> keyEvents;    // other models: E0 type 0xB2
  bool doubleFeed = false, foldedCorner = false, dfdIgnore = false, dfdStop = false;

  // Firmware writing.
  std::uint32_t firmwareBytes = 0;  // data received by SendFirmware
  std::uint32_t firmwareLastOffset = 0;
};

class SimulatedDevice {
 public:
  explicit SimulatedDevice(const DeviceSettings& settings = {});

  // Makes `engine` answer with this device; the device must outlive it.
  void Install(ScannerEngine& engine);

  // This model's button goes down `delayMs` from now and up `holdMs`
  // later, on the platform's clock (a test clock moves it).
  void PressButton(std::uint64_t holdMs, std::uint64_t delayMs = 0);

  DeviceState State() const;
  void Edit(const std::function<void(DeviceState&)>& edit);

 private:
  CommandReply Read10(const CommandRequest& r);
  CommandReply VendorRead(const CommandRequest& r);
  CommandReply VendorWrite(const CommandRequest& r);
  CommandReply SetWindow(const CommandRequest& r);
  CommandReply ReadImage(const CommandRequest& r, int side);

  mutable std::mutex m_lock;
  DeviceState m_state;
};

// Entry of a product ID in the driver's table of supported devices, -1 if
// none (0 stands for this model).
int ModelEntry(std::uint32_t productId);

}  // namespace fvsim
