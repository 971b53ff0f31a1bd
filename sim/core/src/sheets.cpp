// The sheet engine: scenario, windows, feeding and the scanning commands
// (see sheets.h).
//
// Divisions: the scenario; the feeder and its commands; windows and scanning;
// feeding; reads and information records.
#include "fvsim/sheets.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "wire.h"

namespace fvsim {
namespace {

using wire::GetBe16;
using wire::GetBe32;
using wire::kBackWindow;
using wire::kOpBufferStatus;
using wire::kOpRead;
using wire::kOpScan;
using wire::kOpSetWindow;
using wire::kOpVendorRead;
using wire::kReadDocument;
using wire::kReadImage;
using wire::kReadPageInfo;
using wire::kReadPageStatus;
using wire::kReadWindowInfo;
using wire::kVendorSensorFlags;
using wire::kWindowDescriptorSize;
using wire::kWindowHeaderSize;
using wire::PutBe16;
using wire::PutBe32;

// ---- The scenario ---------------------------------------------------------------------
Side SideOf(const Bytes& cdb) { return cdb[5] & kBackWindow ? Side::kBack : Side::kFront; }

struct NamedCode {
  const char* name;
  std::uint16_t code;
};
// Names accepted for control codes; any other value must be a number 1..0xFFFF, as ParseControl
// checks.
constexpr NamedCode kControlNames[] = {
    {"separation", 0x0001},
    {"simplex", 0x0002},
    {"duplex", 0x0102},
    {"threshold", 0x0003},
    {"dither", 0x0103},
    {"error-diffusion", 0x0203},
    {"dynamic-threshold", 0x0303},
    {"gray", 0x0105},
    {"color", 0x0205},
    {"user1", 0x0104},
    {"user2", 0x0204},
    {"user3", 0x0304},
    {"user4", 0x0404},
    {"user5", 0x0504},
    {"user6", 0x0604},
    {"user7", 0x0704},
    {"user8", 0x0804},
    {"user9", 0x0904},
};

// Base 0, so "0x10" is 16 and "010" is 8. A leading minus is refused because strtoul would negate
// it, and trailing characters or values over 32 bits fail.
bool ParseNumber(const std::string& text, std::uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFul || text[0] == '-') return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

// Names are tried first, then a number; 0 is refused.
bool ParseControl(const std::string& text, std::uint16_t* code) {
  for (const auto& n : kControlNames) {
    if (text == n.name) {
      *code = n.code;
      return true;
    }
  }
  std::uint32_t v = 0;
  if (!ParseNumber(text, &v) || v == 0 || v > 0xFFFF) return false;
  *code = static_cast<std::uint16_t>(v);
  return true;
}

bool ParsePatch(const std::string& text, std::uint32_t* code) {
  if (text == "2")
    *code = 50;
  else if (text == "3")
    *code = 51;
  else if (text == "T")
    *code = 84;
  else
    return false;
  return true;
}

// A word is either a bare flag or key=value; a flag given a value, or a key without one, matches
// nothing and fails, e.g. "jam=1" or "late".
bool ParseCondition(const std::string& word, SheetPlan* s) {
  const auto eq = word.find('=');
  const std::string key = word.substr(0, eq);
  const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
  const bool flag = eq == std::string::npos;
  std::uint32_t n = 0;
  if (flag && key == "jam")
    s->jam = true;
  else if (flag && key == "cover-open")
    s->coverOpen = true;
  else if (flag && key == "double-feed")
    s->doubleFeed = true;
  else if (flag && key == "folded-corner")
    s->foldedCorner = true;
  else if (flag && key == "separation")
    s->controlFront = s->controlBack = 1;
  else if (!flag && key == "control")
    return ParseControl(value, &s->controlFront);
  else if (!flag && key == "control-back")
    return ParseControl(value, &s->controlBack);
  else if (!flag && key == "patch")
    return ParsePatch(value, &s->patchFront);
  else if (!flag && key == "patch-back")
    return ParsePatch(value, &s->patchBack);
  else if (!flag && key == "late" && ParseNumber(value, &n))
    s->late = n;
  else if (!flag && key == "extra" && ParseNumber(value, &n))
    s->extraBytes = n;
  else
    return false;
  return true;
}

// Most sheets one scenario may hold: a typo must not exhaust memory.
constexpr std::uint32_t kMaxSheets = 100000;

}  // namespace

// Statements are separated by newlines or ';' and '#' starts a comment; *scenario is assigned only
// when every line parses, so a failure leaves it untouched.
bool Scenario::Parse(const std::string& text, Scenario* scenario, std::string* error) {
  Scenario result;
  std::string all = text;
  std::replace(all.begin(), all.end(), ';', '\n');
  std::istringstream lines(all);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = "scenario line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb)) continue;
    if (verb == "stripe") {
      std::string value;
      std::uint32_t n = 0;
      if (!(words >> value) || !ParseNumber(value, &n)) return fail("stripe needs a byte count");
      result.stripe = n;
    } else if (verb == "pace") {
      std::string value;
      std::uint32_t n = 0;
      if (!(words >> value) || !ParseNumber(value, &n)) return fail("pace needs lines per second");
      result.linesPerSecond = n;
    } else if (verb == "sheet" || verb == "sheets") {
      // A plain "sheet" adds one; "sheets 0" is allowed and adds none once its conditions parse.
      std::uint32_t count = 1;
      if (verb == "sheets") {
        std::string value;
        if (!(words >> value) || !ParseNumber(value, &count)) return fail("sheets needs a count");
      }
      SheetPlan plan;
      std::string word;
      while (words >> word)
        if (!ParseCondition(word, &plan)) return fail("unknown condition \"" + word + "\"");
      // Written as a subtraction so count plus size cannot overflow; size never exceeds kMaxSheets
      // because of this check.
      if (count > kMaxSheets - result.sheets.size()) return fail("too many sheets");
      result.sheets.insert(result.sheets.end(), count, plan);
    } else {
      return fail("unknown word \"" + verb + "\"");
    }
    std::string rest;
    // Only stripe and pace can have leftover words; a sheet line has consumed all of its words as
    // conditions.
    if ((verb == "stripe" || verb == "pace") && words >> rest) return fail("unexpected \"" + rest + "\"");
  }
  *scenario = std::move(result);
  return true;
}

