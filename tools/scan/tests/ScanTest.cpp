// fv2650scan as a user runs it on an installed machine: simulated scanners
// as processes, each with its HAL service installed by fv2650install and
// started under the service manager, and the front end scanning through the
// in-process HAL; its files checked against the driver-only path's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "fvtest/ready_program.h"
#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "kernel/kernel_internal.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Bin(const std::string& name) { return fvtest::BinDir() + "/" + name; }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The files a scan wrote, by name.
std::set<std::string> Files(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    names.insert(entry.path().filename().string());
  return names;
}

class ScanTest : public fvtest::RootTest {
 protected:
  void TearDown() override {
    // Removing a device's service stops it too.
    for (const auto& removal : m_removals) fvtest::RunProgram(removal);
    m_sims.clear();
  }

  // A simulated scanner with `scenario` and its device key; with `service`
  // its HAL service copy, installed and started. The device path.
  std::string Scanner(unsigned index, const std::string& scenario, bool service = true) {
    const std::string serial = "SCAN0" + std::to_string(index);
    m_sims.push_back(std::make_unique<fvtest::ReadyProgram>(
        std::vector<std::string>{"fv2650sim", "--serial", serial, "--scenario-text", scenario}));
    std::vector<std::string> install = {"fv2650install", "--serial", serial, "--index",
                                        std::to_string(index)};
    if (service) {
      install.insert(install.end(), {"--service", "--instance", std::to_string(index), "--folder",
                                     m_root.Path() + "/Package"});
    }
    const auto installed = fvtest::RunProgram(install);
    EXPECT_EQ(installed.code, 0) << installed.err;
    install.push_back("--remove");
    m_removals.insert(m_removals.begin(), install);
    if (service) {
      const auto started = fvtest::RunProgram(
          {"fvsvc", "start", "FV2650HS_000" + std::to_string(index) + "_" + std::to_string(index)});
      EXPECT_EQ(started.code, 0) << started.out << started.err;
    }
    return m_sims.back()->Line();
  }
  fvtest::ProgramOutput Scan(const std::string& device, const std::string& folder,
                             std::vector<std::string> options) {
    std::vector<std::string> args = {"fv2650scan", "--device", device, "--output",
                                     m_root.Path() + "/" + folder};
    args.insert(args.end(), options.begin(), options.end());
    return fvtest::RunProgram(args);
  }
  fs::path Out(const std::string& folder) { return fs::path(m_root.Path()) / folder; }

  std::vector<std::unique_ptr<fvtest::ReadyProgram>> m_sims;
  std::vector<std::vector<std::string>> m_removals;
};

TEST_F(ScanTest, TheFullStackWritesWhatTheDriverItselfDelivers) {
  struct Case {
    std::vector<std::string> options;
    std::set<std::string> files;
  } cases[] = {
      {{"--source", "duplex", "--mode", "color", "--resolution", "150"},
       {"page0001-front.pnm", "page0001-front.xml", "page0001-back.pnm", "page0001-back.xml",
        "page0002-front.pnm", "page0002-front.xml", "page0002-back.pnm", "page0002-back.xml"}},
      {{"--source", "front", "--mode", "gray", "--resolution", "100", "--jpeg"},
       {"page0001-front.jpg", "page0001-front.xml", "page0002-front.jpg", "page0002-front.xml"}},
  };
  unsigned index = 0;
  for (const Case& c : cases) {
    const std::string device = Scanner(index, "sheets 2");
    // The same sheets from a second scanner the test's driver-only scan reads.
    const std::string other = Scanner(index + 1, "sheets 2", false);
    const std::string full = "full" + std::to_string(index), direct = "direct" + std::to_string(index);
    index += 2;
    const auto scanned = Scan(device, full, c.options);
    ASSERT_EQ(scanned.code, 0) << scanned.out << scanned.err;
    EXPECT_NE(scanned.out.find("sheet 2 done"), std::string::npos) << scanned.out;
    auto options = c.options;
    options.push_back("--driver-only");
    const auto reference = Scan(other, direct, options);
    ASSERT_EQ(reference.code, 0) << reference.err;
    EXPECT_EQ(Files(Out(full)), c.files);
    for (const auto& name : c.files)
      EXPECT_TRUE(ReadFile(Out(full) / name) == ReadFile(Out(direct) / name)) << name << " differs";
    // The document beside an image describes all of it, not its last block.
    for (const auto& name : c.files) {
      if (!name.ends_with(".pnm")) continue;
      std::istringstream image(ReadFile(Out(full) / name));
      std::string magic;
      unsigned long long width = 0, lines = 0;
      image >> magic >> width >> lines;
      const std::string document = ReadFile(Out(full) / (name.substr(0, name.size() - 4) + ".xml"));
      const std::string bytes = std::to_string(width * 3 * lines);
      for (const std::string& element :
           {std::string("<LineOffset>0</LineOffset>"), "<NumberOfLines>" + std::to_string(lines) + "</NumberOfLines>",
            std::string("<ByteOffset>0</ByteOffset>"), "<NumberOfBytes>" + bytes + "</NumberOfBytes>",
            "<Length>" + std::to_string(lines) + "</Length>"})
        EXPECT_NE(document.find(element), std::string::npos) << name << ": " << element << "\n" << document;
    }
  }
}

