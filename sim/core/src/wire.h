// Big-endian fields of the packet protocol and the command records, shared
// by the engine and the command set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fvsim::wire {

// Operation codes of the command set.
constexpr std::uint8_t kOpTestUnitReady = 0x00;
constexpr std::uint8_t kOpRequestSense = 0x03;
constexpr std::uint8_t kOpInquiry = 0x12;
constexpr std::uint8_t kOpReleaseUnit = 0x17;
constexpr std::uint8_t kOpScan = 0x1B;
constexpr std::uint8_t kOpSetWindow = 0x24;
constexpr std::uint8_t kOpRead = 0x28;
constexpr std::uint8_t kOpSend = 0x2A;  // gamma tables
constexpr std::uint8_t kOpObjectPosition = 0x31;
constexpr std::uint8_t kOpBufferStatus = 0x34;
constexpr std::uint8_t kOpWriteBuffer = 0x3B;  // firmware
constexpr std::uint8_t kOpVendorRead = 0xE0;
constexpr std::uint8_t kOpVendorWrite = 0xE1;
constexpr std::uint8_t kOpImprinter = 0xE4;
constexpr std::uint8_t kOpBarcode = 0xE6;

// READ types (block byte 2).
constexpr std::uint8_t kReadImage = 0x00;
constexpr std::uint8_t kReadWindowInfo = 0x80;
constexpr std::uint8_t kReadDocument = 0x81;
constexpr std::uint8_t kReadPageInfo = 0x90;
constexpr std::uint8_t kReadPageStatus = 0x92;
constexpr std::uint8_t kReadSupportInfo = 0x93;

// Vendor read types.
constexpr std::uint8_t kVendorEngineState = 0x01;
constexpr std::uint8_t kVendorButton = 0x32;
constexpr std::uint8_t kVendorVersion = 0x83;
constexpr std::uint8_t kVendorCounter = 0x86;
constexpr std::uint8_t kVendorSerial = 0x92;
constexpr std::uint8_t kVendorAllCounters = 0x9C;
constexpr std::uint8_t kVendorSleepTime = 0x9E;
constexpr std::uint8_t kVendorSensorFlags = 0xAE;
constexpr std::uint8_t kVendorKeys = 0xB2;  // key events; on most models the duplex LED too
// Vendor write types.
constexpr std::uint8_t kVendorWake = 0x45;
constexpr std::uint8_t kVendorClock = 0x85;
constexpr std::uint8_t kVendorManualFeed = 0x8D;
constexpr std::uint8_t kVendorClearWarning = 0x91;
constexpr std::uint8_t kVendorThresholds = 0x9D;
constexpr std::uint8_t kVendorSetSleepTime = 0x9F;
constexpr std::uint8_t kVendorColors = 0xB4;
constexpr std::uint8_t kVendorLcdImage = 0xB5;
constexpr std::uint8_t kVendorIndicator = 0xB6;

// Windows of block byte 5.
constexpr std::uint8_t kFrontWindow = 0x00;
constexpr std::uint8_t kBackWindow = 0x80;

// SET WINDOW's data: an 8-byte header, then one window descriptor.
constexpr std::size_t kWindowHeaderSize = 8;
constexpr std::size_t kWindowDescriptorSize = 66;
// SEND's gamma data: ten zero bytes, then 256 entries.
constexpr std::size_t kGammaDataSize = 266;

inline void PutBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void PutBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t GetBe32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint16_t GetBe16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace fvsim::wire
