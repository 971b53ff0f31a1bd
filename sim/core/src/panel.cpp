// The operator's side of the simulated scanner (see panel.h).
#include "fvsim/panel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "fvsim/sheets.h"

namespace fvsim {
namespace {

// 5 or 6 bits of a colour component spread over 8.
std::uint8_t Expand(unsigned value, unsigned bits) {
  // Replicates the top bits into the freed low bits so full scale maps to 255: 5-bit 31 gives
  // (31<<3)|(31>>2) = 248|7 = 255, 6-bit 63 gives 252|3 = 255, and 0 stays 0. The right shift
  // 2*bits-8 is non-negative only for bits of 4 or more; callers pass 5 and 6.
  return static_cast<std::uint8_t>((value << (8 - bits)) | (value >> (2 * bits - 8)));
}

// Splits a 5-6-5 colour word (red in the top five bits, green in the middle six, blue in the low
// five) into three bytes at out; 0xF800 gives 255, 0, 0.
void Rgb(std::uint16_t colour, std::uint8_t* out) {
  out[0] = Expand(colour >> 11, 5);
  out[1] = Expand((colour >> 5) & 0x3F, 6);
  out[2] = Expand(colour & 0x1F, 5);
}

bool Number(const std::string& text, std::uint64_t max, std::uint64_t* value) {
  // strtoull would accept a leading minus and wrap it to a huge value, so it is refused before
  // parsing, as is an empty word.
  if (text.empty() || text[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text.c_str(), &end, 10);
  // The whole word must be digits: "12x" stops with end at 'x' and fails; *value is written even
  // when false is returned.
  return errno == 0 && *end == 0 && *value <= max;
}

// Only the two exact spellings are accepted; on anything else *value is left as it was.
bool OnOff(const std::string& text, const char* on, const char* off, bool* value) {
  if (text != on && text != off) return false;
  *value = text == on;
  return true;
}

}  // namespace

std::vector<std::uint8_t> LcdPixels(const DeviceState& state, unsigned scale) {
  if (scale < 1) scale = 1;
  if (scale > 16) scale = 16;
  std::uint8_t text[3], background[3];
  Rgb(state.lcdText, text);
  Rgb(state.lcdBackground, background);
  const unsigned width = kLcdWidth * scale;
  std::vector<std::uint8_t> rgb(std::size_t{width} * kLcdHeight * scale * 3);
  for (unsigned y = 0; y < kLcdHeight * scale; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      const unsigned px = x / scale, py = y / scale;
      // lcdImage is one bit per pixel, kLcdWidth/8 bytes per row, leftmost pixel in the top bit:
      // at scale 2, output x 19 is LCD pixel 9, byte 1 of its row, mask 0x40.
      const std::size_t index = std::size_t{py} * (kLcdWidth / 8) + px / 8;
      // A picture shorter than the LCD reads as background beyond its end.
      const bool set = index < state.lcdImage.size() && (state.lcdImage[index] & (0x80 >> (px % 8)));
      const std::uint8_t* colour = set ? text : background;
      std::uint8_t* out = &rgb[(std::size_t{y} * width + x) * 3];
      out[0] = colour[0], out[1] = colour[1], out[2] = colour[2];
    }
  }
  return rgb;
}

Panel::Panel(SimulatedDevice& device, ScannerEngine& engine) : m_device(device), m_engine(engine) {}

// Each wrapper captures the handler registered for its opcode at this moment, so Install must run
// after those handlers are added; what it does not refuse goes on to them, or gets invalid field
// when there was none.
void Panel::Install() {
  auto guard = [this](std::uint8_t opcode, DataPhase phase, auto needsCover) {
    CommandHandler before = m_engine.Handler(opcode);
    // The wrappers share this flag with the panel instead of copying its value, so they see later
    // changes to it.
    std::shared_ptr<std::atomic<bool>> cover = m_cover;
    m_engine.AddCommand(opcode, phase, [before, cover, needsCover](const CommandRequest& r) {
      if (cover->load() && needsCover(r)) return CommandReply::Check(kSenseDoorOpen);
      return before ? before(r) : CommandReply::Check(kSenseInvalidField);
    });
  };
  auto always = [](const CommandRequest&) { return true; };
  guard(0x00, DataPhase::kNone, always);
  guard(0x1B, DataPhase::kNone, always);
  guard(0x31, DataPhase::kNone, always);
  // For this opcode only requests whose cdb[2] is zero are refused while the cover is open; other
  // forms pass through.
  guard(0x28, DataPhase::kIn, [](const CommandRequest& r) { return r.cdb[2] == 0x00; });
}

bool Panel::WriteLcd(const std::string& path, unsigned scale) const {
  if (scale < 1 || scale > 16) return false;
  return WritePng(path, kLcdWidth * scale, kLcdHeight * scale, LcdPixels(m_device.State(), scale));
}

std::string Panel::Command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // Uses "nothing" so that words[0] is never read when the line has no words.
  const std::string bad = "error: bad arguments for " + (words.empty() ? std::string("nothing") : words[0]);
  if (words.empty()) return "error: empty command";
  const std::string& verb = words[0];
  // A missing word reads as an empty string, which Number and OnOff both reject.
  auto arg = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };
  bool flag = false;
  std::uint64_t a = 0, b = 0;

  if (verb == "press") {
    if (words.size() < 2 || words.size() > 3 || !Number(arg(1), 86400000, &a) ||
        (words.size() == 3 && !Number(arg(2), 86400000, &b)))
      return bad;
    Press(a, b);
    return "ok";
  }
  // A button, cover or switch word with an unrecognised value falls through to "unknown command"
  // instead of the bad-arguments error.
  if (words.size() == 2 && verb == "button" && OnOff(arg(1), "down", "up", &flag)) {
    m_device.Edit([flag](DeviceState& s) { s.buttonDown = flag; });
    return "ok";
  }
  if (words.size() == 2 && verb == "cover" && OnOff(arg(1), "open", "closed", &flag)) {
    SetCover(flag);
    return "ok";
  }
  if (words.size() == 2 && (verb == "paper" || verb == "dfd-ignore" || verb == "dfd-stop") &&
      OnOff(arg(1), "on", "off", &flag)) {
    m_device.Edit([&](DeviceState& s) { (verb == "paper" ? s.documentPresent : verb == "dfd-ignore" ? s.dfdIgnore : s.dfdStop) = flag; });
    return "ok";
  }
  if (verb == "counter") {
    // The value must fit 32 bits; an unknown counter name leaves the settings unchanged and is
    // reported after the edit.
    if (words.size() != 3 || !Number(arg(2), 0xFFFFFFFFu, &a)) return bad;
    std::string name = arg(1);
    bool known = true;
    m_device.Edit([&](DeviceState& s) {
      auto& d = s.settings;
      std::uint32_t* field = name == "total"                  ? &d.totalCounter
                             : name == "clear-roller"         ? &d.clearRollerScanCount
                             : name == "roller"               ? &d.rollerScanCount
                             : name == "clear-roller-warning" ? &d.clearRollerScanWarning
                             : name == "roller-warning"       ? &d.rollerScanWarning
                                                              : nullptr;
      if (field) *field = static_cast<std::uint32_t>(a);
      known = field != nullptr;
    });
    return known ? "ok" : "error: unknown counter " + name;
  }
  if (verb == "lcd") {
    // Optional scale 1..16, defaulting to 2 below; 0 is refused here.
    if (words.size() < 2 || words.size() > 3 || (words.size() == 3 && (!Number(arg(2), 16, &a) || a == 0)))
      return bad;
    return WriteLcd(arg(1), words.size() == 3 ? static_cast<unsigned>(a) : 2) ? "ok"
                                                                               : "error: cannot write " + arg(1);
  }
  if (verb == "state" && words.size() == 1) {
    const DeviceState s = m_device.State();
    char text[512];
    std::snprintf(text, sizeof text,
                  "lamp=%s cover=%s paper=%s button=%s dfd-ignore=%d dfd-stop=%d total=%u clear-roller=%u "
                  "roller=%u clear-roller-warning=%u roller-warning=%u lcd-text=%04X lcd-background=%04X",
                  s.awake ? "on" : "off", CoverOpen() ? "open" : "closed", s.documentPresent ? "on" : "off",
                  s.buttonDown ? "down" : "up", s.dfdIgnore ? 1 : 0, s.dfdStop ? 1 : 0, s.settings.totalCounter,
                  s.settings.clearRollerScanCount, s.settings.rollerScanCount, s.settings.clearRollerScanWarning,
                  s.settings.rollerScanWarning, s.lcdText, s.lcdBackground);
    return text;
  }
  return "error: unknown command " + verb;
}

}  // namespace fvsim