TEST_F(ScanTest, DeviceConditionsAreReportedInWordsAfterTheSheetsBeforeThem) {
  const std::string device = Scanner(0, "sheet; sheet jam; sheet");
  const auto scanned = Scan(device, "out", {"--source", "duplex", "--resolution", "100"});
  EXPECT_EQ(scanned.code, 1);
  EXPECT_NE(scanned.err.find("fv2650scan: scan: "), std::string::npos) << scanned.err;
  EXPECT_NE(scanned.err.find("(code 2)"), std::string::npos) << scanned.err;
  EXPECT_EQ(Files(Out("out")).count("page0001-back.pnm"), 1u);
  // The scanner was given back: the sheet behind the jam scans.
  const auto again = Scan(device, "again", {"--source", "front", "--resolution", "100"});
  EXPECT_EQ(again.code, 0) << again.err;
}

TEST_F(ScanTest, CtrlCStopsAfterTheSheetAndGivesTheScannerBack) {
  // Paced, so the batch is still running when the first sheet is done.
  const std::string device = Scanner(0, "pace 4000; sheets 6");
  fvtest::LineProgram scan({Bin("fv2650scan"), "--device", device, "--source", "duplex", "--resolution", "100",
                            "--output", Out("out").string()});
  std::string line;
  bool firstSheet = false;
  while (!firstSheet && scan.Line(&line)) firstSheet = line == "sheet 1 done";
  ASSERT_TRUE(firstSheet);
  scan.Signal(SIGINT);
  std::string last;
  while (scan.Line(&line)) last = line;
  ASSERT_TRUE(scan.Wait(30s));
  EXPECT_EQ(scan.Code(), 130);
  EXPECT_EQ(last.rfind("stopped: ", 0), 0u) << last;
  const std::size_t pages = Files(Out("out")).size() / 4;
  EXPECT_GE(pages, 1u);
  EXPECT_LT(pages, 6u);
  // Unlocked and closed: the next scan gets the scanner at once.
  const auto again = Scan(device, "again", {"--source", "front", "--resolution", "100"});
  EXPECT_EQ(again.code, 0) << again.err;
}

TEST_F(ScanTest, TwoFrontEndsScanTwoScannersAtOnceEachWithItsOwnMetadata) {
  const std::string first = Scanner(0, "pace 20000; sheets 2");
  const std::string second = Scanner(1, "pace 20000; sheets 3");
  auto scanA = std::async(std::launch::async, [&] {
    return Scan(first, "a", {"--source", "duplex", "--resolution", "100"});
  });
  auto scanB = std::async(std::launch::async, [&] {
    return Scan(second, "b", {"--source", "duplex", "--resolution", "150"});
  });
  const auto a = scanA.get(), b = scanB.get();
  ASSERT_EQ(a.code, 0) << a.err;
  ASSERT_EQ(b.code, 0) << b.err;
  struct Expect {
    const char* folder;
    std::size_t files;
    const char* resolution;
  } expects[] = {{"a", 8, "<X>100</X>"}, {"b", 12, "<X>150</X>"}};
  for (const Expect& e : expects) {
    const auto names = Files(Out(e.folder));
    EXPECT_EQ(names.size(), e.files) << e.folder;
    for (const auto& name : names) {
      if (name.ends_with(".xml")) {
        EXPECT_NE(ReadFile(Out(e.folder) / name).find(e.resolution), std::string::npos)
            << e.folder << "/" << name;
      }
    }
  }
}

