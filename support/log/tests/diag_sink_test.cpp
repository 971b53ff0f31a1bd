// The diagnostics sink with the stand-in server and loggers: what gets
// published, levels from the configuration file and their changes, stop
// and start, the logger library's trust check, and the sink's shutdown
// against change events, slow threads and concurrent callers.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "LogPrivate.h"
#include "fvstandin/recording_logger.h"
#include "fvtest/temp_root.h"
#include "log/DiagSink.h"
#include "log/FuncTrace.h"
#include "log/LogClient.h"
#include "platform/codec.h"
#include "platform/errors.h"

namespace {

using namespace std::chrono_literals;

// Writes one line per level bit, so the recorded lines show which bits each feature's level lets
// through.
class Client : public CLogClient {
 public:
  explicit Client(const wchar_t* feature) : CLogClient(feature) {}
  // Error is bit 1, warning bit 2 and info bit 4 on the feature, and the last line goes to the
  // data feature at info.
  void WriteAll() {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"e");
    if (LogOn(LOG_WARNING)) _LogFmtWarn(L"w");
    if (LogOn(LOG_INFO)) _LogFmtInfo(L"i %d", 4);
    if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"data");
  }
};

// Polls every 5 ms and returns false once the limit passes, so an assertion fails instead of
// hanging.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Formats as "level company feature message" and clears the record, so each call sees only lines
// written since the last one.
std::vector<std::wstring> Recorded() {
  std::vector<std::wstring> out;
  for (const auto& l : fvstandin::RecordedLines())
    out.push_back(std::to_wstring(l.level) + L" " + l.company + L" " + l.feature + L" " + l.message);
  fvstandin::ClearRecordedLines();
  return out;
}

class DiagSinkTest : public fvtest::RootTest {
 protected:
  void SetUp() override { fvstandin::ClearRecordedLines(); }
  // Stops any sink still running and removes the factory that the scripted-server tests install.
  void TearDown() override {
    StopDiagSink();
    fvlog::SetDiagConfigFactory(nullptr);
  }
  std::string ConfigDir() { return m_root.Path() + "/ProgramData/Quendrale/Diagnostics"; }
  // Replaced in one rename, as editors save.
  void WriteConfig(const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(ConfigDir());
    // The temporary file sits in the same folder, so the rename swaps in a complete file and a
    // watcher never reads a half-written one.
    const std::string temp = ConfigDir() + "/.DiagConfig.tmp";
    std::ofstream(temp) << text;
    ::chmod(temp.c_str(), mode);
    std::filesystem::rename(temp, ConfigDir() + "/DiagConfig.txt");
  }
  static std::string Config(const std::string& logger, const std::string& levels) {
    // A logger line, then a section named after the component, whose lines set levels by feature
    // name.
    return "# test\nlogger = " + logger + "\n[FV2650HAL]\n" + levels;
  }
};

TEST_F(DiagSinkTest, WithoutServerNothingIsPublished) {
  // No configuration file and no factory, so nothing is published.
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  EXPECT_FALSE(g_LogObject);
  Client client(L"Alpha");
  // With no sink, a new client's flag stays 0.
  EXPECT_EQ(client._getFeatureFlag(), 0u);
  StopDiagSink();
  StopDiagSink();  // harmless when stopped
}

