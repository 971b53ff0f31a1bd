// The driver under device faults, one table: each row injects one fault of
// the simulated scanner (no answer, stall, busy storm, connection reset,
// removal, a check condition, a garbled answer) at one phase of a handle's
// life (open, lock, settings, scan start, mid-block, image end, sheet end)
// and says what the driver must answer there and how many images must have
// come whole before it. Every cell also checks that the call returns
// within a bound, that the handle's descriptors are gone once it is
// closed, and that the device serves a new session afterwards (after a
// removal: once it is plugged in again).
//
// The driver object is driven in process over the real device file, with
// the command time-outs cut short so that a silent device costs
// milliseconds; the open's inquiry keeps its fixed two seconds.
//
// Divisions: the table; the cell.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/CQRNFolvanixLLD.h"
#include "device_key.h"
#include "fvsim/scanner.h"
#include "fvsim/sheets.h"
#include "fvtest/settings_request.h"
#include "fvtest/temp_root.h"
#include "platform/handle.h"
#include "platform/sysinfo.h"
#include "settings/DeviceStoredValues.h"
#include "tests/fresh_process.h"

namespace {

using fvsim::Bytes;
using fvsim::Fault;
using fvsim::Sense;
using fvsim::Side;
using Clock = std::chrono::steady_clock;

constexpr DWORD kShortTimeout = 400;  // ms: the command time-out of every cell
constexpr auto kCellBound = std::chrono::seconds(20);
constexpr unsigned kSheets = 3;

// Ends the process when a cell runs past its bound: a hung driver call
// cannot be abandoned any other way.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound) {
    m_thread = std::thread([this, bound] {
      std::unique_lock lock(m_lock);
      if (!m_done.wait_for(lock, bound, [this] { return m_finished; })) {
        std::fprintf(stderr, "the cell ran longer than %lld s: the driver hangs\n",
                     static_cast<long long>(bound.count()));
        std::fflush(stderr);
        ::_exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard guard(m_lock);
      m_finished = true;
    }
    m_done.notify_one();
    m_thread.join();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count - 1;  // the directory's own
}

// The driver object with the time-outs a test may shorten and the records
// the geometry comes from.
class TestLLD : public CScannerLLD {
 public:
  explicit TestLLD(const std::wstring& path) : CScannerLLD(path) {
    m_dwDeviceTimeout = kShortTimeout;
    m_dwCancelTimeout = kShortTimeout;
  }
  const WindowDescriptor& FrontWindow() { return m_Settings.GetWindowDescription()[0]; }
  ULONG StatusMember() const { return m_ulStatus; }
};

// The front side or both, gray, 100 dpi: images of a few ten kilobytes.
std::wstring Request(bool duplex) { return fvtest::GrayRequest(duplex); }
using fvtest::SleepRequest;  // a new sleep time, which goes to the device at once

// ---- The table ------------------------------------------------------------------

enum class Phase { kOpen, kLock, kSettings, kScanStart, kMidBlock, kImageEnd, kSheetEnd };

const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::kOpen:
      return "Open";
    case Phase::kLock:
      return "Lock";
    case Phase::kSettings:
      return "Settings";
    case Phase::kScanStart:
      return "ScanStart";
    case Phase::kMidBlock:
      return "MidBlock";
    case Phase::kImageEnd:
      return "ImageEnd";
    case Phase::kSheetEnd:
      return "SheetEnd";
  }
  return "?";
}

// The command a phase's fault meets: the open's inquiry, the status query
// of a locked handle, the sleep time a settings change sends, the first
// command of a session, the image reads of sheet 2 (its second block, the
// read that ends it) and the poll for the next sheet behind it.
int TargetOf(Phase p) {
  switch (p) {
    case Phase::kOpen:
      return lld::kOpInquiry;
    case Phase::kLock:
      return lld::kOpTestUnitReady;
    case Phase::kSettings:
      return lld::kOpVendorWrite;
    case Phase::kScanStart:
      return lld::kOpTestUnitReady;
    case Phase::kMidBlock:
    case Phase::kImageEnd:
      return lld::kOpRead;
    case Phase::kSheetEnd:
      return lld::kOpGetDataBufferStatus;
  }
  return -1;
}

enum class Kind { kEngine, kCheck, kRemoved };

struct Injection {
  const char* name;
  Kind kind;
  Fault fault = Fault::kNoAnswer;  // kEngine
  int count = 1;
  Sense sense{};    // kCheck
  int opcode = -1;  // -1: the phase's target
};