// A write that fails (here: past the file size limit, as on a full file
// system) leaves no cut-short image under its name, and says why.
// The driver-only path, since the limit would bar the shared memory of the
// other; both write their files alike.
TEST_F(ScanTest, AFailedWriteLeavesNoImageBehind) {
  const std::string device = Scanner(0, "sheets 2", false);
  const auto scanned =
      fvtest::RunProgram({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 200; exec \"$0\" \"$@\"",
                          Bin("fv2650scan"), "--device", device, "--source", "front", "--mode", "gray",
                          "--resolution", "100", "--driver-only", "--output", Out("out").string()});
  EXPECT_EQ(scanned.code, 1);
  EXPECT_NE(
      scanned.err.find("cannot write " + (Out("out") / "page0001-front.pnm").string() + ": File too large"),
      std::string::npos)
      << scanned.err;
  EXPECT_EQ(Files(Out("out")), std::set<std::string>{});
}

TEST_F(ScanTest, WithoutAnInstalledScannerItSaysSo) {
  const auto listed = fvtest::RunProgram({"fv2650scan", "--list"});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, "");
  const auto scanned = fvtest::RunProgram({"fv2650scan", "--output", Out("out").string()});
  EXPECT_EQ(scanned.code, 1);
  EXPECT_EQ(scanned.err, "fv2650scan: no scanner is installed (fv2650install --service)\n");
  const std::string device = Scanner(0, "sheets 1");
  EXPECT_EQ(fvtest::RunProgram({"fv2650scan", "--list"}).out, device + "\n");
  EXPECT_EQ(fvtest::RunProgram({"fv2650scan", "--driver", "x.so"}).code,
            2);  // --driver goes with --driver-only
}


// Every number and name is taken whole, or refused with the reason.
TEST_F(ScanTest, BadOptionsAreRefusedWithTheReason) {
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--resolution", "300abc"}, "--resolution takes a number of dots per inch from 1 to 1200, not \"300abc\""},
      {{"--resolution", "0x12c"}, "not \"0x12c\""},
      {{"--resolution", "+300"}, "not \"+300\""},
      {{"--resolution", "0"}, "not \"0\""},
      {{"--resolution", "99999999999"}, "not \"99999999999\""},
      {{"--resolution"}, "--resolution needs a value"},
      {{"--source", "sideways"}, "--source is front, back or duplex, not \"sideways\""},
      {{"--mode", "Color"}, "--mode is color, gray or mono, not \"Color\""},
      {{"--output", ""}, "--output needs a value, not an empty one"},
      {{"--colour"}, "unknown option \"--colour\""},
      {{"--driver", "x.so"}, "--driver goes with --driver-only"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"fv2650scan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = fvtest::RunProgram(args);
    EXPECT_EQ(run.code, 2) << c.args[0];
    EXPECT_EQ(run.err.rfind("fv2650scan: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.substr(0, run.err.find('\n')).find(c.says), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("usage: "), std::string::npos);
  }
}

// A device key that is there but cannot be used says what is wrong with it.
TEST_F(ScanTest, ABrokenDeviceKeySaysWhatIsWrong) {
  const std::string device = Scanner(0, "sheets 1");
  const std::wstring key =
      L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
  const struct {
    const wchar_t* inproc;  // null: removed (HAL_CLSID stays)
    std::string says;
  } cases[] = {
      {L"{not a class}", "its INPROC_CLSID \"{not a class}\" is no class ID"},
      {nullptr, "it has no INPROC_CLSID"},
  };
  for (const auto& c : cases) {
    HKEY opened = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &opened), ERROR_SUCCESS);
    if (c.inproc)
      ::RegSetValueExW(opened, L"INPROC_CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.inproc),
                       static_cast<DWORD>((std::wcslen(c.inproc) + 1) * 2));  // 2 bytes per character, as stored
    else
      ::RegDeleteValueW(opened, L"INPROC_CLSID");
    ::RegCloseKey(opened);
    for (const std::string& named : {device, std::string()}) {
      std::vector<std::string> args = {"fv2650scan", "--output", Out("out").string()};
      if (!named.empty()) args.insert(args.end(), {"--device", named});
      const auto run = fvtest::RunProgram(args);
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(run.err, "fv2650scan: the device key 0000 of " + device + " is broken: " + c.says +
                             " (fv2650install --service installs it anew)\n");
    }
  }
}