TEST_F(DiagSinkTest, AFifoInPlaceOfTheFileIsNoConfigurationAndHangsNothing) {
  std::filesystem::create_directories(ConfigDir());
  // Opening a FIFO for reading would block until a writer appears, so the two-second bound checks
  // it is refused rather than opened.
  ASSERT_EQ(::mkfifo((ConfigDir() + "/DiagConfig.txt").c_str(), 0644), 0);
  const auto start = std::chrono::steady_clock::now();
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  EXPECT_FALSE(g_LogObject);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(DiagSinkTest, LinesOfTwoFeaturesReachTheLoggerAtTheirLevels) {
  // 7 sets bits 1, 2 and 4, "0x1" shows hex is read, and Beta.Data sets the data feature apart
  // from Beta.
  WriteConfig(Config(FV_RECORDING_LOGGER, "Alpha = 7\nBeta.Data = 4\nBeta = 0x1\n"));
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  ASSERT_TRUE(g_LogObject);
  Client alpha(L"Alpha"), beta(L"Beta");
  alpha.WriteAll();
  beta.WriteAll();
  // Beta at 1 passes only its error line, and Alpha has no Alpha.Data entry, so its data line is
  // absent.
  EXPECT_EQ(Recorded(), (std::vector<std::wstring>{
                            L"1 Quendrale FV2650HAL.Alpha e",
                            L"2 Quendrale FV2650HAL.Alpha w",
                            L"4 Quendrale FV2650HAL.Alpha i 4",
                            L"1 Quendrale FV2650HAL.Beta e",
                            L"4 Quendrale FV2650HAL.Beta.Data data",
                        }));
}

TEST_F(DiagSinkTest, TheFileLoggerAppendsOneLinePerCall) {
  WriteConfig(std::string("logger = ") + FV_FILE_LOGGER + "\n[FV2650]\nQRN 2650 LLD = 1\nUSB Device = 4\n");
  StartDiagSink(kDiagCompany, L"FV2650");
  Client driver(L"QRN 2650 LLD"), usb(L"USB Device");
  if (driver.LogOn(LOG_ERROR)) driver._LogFmtError(L"ccOpenScanner failed because %s", L"line1\nline2");
  if (usb.LogOn(LOG_INFO)) usb._LogFmtInfo(L"pipe %d reset", 2);
  // USB Device is at level 4, which lacks the error bit, so this line must not appear in the file.
  if (usb.LogOn(LOG_ERROR)) usb._LogFmtError(L"not written");
  // The log file is read only after the sink has stopped.
  StopDiagSink();

  std::ifstream in(ConfigDir() + "/Logs/Quendrale.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" ERROR ["), std::string::npos);
  // The newline in the argument is written as the two characters \n, so one call stays one line.
  EXPECT_NE(lines[0].find("] FV2650.QRN 2650 LLD: ccOpenScanner failed because line1\\nline2"), std::string::npos);
  EXPECT_NE(lines[1].find(" INFO  ["), std::string::npos);
  EXPECT_NE(lines[1].find("] FV2650.USB Device: pipe 2 reset"), std::string::npos);
  // The timestamp fills the first 23 characters, and a space follows it.
  EXPECT_EQ(lines[1][23], ' ');  // after the timestamp
}

TEST_F(DiagSinkTest, ALevelChangeInTheFileReachesTheNextLine) {
  WriteConfig(Config(FV_RECORDING_LOGGER, "Alpha = 0\n"));
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  Client alpha(L"Alpha");
  alpha.WriteAll();
  EXPECT_TRUE(Recorded().empty());

  WriteConfig(Config(FV_RECORDING_LOGGER, "Alpha = 2\nGamma = 4\n"));
  // The reload happens in the background, so wait until the new level reaches the client's word.
  ASSERT_TRUE(WaitFor([&] { return alpha._getFeatureFlag() == 2; }));
  alpha.WriteAll();
  // Level 2 lets only the warning through.
  EXPECT_EQ(Recorded(), (std::vector<std::wstring>{L"2 Quendrale FV2650HAL.Alpha w"}));
  // A listed name no client has bound yet is registered with its level.
  EXPECT_EQ(ReadFlag(RegisterFeature(L"Gamma")), 4u);

  // Removing the file unbinds the logger; levels stay as they were.
  std::filesystem::remove(ConfigDir() + "/DiagConfig.txt");
  // The unbinding takes effect in the background, so keep writing until nothing is recorded.
  ASSERT_TRUE(WaitFor([&] {
    alpha.WriteAll();
    return Recorded().empty();
  }));
  EXPECT_EQ(alpha._getFeatureFlag(), 2u);
}

TEST_F(DiagSinkTest, StopAndStartAgainKeepTheFlagWords) {
  WriteConfig(Config(FV_RECORDING_LOGGER, "Alpha = 1\n"));
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  Client alpha(L"Alpha");
  alpha.WriteAll();
  // The same word the client bound, kept so it can be compared after the restart.
  DWORD* word = RegisterFeature(L"Alpha");
  StopDiagSink();
  EXPECT_FALSE(g_LogObject);
  alpha.WriteAll();
  // Only the line from before the stop is recorded.
  EXPECT_EQ(Recorded().size(), 1u);

  StartDiagSink(kDiagCompany, L"FV2650HAL");
  alpha.WriteAll();
  // After the restart the error line is recorded again, and Recorded cleared the earlier one.
  EXPECT_EQ(Recorded().size(), 1u);
  EXPECT_EQ(RegisterFeature(L"Alpha"), word);
}

TEST_F(DiagSinkTest, StartWhileStartedKeepsTheFirstNames) {
  WriteConfig(Config(FV_RECORDING_LOGGER, "Alpha = 1\n"));
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  // A second start while running is ignored, so the lines carry the first company and component.
  StartDiagSink(L"Other", L"Elsewhere");
  Client alpha(L"Alpha");
  alpha.WriteAll();
  EXPECT_EQ(Recorded(), (std::vector<std::wstring>{L"1 Quendrale FV2650HAL.Alpha e"}));
}

TEST_F(DiagSinkTest, ATraceMadeBeforeStopEndsOnItsSink) {
  WriteConfig(Config(FV_RECORDING_LOGGER, "Alpha = 4\n"));
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  Client alpha(L"Alpha");
  {
    // The trace holds the sink it began on, so its exit line reaches the logger even after the
    // stop.
    CFuncTraceHolder trace(BeginFuncTrace(&alpha, L"Alpha::Run"));
    ASSERT_TRUE(trace);
    StopDiagSink();
  }
  EXPECT_EQ(Recorded(), (std::vector<std::wstring>{L"4 Quendrale FV2650HAL.Alpha Alpha::Run Entered.",
                                                   L"4 Quendrale FV2650HAL.Alpha Alpha::Run Exited."}));
}

// Code is loaded only on the say of a file no one else can have written.
TEST_F(DiagSinkTest, UntrustedLoggerLibrariesAreNotLoaded) {
  const std::string copy = m_root.Path() + "/GroupWritable.so";
  std::filesystem::copy_file(FV_RECORDING_LOGGER, copy);
  ::chmod(copy.c_str(), 0775);
  const std::string shared = m_root.Path() + "/shared";
  std::filesystem::create_directory(shared);
  ::chmod(shared.c_str(), 0775);
  const std::string inShared = shared + "/Logger.so";
  std::filesystem::copy_file(FV_RECORDING_LOGGER, inShared);
  ::chmod(inShared.c_str(), 0755);
  struct Case {
    std::string logger;
    mode_t configMode;
    bool loads;
  } cases[] = {
      {"FvRecordingLogger.so", 0644, false},  // not an absolute path
      {copy, 0644, false},                    // library writable by the group
      {inShared, 0644, false},                // in a folder the group can change
      {FV_RECORDING_LOGGER, 0666, false},     // configuration writable by anyone
      {FV_RECORDING_LOGGER, 0644, true},
  };
  // Each case gets a fresh start and stop, and only a trusted library with a configuration not
  // writable by others records Alpha's error line.
  for (const Case& c : cases) {
    WriteConfig(Config(c.logger, "Alpha = 1\n"), c.configMode);
    StartDiagSink(kDiagCompany, L"FV2650HAL");
    Client alpha(L"Alpha");
    alpha.WriteAll();
    StopDiagSink();
    EXPECT_EQ(Recorded().size(), c.loads ? 1u : 0u) << c.logger << " " << c.configMode;
  }
}

// Four threads make 15 start and stop pairs each while another thread keeps logging, and the sink
// must end stopped.
TEST_F(DiagSinkTest, ConcurrentStartsAndStopsAreSerialised) {
  WriteConfig(Config(FV_RECORDING_LOGGER, "Alpha = 1\n"));
  std::atomic<bool> done{false};
  std::thread logger([&] {
    Client alpha(L"Alpha");
    while (!done) alpha.WriteAll();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 15; ++i) {
        StartDiagSink(kDiagCompany, L"FV2650HAL");
        StopDiagSink();
      }
    });
  for (auto& t : threads) t.join();
  done = true;
  logger.join();
  EXPECT_FALSE(g_LogObject);
}

// ---- A scripted server -------------------------------------------------------
struct FakeBehaviour {
  // Global, so the scripted server sees it, and each test resets the flags it sets.
  std::atomic<bool> fireEvents{false};     // raise change events without pause
  std::atomic<bool> blockUnadvise{false};  // Unadvise waits for `release`
  std::atomic<bool> release{false};
  std::atomic<bool> failSettings{false};
};
FakeBehaviour g_fake;

// Reference counting of the scripted objects.
template <class Interface>
class RefCounted : public Interface {
 public:
  // The count starts at 1 for the creator's reference, and Release deletes the object at zero.
  ULONG AddRef() override { return ++m_refs; }
  ULONG Release() override {
    const ULONG left = --m_refs;
    if (!left) delete this;
    return left;
  }
  virtual ~RefCounted() = default;

 private:
  std::atomic<ULONG> m_refs{1};
};

class FakeSettings final : public RefCounted<IOrvDiagComponentSettings> {
 public:
  HRESULT GetFeatureCount(LONG* count) override { return *count = 1, S_OK; }
  HRESULT GetFeatureName(LONG, std::wstring* name) override { return *name = L"Fake", S_OK; }
};

class FakeServer final : public RefCounted<IOrvDiagConfig> {
 public:
  HRESULT SetCompany(const wchar_t*) override { return S_OK; }
  HRESULT Advise(IOrvDiagConfigEvents* events, DWORD* cookie) override {
    *cookie = 1;
    m_stop = false;
    // The thread calls OnConfigChanged back to back until Unadvise sets m_stop.
    if (g_fake.fireEvents)
      m_firing = std::thread([this, events] {
        while (!m_stop) events->OnConfigChanged();
      });
    return S_OK;
  }
  HRESULT Unadvise(DWORD) override {
    m_stop = true;
    if (m_firing.joinable()) m_firing.join();  // no event runs once this returns
    while (g_fake.blockUnadvise && !g_fake.release) std::this_thread::sleep_for(5ms);
    return S_OK;
  }
  HRESULT GetComponentSettings(const wchar_t*, IOrvDiagComponentSettings** settings) override {
    if (g_fake.failSettings) return E_FAIL;
    *settings = new FakeSettings;
    return S_OK;
  }
  HRESULT GetLoggerPath(std::wstring* path) override { return *path = fvp::WideFromUtf8(FV_RECORDING_LOGGER), S_OK; }
  HRESULT SetComponent(const wchar_t*) override { return S_OK; }
  // Every feature gets 7, which the failing-settings test reads back from a client's flag.
  HRESULT GetFeatureLevel(const wchar_t*, DWORD* level) override { return *level = 7, S_OK; }
  HRESULT QueryFeatureLevel(const wchar_t*, DWORD* level) override { return *level = 7, S_OK; }

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_firing;
};

HRESULT CreateFake(IOrvDiagConfig** server) {
  *server = new FakeServer;
  return S_OK;
}

TEST_F(DiagSinkTest, StopWhileChangeEventsArriveNeitherHangsNorTouchesAFreedSink) {
  fvlog::SetDiagConfigFactory(&CreateFake);
  g_fake.fireEvents = true;
  // Twenty short runs, so stops land while change events are being delivered.
  for (int i = 0; i < 20; ++i) {
    StartDiagSink(kDiagCompany, L"FV2650HAL");
    ASSERT_TRUE(g_LogObject);
    std::this_thread::sleep_for(1ms);
    StopDiagSink();
    ASSERT_FALSE(g_LogObject);
  }
  g_fake.fireEvents = false;
}

TEST_F(DiagSinkTest, AFailingConfigurationCallStillPublishesTheSink) {
  fvlog::SetDiagConfigFactory(&CreateFake);
  g_fake.failSettings = true;
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  EXPECT_TRUE(g_LogObject);
  Client alpha(L"Alpha");
  alpha.WriteAll();  // levels bind, but no logger library was loaded
  // The level still comes from the server even though GetComponentSettings failed.
  EXPECT_EQ(alpha._getFeatureFlag(), 7u);
  EXPECT_TRUE(Recorded().empty());
  g_fake.failSettings = false;
}

TEST_F(DiagSinkTest, AThreadThatDoesNotStopInTimeIsLeftRunningAndLogged) {
  fvlog::SetDiagConfigFactory(&CreateFake);
  g_fake.blockUnadvise = true;
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  const auto start = std::chrono::steady_clock::now();
  StopDiagSink();
  // StopDiagSink waits about 10000 ms before giving up, so the lower bound of 9900 ms allows for
  // timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9900ms);
  const auto lines = Recorded();
  ASSERT_EQ(lines.size(), 1u);
  // The failure is written through the sink itself, at error level on the "Diagnostics Sink"
  // feature.
  EXPECT_EQ(lines[0],
            L"1 Quendrale FV2650HAL.Diagnostics Sink StopDiagSink failed because the diagnostics thread did not end "
            L"within 10000 ms");

  // The stray thread still finishes its work later, and a new start works.
  g_fake.release = true;
  // Once released, the stray thread finishes stopping and the sink is unpublished.
  EXPECT_TRUE(WaitFor([] { return !g_LogObject; }));
  g_fake.blockUnadvise = false;
  StartDiagSink(kDiagCompany, L"FV2650HAL");
  EXPECT_TRUE(g_LogObject);
}

}  // namespace
