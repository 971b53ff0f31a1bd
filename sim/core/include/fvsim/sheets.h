// The simulated scanner's sheet engine: a feeder loaded from a scenario,
// the windows the host set, and the device side of the commands that scan
// (SET WINDOW, SCAN, GET DATA BUFFER STATUS, the image, window, document,
// page-status and page-info reads, the sensor-flag read).
//
// Device model. SCAN starts feeding with the windows set (0x00 front, 0x80
// back); each sheet is fed when the host first asks for data after the
// previous sheet was read whole, and its image on every set window then
// lies ready in the device's buffer (in the paced mode it fills line by line
// at the scenario's rate, and a read finds only what was scanned so far). A
// read of one side returns at most the rest of that side's image (and at
// most the scenario's stripe, which is never less than one line of its raw
// image), with an incorrect-length check condition (0x20) when it returns less than asked,
// the end-of-medium bit (0x40) added when it reaches the image's end; the
// information field holds the residue. A side whose image is complete
// answers with no data while the sheet's other side is still open. A double feed or folded corner
// pauses the feed after its sheet until the next SCAN; a window asking for
// one sheet (continuous-scanning byte 1) stops it after one sheet. SET
// WINDOW without data clears both windows and ends the scan: a sheet read
// half-way is ejected. With the feeder empty the data reads answer "medium
// not present" (3/3A/00); a sheet still to be placed by hand (late) is
// simply not there yet (the buffer is empty, the document read sees none).
//
// Sheets are numbered from 1 in feed order; that number and the side pick
// the image (pattern.h).
//
// Thread safety: all calls take the feeder's lock. Install's handlers run
// under the engine's lock and take the feeder's; the feeder never calls the
// engine from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fvsim/engine.h"
#include "fvsim/pattern.h"

namespace fvsim {

struct SheetPlan {
  std::uint16_t controlFront = 0;  // control-sheet code read on each side (1 = separation)
  std::uint16_t controlBack = 0;
  std::uint32_t patchFront = 0;    // patch code: 50 ("2"), 51 ("3"), 84 ("T")
  std::uint32_t patchBack = 0;
  bool doubleFeed = false;
  bool foldedCorner = false;
  bool jam = false;           // jams as it is fed: nothing of it is delivered
  bool coverOpen = false;     // the cover opens as it is fed
  unsigned late = 0;          // polls for paper that do not see it yet (hand feed)
  std::uint32_t extraBytes = 0;  // raw images run this many bytes past the window's length
};

struct Scenario {
  std::vector<SheetPlan> sheets;
  std::uint32_t stripe = 0;  // most bytes of one side per read, at least a line; 0 = no limit
  // Paced mode: the lines each side's sensor delivers per second from the
  // moment its sheet is fed; 0, the default, has the whole image ready at
  // once (the fast mode).
  std::uint32_t linesPerSecond = 0;

  // Parses the scenario text (format in sim/README.md); ';' ends a line as
  // a newline does. False with a message naming the line on bad input.
  static bool Parse(const std::string& text, Scenario* scenario, std::string* error);
  // `count` plain sheets.
  static Scenario Plain(unsigned count);
};

// A window as the host set it (host order).
struct WindowRecord {
  std::uint8_t id = 0;
  std::uint16_t xRes = 0, yRes = 0;
  std::uint32_t upperLeftX = 0, upperLeftY = 0, width = 0, length = 0;
  std::uint8_t composition = 0, bitsPerPixel = 0;
  std::uint8_t compression = 0, compressionArg = 0;
  std::uint8_t continuousPages = 0;
  std::vector<std::uint8_t> raw;  // the 66 bytes as received
  // Pixels per line (whole bytes of 1-bit data) and lines the window gives.
  ImageGeometry Geometry() const;
  bool Jpeg() const { return compression != 0 && bitsPerPixel != 1; }
};

// Sense data the feeder answers with.
constexpr Sense kSenseNoMedium{0x3, 0x3A, 0x00};
constexpr Sense kSensePaperJam{0x3, 0x80, 0x01};
constexpr Sense kSenseDoorOpen{0x2, 0x04, 0x80};
constexpr Sense kSenseInvalidField{0x5, 0x24, 0x00};

class SheetFeeder {
 public:
  explicit SheetFeeder(Scenario scenario);

  // Takes over the commands listed above on `engine`; other forms of the
  // shared operation codes (READ 0x28, vendor read 0xE0) go on to the
  // handlers installed before. The feeder must outlive the engine.
  void Install(ScannerEngine& engine);
  // The feeder's answer, or nothing when the command is not one of its own.
  std::optional<CommandReply> Answer(const CommandRequest& request);

  // Observers. LastWindow keeps the side's last window after the host
  // cleared the windows.
  std::optional<WindowRecord> Window(Side side) const;
  std::optional<WindowRecord> LastWindow(Side side) const;
  unsigned SheetsFed() const;     // sheets taken from the feeder so far
  unsigned SheetsLeft() const;    // sheets still in the feeder
  bool Scanning() const;

 private:
  struct SideImage {
    bool active = false;
    ImageGeometry geometry;
    std::uint64_t size = 0;         // bytes to deliver
    std::uint64_t delivered = 0;
    std::vector<std::uint8_t> jpeg; // the stream, for JPEG windows
    std::chrono::steady_clock::time_point fedAt;
  };
  // Bytes of the image in the device's buffer so far (all of it unless paced).
  std::uint64_t Scanned(const SideImage& image) const;

  CommandReply SetWindow(const CommandRequest& request);
  CommandReply Scan();
  CommandReply BufferStatus();
  CommandReply ReadImage(const CommandRequest& request, Side side);
  CommandReply WindowInfo(Side side);
  CommandReply DocumentInfo();
  CommandReply PageStatus(Side side);
  CommandReply PageInfo(Side side);
  CommandReply SensorFlags();
  // Feeds the next sheet when the last one is read whole; the sense to
  // answer with when feeding fails.
  std::optional<Sense> FeedIfNeeded(bool* waiting);
  bool SheetOpen() const;
  void EndScan();

  mutable std::mutex m_lock;
  Scenario m_scenario;
  std::optional<WindowRecord> m_windows[2];
  std::optional<WindowRecord> m_lastWindows[2];
  bool m_scanning = false;
  bool m_paused = false;         // a double feed or folded corner waits for SCAN
  std::size_t m_next = 0;        // index of the next sheet in the feeder
  std::optional<std::size_t> m_last;  // index of the sheet fed last
  SideImage m_images[2];
  std::vector<unsigned> m_lateLeft;  // per sheet: polls until it is there
};

}  // namespace fvsim
