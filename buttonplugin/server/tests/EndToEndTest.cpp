// The whole road of a button press, with the real programs: the simulated
// scanner's button (its control input) -> the 64-bit HAL service's button
// poll -> the events "Global\<name> DuplexShort/DuplexLong" -> the watch
// thread of QPFV2650.so in the 32-bit launcher application -> its callback
// -> a scan through Scan and the stand-in TWAIN data source -> image files.
// The launcher starts before the service, as a user may start it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fvtest/ready_program.h"
#include "fvtest/temp_root.h"
#include "platform/launch.h"
#include "platform/env.h"
#include "twainds/Pattern.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kHostBin = FV_HOST_BIN;

// A program with its standard input and output held open, read by lines.
class Interactive {
 public:
  explicit Interactive(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (fvp::SpawnProgram(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_in = in[1];
    m_out = out[0];
  }
  ~Interactive() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
    if (m_in >= 0) ::close(m_in);
    if (m_out >= 0) ::close(m_out);
  }
  bool Send(const std::string& line) {
    const std::string text = line + "\n";
    return m_in >= 0 && ::write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The next line, waiting `limit` at most; empty when none came.
  std::string Line(std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || m_out < 0) return "";
      pollfd p{m_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[512];
      const ssize_t n = ::read(m_out, chunk, sizeof chunk);
      if (n <= 0) return "";
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  std::string m_buffer;
};

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (bounded) until `folder` holds `count` files.
bool FilesArrive(const fs::path& folder, std::size_t count, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file();
    if (n >= count) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

class EndToEnd : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHostBin + "/fv2650sim") && fs::exists(kHostBin + "/FV2650HS"))
        << "the 64-bit tree's programs are not in " << kHostBin << " (FV_HOST_BIN)";
  }
  void TearDown() override {
    if (m_installed)
      fvtest::RunProgram({kHostBin + "/fv2650install", "--service", "--folder", m_package, "--remove"});
  }
  std::string m_package;
  bool m_installed = false;
};

TEST_F(EndToEnd, AShortAndALongPressOfTheSimulatedButtonMakeTheLauncherScan) {
  const fs::path output = fs::path(m_root.Path()) / "scans";
  fs::create_directories(output);
  fvp::EnvSet("FV2650_TWAINDS_SCRIPT", m_root.Path() + "/twainds.txt");
  std::ofstream(m_root.Path() + "/twainds.txt") << "pages 2\n";

  // The plug-in registered as its installer does.
  auto registered = fvtest::RunProgram({"fvqplauncher", "--register", fvtest::BinDir() + "/QPFV2650.so"});
  ASSERT_EQ(registered.code, 0) << registered.err;

  Interactive sim({kHostBin + "/fv2650sim", "--control"});
  ASSERT_FALSE(sim.Line().empty());
  ASSERT_EQ(sim.Line(), "ready");

  // The device key names the product's data source and the plug-in's name.
  m_package = m_root.Path() + "/Program Files/Brelt/FV2650";
  m_installed = true;
  auto installed =
      fvtest::RunProgram({kHostBin + "/fv2650install", "--service", "--folder", m_package, "--friendly-name",
                          "Brelt Folvanix 2650", "--twain-ds", fvtest::BinDir() + "/FvTwainDS.so"});
  ASSERT_EQ(installed.code, 0) << installed.err;

  {
    // Started before the service: it says that no press can reach it yet.
    fvtest::LineProgram launcher({"fvqplauncher", "--output", output.string(), "--scans", "2", "--timeout", "90"});
    std::string line;
    ASSERT_TRUE(launcher.Line(&line, 30s));
    ASSERT_EQ(line, "Brelt Folvanix 2650");
    ASSERT_TRUE(launcher.Line(&line, 10s));
    ASSERT_EQ(line, "ready");
    ASSERT_TRUE(launcher.Line(&line, 10s));
    EXPECT_EQ(line.rfind("scanner not reachable: ", 0), 0u) << line;

    auto started = fvtest::RunProgram({kHostBin + "/fvsvc", "start", "FV2650HS_0000_0"});
    ASSERT_EQ(started.code, 0) << started.out << started.err;
    ASSERT_TRUE(launcher.Line(&line, 30s));
    ASSERT_EQ(line, "scanner reachable");

    // A short press: the front sides of both sheets.
    ASSERT_TRUE(sim.Send("press 400"));
    EXPECT_EQ(sim.Line(), "ok");
    ASSERT_TRUE(FilesArrive(output, 2, 30s)) << "the short press made no scan";
    // A long press: both sides of both sheets.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(sim.Send("press 1500"));
    EXPECT_EQ(sim.Line(), "ok");
    ASSERT_TRUE(FilesArrive(output, 6, 30s)) << "the long press made no duplex scan";
    // Its two jobs done, it ends by itself.
    EXPECT_TRUE(launcher.Wait(30s));
    EXPECT_EQ(launcher.Code(), 0);
  }

  const struct {
    const char* file;
    int page, side;
  } images[] = {{"job1-page1-front.pgm", 1, 0}, {"job1-page2-front.pgm", 2, 0},
                {"job2-page1-front.pgm", 1, 0}, {"job2-page1-back.pgm", 1, 1},
                {"job2-page2-front.pgm", 2, 0}, {"job2-page2-back.pgm", 2, 1}};
  for (const auto& image : images) {
    SCOPED_TRACE(image.file);
    const std::string data = Slurp(output / image.file);
    const std::string header = "P5\n850 1100\n255\n";  // letter, grey, 100 dpi
    ASSERT_EQ(data.size(), header.size() + 850u * 1100u);
    ASSERT_EQ(data.substr(0, header.size()), header);
    int wrong = 0;
    for (int y = 0; y < 1100; y += 37)
      for (int x = 0; x < 850; x += 13)
        wrong += static_cast<unsigned char>(data[header.size() + static_cast<std::size_t>(y) * 850 + x]) !=
                 fvtwainds::PatternSample8(image.page, image.side, 0, x, y);
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
