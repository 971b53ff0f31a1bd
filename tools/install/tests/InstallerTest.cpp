// fv2650install as an administrator runs it: the values it takes, the
// instance and name a further scanner gets, and the folders it will place
// root's service program in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_key.h"
#include "fvtest/ready_program.h"
#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/registry.h"

namespace {

constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\";

using Installer = fvtest::RootTest;

// Puts the program's name in front as argv[0] and runs it; the result carries the exit code,
// standard output and standard error that the tests check.
fvtest::ProgramOutput Install(std::vector<std::string> args) {
  args.insert(args.begin(), "fv2650install");
  return fvtest::RunProgram(args);
}

// The zeroed 512-character buffer offers 1022 bytes, so the last character always stays a
// terminator. Any failure, a missing value included, reads as an empty string, so a missing value
// cannot be told from an empty one.
std::wstring Read(HKEY root, const std::wstring& key, const wchar_t* name) {
  wchar_t text[512] = {};
  DWORD bytes = sizeof text - 2;
  return ::RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &bytes) == ERROR_SUCCESS ? text
                                                                                                        : L"";
}

// ASSERT_EQ needs a function returning void, so a failed write ends only this helper and the test
// goes on. The size counts the terminating null in UTF-16 bytes: "FV2650" is 6 characters, so (6 +
// 1) * 2 = 14 bytes.
void Write(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  HKEY opened = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(::RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  ::RegCloseKey(opened);
}

bool KeyExists(const std::wstring& key) {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
  ::RegCloseKey(opened);
  return true;
}

// A device key of the model whose HAL_CLSID is the class of `instance`, as
// the service's registration leaves them.
void FakeInstalledDevice(const std::wstring& index, unsigned instance) {
  // The instance digit becomes the last hex digit of the class id, so instances 0 to 9 give ten
  // distinct classes, e.g. instance 3 ends in "...4E33}".
  const std::wstring clsid = L"{6F1C2A3E-8B44-4D0A-9E51-2C7D0B9A4E3" + std::to_wstring(instance) + L"}";
  Write(HKEY_LOCAL_MACHINE, kClassKey + index, L"HAL_MODEL", L"FV2650");
  Write(HKEY_LOCAL_MACHINE, kClassKey + index, L"HAL_CLSID", clsid);
  // A null value name writes the key's default value. This ProgID is where the fake device's
  // instance number is kept.
  Write(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\" + clsid + L"\\ProgID", nullptr,
        L"QRNHALFV2650Service.QRNHALFV2650_" + std::to_wstring(instance) + L".1");
}

// Reads the whole file; a missing file gives an empty string.
std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Each refused value must end the run with exit code 2 and exactly this text on standard error.
// The cases cover letters, trailing junk, values out of range, a sign, an empty text and a
// forbidden character.
TEST_F(Installer, NumbersAndNamesAreCheckedWhole) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--index", "abc"}, "fv2650install: --index takes a number from 0 to 9999, not \"abc\"\n"},
      {{"--index", "12x"}, "fv2650install: --index takes a number from 0 to 9999, not \"12x\"\n"},
      {{"--index", "10000"}, "fv2650install: --index takes a number from 0 to 9999, not \"10000\"\n"},
      {{"--index", "-1"}, "fv2650install: --index takes a number from 0 to 9999, not \"-1\"\n"},
      {{"--service", "--instance", "abc"}, "fv2650install: --instance takes one digit from 0 to 9, not \"abc\"\n"},
      {{"--service", "--instance", "10"}, "fv2650install: --instance takes one digit from 0 to 9, not \"10\"\n"},
      {{"--serial", ""},
       "fv2650install: --serial \"\" is no serial number: it must not be empty, nor hold blanks, control "
       "characters, '#', '/' or '\\'\n"},
      {{"--serial", "a#b"},
       "fv2650install: --serial \"a#b\" is no serial number: it must not be empty, nor hold blanks, control "
       "characters, '#', '/' or '\\'\n"},
      {{"--friendly-name", ""}, "fv2650install: --friendly-name takes a name, not an empty text\n"},
  };
  for (const auto& c : cases) {
    const auto run = Install(c.args);
    // The case's second argument labels a failure so it can be found among the cases.
    EXPECT_EQ(run.code, 2) << c.args[1];
    EXPECT_EQ(run.err, c.error);
  }
  // After every refused run, no device key of the model may be left behind.
  EXPECT_FALSE(fvinstall::AnyDeviceKeyOfTheModel()) << "a refused value installs nothing";
}