Scenario Scenario::Plain(unsigned count) {
  Scenario s;
  s.sheets.resize(count);
  return s;
}

ImageGeometry WindowRecord::Geometry() const {
  ImageGeometry g;
  // Any depth other than 1 or 8 becomes 24.
  g.bitsPerPixel = bitsPerPixel == 1 || bitsPerPixel == 8 ? bitsPerPixel : 24;
  // Resolution times extent over 1200, rounded down to a multiple of 8 pixels so 1-bit lines fill
  // whole bytes: xRes 300 and width 10200 give 2550, then 2544. The 64-bit product cannot
  // overflow.
  g.pixelsPerLine = static_cast<std::uint32_t>(std::uint64_t{xRes} * width / 1200) / 8 * 8;
  g.lines = static_cast<std::uint32_t>(std::uint64_t{yRes} * length / 1200);
  return g;
}

// ---- The feeder and its commands ------------------------------------------------------
SheetFeeder::SheetFeeder(Scenario scenario) : m_scenario(std::move(scenario)) {
  // One delay counter per sheet; FeedIfNeeded and DocumentInfo each count it down.
  for (const auto& s : m_scenario.sheets) m_lateLeft.push_back(s.late);
}

void SheetFeeder::Install(ScannerEngine& engine) {
  // Each wrapper tries Answer first and falls back to the handler registered before it, so Install
  // must come after those handlers.
  auto take = [this](CommandHandler before) {
    return [this, before](const CommandRequest& request) {
      if (auto answer = Answer(request)) return std::move(*answer);  // an image block is not copied
      if (before) return before(request);
      return CommandReply::Check(kSenseInvalidField);
    };
  };
  engine.AddCommand(kOpSetWindow, DataPhase::kOut, take(engine.Handler(kOpSetWindow)));
  engine.AddCommand(kOpScan, DataPhase::kNone, take(engine.Handler(kOpScan)));
  engine.AddCommand(kOpRead, DataPhase::kIn, take(engine.Handler(kOpRead)));
  engine.AddCommand(kOpBufferStatus, DataPhase::kIn, take(engine.Handler(kOpBufferStatus)));
  engine.AddCommand(kOpVendorRead, DataPhase::kIn, take(engine.Handler(kOpVendorRead)));
}

