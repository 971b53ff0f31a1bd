// Soak: many sheets through FV2650LD.so, loaded into this process as a HAL
// service loads it, against fv2650sim running in a process of its own (so
// only the driver's memory is in this one). One long session, and many
// short sessions with the handle closed and reopened now and then. Every
// image's size, a sample of its bytes and the page and image numbers of
// every block are checked; the heap in use, the resident set and the open
// descriptors must not grow after a warm-up.
//
// Divisions: what the process holds; the simulator process; the driver, as a
// client binds it; reading and checking a session.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/LLDTypes.h"
#include "device_key.h"
#include "fvsim/pattern.h"
#include "fvtest/ready_program.h"
#include "fvtest/settings_request.h"
#include "fvtest/temp_root.h"
#include "platform/bstr.h"
#include "platform/codec.h"
#include "platform/handle.h"
#include "platform/loader.h"
#include "platform/sysinfo.h"
#include "tests/driver_machine.h"

#if defined(__SANITIZE_ADDRESS__)
#define FV_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FV_SOAK_ASAN 1
#endif
#endif
#ifdef FV_SOAK_ASAN
// The sanitizer runtime's count of bytes the program holds (g++ ships no
// header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif


namespace {

using Clock = std::chrono::steady_clock;
using ControlFn = BOOL (*)(PVOID, DWORD, LPCWSTR, BSTR*, PVOID, SIZE_T, PVOID, SIZE_T*, BSTR*);
using ReadFn = BOOL (*)(PVOID, PBYTE, SIZE_T*, BSTR*, DWORD*);

#ifdef FV_SOAK_ASAN
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The sanitizers make every call many times slower: fewer sheets there.
constexpr unsigned kLongSessionSheets = kSanitized ? 100 : 1000;
constexpr unsigned kSessions = kSanitized ? 20 : 200;
constexpr unsigned kSheetsPerSession = 5;
constexpr unsigned kReopenEvery = 4;  // every fourth session starts on a fresh handle

// Growth allowed after the warm-up. Usage is taken over three windows of
// measurements (after the warm-up, half-way, at the end), each giving its
// least heap: blocks that the allocator's per-thread cache keeps count as
// in use, so noise only ever adds. A leak grows the heap in both halves; a
// buffer that grows once to the largest transfer and stays grows it in one
// only. So the smaller half-growth must stay within a few KiB (a few dozen
// bytes per sheet), and the whole growth within one such buffer. The
// resident set follows the same rule. Descriptors and threads must stay as
// they were.
constexpr long long kSteadyHeapBytes = 16 * 1024;
constexpr long long kOnceHeapBytes = 512 * 1024;
constexpr long kSteadyRssKiB = 1024;
constexpr long kOnceRssKiB = 8 * 1024;

// ---- What the process holds ----------------------------------------------------

struct Usage {
  long long heapBytes = 0;  // in use: malloc's arenas and its mapped chunks
  long rssKiB = 0;
  int fds = 0;
  int threads = 0;
};

int Entries(const char* folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

Usage Measure() {
  Usage u;
#ifdef FV_SOAK_ASAN
  u.heapBytes = static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = ::mallinfo2();
  u.heapBytes = static_cast<long long>(m.uordblks + m.hblkhd);
#endif
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  u.rssKiB = resident * (::sysconf(_SC_PAGESIZE) / 1024);
  u.fds = Entries("/proc/self/fd");
  u.threads = Entries("/proc/self/task");
  return u;
}

// Usage over a window of measurements: the least heap and resident set,
// the most descriptors and threads.
struct Window {
  Usage usage;
  int count = 0;
  void Add(const Usage& u) {
    Usage& w = usage;
    w.heapBytes = count ? std::min(w.heapBytes, u.heapBytes) : u.heapBytes;
    w.rssKiB = count ? std::min(w.rssKiB, u.rssKiB) : u.rssKiB;
    w.fds = std::max(w.fds, u.fds);
    w.threads = std::max(w.threads, u.threads);
    ++count;
  }
};

struct Marks {
  Usage warm, mid, end;
};

// Measurement points numbered from 0 to count - 1 (all in the same state of
// the client): three windows of `width` points, the first from `warmUp`,
// the last ending with the last point, the middle one half-way between.
class Sampler {
 public:
  Sampler(unsigned count, unsigned warmUp, unsigned width)
      : m_width(width), m_starts{warmUp, (warmUp + count - width) / 2, count - width} {}
  void At(unsigned point) {
    for (int k = 0; k < 3; ++k)
      if (point >= m_starts[k] && point < m_starts[k] + m_width) m_windows[k].Add(Measure());
  }
  // Empty when a window got no measurement (the run stopped early).
  std::optional<Marks> Result() const {
    for (const auto& w : m_windows)
      if (w.count == 0) return std::nullopt;
    return Marks{m_windows[0].usage, m_windows[1].usage, m_windows[2].usage};
  }

 private:
  unsigned m_width;
  unsigned m_starts[3];
  Window m_windows[3];
};

std::string Describe(const Usage& u) {
  return "heap " + std::to_string(u.heapBytes) + " B, resident " + std::to_string(u.rssKiB) + " KiB, " +
         std::to_string(u.fds) + " fds, " + std::to_string(u.threads) + " threads";
}

// ---- The simulator process --------------------------------------------------------

// fv2650sim with a scenario file; its device path once it is ready.
class SimulatorProcess {
 public:
  explicit SimulatorProcess(const std::string& scenarioFile)
      : m_program({"fv2650sim", "--scenario", scenarioFile}), m_path(fvp::WideFromUtf8(m_program.Line())) {}
  // Empty when the program did not start.
  const std::wstring& DevicePath() const { return m_path; }

 private:
  fvtest::ReadyProgram m_program;
  std::wstring m_path;
};

// ---- The driver, as a client binds it ------------------------------------------------

std::string Take(BSTR text) {
  std::string out = text ? fvp::Utf8FromWide(std::wstring(text, ::SysStringLen(text))) : "";
  ::SysFreeString(text);
  return out;
}

// The text of the first element `name`, or "" when there is none.
std::string Field(const std::string& doc, const std::string& name) {
  const std::string open = "<" + name + ">";
  const auto at = doc.find(open);
  if (at == std::string::npos) return "";
  const auto end = doc.find('<', at + open.size());
  return doc.substr(at + open.size(), end - at - open.size());
}
long Number(const std::string& doc, const std::string& name) {
  const std::string text = Field(doc, name);
  return text.empty() ? -1 : std::atol(text.c_str());
}

class Driver {
 public:
  Driver() {
    HMODULE module = ::LoadLibraryW(fvp::WideFromUtf8(fvtest::BinDir() + "/FV2650LD.so").c_str());
    if (!module) return;
    m_control = reinterpret_cast<ControlFn>(::GetProcAddress(module, "Control"));
    m_read = reinterpret_cast<ReadFn>(::GetProcAddress(module, "Read"));
  }
  explicit operator bool() const { return m_control && m_read; }
  PVOID Handle() const { return m_handle; }

  // The call's LLDError from its result document.
  LONG Call(DWORD code, const std::wstring* xmlIn = nullptr, PVOID pIn = nullptr, SIZE_T sizeIn = 0,
            PVOID pOut = nullptr, SIZE_T* pSize = nullptr) {
    BSTR out = nullptr, result = nullptr;
    m_control(m_handle, code, xmlIn ? xmlIn->c_str() : nullptr, (code & ccFlagXmlOut) ? &out : nullptr, pIn,
              sizeIn, pOut, pSize, &result);
    ::SysFreeString(out);
    return Number(Take(result), "ErrorCode");
  }
  LONG Open(const std::wstring& path) {
    SIZE_T size = sizeof m_handle;
    return Call(ccOpenScanner, &path, nullptr, 0, &m_handle, &size);
  }
  LONG Close() {
    const LONG rc = Call(ccCloseScanner);
    m_handle = nullptr;
    return rc;
  }
  LONG Settings(const std::wstring& request) {
    const LONG rc = Call(ccSetCurrentSettings, &request);
    return rc == errValueAdjusted ? LONG{errOK} : rc;
  }
  LONG Lock() {
    DWORD timeout = 10000;
    return Call(ccLockScanner, nullptr, &timeout, sizeof timeout);
  }
  LONG Unlock() { return Call(ccUnlockScanner); }

  BOOL Read(BYTE* buffer, SIZE_T* size, std::string* meta, DWORD* boundary) {
    BSTR doc = nullptr;
    const BOOL ok = m_read(m_handle, buffer, size, &doc, boundary);
    *meta = Take(doc);
    return ok;
  }

 private:
  ControlFn m_control = nullptr;
  ReadFn m_read = nullptr;
  PVOID m_handle = nullptr;
};

// Two-sided gray at 100 dpi, a page 1.9 x 2.8 inches; optionally with
// separation sheets that end the session and are delivered.
std::wstring Request(bool separationEnds) {
  fvtest::AdfRequest r;
  r.back.type = "Gray";
  if (separationEnds)
    r.adfExtra =
        "<Sensors><List><Item ID=\"SeparationSheet\"><IsEnabled><Enum><Value "
        "IsCurrent=\"true\">On</Value></Enum>"
        "</IsEnabled><Action><Enum><Value "
        "IsCurrent=\"true\">IncludeStop</Value></Enum></Action></Item></List>"
        "</Sensors>";
  return fvtest::SettingsRequest(r);
}

// ---- Reading and checking a session ---------------------------------------------------

struct Totals {
  unsigned long long bytes = 0;
  unsigned sheets = 0;
  double seconds = 0;  // wall time of the scan, checks included
};

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Reads one session to its end. Its first sheet is `firstSheet` in the
// simulator's feed order. Checks every block against the image geometry
// (taken from the first block ever read), the pattern and the numbering,
// and calls `atSheetEnd(pages so far)` after each completed sheet. The
// first discrepancy ends it with a message.
class SessionReader {
 public:
  explicit SessionReader(Driver& driver) : m_driver(driver), m_buffer(0x400000) {}

  template <typename AtSheetEnd>
  std::string Read(unsigned firstSheet, unsigned maxSheets, Totals& totals, AtSheetEnd atSheetEnd,
                   std::string* lastMeta = nullptr) {
    unsigned page = 1, imagesEnded = 0;
    unsigned long long sideBytes[2] = {0, 0};
    bool done[2] = {false, false};
    for (unsigned blocks = 0;; ++blocks) {
      if (blocks > maxSheets * 8 + 8) return "the session does not end";
      SIZE_T got = m_buffer.size();
      DWORD boundary = 0;
      std::string meta;
      if (!m_driver.Read(m_buffer.data(), &got, &meta, &boundary))
        return "Read failed at page " + std::to_string(page) + ": " + meta;
      totals.bytes += got;
      const std::string where = "sheet " + std::to_string(firstSheet + page - 1) + ", block " +
                                std::to_string(blocks) + ", boundary " + std::to_string(boundary) + ": ";
      if (m_imageBytes == 0 && !Learn(meta)) return where + "no image geometry in " + meta;

      const std::string sideText = Field(meta, "Side");
      if (sideText != "Front" && sideText != "Back") return where + "side " + sideText;
      const int s = sideText == "Back" ? 1 : 0;
      if (done[s]) return where + "a block of a side that has ended";
      if (Number(meta, "Page") != static_cast<long>(page)) return where + "Page " + Field(meta, "Page");
      if (Number(meta, "ByteOffset") != static_cast<long>(sideBytes[s]) ||
          Number(meta, "NumberOfBytes") != static_cast<long>(got))
        return where + "ByteOffset " + Field(meta, "ByteOffset") + " NumberOfBytes " + Field(meta, "NumberOfBytes") +
               " for " + std::to_string(got) + " bytes at " + std::to_string(sideBytes[s]);
      if (sideBytes[s] + got > m_imageBytes) return where + "more bytes than the image holds";
      if (!SampleMatches(firstSheet + page - 1, s, sideBytes[s], got))
        return where + "bytes differ from the pattern at offset " + std::to_string(sideBytes[s]);
      sideBytes[s] += got;

      if (boundary == boundaryBlock) {
        if (Number(meta, "Image") != static_cast<long>(imagesEnded + 1)) return where + "Image " + Field(meta, "Image");
        continue;
      }
      if (boundary != boundaryImage && boundary != boundaryPage && boundary != boundarySession)
        return where + "unknown boundary";
      ++imagesEnded;
      done[s] = true;
      if (Number(meta, "Image") != static_cast<long>(imagesEnded)) return where + "Image " + Field(meta, "Image");
      if (sideBytes[s] != m_imageBytes || Number(meta, "ImageSize") != static_cast<long>(m_imageBytes) ||
          Number(meta, "Length") != static_cast<long>(m_geometry.lines))
        return where + std::to_string(sideBytes[s]) + " bytes, ImageSize " + Field(meta, "ImageSize") + ", Length " +
               Field(meta, "Length") + " for an image of " + std::to_string(m_imageBytes);
      if (boundary == boundaryImage) {
        if (done[1 - s]) return where + "an image boundary after both sides ended";
        continue;
      }
      if (!done[1 - s]) return where + "the sheet ended with a side open";
      ++totals.sheets;
      atSheetEnd(page);
      if (boundary == boundarySession) {
        if (page != maxSheets) return where + "the session ended after " + std::to_string(page) + " sheets";
        if (lastMeta) *lastMeta = meta;
        return "";
      }
      if (page == maxSheets) return where + "the session goes on after its last sheet";
      ++page;
      sideBytes[0] = sideBytes[1] = 0;
      done[0] = done[1] = false;
    }
  }

 private:
  bool Learn(const std::string& meta) {
    const long width = Number(meta, "Width"), lines = Number(meta, "EstimateLength");
    if (width <= 0 || lines <= 0 || Number(meta, "BytesPerLine") != width) return false;
    m_geometry = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(lines), 8};
    m_imageBytes = m_geometry.ImageBytes();
    m_expected.resize(m_buffer.size());
    return true;
  }
  // The first line, a line's worth from the middle and the last line of the
  // block against the pattern.
  bool SampleMatches(unsigned sheet, int side, unsigned long long offset, SIZE_T size) {
    const SIZE_T window = std::min<SIZE_T>(size, m_geometry.BytesPerLine());
    for (const SIZE_T at : {SIZE_T{0}, (size - window) / 2, size - window}) {
      fvsim::PatternBytes(m_geometry, sheet, side ? fvsim::Side::kBack : fvsim::Side::kFront, offset + at,
                          m_expected.data(), window);
      if (std::memcmp(m_buffer.data() + at, m_expected.data(), window) != 0) return false;
    }
    return true;
  }

  Driver& m_driver;
  std::vector<BYTE> m_buffer;
  std::vector<BYTE> m_expected;
  fvsim::ImageGeometry m_geometry;
  unsigned long long m_imageBytes = 0;
};

void Report(const char* name, const Totals& t, const Marks& m) {
  const double mb = t.bytes / 1e6;
  const double sheetsPerSecond = t.sheets / t.seconds, mbPerSecond = mb / t.seconds;
  std::printf("[soak] %s: %u duplex sheets, %.1f MB in %.2f s = %.0f sheets/s, %.1f MB/s\n", name, t.sheets, mb,
              t.seconds, sheetsPerSecond, mbPerSecond);
  std::printf("[soak] %s: after warm-up %s\n[soak] %s: half-way      %s\n[soak] %s: at the end     %s\n", name,
              Describe(m.warm).c_str(), name, Describe(m.mid).c_str(), name, Describe(m.end).c_str());
  ::testing::Test::RecordProperty("sheets", static_cast<int>(t.sheets));
  ::testing::Test::RecordProperty("sheets_per_s", std::to_string(sheetsPerSecond));
  ::testing::Test::RecordProperty("mb_per_s", std::to_string(mbPerSecond));
  ::testing::Test::RecordProperty("heap_growth_bytes", std::to_string(m.end.heapBytes - m.warm.heapBytes));
  ::testing::Test::RecordProperty("rss_growth_kib", std::to_string(m.end.rssKiB - m.warm.rssKiB));
  ::testing::Test::RecordProperty("fd_growth", m.end.fds - m.warm.fds);
  ::testing::Test::RecordProperty("thread_growth", m.end.threads - m.warm.threads);
}

// The smaller growth of the two halves, and the whole growth.
template <typename Figure>
std::pair<long long, long long> Growth(const Marks& m, Figure figure) {
  const long long first = figure(m.mid) - figure(m.warm), second = figure(m.end) - figure(m.mid);
  return {std::min(first, second), figure(m.end) - figure(m.warm)};
}

void ExpectNoGrowth(const Marks& m) {
  const auto heap = Growth(m, [](const Usage& u) { return u.heapBytes; });
  EXPECT_LE(heap.first, kSteadyHeapBytes) << "the heap in use grows steadily";
  EXPECT_LE(heap.second, kOnceHeapBytes) << "the heap in use grew";
  if (!kSanitized) {  // the sanitizer's quarantine keeps freed memory resident
    const auto rss = Growth(m, [](const Usage& u) { return static_cast<long long>(u.rssKiB); });
    EXPECT_LE(rss.first, kSteadyRssKiB) << "the resident set grows steadily";
    EXPECT_LE(rss.second, kOnceRssKiB) << "the resident set grew";
  }
  for (const Usage* u : {&m.mid, &m.end}) {
    EXPECT_EQ(u->fds, m.warm.fds) << "open descriptors grew";
    EXPECT_EQ(u->threads, m.warm.threads) << "threads were left running";
  }
}

class Soak : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lldtest::PrepareMachine());
    ASSERT_TRUE(m_driver);
  }
  void TearDown() override {
    if (m_present) ::CloseHandle(m_present);
    m_sim.reset();
  }
  // Starts the simulator with the scenario and plays the service's part:
  // the device-present event is set while the test runs.
  void StartSimulator(const std::string& scenario) {
    const std::string file = m_root.Path() + "/soak.scenario";
    std::ofstream(file) << scenario;
    m_sim = std::make_unique<SimulatorProcess>(file);
    ASSERT_FALSE(m_sim->DevicePath().empty()) << "fv2650sim did not start";
    m_present = fvinstall::CreatePresentEvent(m_sim->DevicePath());
    ASSERT_NE(m_present, nullptr);
  }

  Driver m_driver;
  std::unique_ptr<SimulatorProcess> m_sim;
  HANDLE m_present = nullptr;
};