// The button plug-in looks for the model's name, "#2" for a second scanner.
TEST_F(Installer, AScannerIsNamedAsTheButtonPlugInLooksForIt) {
  ASSERT_EQ(Install({}).code, 0);
  // A repeated install of index 0 must keep the plain name and not move on to "#2".
  ASSERT_EQ(Install({}).code, 0) << "installing it again keeps its name";
  ASSERT_EQ(Install({"--index", "1", "--serial", "FV2650SIM02"}).code, 0);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, std::wstring(kClassKey) + L"0000", L"FriendlyName"), L"Brelt Folvanix 2650");
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, std::wstring(kClassKey) + L"0001", L"FriendlyName"),
            L"Brelt Folvanix 2650 #2");
}

TEST_F(Installer, AnInstanceIsNeverSharedNorAnotherDevicesRemoved) {
  // Device 0000 now holds instance 0 without the installer having run.
  FakeInstalledDevice(L"0000", 0);
  // Another device's instance is refused before anything is written.
  auto run = Install({"--index", "1", "--serial", "FV2650SIM02", "--service", "--instance", "0"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "fv2650install: instance 0 is another scanner's already; give a free one with --instance, or leave "
            "--instance out to take the next free one\n");
  // The refusal comes before anything is written, so key 0001 must not exist.
  EXPECT_FALSE(KeyExists(std::wstring(kClassKey) + L"0001"));

  // A removal of an instance the device does not have keeps its key.
  run = Install({"--service", "--remove", "--instance", "7"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "fv2650install: device 0000 is installed for instance 0, not 7; nothing is removed\n");
  EXPECT_TRUE(KeyExists(std::wstring(kClassKey) + L"0000"));

  // Fills indexes 0011 to 0019 with instances 1 to 9 ("00" + 11 gives "0011"), so together with
  // device 0000 every instance from 0 to 9 is taken.
  for (unsigned instance = 1; instance < 10; ++instance)
    FakeInstalledDevice(L"00" + std::to_wstring(10 + instance), instance);
  run = Install({"--index", "1", "--serial", "FV2650SIM02", "--service"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "fv2650install: all ten instances (0 to 9) are other scanners'; remove one first\n");
}

// Without --instance a second scanner's service takes the next free
// instance, with a class of its own; each removes its own.
TEST_F(Installer, ASecondScannerGetsTheNextFreeInstance) {
  // The folder lies under the test root, and its path holds a blank.
  const std::string folder = m_root.Path() + "/Program Files/Brelt/FV2650";
  auto run = Install({"--service", "--local-server", "--folder", folder});
  ASSERT_EQ(run.code, 0) << run.err;
  run = Install({"--index", "1", "--serial", "FV2650SIM02", "--service", "--local-server", "--folder", folder});
  ASSERT_EQ(run.code, 0) << run.err;
  // The second scanner's program copy gets a name of its own, distinct from the first's
  // FV2650HS_0000_0.
  EXPECT_NE(run.out.find(folder + "/FV2650HS_0001_1\n"), std::string::npos) << run.out;
  const std::wstring first = Read(HKEY_LOCAL_MACHINE, std::wstring(kClassKey) + L"0000", L"HAL_CLSID");
  const std::wstring second = Read(HKEY_LOCAL_MACHINE, std::wstring(kClassKey) + L"0001", L"HAL_CLSID");
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
  // The second scanner is removed first, then the first; only after both may no device key of the
  // model remain.
  run = Install({"--index", "1", "--service", "--folder", folder, "--remove"});
  EXPECT_EQ(run.code, 0) << run.err;
  run = Install({"--service", "--folder", folder, "--remove"});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_FALSE(fvinstall::AnyDeviceKeyOfTheModel());
}

// Root runs the copy it places: a folder another user made, or may write
// into, at any depth, is refused, and nothing is placed in it.
TEST_F(Installer, APackageFolderAnotherUserCouldChangeIsRefused) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  const std::string theirs = m_root.Path() + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), other.uid, other.gid), 0);
  const std::string shared = m_root.Path() + "/shared";
  // mkdir's mode is reduced by the umask, so chmod then sets group write for certain.
  ASSERT_EQ(::mkdir(shared.c_str(), 0775), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
  const struct {
    std::string folder;
    std::string why;
  } cases[] = {
      {theirs, theirs + ": owned by uid " + std::to_string(other.uid) + ", neither root nor the machine's owner"},
      {theirs + "/deeper/pkg", theirs + ": owned by uid " + std::to_string(other.uid)},
      {shared + "/pkg", shared + ": writable by users other than its owner"},
  };
  for (const auto& c : cases) {
    const auto run = Install({"--service", "--folder", c.folder});
    EXPECT_EQ(run.code, 1) << c.folder;
    EXPECT_NE(run.err.find("fv2650install: " + c.folder + " is no place for the service's program, which runs "
                           "as root: " + c.why),
              std::string::npos)
        << run.err;
    // Nothing may be running from, or lie at, the name the copy would have had.
    EXPECT_FALSE(fvinstall::ProcessesRunning(c.folder + "/FV2650HS_0000_0").size());
    struct stat info {};
    EXPECT_NE(::stat((c.folder + "/FV2650HS_0000_0").c_str(), &info), 0) << "nothing placed in " << c.folder;
  }
}

