// The simulated engine's command set (see device.h).
//
// Divisions: conditions and window fields; the device and its command table;
// windows and reads; vendor commands.
#include "fvsim/device.h"

#include <algorithm>
#include <cstring>

#include "fvsim/device_ids.h"
#include "platform/time.h"
#include "wire.h"

namespace fvsim {
namespace {

using namespace wire;

// ---- Conditions and window fields -----------------------------------------------------
constexpr Sense kInvalidOpcode{0x5, 0x20, 0x00};
// Each condition is kept as sense key, additional sense code and qualifier, in that order; the
// engine stores whichever one a handler answers with for the next REQUEST SENSE.
constexpr Sense kInvalidField{0x5, 0x24, 0x00};
constexpr Sense kBadListLength{0x5, 0x1A, 0x00};
constexpr Sense kInvalidParameter{0x5, 0x26, 0x00};
constexpr Sense kBadWindows{0x5, 0x2C, 0x02};
constexpr Sense kNoImprinter{0x5, 0x2C, 0x82};
constexpr Sense kNoMedium{0x3, 0x3A, 0x00};

// Answers with invalid field in CDB (5/24/00); most handlers use it for a wrong selector, type or
// allocation length.
CommandReply Invalid() { return CommandReply::Check(kInvalidField); }

// Model entries 3 and 4 take the other size of some vendor transfers: the version read is 24 bytes
// instead of 28, the all-counters read 24 instead of 16, and the thresholds write 12 instead of 8.
bool LongForm(int entry) { return entry == 3 || entry == 4; }

// Window descriptor fields, big-endian as sent.
std::uint32_t Pixels(const Bytes& d, std::size_t resOffset, std::size_t lengthOffset) {
  // Turns a descriptor length field into pixels at the descriptor's resolution as length times
  // resolution over 1200; e.g. length 10200 at 300 gives 2550. The product is formed in 64 bits,
  // so a 32-bit length times a 16-bit resolution cannot wrap before the division.
  return static_cast<std::uint32_t>(std::uint64_t{GetBe32(&d[lengthOffset])} * GetBe16(&d[resOffset]) / 1200);
}

}  // namespace

// Product id 0 or this device's own id gives entry 1, the first sibling gives 0, siblings 1 to 3
// give 2 to 4, and any other id gives -1. The vendor commands branch on this entry.
int ModelEntry(std::uint32_t productId) {
  if (productId == 0 || productId == kProductId) return 1;
  if (productId == kSiblingProductIds[0]) return 0;
  for (int i = 1; i < 4; ++i)
    if (productId == kSiblingProductIds[i]) return i + 1;
  return -1;
}

// ---- The device and its command table -------------------------------------------------
SimulatedDevice::SimulatedDevice(const DeviceSettings& settings) {
  m_state.settings = settings;
  // A revision of exactly four characters is kept: an empty one takes the default, a shorter one
  // is padded with spaces and a longer one cut, so the inquiry answer's 4-byte revision field is
  // always filled.
  if (m_state.settings.firmwareRevision.empty()) m_state.settings.firmwareRevision = kFirmwareRevision;
  m_state.settings.firmwareRevision.resize(4, ' ');
  m_state.modelEntry = ModelEntry(settings.productId);
  // Starts at 2560 zero bytes, the only size the LCD image write accepts.
  m_state.lcdImage.assign(2560, 0);
}

void SimulatedDevice::PressButton(std::uint64_t holdMs, std::uint64_t delayMs) {
  std::lock_guard guard(m_lock);
  // The press lasts from now plus `delayMs` until `holdMs` after that; the button read reports it
  // only while the clock is in that half-open span, so a hold of 0 is never seen.
  m_state.pressFrom = fvp::NowMs() + delayMs;
  m_state.pressUntil = m_state.pressFrom + holdMs;
}

DeviceState SimulatedDevice::State() const {
  std::lock_guard guard(m_lock);
  // A copy taken under the lock, so it is never half-way through a command's changes.
  return m_state;
}

void SimulatedDevice::Edit(const std::function<void(DeviceState&)>& edit) {
  std::lock_guard guard(m_lock);
  // The edit runs while the device's lock is held, so no command handler sees the state between
  // its changes.
  edit(m_state);
}

void SimulatedDevice::Install(ScannerEngine& engine) {
  // Binds a member handler so that it runs under the device's lock.
  auto locked = [this](CommandReply (SimulatedDevice::*member)(const CommandRequest&)) {
    return [this, member](const CommandRequest& r) {
      std::lock_guard guard(m_lock);
      return (this->*member)(r);
    };
  };
  // Wraps a handler body that gets the device state, also under the device's lock.
  auto simple = [this](std::function<CommandReply(DeviceState&, const CommandRequest&)> body) {
    return [this, body](const CommandRequest& r) {
      std::lock_guard guard(m_lock);
      return body(m_state, r);
    };
  };

  // AddCommand replaces the engine's own entries, so these answers also replace its built-in TEST
  // UNIT READY and INQUIRY.
  engine.AddCommand(kOpTestUnitReady, DataPhase::kNone,
                    simple([](DeviceState&, const CommandRequest&) { return CommandReply::Good(); }));
  engine.AddCommand(kOpInquiry, DataPhase::kIn, simple([](DeviceState& s, const CommandRequest&) {
                      // Reports the device's own 4-character revision rather than the engine's
                      // default.
                      return CommandReply::Good(InquiryAnswer(s.settings.firmwareRevision));
                    }));
  engine.AddCommand(kOpReleaseUnit, DataPhase::kNone, simple([](DeviceState& s, const CommandRequest&) {
                      ++s.unitReleases;
                      s.objectLoaded = false;
                      return CommandReply::Good();
                    }));
  engine.AddCommand(kOpScan, DataPhase::kNone, simple([](DeviceState& s, const CommandRequest&) {
                      // SCAN needs a window set first (5/2C/02) and then a document present
                      // (3/3A/00); only a scan that passes both is counted.
                      if (s.windows.empty()) return CommandReply::Check(kBadWindows);
                      if (!s.documentPresent) return CommandReply::Check(kNoMedium);
                      ++s.scansStarted;
                      return CommandReply::Good();
                    }));
  engine.AddCommand(kOpSetWindow, DataPhase::kOut, locked(&SimulatedDevice::SetWindow));
  engine.AddCommand(kOpRead, DataPhase::kIn, locked(&SimulatedDevice::Read10));
  // CDB byte 2 is the type (3 or 5) and byte 5 the channel (0 to 4). The table is stored without
  // its first 10 bytes, under a key with bit 8 set for type 5: type 5, channel 2 gives 0x102.
  engine.AddCommand(kOpSend, DataPhase::kOut, simple([](DeviceState& s, const CommandRequest& r) {
                      const std::uint8_t type = r.cdb[2], channel = r.cdb[5];
                      if ((type != 3 && type != 5) || channel > 4) return Invalid();
                      if (r.dataOut.size() != kGammaDataSize) return CommandReply::Check(kBadListLength);
                      s.gamma[static_cast<std::uint16_t>((type == 5 ? 0x100 : 0) | channel)] =
                          Bytes(r.dataOut.begin() + 10, r.dataOut.end());
                      return CommandReply::Good();
                    }));
  // Byte 1 is 0 to unload or 1 to load; only loading needs a document present.
  engine.AddCommand(kOpObjectPosition, DataPhase::kNone, simple([](DeviceState& s, const CommandRequest& r) {
                      if (r.cdb[1] > 1) return Invalid();
                      if (r.cdb[1] == 1 && !s.documentPresent) return CommandReply::Check(kNoMedium);
                      s.objectLoaded = r.cdb[1] == 1;
                      return CommandReply::Good();
                    }));
  engine.AddCommand(kOpBufferStatus, DataPhase::kIn, simple([](DeviceState& s, const CommandRequest& r) {
                      // Accepts only a 12-byte allocation; the fill count is sent as 24 bits in
                      // bytes 9 to 11, so any higher bits are dropped.
                      if (r.length != 12) return Invalid();
                      Bytes answer(12, 0);
                      answer[2] = 9;  // bytes that follow the length field
                      answer[4] = s.bufferWindow;
                      answer[9] = static_cast<std::uint8_t>(s.bufferFilled >> 16);
                      answer[10] = static_cast<std::uint8_t>(s.bufferFilled >> 8);
                      answer[11] = static_cast<std::uint8_t>(s.bufferFilled);
                      return CommandReply::Good(std::move(answer));
                    }));
  engine.AddCommand(kOpWriteBuffer, DataPhase::kOut, simple([](DeviceState& s, const CommandRequest& r) {
                      // Only mode 0x05 is taken; the offset comes from CDB bytes 2 to 5, and the
                      // byte count grows by each transfer's size.
                      if (r.cdb[1] != 0x05) return Invalid();
                      s.firmwareLastOffset = GetBe32(&r.cdb[2]);
                      s.firmwareBytes += static_cast<std::uint32_t>(r.dataOut.size());
                      return CommandReply::Good();
                    }),
                    [](const Bytes& cdb) { return std::uint32_t{GetBe16(&cdb[7])}; });
  engine.AddCommand(kOpVendorRead, DataPhase::kIn, locked(&SimulatedDevice::VendorRead));
  engine.AddCommand(kOpVendorWrite, DataPhase::kOut, locked(&SimulatedDevice::VendorWrite));
  engine.AddCommand(kOpImprinter, DataPhase::kOut, simple([](DeviceState& s, const CommandRequest& r) {
                      // Selector 0 is the front imprinter (feature bit 0x02), 1 the back (0x01);
                      // the data must be 7 to 79 bytes. An imprinter counts as present when the
                      // settings say so or its feature bit is set, and otherwise the command
                      // answers 5/2C/82.
                      const int selector = r.cdb[1];
                      if (selector > 1) return Invalid();
                      if (r.dataOut.size() < 7 || r.dataOut.size() > 7 + 72)
                        return CommandReply::Check(kBadListLength);
                      const std::uint8_t bit = selector == 0 ? 0x02 : 0x01;
                      const bool present =
                          selector == 0 ? s.settings.frontImprinter : s.settings.backImprinter;
                      if (!present && !(s.settings.supportedFeatures & bit))
                        return CommandReply::Check(kNoImprinter);
                      s.imprinter[selector] = r.dataOut;
                      return CommandReply::Good();
                    }));
  engine.AddCommand(kOpBarcode, DataPhase::kOut, simple([](DeviceState& s, const CommandRequest& r) {
                      if (r.dataOut.size() != 86) return CommandReply::Check(kBadListLength);
                      s.barcode = r.dataOut;
                      return CommandReply::Good();
                    }));
}

// ---- Windows and reads ----------------------------------------------------------------
CommandReply SimulatedDevice::SetWindow(const CommandRequest& r) {
  // SET WINDOW with no data clears every window.
  if (r.length == 0) {
    m_state.windows.clear();
    return CommandReply::Good();
  }
  // Exactly one header and one descriptor are accepted, and header bytes 6 and 7 must give the
  // descriptor length.
  if (r.dataOut.size() != kWindowHeaderSize + kWindowDescriptorSize ||
      GetBe16(&r.dataOut[6]) != kWindowDescriptorSize)
    return CommandReply::Check(kBadListLength);
  const std::uint8_t id = r.dataOut[kWindowHeaderSize];
  if (id != kFrontWindow && id != kBackWindow) return CommandReply::Check(kInvalidParameter);
  // Stored from the descriptor's first byte (its id), so the offsets that Pixels uses count from
  // the start of the descriptor; a second window with the same id replaces the first.
  m_state.windows[id] = Bytes(r.dataOut.begin() + kWindowHeaderSize, r.dataOut.end());
  return CommandReply::Good();
}

CommandReply SimulatedDevice::Read10(const CommandRequest& r) {
  DeviceState& s = m_state;
  // CDB byte 2 picks what to read and byte 5 the window; only the front and back windows are
  // accepted, and the back one maps to side 1.
  const std::uint8_t type = r.cdb[2], window = r.cdb[5];
  if (window != kFrontWindow && window != kBackWindow) return Invalid();
  const int side = window == kBackWindow ? 1 : 0;
  // Fixed-size answers need the host to ask for exactly their size, or the read fails with invalid
  // field.
  auto fixed = [&](std::uint32_t size, Bytes answer) {
    return r.length == size ? CommandReply::Good(std::move(answer)) : Invalid();
  };
  switch (type) {
    case kReadImage:
      return ReadImage(r, side);
    case kReadWindowInfo: {
      auto found = s.windows.find(window);
      // The window must be set (5/2C/02); the answer gives pixels per line and then lines, each as
      // 32 bits.
      if (found == s.windows.end()) return CommandReply::Check(kBadWindows);
      Bytes answer(16, 0);
      // Descriptor offsets: wXRes 2, wYRes 4, dwWidth 14, dwLength 18.
      PutBe32(&answer[0], Pixels(found->second, 2, 14));
      PutBe32(&answer[4], Pixels(found->second, 4, 18));
      return fixed(16, std::move(answer));
    }
    case kReadDocument: {
      Bytes answer(6, 0);
      // Bit 0x20 says a document is present; the low nibble carries the size code.
      answer[0] = static_cast<std::uint8_t>((s.documentPresent ? 0x20 : 0) | (s.documentSize & 0x0F));
      return fixed(6, std::move(answer));
    }
    case kReadPageInfo:
      return fixed(6, s.pageInfo[side]);
    case kReadPageStatus:
      return fixed(2, s.pageStatus[side]);
    case kReadSupportInfo: {
      Bytes answer(32, 0);
      // The imprinter bits merge into the feature byte using the same bits the imprinter command
      // checks.
      std::uint8_t features = s.settings.supportedFeatures;
      if (s.settings.frontImprinter) features |= 0x02;
      if (s.settings.backImprinter) features |= 0x01;
      answer[0] = features;
      const std::uint16_t words[7] = {64, 50, 50, 600, 600, 1, 1};  // memory (MB), resolutions
      for (int i = 0; i < 7; ++i) PutBe16(&answer[2 + 2 * i], words[i]);
      answer[23] = 1;  // lamp
      return fixed(32, std::move(answer));
    }
    default:
      return Invalid();
  }
}

// Hands out the side's pending image bytes; a read past their end is cut
// short with end of medium and the residue, as the engine does at the end
// of a page.
CommandReply SimulatedDevice::ReadImage(const CommandRequest& r, int side) {
  Bytes& pending = m_state.imageData[side];
  // Medium not present only when nothing is left pending and no document is loaded; with a
  // document but no data the read returns zero bytes.
  if (pending.empty() && !m_state.documentPresent) return CommandReply::Check(kNoMedium);
  const std::size_t n = std::min<std::size_t>(pending.size(), r.length);
  Bytes data(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
  // A read asking for no more than is pending gets exactly that many bytes with good status.
  if (n == r.length) return CommandReply::Good(std::move(data));
  Sense end;
  // Otherwise end of medium (0x40) and incorrect length (0x20), with the residue: 100 bytes
  // pending and 256 asked returns 100 bytes and info 156.
  end.flags = 0x40 | 0x20;
  end.info = static_cast<std::uint32_t>(r.length - n);
  return CommandReply::Check(end, std::move(data));
}

// ---- Vendor commands ------------------------------------------------------------------
CommandReply SimulatedDevice::VendorRead(const CommandRequest& r) {
  DeviceState& s = m_state;
  const int entry = s.modelEntry;
  // Unlike the READ answers, this one pads or cuts the answer to the size asked for once that size
  // matches.
  auto fixed = [&](std::uint32_t size, Bytes answer) {
    if (r.length != size) return Invalid();
    answer.resize(size, 0);
    return CommandReply::Good(std::move(answer));
  };
  switch (r.cdb[2]) {
    case kVendorEngineState: {
      // Model entry 1 refuses this read with invalid field.
      if (entry == 1) return CommandReply::Check(kInvalidField);
      Bytes answer(12, 0);
      PutBe32(&answer[4], s.engineStateWord);
      return fixed(12, std::move(answer));
    }
    case kVendorButton: {
      // Only model entry 1 has the button read; a held button or a press window that covers the
      // current time both report 0x01.
      if (entry != 1) return Invalid();
      Bytes answer(6, 0);
      const std::uint64_t now = fvp::NowMs();
      const bool pressed = now >= s.pressFrom && now < s.pressUntil;
      answer[1] = s.buttonDown || pressed ? 0x01 : 0x00;
      return fixed(6, std::move(answer));
    }
    case kVendorVersion: {
      Bytes answer(28, 0);
      std::memcpy(&answer[4], s.settings.firmwareVersion.data(),
                  std::min<std::size_t>(4, s.settings.firmwareVersion.size()));
      // The 28-byte answer is cut to 24 for the long-form models; the version's first four
      // characters sit at byte 4.
      return fixed(LongForm(entry) ? 24 : 28, std::move(answer));
    }
    case kVendorCounter: {
      Bytes answer(14, 0);
      PutBe32(&answer[0], s.settings.totalCounter);
      return fixed(14, std::move(answer));
    }
    case kVendorSerial: {
      // The serial number is padded with zeros or cut to 16 bytes.
      Bytes answer(s.settings.serialNumber.begin(), s.settings.serialNumber.end());
      answer.resize(16, 0);
      return fixed(16, std::move(answer));
    }
    case kVendorAllCounters: {
      Bytes answer(24, 0);
      PutBe32(&answer[0], s.settings.clearRollerScanCount);
      PutBe32(&answer[4], s.settings.rollerScanCount);
      PutBe32(&answer[8], s.settings.clearRollerScanWarning);
      PutBe32(&answer[12], s.settings.rollerScanWarning);
      // All four counters fit in the 16-byte form; the 24-byte long form adds 8 zero bytes.
      return fixed(LongForm(entry) ? 24 : 16, std::move(answer));
    }
    case kVendorSleepTime: {
      // Two bytes return the sleep time alone and four add the power-off time; the 4-byte form
      // needs power-off support.
      if (r.length == 4 && !s.settings.powerOffSupport) return Invalid();
      if (r.length != 2 && r.length != 4) return Invalid();
      Bytes answer(4, 0);
      PutBe16(&answer[0], s.settings.sleepTime);
      PutBe16(&answer[2], s.settings.powerOffTime);
      answer.resize(r.length);
      return CommandReply::Good(std::move(answer));
    }
    case kVendorSensorFlags: {
      Bytes answer(4, 0);
      answer[1] = static_cast<std::uint8_t>((s.doubleFeed ? 0x02 : 0) | (s.foldedCorner ? 0x04 : 0));
      answer[2] = static_cast<std::uint8_t>((s.dfdIgnore ? 0x01 : 0) | (s.dfdStop ? 0x02 : 0));
      return fixed(4, std::move(answer));
    }
    case kVendorKeys: {
      Bytes answer(r.length, 0);
      // A 2-byte read on any model except entries 0 and 2 reports the duplex LED and takes no key.
      if (r.length == 2 && entry != 0 && entry != 2) {
        answer[0] = s.duplexLed ? 0x80 : 0x00;  // this model and the long-form ones: the LED
        return CommandReply::Good(std::move(answer));
      }
      if (r.length != 2 && r.length != 12) return Invalid();
      // One queued key is popped per read, its header and key at bytes 0 and 1 of a 2-byte answer
      // or 1 and 2 of a 12-byte one; with no key queued the answer is all zeros.
      if (!s.keyEvents.empty()) {
        const QueuedKey key = s.keyEvents.front();
        s.keyEvents.pop_front();
        answer[r.length == 2 ? 0 : 1] = key.header;
        answer[r.length == 2 ? 1 : 2] = key.key;
      }
      return CommandReply::Good(std::move(answer));
    }
    default:
      return Invalid();
  }
}

CommandReply SimulatedDevice::VendorWrite(const CommandRequest& r) {
  DeviceState& s = m_state;
  const Bytes& d = r.dataOut;
  const int entry = s.modelEntry;
  auto sized = [&](std::size_t size) { return d.size() == size; };
  switch (r.cdb[2]) {
    case kVendorWake:
      if (!sized(2)) return CommandReply::Check(kBadListLength);
      // 0x05 wakes the device and 0x85 puts it to sleep; any other first byte is refused.
      if (d[0] != 0x05 && d[0] != 0x85) return CommandReply::Check(kInvalidParameter);
      s.awake = d[0] == 0x05;
      return CommandReply::Good();
    case kVendorClock:
      if (!sized(12)) return CommandReply::Check(kBadListLength);
      // Of the 12 bytes sent, only the first 6 are kept.
      s.clock.assign(d.begin(), d.begin() + 6);
      return CommandReply::Good();
    case kVendorManualFeed:
      if (!sized(2)) return CommandReply::Check(kBadListLength);
      s.manualFeedTimeout = GetBe16(&d[0]);
      return CommandReply::Good();
    case kVendorClearWarning:
      if (!sized(4)) return CommandReply::Check(kBadListLength);
      // Bit 0x80 clears the first counter and bit 0x40 the second; both can be cleared at once.
      if (d[0] & 0x80) s.settings.clearRollerScanCount = 0;
      if (d[0] & 0x40) s.settings.rollerScanCount = 0;
      return CommandReply::Good();
    case kVendorThresholds:
      // Only the first two 32-bit words are used, even in the 12-byte long form.
      if (!sized(LongForm(entry) ? 12 : 8)) return CommandReply::Check(kBadListLength);
      s.settings.clearRollerScanWarning = GetBe32(&d[0]);
      s.settings.rollerScanWarning = GetBe32(&d[4]);
      s.thresholdsSet = true;
      return CommandReply::Good();
    case kVendorSetSleepTime:
      // The missing power-off support is checked before the size, so a 4-byte write on such a
      // model answers invalid field, not a length error.
      if (d.size() == 4 && !s.settings.powerOffSupport) return Invalid();
      if (d.size() != 2 && d.size() != 4) return CommandReply::Check(kBadListLength);
      s.settings.sleepTime = GetBe16(&d[0]);
      if (d.size() == 4) s.settings.powerOffTime = GetBe16(&d[2]);
      return CommandReply::Good();
    case kVendorColors:
      if (!sized(4)) return CommandReply::Check(kBadListLength);
      s.lcdBackground = GetBe16(&d[0]);
      s.lcdText = GetBe16(&d[2]);
      return CommandReply::Good();
    case kVendorLcdImage:
      if (!sized(2560)) return CommandReply::Check(kBadListLength);
      s.lcdImage = d;
      return CommandReply::Good();
    case kVendorIndicator:
      // Entries 0 to 2 answer as if the command did not exist; bit 0x80 sets the duplex LED and
      // the low nibble the indicator.
      if (entry >= 0 && entry <= 2) return CommandReply::Check(kInvalidOpcode);  // no indicators
      if (!sized(2)) return CommandReply::Check(kBadListLength);
      s.duplexLed = (d[0] & 0x80) != 0;
      s.indicator = d[0] & 0x0F;
      return CommandReply::Good();
    default:
      return Invalid();
  }
}

}  // namespace fvsim
