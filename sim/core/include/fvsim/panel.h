// The operator's side of the simulated scanner: what a person does at the
// device (press the scan button for a while, open the cover, put paper in,
// hold the double-feed buttons) and sees (lamp, counters, the LCD), for
// tests and for a person at a running simulator.
//
// Contract:
// - A Panel works on one SimulatedDevice and its engine. Install wraps the
//   commands that need a closed cover (TEST UNIT READY, SCAN, OBJECT
//   POSITION, the image read): while the cover is open they end in a check
//   condition with the sense of an open door (2/04/80), without running;
//   every other command and form goes on to the handler installed before.
//   Install after the device and any sheet feeder.
// - The handlers share the panel's state, so they stay valid after the
//   Panel object is gone (the cover is then as it was last set).
// - Command runs one line of the control language below and answers
//   "ok", "error: <reason>" or, for "state", one line of "name=value"
//   fields. Thread-safe: the device has its own lock, the cover an atomic.
//
// Control language (one command per line, blanks separate words):
//   press HOLD [DELAY]     the scan button goes down DELAY ms from now (0)
//                          and comes up HOLD ms later
//   button down|up         the scan button is held until "button up"
//   cover open|closed
//   paper on|off           a document lies in the feeder (without a sheet feeder)
//   dfd-ignore on|off, dfd-stop on|off   the double-feed buttons
//   counter NAME VALUE     NAME: total, clear-roller, roller,
//                          clear-roller-warning, roller-warning
//   lcd FILE [SCALE]       writes the LCD as it shows now to a PNG file
//   state                  lamp, cover, paper, buttons, counters, LCD colours
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fvsim/device.h"
#include "fvsim/engine.h"

namespace fvsim {

// The LCD: 128 x 160 pixels, one bit each (set: text colour), 16 bytes per
// row from the top, the most significant bit leftmost; colours in 5-6-5.
constexpr unsigned kLcdWidth = 128;
constexpr unsigned kLcdHeight = 160;

// The LCD as a person sees it: 8-bit RGB triples, rows from the top, each
// pixel a square of `scale` (1 to 16).
std::vector<std::uint8_t> LcdPixels(const DeviceState& state, unsigned scale = 1);
// Writes an RGB image as a PNG file; false when the file cannot be written.
bool WritePng(const std::string& path, unsigned width, unsigned height, const std::vector<std::uint8_t>& rgb);

class Panel {
 public:
  Panel(SimulatedDevice& device, ScannerEngine& engine);

  void Install();

  void SetCover(bool open) { m_cover->store(open); }
  bool CoverOpen() const { return m_cover->load(); }
  // A press of the scan button (device.h's PressButton).
  void Press(std::uint64_t holdMs, std::uint64_t delayMs = 0) { m_device.PressButton(holdMs, delayMs); }
  bool WriteLcd(const std::string& path, unsigned scale = 2) const;

  std::string Command(const std::string& line);

 private:
  SimulatedDevice& m_device;
  ScannerEngine& m_engine;
  std::shared_ptr<std::atomic<bool>> m_cover = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace fvsim