Injection Engine(const char* name, Fault fault, int count = 1) { return {name, Kind::kEngine, fault, count}; }
Injection Check(const char* name, Sense sense, int opcode = -1) {
  return {name, Kind::kCheck, Fault::kNoAnswer, 1, sense, opcode};
}
const Injection kTimeout = Engine("Timeout", Fault::kNoAnswer);
const Injection kStallIn = Engine("StallIn", Fault::kStallIn);
const Injection kStallOutOnce = Engine("StallOutOnce", Fault::kStallOut);
const Injection kStallOutTwice = Engine("StallOutTwice", Fault::kStallOut, 2);
const Injection kBusyStorm = Engine("BusyStorm", Fault::kBusy, 1000000);
const Injection kBusyThrice = Engine("BusyThrice", Fault::kBusy, 3);
const Injection kResetOnce = Engine("ResetOnce", Fault::kResetConnection);
const Injection kResetTwice = Engine("ResetTwice", Fault::kResetConnection, 2);
const Injection kRemoved = {"Removed", Kind::kRemoved};
const Injection kShortHeader = Engine("ShortHeader", Fault::kShortHeader);
const Injection kTooLong = Engine("LengthTooLong", Fault::kLengthTooLong);
const Injection kTail = Engine("OverlongTail", Fault::kOverlongTail);
const Injection kCut = Engine("CutData", Fault::kCutData);

constexpr Sense kDoorOpen{0x2, 0x04, 0x80};
constexpr Sense kJam{0x3, 0x80, 0x01};
constexpr Sense kDoubleFeed{0x3, 0x80, 0x0D};
constexpr Sense kBadListField{0x5, 0x26, 0x00};
constexpr Sense kUnknownCondition{0x2, 0x04, 0x83};
constexpr Sense kNotReady{0x2, 0x00, 0x00};
constexpr Sense kNoSense{0x0, 0x00, 0x00};  // a check condition that names no condition

constexpr ULONG kAnyStatus = ~0u;

struct Cell {
  Injection inject;
  Phase phase;
  std::vector<LONG> expected;  // the codes the faulted operation may answer
  // Images the cell's session delivers whole: those before the fault in
  // the scan phases, all of them when the fault came earlier and passed.
  unsigned whole;
  ULONG status = kAnyStatus;         // lock: what GetStatus answers
  const char* knownFault = nullptr;  // a fault of another layer: the cell is skipped
  bool duplex = false;               // both sides of each sheet
};

Cell Duplex(Cell cell) {
  cell.duplex = true;
  return cell;
}

void PrintTo(const Cell& cell, std::ostream* os) { *os << PhaseName(cell.phase) << " " << cell.inject.name; }

std::string CellName(const ::testing::TestParamInfo<Cell>& info) {
  return std::string(info.param.duplex ? "Duplex" : "") + PhaseName(info.param.phase) + "_" +
         info.param.inject.name;
}

const LONG kNoConnection = errCannotConnect;