// One session of many sheets: it ends when the feeder is empty.
TEST_F(Soak, OneLongSession) {
  StartSimulator("sheets " + std::to_string(kLongSessionSheets) + "\n");
  ASSERT_EQ(m_driver.Open(m_sim->DevicePath()), errOK);
  ASSERT_EQ(m_driver.Settings(Request(false)), errOK);
  ASSERT_EQ(m_driver.Lock(), errOK);

  // At every sheet end but the last, which ends the session.
  Sampler sampler(kLongSessionSheets - 1, kLongSessionSheets / 10, kLongSessionSheets / 20);
  Totals totals;
  SessionReader reader(m_driver);
  const auto started = Clock::now();
  const std::string error = reader.Read(1, kLongSessionSheets, totals, [&](unsigned page) {
    if (page < kLongSessionSheets) sampler.At(page - 1);
  });
  totals.seconds = SecondsSince(started);
  ASSERT_EQ(error, "");
  EXPECT_EQ(m_driver.Unlock(), errOK);
  EXPECT_EQ(m_driver.Close(), errOK);

  const auto marks = sampler.Result();
  ASSERT_TRUE(marks);
  Report("one long session", totals, *marks);
  ExpectNoGrowth(*marks);
}

// Many short sessions, as a client scans batch after batch: lock, scan
// until the separation sheet that ends each batch, unlock; every fourth
// batch on a handle opened afresh. Usage is measured while no handle is
// open, so the connection's own buffers are gone too.
TEST_F(Soak, ManyShortSessions) {
  std::string scenario;
  for (unsigned i = 0; i < kSessions; ++i)
    scenario += "sheets " + std::to_string(kSheetsPerSession - 1) + "\nsheet separation\n";
  StartSimulator(scenario);
  const std::wstring request = Request(true);

  // At every close: before each reopen and after the last session.
  static_assert(kSessions % kReopenEvery == 0, "the last session ends with a close");
  constexpr unsigned kCloses = kSessions / kReopenEvery;
  Sampler sampler(kCloses, kCloses / 4, std::max(1u, kCloses / 10));
  Totals totals;
  SessionReader reader(m_driver);
  const auto started = Clock::now();
  ASSERT_EQ(m_driver.Open(m_sim->DevicePath()), errOK);
  for (unsigned session = 0; session < kSessions; ++session) {
    if (session > 0 && session % kReopenEvery == 0) {
      ASSERT_EQ(m_driver.Close(), errOK) << "session " << session;
      sampler.At(session / kReopenEvery - 1);
      ASSERT_EQ(m_driver.Open(m_sim->DevicePath()), errOK) << "session " << session;
    }
    ASSERT_EQ(m_driver.Settings(request), errOK) << "session " << session;
    ASSERT_EQ(m_driver.Lock(), errOK) << "session " << session;
    std::string last;
    const std::string error = reader.Read(session * kSheetsPerSession + 1, kSheetsPerSession, totals,
                                          [](unsigned) {}, &last);
    ASSERT_EQ(error, "") << "session " << session;
    ASSERT_EQ(Field(last, "ControlSheet"), "Separation") << "session " << session;
    ASSERT_EQ(m_driver.Unlock(), errOK) << "session " << session;
  }
  ASSERT_EQ(m_driver.Close(), errOK);
  sampler.At(kCloses - 1);
  totals.seconds = SecondsSince(started);

  const auto marks = sampler.Result();
  ASSERT_TRUE(marks);
  Report("short sessions", totals, *marks);
  ExpectNoGrowth(*marks);
}

}  // namespace
