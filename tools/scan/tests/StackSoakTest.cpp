// The whole installed stack under a long batch: fv2650scan scans sheet
// after sheet from a simulated scanner process through the in-process HAL
// and the device's service, and the service process's resident memory,
// data size (heap and anonymous mappings), descriptors and threads are
// read from /proc at the start, a tenth in, the middle and the end. From
// the middle on memory stays flat, and descriptors and threads from the
// tenth: no growth per sheet.
//
// FV_SOAK_SHEETS sheets (default 1000); the long run is
// `FV_SOAK_SHEETS=10000 build/bin/fv2650soak_test` (docs/architecture.md).
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kService = "FV2650HS_0000_0";
constexpr const char* kSerial = "SOAK0";

struct Figures {
  long rssKb = 0, dataKb = 0;
  int fds = 0, threads = 0;
  int epolls = 0;  // of the descriptors, epoll instances
};

Figures Measure(pid_t pid) {
  Figures f;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string key;
    long value = 0;
    words >> key >> value;
    if (key == "VmRSS:") f.rssKb = value;
    if (key == "VmData:") f.dataKb = value;
    if (key == "Threads:") f.threads = static_cast<int>(value);
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fds.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      ++f.fds;
      std::error_code ignored;
      f.epolls += fs::read_symlink(fds + "/" + entry->d_name, ignored) == "anon_inode:[eventpoll]";
    }
    ::closedir(dir);
  }
  return f;
}

std::string Text(const Figures& f) {
  char text[128];
  std::snprintf(text, sizeof text, "rss %ld KiB, data %ld KiB, %d descriptors, %d threads", f.rssKb, f.dataKb,
                f.fds, f.threads);
  return text;
}

class StackSoakTest : public fvtest::RootTest {
 protected:
  void TearDown() override {
    fvtest::RunProgram({"fv2650install", "--serial", kSerial, "--index", "0", "--service", "--instance", "0",
                        "--folder", m_root.Path() + "/Package", "--remove"});
  }
};

TEST_F(StackSoakTest, TheServiceStaysFlatOverALongBatch) {
  const char* env = std::getenv("FV_SOAK_SHEETS");
  const unsigned sheets = env && *env ? static_cast<unsigned>(std::strtoul(env, nullptr, 10)) : 1000;
  ASSERT_GE(sheets, 20u);
  fvtest::ReadyProgram sim(
      {"fv2650sim", "--serial", kSerial, "--scenario-text", "sheets " + std::to_string(sheets)});
  const std::string device = sim.Line();
  ASSERT_FALSE(device.empty());
  const auto installed =
      fvtest::RunProgram({"fv2650install", "--serial", kSerial, "--index", "0", "--service", "--instance",
                          "0", "--folder", m_root.Path() + "/Package"});
  ASSERT_EQ(installed.code, 0) << installed.err;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's quarantine of freed blocks (256 MiB by default) would
  // still be filling in the second half, as a service that frees little
  // per sheet fills it slowly; the service started below gets a small one,
  // full within the warm-up.
  {
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string bounded = std::string(options ? options : "") + ":quarantine_size_mb=16";
    ::setenv("ASAN_OPTIONS", bounded.c_str(), 1);
  }
#endif
  ASSERT_EQ(fvtest::RunProgram({"fvsvc", "start", kService}).code, 0);
  pid_t service = 0;
  {
    std::istringstream query(fvtest::RunProgram({"fvsvc", "query", kService}).out);
    for (std::string line; std::getline(query, line);)
      if (line.rfind("PID: ", 0) == 0) service = static_cast<pid_t>(std::stol(line.substr(5)));
  }
  ASSERT_GT(service, 0);

  // The service at rest before any client: sampled until two samples
  // agree. A sample taken once the front end runs could meet its
  // connection half made.
  Figures start = Measure(service);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Figures again = Measure(service);
    if (again.fds == start.fds && again.threads == start.threads) break;
    start = again;
  }

  // The front end's output, read line by line; its images are removed as
  // they come, so the batch needs no disk of its size.
  const fs::path out = fs::path(m_root.Path()) / "out";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t scan = ::fork();
  if (scan == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string bin = fvtest::BinDir() + "/fv2650scan";
    ::execl(bin.c_str(), bin.c_str(), "--device", device.c_str(), "--source", "duplex", "--mode", "gray",
            "--resolution", "100", "--jpeg", "--output", out.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* lines = ::fdopen(fds[0], "r");

  Figures middle, warm, end;
  unsigned done = 0;
  const auto began = Clock::now();
  const unsigned warmUp = sheets / 10, half = sheets / 2;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, lines)) {
    if (std::strncmp(buffer, "sheet ", 6) != 0) continue;
    done = static_cast<unsigned>(std::strtoul(buffer + 6, nullptr, 10));
    if (done == warmUp) warm = Measure(service);
    if (done == half) middle = Measure(service);
    if (done == sheets) end = Measure(service);  // the session still open, as at the others
    if (done % 50 == 0) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(out, ignored)) fs::remove(entry.path(), ignored);
    }
  }
  std::fclose(lines);
  int status = 0;
  ::waitpid(scan, &status, 0);
  // Once the front end is gone, the service holds what it held before it.
  Figures after = Measure(service);
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       after.fds - after.epolls > start.fds - start.epolls && Clock::now() < until; after = Measure(service))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ASSERT_TRUE(WIFEXITED(status));
  // The batch ends when the feeder is empty: the last Produce reports it.
  EXPECT_EQ(done, sheets);

  std::printf("soak: %u sheets in %.1f s through the service\n", done, seconds);
  std::printf("  start   %s\n  warm    %s\n  middle  %s\n  end     %s\n  after   %s\n", Text(start).c_str(),
              Text(warm).c_str(), Text(middle).c_str(), Text(end).c_str(), Text(after).c_str());
  RecordProperty("rss_start_kb", static_cast<int>(start.rssKb));
  RecordProperty("rss_middle_kb", static_cast<int>(middle.rssKb));
  RecordProperty("rss_end_kb", static_cast<int>(end.rssKb));
  // Memory flat over the second half (the first is the warm-up: under the
  // sanitizer the service's small quarantine fills during it): what the
  // second half adds must not be a share of the sheets (4 MiB, 16 under the
  // sanitizer, over the whole half is far below any growth per image);
  // descriptors and threads as they were at the warm-up.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kMarginKb = 16384;  // the quarantine's last blocks
#else
  constexpr long kMarginKb = 4096;
#endif
  EXPECT_LE(end.rssKb, middle.rssKb + kMarginKb) << "resident memory grows";
  EXPECT_LE(end.dataKb, middle.dataKb + kMarginKb) << "the heap grows";
  // A sample may meet a Read's mappings open: a few descriptors come and go.
  EXPECT_LE(end.fds, warm.fds + 4) << "descriptors leak";
  EXPECT_LE(middle.fds, warm.fds + 4) << "descriptors leak";
  EXPECT_EQ(end.threads, warm.threads) << "threads leak";
  // The platform's descriptor watcher (one thread on one epoll descriptor,
  // for the life of the process) starts at the service's first wait on a
  // process, which the front end's lock brings, unless something before it
  // started it. Nothing else stays. (The first sample may still meet a
  // descriptor of the service's start on its way out: at most as many.)
  const int watcher = after.epolls - start.epolls;
  EXPECT_TRUE(watcher == 0 || watcher == 1) << watcher << " epoll descriptors more";
  EXPECT_LE(after.fds, start.fds + watcher) << "the client's descriptors stay behind";
  EXPECT_LE(after.threads, start.threads + watcher) << "the client's threads stay behind";
}

}  // namespace