// clang-format off
const Cell kCells[] = {
  // Open: the inquiry. Its failure ends the open with the decoded condition.
  {kTimeout,       Phase::kOpen, {kNoConnection}, 0},
  {kStallIn,       Phase::kOpen, {kNoConnection}, 0},
  {kStallOutOnce,  Phase::kOpen, {errOK}, kSheets},
  {kStallOutTwice, Phase::kOpen, {kNoConnection}, 0},
  {kBusyThrice,    Phase::kOpen, {errOK}, kSheets},
  {kBusyStorm,     Phase::kOpen, {kNoConnection}, 0},
  {kResetOnce,     Phase::kOpen, {errOK}, kSheets},
  {kResetTwice,    Phase::kOpen, {kNoConnection}, 0},
  {kRemoved,       Phase::kOpen, {kNoConnection}, 0},
  {Check("DoorOpen", kDoorOpen), Phase::kOpen, {errCoverOpen}, 0},
  {kShortHeader,   Phase::kOpen, {kNoConnection}, 0},
  {kTooLong,       Phase::kOpen, {kNoConnection}, 0},
  // The inquiry's answer breaks off half-way: no record, no open.
  {kCut,           Phase::kOpen, {kNoConnection}, 0},
  // A check condition without a condition: the inquiry failed all the same.
  {Check("NoSense", kNoSense), Phase::kOpen, {errDriverCrashed}, 0},

  // Lock sends nothing; the status query of the locked handle meets the
  // fault: a present device that does not answer reads as open, a removed
  // one as closed.
  {kTimeout,       Phase::kLock, {errOK}, kSheets, statusOpen},
  {kStallIn,       Phase::kLock, {errOK}, kSheets, statusOpen},
  {kStallOutOnce,  Phase::kLock, {errOK}, kSheets, statusLocked},
  {kBusyStorm,     Phase::kLock, {errOK}, kSheets, statusOpen},
  {kResetOnce,     Phase::kLock, {errOK}, kSheets, statusLocked},
  {kResetTwice,    Phase::kLock, {errOK}, kSheets, statusOpen},
  {kRemoved,       Phase::kLock, {errOK}, 0, statusClosed},
  {Check("DoorOpen", kDoorOpen), Phase::kLock, {errOK}, kSheets, statusOpen},
  {Check("NoSense", kNoSense), Phase::kLock, {errOK}, kSheets, statusOpen},
  // Junk behind a status packet is dropped and the pipes reset: the status
  // stands and the next exchange is clean.
  {kTail,          Phase::kLock, {errOK}, kSheets, statusLocked},

  // Settings: a changed sleep time goes to the device; when it cannot, the
  // call fails and the settings stay as they were.
  {kTimeout,       Phase::kSettings, {kNoConnection}, kSheets},
  {kStallIn,       Phase::kSettings, {kNoConnection}, kSheets},
  {kStallOutTwice, Phase::kSettings, {kNoConnection}, kSheets},
  {kBusyStorm,     Phase::kSettings, {kNoConnection}, kSheets},
  {kResetOnce,     Phase::kSettings, {errOK}, kSheets},
  {kResetTwice,    Phase::kSettings, {kNoConnection}, kSheets},
  {kRemoved,       Phase::kSettings, {kNoConnection}, 0},
  {Check("BadListField", kBadListField), Phase::kSettings, {errInvalidListField}, kSheets},
  {Check("NoSense", kNoSense), Phase::kSettings, {errDriverCrashed}, kSheets},
  {kTail,          Phase::kSettings, {errOK}, kSheets},

  // Scan start: the session's first command, and SCAN itself, which the
  // driver reports as "no documents" whatever made it fail.
  {kTimeout,       Phase::kScanStart, {kNoConnection}, 0},
  {kStallIn,       Phase::kScanStart, {kNoConnection}, 0},
  {kBusyThrice,    Phase::kScanStart, {errOK}, kSheets},
  {kBusyStorm,     Phase::kScanStart, {kNoConnection}, 0},
  {kResetOnce,     Phase::kScanStart, {errOK}, kSheets},
  {kResetTwice,    Phase::kScanStart, {kNoConnection}, 0},
  {kRemoved,       Phase::kScanStart, {kNoConnection}, 0},
  {Check("DoorOpen", kDoorOpen), Phase::kScanStart, {errCoverOpen}, 0},
  {Check("UnknownCondition", kUnknownCondition), Phase::kScanStart, {errUnknownCondition}, 0},
  {Check("ScanRefused", kJam, lld::kOpScan), Phase::kScanStart, {errNoDocument}, 0},
  {Check("NotReadyOnce", kNotReady), Phase::kScanStart, {errOK}, kSheets},
  {Check("NoSense", kNoSense), Phase::kScanStart, {errDriverCrashed}, 0},
  // A gamma table the device refuses without a condition: the session
  // does not start (SCAN is never sent), and says so at once.
  {Check("GammaNoSense", kNoSense, lld::kOpSend), Phase::kScanStart, {errDriverCrashed}, 0},
  {kTail,          Phase::kScanStart, {errOK}, kSheets},

  // Mid-block: the second read of sheet 2. The session ends with the
  // condition; sheet 1 stays whole.
  {kTimeout,       Phase::kMidBlock, {kNoConnection}, 1},
  {kStallIn,       Phase::kMidBlock, {kNoConnection}, 1},
  {kStallOutOnce,  Phase::kMidBlock, {errOK}, kSheets},
  {kBusyThrice,    Phase::kMidBlock, {errOK}, kSheets},
  {kBusyStorm,     Phase::kMidBlock, {kNoConnection}, 1},
  {kResetOnce,     Phase::kMidBlock, {errOK}, kSheets},
  {kResetTwice,    Phase::kMidBlock, {kNoConnection}, 1},
  {kRemoved,       Phase::kMidBlock, {kNoConnection}, 1},
  {Check("Jam", kJam), Phase::kMidBlock, {errPaperJam}, 1},
  {Check("BecomingReady", {0x2, 0x04, 0x01}), Phase::kMidBlock, {errNotReady}, 1},
  {Check("NoMedium", {0x3, 0x3A, 0x00}), Phase::kMidBlock, {errNoDocument}, 1},
  {Check("DoubleFeedWait", {0x3, 0x80, 0x8D}), Phase::kMidBlock, {errDoubleFeedWait}, 1},
  {Check("SizeDetect", {0x4, 0x80, 0x02}), Phase::kMidBlock, {errMechanicalFault}, 1},
  {Check("UnitAttention", {0x6, 0x29, 0x00}), Phase::kMidBlock, {errMessageError}, 1},
  {Check("TransferError", {0xB, 0x80, 0x01}), Phase::kMidBlock, {errTransferError}, 1},
  {Check("UnlistedNoSense", {0x0, 0x00, 0x01}), Phase::kMidBlock, {errUnknownCondition}, 1},
  {Check("NoSense", kNoSense), Phase::kMidBlock, {errDriverCrashed}, 1},
  {kTooLong,       Phase::kMidBlock, {kNoConnection}, 1},
  {kShortHeader,   Phase::kMidBlock, {kNoConnection}, 1},
  // The read's answer breaks off half-way: the block is not delivered as
  // if it had come whole.
  {kCut,           Phase::kMidBlock, {kNoConnection}, 1},

  // Image end: the read that ends sheet 2's image.
  {kTimeout,       Phase::kImageEnd, {kNoConnection}, 1},
  {kStallIn,       Phase::kImageEnd, {kNoConnection}, 1},
  {kBusyStorm,     Phase::kImageEnd, {kNoConnection}, 1},
  {kResetOnce,     Phase::kImageEnd, {errOK}, kSheets},
  {kResetTwice,    Phase::kImageEnd, {kNoConnection}, 1},
  {kRemoved,       Phase::kImageEnd, {kNoConnection}, 1},
  {Check("DoubleFeed", kDoubleFeed), Phase::kImageEnd, {errDoubleFeedStop}, 1},
  {kShortHeader,   Phase::kImageEnd, {kNoConnection}, 1},
  {kCut,           Phase::kImageEnd, {kNoConnection}, 1},
  {Check("NoSense", kNoSense), Phase::kImageEnd, {errDriverCrashed}, 1},
  // Junk behind the read's status is dropped before its REQUEST SENSE,
  // which then tells the image's end as it is: the image comes whole.
  {kTail,          Phase::kImageEnd, {errOK}, kSheets},

  // Sheet end: the poll for sheet 3 behind sheet 2. Its failure is held
  // back; sheet 2 comes whole and the next read reports it.
  {kTimeout,       Phase::kSheetEnd, {kNoConnection}, 2},
  {kStallIn,       Phase::kSheetEnd, {kNoConnection}, 2},
  {kBusyThrice,    Phase::kSheetEnd, {errOK}, kSheets},
  {kBusyStorm,     Phase::kSheetEnd, {kNoConnection}, 2},
  {kResetOnce,     Phase::kSheetEnd, {errOK}, kSheets},
  {kResetTwice,    Phase::kSheetEnd, {kNoConnection}, 2},
  {kRemoved,       Phase::kSheetEnd, {kNoConnection}, 2},
  {Check("Jam", kJam), Phase::kSheetEnd, {errPaperJam}, 2},
  {kTooLong,       Phase::kSheetEnd, {kNoConnection}, 2},
  {kCut,           Phase::kSheetEnd, {kNoConnection}, 2},
  {Check("NoSense", kNoSense), Phase::kSheetEnd, {errDriverCrashed}, 2},
  // Junk behind the poll's status is dropped: the next sheet comes.
  {kTail,          Phase::kSheetEnd, {errOK}, kSheets},

  // Two-sided: sheet 2 begins with the back, the side read last; a failed
  // read asks for the sense before it gives up.
  Duplex({kTimeout,     Phase::kMidBlock, {kNoConnection}, 2}),
  Duplex({kCut,         Phase::kMidBlock, {kNoConnection}, 2}),
  Duplex({Check("Jam", kJam), Phase::kMidBlock, {errPaperJam}, 2}),
  Duplex({kResetOnce,   Phase::kMidBlock, {errOK}, 2 * kSheets}),
  Duplex({kRemoved,     Phase::kMidBlock, {kNoConnection}, 2}),
  Duplex({kStallIn,     Phase::kImageEnd, {kNoConnection}, 2}),
  Duplex({kShortHeader, Phase::kImageEnd, {kNoConnection}, 2}),
  Duplex({Check("DoubleFeed", kDoubleFeed), Phase::kImageEnd, {errDoubleFeedStop}, 2}),
  Duplex({kBusyStorm,   Phase::kSheetEnd, {kNoConnection}, 4}),
  Duplex({Check("Jam", kJam), Phase::kSheetEnd, {errPaperJam}, 4}),
};
// clang-format on