std::optional<CommandReply> SheetFeeder::Answer(const CommandRequest& request) {
  const Bytes& cdb = request.cdb;
  // Short CDBs are left to the previous handler; the lock is held for the whole command, and the
  // members called below rely on that instead of taking it.
  if (cdb.size() < 10) return std::nullopt;
  std::lock_guard guard(m_lock);
  switch (cdb[0]) {
    case kOpSetWindow:
      return SetWindow(request);
    case kOpScan:
      return Scan();
    case kOpBufferStatus:
      return BufferStatus();
    case kOpRead:
      switch (cdb[2]) {
        case kReadImage:
          return ReadImage(request, SideOf(cdb));
        case kReadWindowInfo:
          return WindowInfo(SideOf(cdb));
        case kReadDocument:
          return DocumentInfo();
        case kReadPageInfo:
          return PageInfo(SideOf(cdb));
        case kReadPageStatus:
          return PageStatus(SideOf(cdb));
        default:
          return std::nullopt;
      }
    case kOpVendorRead:
      if (cdb[2] == kVendorSensorFlags) return SensorFlags();
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<WindowRecord> SheetFeeder::Window(Side side) const {
  std::lock_guard guard(m_lock);
  return m_windows[static_cast<int>(side)];
}

// Unlike Window, this survives a SetWindow with no data, which clears only the current windows.
std::optional<WindowRecord> SheetFeeder::LastWindow(Side side) const {
  std::lock_guard guard(m_lock);
  return m_lastWindows[static_cast<int>(side)];
}

unsigned SheetFeeder::SheetsFed() const {
  std::lock_guard guard(m_lock);
  // Includes sheets that jammed or found the cover open, since m_next advances before those are
  // checked.
  return static_cast<unsigned>(m_next);
}

unsigned SheetFeeder::SheetsLeft() const {
  std::lock_guard guard(m_lock);
  return static_cast<unsigned>(m_scenario.sheets.size() - m_next);
}

bool SheetFeeder::Scanning() const {
  std::lock_guard guard(m_lock);
  return m_scanning;
}

// ---- Windows and scanning -------------------------------------------------------------
CommandReply SheetFeeder::SetWindow(const CommandRequest& request) {
  // Empty data clears both windows and ends any scan, dropping undelivered image data.
  if (request.dataOut.empty()) {
    m_windows[0].reset();
    m_windows[1].reset();
    EndScan();
    return CommandReply::Good();
  }
  const Bytes& d = request.dataOut;
  // The data must be exactly one header and one descriptor, and the header's length field at
  // offset 6 must agree.
  if (d.size() != kWindowHeaderSize + kWindowDescriptorSize || GetBe16(&d[6]) != kWindowDescriptorSize)
    return CommandReply::Check(Sense{0x5, 0x26, 0x00});  // invalid field in parameter list
  const std::uint8_t* r = &d[kWindowHeaderSize];
  WindowRecord w;
  w.id = r[0];
  if (w.id != wire::kFrontWindow && w.id != kBackWindow) return CommandReply::Check(Sense{0x5, 0x2C, 0x02});
  w.xRes = GetBe16(r + 2);
  w.yRes = GetBe16(r + 4);
  w.upperLeftX = GetBe32(r + 6);
  w.upperLeftY = GetBe32(r + 10);
  w.width = GetBe32(r + 14);
  w.length = GetBe32(r + 18);
  w.composition = r[25];
  w.bitsPerPixel = r[26];
  w.compression = r[32];
  w.compressionArg = r[33];
  w.continuousPages = r[57];
  w.raw.assign(r, r + kWindowDescriptorSize);
  // Slot 1 for a nonzero id, 0 otherwise; LastWindow gets a copy before the record is moved.
  m_lastWindows[w.id ? 1 : 0] = w;
  m_windows[w.id ? 1 : 0] = std::move(w);
  return CommandReply::Good();
}

CommandReply SheetFeeder::Scan() {
  // A scan needs at least one window, and fails with no medium once all sheets are fed and none is
  // partly read.
  if (!m_windows[0] && !m_windows[1]) return CommandReply::Check(Sense{0x5, 0x2C, 0x02});
  if (m_next >= m_scenario.sheets.size() && !SheetOpen()) return CommandReply::Check(kSenseNoMedium);
  // Also clears a pause left by a double feed or folded corner, so the host restarts the feed with
  // a new scan.
  m_scanning = true;
  m_paused = false;
  return CommandReply::Good();
}

void SheetFeeder::EndScan() {
  m_scanning = false;
  m_paused = false;
  // Both sides are reset, so any undelivered data is lost.
  for (auto& image : m_images) image = SideImage{};
}

bool SheetFeeder::SheetOpen() const {
  for (const auto& image : m_images)
    if (image.active && image.delivered < image.size) return true;
  return false;
}

// ---- Feeding --------------------------------------------------------------------------
std::optional<Sense> SheetFeeder::FeedIfNeeded(bool* waiting) {
  *waiting = false;
  // No new sheet while either side still has bytes to deliver; waiting stays false.
  if (SheetOpen()) return std::nullopt;
  if (!m_scanning || m_paused) {
    *waiting = true;
    return std::nullopt;
  }
  if (m_next >= m_scenario.sheets.size()) return kSenseNoMedium;
  // Each call spends one unit of delay: late=3 reports waiting on three calls and feeds on the
  // fourth.
  if (m_lateLeft[m_next] > 0) {
    --m_lateLeft[m_next];
    *waiting = true;
    return std::nullopt;
  }
  // m_next moves on before the checks, so a jammed or cover-open sheet counts as fed and is not
  // offered again.
  const std::size_t index = m_next++;
  const SheetPlan& plan = m_scenario.sheets[index];
  m_last = index;
  if (plan.jam || plan.coverOpen) {
    EndScan();
    return plan.jam ? kSensePaperJam : kSenseDoorOpen;
  }
  bool onePage = false;
  // A side without a window stays inactive for this sheet.
  for (int s = 0; s < 2; ++s) {
    SideImage& image = m_images[s];
    image = SideImage{};
    if (!m_windows[s]) continue;
    const WindowRecord& w = *m_windows[s];
    onePage = onePage || w.continuousPages == 1;
    image.active = true;
    image.fedAt = std::chrono::steady_clock::now();
    image.geometry = w.Geometry();
    // The stream is built whole at feed time with the sheet's 1-based number, the same number
    // ReadImage uses for raw data; compressionArg 0 means quality 80.
    if (w.Jpeg()) {
      image.jpeg = PatternJpeg(image.geometry, static_cast<unsigned>(index + 1), static_cast<Side>(s),
                               w.compressionArg ? w.compressionArg : 80);
      image.size = image.jpeg.size();
    } else {
      // Raw data is produced on read; extraBytes make PatternBytes continue past the last line.
      image.size = image.geometry.ImageBytes() + plan.extraBytes;
    }
  }
  // The feed stops behind this sheet until the host starts it again.
  if (plan.doubleFeed || plan.foldedCorner) m_paused = true;
  // A window asking for one page ends scanning after this sheet; the sheet itself is still read
  // out.
  if (onePage) m_scanning = false;
  return std::nullopt;
}

std::uint64_t SheetFeeder::Scanned(const SideImage& image) const {
  // Without a pace, or for an image with no lines, everything is available at once.
  if (!m_scenario.linesPerSecond || image.geometry.lines == 0) return image.size;
  const std::chrono::duration<double> since = std::chrono::steady_clock::now() - image.fedAt;
  // Pace 300 and 0.5 s since the feed give 150 lines: with 2544 bytes per line that is 381600
  // bytes, while a 100000-byte JPEG of 3300 lines shows 100000*150/3300 = 4545.
  const double lines = since.count() * m_scenario.linesPerSecond;
  if (lines >= image.geometry.lines) return image.size;
  // Whole lines of raw data; a JPEG stream grows in proportion.
  const auto done = static_cast<std::uint64_t>(lines);
  // Capped at size; raw data with extraBytes reaches its full size only once all lines are
  // scanned.
  return std::min(image.size, image.jpeg.empty() ? done * image.geometry.BytesPerLine()
                                                 : image.size * done / image.geometry.lines);
}

// ---- Reads and information records ----------------------------------------------------
CommandReply SheetFeeder::BufferStatus() {
  bool waiting = false;
  // Asking for the buffer status can feed the next sheet, and reports its jam or cover sense.
  if (auto sense = FeedIfNeeded(&waiting)) return CommandReply::Check(*sense);
  std::uint64_t filled = 0;
  std::uint8_t window = 0;
  for (int s = 0; s < 2; ++s) {
    const SideImage& image = m_images[s];
    if (!image.active || image.delivered >= image.size) continue;
    const std::uint64_t scanned = Scanned(image);
    if (scanned <= image.delivered) continue;
    // The window byte names the first side with data waiting, front before back.
    if (filled == 0) window = s ? kBackWindow : wire::kFrontWindow;
    filled += scanned - image.delivered;
  }
  Bytes answer(12, 0);
  answer[4] = window;
  // The total is capped to 24 bits and stored big-endian in bytes 9..11.
  const std::uint32_t shown = static_cast<std::uint32_t>(std::min<std::uint64_t>(filled, 0xFFFFFF));
  answer[9] = static_cast<std::uint8_t>(shown >> 16);
  answer[10] = static_cast<std::uint8_t>(shown >> 8);
  answer[11] = static_cast<std::uint8_t>(shown);
  return CommandReply::Good(std::move(answer));
}

CommandReply SheetFeeder::ReadImage(const CommandRequest& request, Side side) {
  const int s = static_cast<int>(side);
  if (!m_windows[s]) return CommandReply::Check(kSenseInvalidField);
  const std::uint32_t asked = request.length;
  bool waiting = false;
  if (auto sense = FeedIfNeeded(&waiting)) return CommandReply::Check(*sense);
  SideImage& image = m_images[s];
  // rest is taken before this read, so the end-of-medium flag below is set only by the read that
  // delivers the last byte; a later read gets just a short length.
  const std::uint64_t rest = image.active ? image.size - image.delivered : 0;
  const std::uint64_t ready = image.active ? Scanned(image) - image.delivered : 0;
  // The stripe caps a read further: stripe 1000 with 2544-byte lines allows 2544 bytes, stripe
  // 10000 allows 10000.
  std::uint64_t n = std::min<std::uint64_t>(asked, ready);
  // The buffer fills with whole scanned lines: a stripe holds at least
  // one line (of the raw image, also for its JPEG stream), or a stripe of
  // a few bytes would take a command for every few bytes of the page.
  if (m_scenario.stripe)
    n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(m_scenario.stripe, image.geometry.BytesPerLine()));
  // Produced behind room for the packet header, where it is sent from.
  Bytes data(kDataHeaderSize + static_cast<std::size_t>(n));
  std::uint8_t* const to = data.data() + kDataHeaderSize;
  if (n > 0) {
    if (!image.jpeg.empty()) {
      std::copy_n(image.jpeg.begin() + static_cast<std::ptrdiff_t>(image.delivered), n, to);
    } else {
      // Raw bytes are generated at the delivered offset, so successive reads join up.
      PatternBytes(image.geometry, static_cast<unsigned>(*m_last + 1), side, image.delivered, to, n);
    }
    image.delivered += n;
  }
  const bool end = image.active && rest > 0 && image.delivered == image.size;
  CommandReply reply;
  // Good only when the full length came back and the image did not end with this read.
  if (!end && n == asked) {
    reply = CommandReply::Good(std::move(data));
  } else {
    // A short read is an incorrect length; the image's end adds end of medium.
    Sense sense;
    // Asking 4096 when 1000 bytes end the image gives flags 0x60 and an information field of 3096.
    sense.flags = static_cast<std::uint8_t>((end ? 0x40 : 0) | (n < asked ? 0x20 : 0));
    sense.info = static_cast<std::uint32_t>(asked - n);
    reply = CommandReply::Check(sense, std::move(data));
  }
  // The reply's data keeps the header room in front of the image bytes.
  reply.headroom = kDataHeaderSize;
  return reply;
}

CommandReply SheetFeeder::WindowInfo(Side side) {
  const auto& w = m_windows[static_cast<int>(side)];
  if (!w) return CommandReply::Check(kSenseInvalidField);
  const ImageGeometry g = w->Geometry();
  // Pixels per line and lines, big-endian, in the first eight of sixteen bytes.
  Bytes answer(16, 0);
  PutBe32(&answer[0], g.pixelsPerLine);
  PutBe32(&answer[4], g.lines);
  return CommandReply::Good(std::move(answer));
}

CommandReply SheetFeeder::DocumentInfo() {
  bool present = false;
  if (m_next < m_scenario.sheets.size()) {
    // Polling the document state also counts down a late sheet's delay.
    if (m_lateLeft[m_next] > 0)
      --m_lateLeft[m_next];
    else
      present = true;
  }
  Bytes answer(6, 0);
  // 0x20 when the next sheet is ready or a fed sheet still has data.
  if (present || SheetOpen()) answer[0] = 0x20;
  return CommandReply::Good(std::move(answer));
}

CommandReply SheetFeeder::PageStatus(Side side) {
  Bytes answer(2, 0);
  // While m_last is empty the answer is all zeros; otherwise it is the last fed sheet's control
  // code for the side, big-endian.
  if (m_last) {
    const SheetPlan& plan = m_scenario.sheets[*m_last];
    const std::uint16_t code = side == Side::kFront ? plan.controlFront : plan.controlBack;
    answer[0] = static_cast<std::uint8_t>(code >> 8);
    answer[1] = static_cast<std::uint8_t>(code);
  }
  return CommandReply::Good(std::move(answer));
}

CommandReply SheetFeeder::PageInfo(Side side) {
  Bytes answer(6, 0);
  if (m_last) {
    const SheetPlan& plan = m_scenario.sheets[*m_last];
    // The patch code goes in bytes 2..5, big-endian.
    PutBe32(&answer[2], side == Side::kFront ? plan.patchFront : plan.patchBack);
  }
  return CommandReply::Good(std::move(answer));
}

CommandReply SheetFeeder::SensorFlags() {
  Bytes answer(4, 0);
  if (m_last) {
    const SheetPlan& plan = m_scenario.sheets[*m_last];
    // Both flags come from the last fed sheet's plan, in byte 1.
    if (plan.doubleFeed) answer[1] |= 0x02;
    if (plan.foldedCorner) answer[1] |= 0x04;
  }
  return CommandReply::Good(std::move(answer));
}

}  // namespace fvsim