// In an output folder another user may write, nothing that user placed
// there is written through: not a link at a temporary name, not one at an
// image's own.
TEST_F(ScanTest, FilesAreNeverWrittenThroughAnotherUsersLink) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  const std::string device = Scanner(0, "sheets 1", false);
  const fs::path shared = Out("shared");
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path secret = Out("secret");
  { std::ofstream(secret) << "root's own"; }
  ::chmod(secret.c_str(), 0600);
  for (const char* name : {"page0001-front.pnm.part", "page0001-front.xml.part", "page0001-front.xml"}) {
    const auto planted = fvtest::RunAs(other, {"/bin/ln", "-s", secret.string(), (shared / name).string()});
    ASSERT_EQ(planted.code, 0) << planted.err;
  }
  const auto scanned = fvtest::RunProgram({"fv2650scan", "--device", device, "--source", "front", "--mode", "gray",
                                           "--resolution", "100", "--driver-only", "--output", shared.string()});
  ASSERT_EQ(scanned.code, 0) << scanned.err;
  EXPECT_EQ(ReadFile(secret), "root's own");
  for (const char* name : {"page0001-front.pnm", "page0001-front.xml"}) {
    struct stat info {};
    ASSERT_EQ(::lstat((shared / name).c_str(), &info), 0) << name;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << name << " is the scan's own file";
    EXPECT_EQ(info.st_uid, 0u) << name;
  }
}


// A front end killed in the middle of a batch leaves none of its shared
// memory behind, even between two Reads: the service held its buffers and
// lets them go with the dead client's object.
TEST_F(ScanTest, AKilledFrontEndLeavesNoSharedMemoryBehind) {
  const std::string device = Scanner(0, "pace 4000; sheets 8");
  fvtest::LineProgram scan({Bin("fv2650scan"), "--device", device, "--source", "duplex", "--resolution", "100",
                            "--output", Out("out").string()});
  std::string line;
  bool firstSheet = false;
  while (!firstSheet && scan.Line(&line)) firstSheet = line == "sheet 1 done";
  ASSERT_TRUE(firstSheet);
  const std::string pid = std::to_string(scan.Pid());
  auto object = [&](const std::wstring& name) {
    std::wstring normalised;
    fvp::kernel::NormaliseName(name, &normalised);
    return fs::path(m_root.Path()) / "objects" / fvp::kernel::EncodeName(normalised);
  };
  const std::wstring wpid(pid.begin(), pid.end());
  const fs::path buffers[] = {object(L"FV2650IP.Meta." + wpid + L".1"), object(L"FvRasterBlocks." + wpid + L".1"),
                              object(L"FvRasterBlocks." + wpid + L".2")};
  for (const fs::path& buffer : buffers) ASSERT_TRUE(fs::exists(buffer)) << buffer;
  // Killed between two Reads, when the service has no Read of its open.
  scan.Signal(SIGSTOP);
  std::this_thread::sleep_for(3s);
  scan.Signal(SIGKILL);
  ASSERT_TRUE(scan.Wait(30s));
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (const fs::path& buffer : buffers) {
    while (fs::exists(buffer) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(buffer)) << buffer << " outlived its process";
  }
}

}  // namespace