// The copy is written under a name only this run can have made: a link at
// the name an earlier version wrote through leads nowhere.
TEST_F(Installer, ACopyIsNeverWrittenThroughALink) {
  const std::string folder = m_root.Path() + "/Package";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string precious = m_root.Path() + "/precious";
  { std::ofstream(precious) << "root's own\n"; }
  // Links at both the temporary name and the final name point at a file the run must not touch.
  ASSERT_EQ(::symlink(precious.c_str(), (folder + "/FV2650HS_0000_0.new").c_str()), 0);
  ASSERT_EQ(::symlink(precious.c_str(), (folder + "/FV2650HS_0000_0").c_str()), 0);
  const auto run = Install({"--service", "--local-server", "--folder", folder});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(FileText(precious), "root's own\n");
  struct stat info {};
  // lstat looks at the link itself, so this checks that a regular file with mode 0755 has taken
  // the link's place.
  ASSERT_EQ(::lstat((folder + "/FV2650HS_0000_0").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode)) << "the link at the copy's name is replaced";
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(Install({"--service", "--folder", folder, "--remove"}).code, 0);
}

TEST_F(Installer, ARootTooLongForItsFoldersSaysSo) {
  // A 200-character folder name pushes the paths the installer builds past the limit it enforces.
  const std::string root = m_root.Path() + "/" + std::string(200, 'r');
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  fvtest::ProgramOutput run;
  {
    // FV2650_ROOT is set back to the test root's path afterwards, so later runs use the normal
    // root again.
    const std::string previous = m_root.Path();
    ::setenv("FV2650_ROOT", root.c_str(), 1);
    run = Install({"--service", "--local-server", "--folder", root + "/pkg"});
    ::setenv("FV2650_ROOT", previous.c_str(), 1);
  }
  EXPECT_EQ(run.code, 1);
  // The message is checked in two parts, because the path length quoted between them depends on
  // where the test root lies.
  EXPECT_NE(run.err.find("fv2650install: no common-files folder: its path ("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("would be longer than the 259 characters a Windows path may have; use a shorter "
                         "FV2650_ROOT\n"),
            std::string::npos)
      << run.err;
}

}  // namespace