// ---- The cell ---------------------------------------------------------------------

struct Block {
  LLDError result;
  DWORD boundary;
  Bytes data;
  Side side = Side::kFront;  // from the block's description
};

class FaultMatrix : public fvtest::RootTest, public ::testing::WithParamInterface<Cell> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lldtest::FreshDriverProcess());
    PlugIn(kSheets);
  }
  void TearDown() override {
    m_lld.reset();
    Unplug();
  }

  void PlugIn(unsigned sheets) {
    m_sim = fvsim::SimulatedScanner::Start({});
    ASSERT_TRUE(m_sim);
    m_feeder = std::make_unique<fvsim::SheetFeeder>(fvsim::Scenario::Plain(sheets));
    m_feeder->Install(m_sim->Engine());
    m_present = fvinstall::CreatePresentEvent(m_sim->InterfacePath());
    ASSERT_NE(m_present, nullptr);
  }
  // The device goes away as a pulled cable makes it: its connections
  // break, its table entry and its present event are gone.
  void Unplug() {
    m_sim.reset();
    m_feeder.reset();
    if (m_present) ::CloseHandle(m_present);
    m_present = nullptr;
  }

  void Arm(const Injection& inject, Phase phase) {
    const int opcode = inject.opcode >= 0 ? inject.opcode : TargetOf(phase);
    switch (inject.kind) {
      case Kind::kEngine:
        m_sim->Engine().InjectFault(inject.fault, inject.count, opcode);
        break;
      case Kind::kCheck:
        m_sim->Engine().FailNext(static_cast<std::uint8_t>(opcode), inject.sense);
        break;
      case Kind::kRemoved:
        Unplug();
        break;
    }
  }

  Block ReadBlock(SIZE_T capacity) {
    Block b{errOK, 0, Bytes(capacity)};
    SIZE_T size = capacity;
    BSTR meta = nullptr;
    b.result = m_lld->Read(b.data.data(), &size, &meta, &b.boundary);
    b.data.resize(size);
    if (meta && std::wstring(meta, ::SysStringLen(meta)).find(L"<Side>Back</Side>") != std::wstring::npos)
      b.side = Side::kBack;
    ::SysFreeString(meta);
    return b;
  }
  // Collects the images; a block that ends an image (boundary above 1)
  // completes one. Without stripes a side's blocks come one after another.
  void Collect(const Block& b) {
    if (b.result != errOK) return;
    m_open.insert(m_open.end(), b.data.begin(), b.data.end());
    if (b.boundary != boundaryBlock) {
      m_images.push_back({b.side, std::move(m_open)});
      m_open.clear();
    }
  }
  // Bytes per read: whole lines, about two fifths of an image, so that an
  // image takes three reads and its third one ends it.
  SIZE_T Capacity() {
    const WindowDescriptor& w = m_lld->FrontWindow();
    fvsim::WindowRecord record;
    record.xRes = w.wXRes;
    record.yRes = w.wYRes;
    record.width = w.dwWidth;
    record.length = w.dwLength;
    record.bitsPerPixel = w.byBitsPerPixel;
    const fvsim::ImageGeometry g = record.Geometry();
    m_geometry = g;
    return SIZE_T{g.BytesPerLine()} * (g.lines * 2 / 5);
  }
  void ExpectImagesWhole(unsigned count, unsigned firstSheet) {
    ASSERT_GE(m_images.size(), count);
    for (unsigned i = 0; i < count; ++i) {
      const auto& [side, bytes] = m_images[i];
      const Bytes expected = fvsim::PatternImage(m_geometry, firstSheet + i / m_sides, side);
      const auto differ = std::mismatch(bytes.begin(), bytes.end(), expected.begin(), expected.end());
      EXPECT_TRUE(bytes == expected) << "image " << i + 1 << " is not the device's: " << bytes.size()
                                     << " bytes of " << expected.size() << ", the first wrong at "
                                     << (differ.first - bytes.begin());
    }
  }

  // Brings the handle to a locked state and reads one session: every image
  // the device still has must come whole. `failedStarts`: session starts
  // that may fail first (junk the fault left in the pipe).
  void ScanAgain(int failedStarts) {
    if (m_lld->StatusMember() == statusClosed) {
      ASSERT_EQ(m_lld->OpenScanner(), errOK);
    }
    const LLDError set = m_lld->SetScannerCurrentString(Request(m_sides == 2).c_str());
    ASSERT_TRUE(set == errOK || set == errValueAdjusted) << set;
    if (m_lld->StatusMember() == statusOpen) {
      DWORD timeout = 0;
      ASSERT_EQ(m_lld->LockScanner(&timeout, sizeof timeout), errOK);
    }
    const unsigned first = m_feeder->SheetsFed() + 1;
    const unsigned left = m_feeder->SheetsLeft();
    ASSERT_GT(left, 0u);
    m_images.clear();
    m_open.clear();
    const SIZE_T capacity = Capacity();
    for (int guard = 0; guard < 100; ++guard) {
      const Block b = ReadBlock(capacity);
      if (b.result != errOK && m_images.empty() && m_open.empty() && failedStarts-- > 0) continue;
      ASSERT_EQ(b.result, errOK) << "the device serves no new session after the fault";
      Collect(b);
      if (b.boundary == boundarySession) break;
    }
    EXPECT_EQ(m_images.size(), left * m_sides);
    ExpectImagesWhole(static_cast<unsigned>(m_images.size()), first);
  }

  // The phases of a cell: each arms the cell's fault in its own phase
  // and adds what the faulted operation answered to `observed`.

  // A fault meant for one phase must not linger into the next.
  void Disarm() {
    if (m_sim) m_sim->Engine().ClearFaults();
  }

  // Open, settings, lock.
  void OpenSetAndLock(const Cell& cell, std::vector<LONG>& observed) {
    auto at = [&](Phase p) { return cell.phase == p; };
    if (at(Phase::kOpen)) Arm(cell.inject, cell.phase);
    const LLDError opened = m_lld->OpenScanner();
    if (at(Phase::kOpen)) {
      observed.push_back(opened);
      Disarm();
    }
    if (opened != errOK) {
      EXPECT_EQ(m_lld->StatusMember(), statusClosed) << "a failed open leaves the object closed";
      return;
    }
    const LLDError set = m_lld->SetScannerCurrentString(Request(m_sides == 2).c_str());
    ASSERT_TRUE(set == errOK || set == errValueAdjusted) << set;
    if (at(Phase::kSettings)) {
      Arm(cell.inject, cell.phase);
      const LLDError sleep = m_lld->SetScannerCurrentString(SleepRequest(25).c_str());
      observed.push_back(sleep);
      Disarm();
      if (sleep != errOK && cell.inject.kind != Kind::kRemoved) {
        BSTR current = nullptr;
        ASSERT_EQ(m_lld->GetScannerCurrentString(&current), errOK);
        const std::wstring text(current, ::SysStringLen(current));
        ::SysFreeString(current);
        EXPECT_EQ(text.find(L">25</Value>"), std::wstring::npos) << "the refused sleep time stays out";
      }
    }
    if (at(Phase::kLock)) Arm(cell.inject, cell.phase);
    DWORD noWait = 0;
    const LLDError locked = m_lld->LockScanner(&noWait, sizeof noWait);
    if (at(Phase::kLock)) {
      observed.push_back(locked);
      const ULONG status = m_lld->GetStatus();
      Disarm();
      if (cell.status != kAnyStatus) {
        EXPECT_EQ(status, cell.status);
      }
      EXPECT_EQ(m_lld->StatusMember(), statusLocked) << "asking for the status changes nothing";
    }
  }

  // The scan: three images of three reads each a side.
  void ScanSession(const Cell& cell, std::vector<LONG>& observed) {
    if (m_lld->StatusMember() != statusLocked || !m_present) return;
    const int readsPerSheet = 3 * static_cast<int>(m_sides);
    const bool scanPhase = cell.phase >= Phase::kScanStart;
    const SIZE_T capacity = Capacity();
    // Reads done before the fault is armed.
    const std::map<Phase, int> before = {{Phase::kScanStart, 0},
                                         {Phase::kMidBlock, readsPerSheet + 1},
                                         {Phase::kImageEnd, readsPerSheet + 2},
                                         {Phase::kSheetEnd, 2 * readsPerSheet - 1}};
    int armAfter = -1;
    if (scanPhase) {
      armAfter = before.at(cell.phase);
      if (cell.phase == Phase::kSheetEnd && cell.inject.kind == Kind::kRemoved)
        ++armAfter;  // between the sheets
    }
    bool faultSeen = false;
    for (int reads = 0; reads < 30; ++reads) {
      if (reads == armAfter) Arm(cell.inject, cell.phase);
      if (!m_present) {
        // Removed: the handle's reads fail until it is closed.
        const Block b = ReadBlock(capacity);
        observed.push_back(b.result);
        EXPECT_EQ(b.boundary, boundarySession);
        EXPECT_TRUE(b.data.empty());
        break;
      }
      const Block b = ReadBlock(capacity);
      Collect(b);
      if (b.result != errOK) {
        if (scanPhase && reads >= armAfter) observed.push_back(b.result);
        EXPECT_EQ(b.boundary, boundarySession) << "a failed read ends the session";
        EXPECT_TRUE(b.data.empty());
        EXPECT_EQ(m_lld->StatusMember(), statusLocked);
        faultSeen = true;
        break;
      }
      if (b.boundary == boundarySession) break;
    }
    if (scanPhase && !faultSeen && observed.empty()) observed.push_back(errOK);
  }

  // Recovery, when the fault cost images: the same handle (after a removal,
  // a new one on the device plugged in again) scans what the device holds.
  void Recover(const Cell& cell) {
    if (cell.whole >= kSheets * m_sides && cell.inject.kind != Kind::kRemoved) return;
    if (cell.inject.kind == Kind::kRemoved || m_feeder->SheetsLeft() == 0) {
      m_lld.reset();
      Unplug();
      ASSERT_NO_FATAL_FAILURE(PlugIn(1));
      m_lld = std::make_unique<TestLLD>(m_sim->InterfacePath());
    }
    m_sim->Engine().ClearFaults();
    ScanAgain(cell.inject.fault == Fault::kOverlongTail && cell.inject.kind == Kind::kEngine ? 1 : 0);
  }

  // Nothing of the handle outlives it.
  void ExpectNothingLeftOf(int descriptors) {
    m_lld.reset();
    const auto settle = Clock::now() + std::chrono::seconds(2);
    while (OpenDescriptors() > descriptors && Clock::now() < settle)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LE(OpenDescriptors(), descriptors) << "descriptors left open by the closed handle";
  }

  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  std::unique_ptr<fvsim::SheetFeeder> m_feeder;
  std::unique_ptr<TestLLD> m_lld;
  HANDLE m_present = nullptr;
  fvsim::ImageGeometry m_geometry;
  unsigned m_sides = 1;  // images per sheet
  std::vector<std::pair<Side, Bytes>> m_images;
  Bytes m_open;
};

TEST_P(FaultMatrix, Cell) {
  const Cell& cell = GetParam();
  if (cell.knownFault) {
    GTEST_SKIP() << cell.knownFault;
  }
  m_sides = cell.duplex ? 2 : 1;
  Watchdog watchdog(kCellBound);
  const int descriptors = OpenDescriptors();
  m_lld = std::make_unique<TestLLD>(m_sim->InterfacePath());
  std::vector<LONG> observed;  // what the faulted operation answered

  ASSERT_NO_FATAL_FAILURE(OpenSetAndLock(cell, observed));
  ScanSession(cell, observed);

  ASSERT_FALSE(observed.empty()) << "the phase was never reached";
  EXPECT_NE(std::find(cell.expected.begin(), cell.expected.end(), observed.front()), cell.expected.end())
      << "the driver answered " << observed.front() << " (0x" << std::hex << observed.front() << ")";
  EXPECT_EQ(m_images.size(), cell.whole) << "images delivered whole";
  ExpectImagesWhole(static_cast<unsigned>(std::min<size_t>(m_images.size(), cell.whole)), 1);

  ASSERT_NO_FATAL_FAILURE(Recover(cell));
  ExpectNothingLeftOf(descriptors);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kCells), CellName);

}  // namespace
