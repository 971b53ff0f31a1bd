// The module base's helpers against a machine root: the device key search,
// the device key values, NotAsking, DisablePowerOff, file versions and
// starting programs.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>

#include "ModuleUtils.h"
#include "RZScannerQTModule.h"
#include "cfg_fixture.h"
#include "platform/codec.h"
#include "platform/errors.h"

namespace cfgtest {
namespace {

// The per-user base key for NotAsking. The trailing backslash lets a model name be appended
// directly; dropping it gives the shared FWUpdater key itself.
const std::wstring kFWUpdater = L"Software\\Quendrale\\FWUpdater\\";

// The module has no HAL. Each test writes device keys itself and selects one by guid through
// setGuid.
class HelpersTest : public fvtest::RootTest {
 protected:
  // Device key nnnn with a HAL_CLSID and a FriendlyName.
  void Device(const wchar_t* number, const std::wstring& halClsid, const std::wstring& friendlyName) {
    // Every device gets the same HAL_MODEL, so they all share one model data directory.
    SetString(HKEY_LOCAL_MACHINE, DeviceKey(number), L"HAL_CLSID", halClsid);
    SetString(HKEY_LOCAL_MACHINE, DeviceKey(number), L"FriendlyName", friendlyName);
    SetString(HKEY_LOCAL_MACHINE, DeviceKey(number), L"HAL_MODEL", L"FV2650");
  }
  // Selecting a guid makes the module look up the device key again. The next test shows that
  // nothing from an earlier match is kept.
  void Select(const std::wstring& guid) {
    QString text = QString::fromStdWString(guid);
    m_module.setGuid(text);
  }
  // Opens the key for reading only to learn whether it exists, and closes it again.
  static bool KeyExists(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    ::RegCloseKey(key);
    return true;
  }
  RZScannerQTModule m_module;
};

TEST_F(HelpersTest, DeviceKeyIsFoundByItsExactHalClsid) {
  const std::wstring upper = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10012}";
  std::wstring lower = upper;
  // The copy differs from upper only in letter case.
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  Device(L"0000", L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}", L"Brelt Folvanix 2650");
  // A key without HAL_CLSID is passed over, not the end of the search.
  SetString(HKEY_LOCAL_MACHINE, DeviceKey(L"0001"), L"FriendlyName", L"Other scanner");
  Device(L"0002", upper, L"Brelt Folvanix 2650 #2");

  Select(upper);
  // Key 0000 has another HAL_CLSID and 0001 has none, so the search goes on and stops at 0002.
  EXPECT_EQ(m_module.DeviceKeyPath(), DeviceKey(L"0002"));
  EXPECT_EQ(m_module.FriendlyName(), L"Brelt Folvanix 2650 #2");
  std::wstring dataDir;
  // The expected directory comes from the HAL_MODEL written by Device.
  ASSERT_TRUE(GetMakerProgramFilesX86Dir(L"FV2650", dataDir));
  EXPECT_EQ(m_module.ModelDataDir(), dataDir);
  EXPECT_NE(dataDir.find(L"Program Files (x86)\\Quendrale\\FV2650\\"), std::wstring::npos)
      << "a 64-bit machine";

  // With the lower-case guid no key matches. The friendly name, data directory and reads all come
  // back empty, and a write to the device key fails.
  Select(lower);
  EXPECT_EQ(m_module.DeviceKeyPath(), L"") << "letter case counts";
  EXPECT_EQ(m_module.FriendlyName(), L"") << "nothing of the earlier device stays";
  EXPECT_EQ(m_module.ModelDataDir(), L"");
  EXPECT_EQ(m_module.ReadDeviceKeyString(L"FriendlyName"), L"");
  EXPECT_FALSE(m_module.WriteDeviceKeyString(L"COLOR_QA", L"x.xml"));
}

TEST_F(HelpersTest, DeviceKeyValues) {
  Device(L"0000", kHalClsid0, L"Brelt Folvanix 2650");
  Select(kHalClsid0);
  EXPECT_TRUE(m_module.WriteDeviceKeyString(L"COLOR_QA", L"MonitorColorQA.xml"));
  EXPECT_EQ(m_module.ReadDeviceKeyString(L"COLOR_QA"), L"MonitorColorQA.xml");
  EXPECT_EQ(m_module.ReadDeviceKeyString(L"Missing"), L"");
  // 511 characters and the terminator fill the 1024 bytes; one more is too long.
  EXPECT_TRUE(m_module.WriteDeviceKeyString(L"Long", std::wstring(511, L'a')));
  EXPECT_EQ(m_module.ReadDeviceKeyString(L"Long"), std::wstring(511, L'a'));
  // 512 characters and the terminator take 1026 bytes, more than 1024. The write still succeeds,
  // but reading back gives an empty string.
  EXPECT_TRUE(m_module.WriteDeviceKeyString(L"Long", std::wstring(512, L'a')));
  EXPECT_EQ(m_module.ReadDeviceKeyString(L"Long"), L"");
  DWORD value = 0;
  // The value types are checked both ways: a string value fails as a DWORD, and a DWORD reads as
  // an empty string.
  EXPECT_FALSE(m_module.ReadDeviceKeyDword(L"COLOR_QA", value)) << "a string is no DWORD";
  EXPECT_TRUE(m_module.WriteDeviceKeyDword(L"Count", 42));
  EXPECT_TRUE(m_module.ReadDeviceKeyDword(L"Count", value));
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(m_module.ReadDeviceKeyString(L"Count"), L"") << "a DWORD is no string";
}

// The key name is the friendly name minus a trailing "#n". When the character before the last is
// '#' and the name has more than three characters, the last three are dropped. So "AB#2" becomes
// "A", while "A#2" and "#2 scanner" stay whole.
TEST_F(HelpersTest, NotAskingIsStoredPerScannerModel) {
  struct Case {
    const wchar_t* friendlyName;
    const wchar_t* keyName;
  } cases[] = {
      {L"Brelt Folvanix 2650 #3", L"Brelt Folvanix 2650"},
      {L"Brelt Folvanix 2650", L"Brelt Folvanix 2650"},
      {L"#2 scanner", L"#2 scanner"},
      {L"A#2", L"A#2"},
      {L"AB#2", L"A"},
  };
  for (const Case& c : cases) {
    Device(L"0000", kHalClsid0, c.friendlyName);
    Select(kHalClsid0);
    EXPECT_TRUE(m_module.isAsking()) << "nothing stored yet";
    // setNotAsking stores its argument as a REG_DWORD under the model's key in HKEY_CURRENT_USER.
    m_module.setNotAsking(2);
    EXPECT_FALSE(m_module.isAsking()) << c.friendlyName;
    DWORD stored = 0;
    HKEY key = nullptr;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, (kFWUpdater + c.keyName).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS)
        << c.friendlyName;
    DWORD size = sizeof stored, type = 0;
    EXPECT_EQ(::RegQueryValueExW(key, L"NotAsking", nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(stored, 2u);
    m_module.setNotAsking(1);
    // 1 and 0 both mean ask again; only a stored 2 stops the question.
    EXPECT_TRUE(m_module.isAsking()) << "only 2 means: do not ask";
    m_module.setNotAsking(0);
    EXPECT_TRUE(m_module.isAsking());
    // Deleting the whole vendor subtree resets the user hive, so the next case starts with nothing
    // stored.
    ASSERT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quendrale"), ERROR_SUCCESS);
  }
}

// Without a device key setNotAsking writes nothing and isAsking stays true, so one answer never
// covers every scanner.
TEST_F(HelpersTest, WithoutADeviceKeyNotAskingAsksAndStoresNothing) {
  m_module.setNotAsking(2);  // as the page-0 constructor would, before setGuid
  EXPECT_TRUE(m_module.isAsking());
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Quendrale\\FWUpdater"))
      << "the shared key speaks for every scanner";
  Device(L"0000", kHalClsid0, L"Brelt Folvanix 2650");
  // A guid that no device key holds, so the module again has no device key.
  Select(L"{00000000-0000-0000-0000-000000000000}");
  m_module.setNotAsking(2);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Quendrale\\FWUpdater"));
  // A value another device stored is not read for an unknown one.
  SetDword(HKEY_CURRENT_USER, kFWUpdater.substr(0, kFWUpdater.size() - 1), L"NotAsking", 2);
  EXPECT_TRUE(m_module.isAsking());
}

// Only a DisablePowerOff value of 1 under the machine key disables power-off. No key, no value or
// 0 all leave it enabled.
TEST_F(HelpersTest, PowerOffDisabledByTheMachineValue) {
  EXPECT_FALSE(IsPowerOffDisabled()) << "no key";
  SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", L"Other", 1);
  EXPECT_FALSE(IsPowerOffDisabled()) << "no value";
  SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", L"DisablePowerOff", 0);
  EXPECT_FALSE(IsPowerOffDisabled());
  SetDword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", L"DisablePowerOff", 1);
  EXPECT_TRUE(IsPowerOffDisabled());
}

TEST_F(HelpersTest, FileVersions) {
  const std::wstring driver = fvp::WidePath(fvtest::BinDir() + "/FV2650LD.so");
  // The version comes as four numbers separated by ", ". A file without a version, such as
  // /bin/sh, and a missing file both give "X, X, X, X".
  EXPECT_EQ(GetFileVersionString(driver), L"1, 0, 0, 1");
  EXPECT_EQ(m_module.GetFileVersionString(fvp::WidePath(fvtest::BinDir() + "/FV2650CFG.so")), L"1, 0, 0, 1");
  EXPECT_EQ(GetFileVersionString(L"/bin/sh"), L"X, X, X, X");
  EXPECT_EQ(GetFileVersionString(L"/no/such/file"), L"X, X, X, X");
}

TEST_F(HelpersTest, TextForQtKeepsEveryCharacter) {
  // The expected bytes are the UTF-8 encoding of the same text, so umlauts and CJK characters
  // survive the conversion.
  EXPECT_EQ(WideToAnsi(L"Jürgen @ Büro"), std::string("J\xC3\xBCrgen @ B\xC3\xBCro"));
  EXPECT_EQ(WideToAnsi(L"\x4F60\x597D"), std::string("\xE4\xBD\xA0\xE5\xA5\xBD"));
  EXPECT_EQ(WideToAnsi(L""), "");
}

TEST_F(HelpersTest, StartProcessAndWaitGivesTheExitCodeOrStillActive) {
  // The arguments are program, working directory, argument line, an unexplained 0, and the wait.
  // With a wait of 10 the shell's exit code 3 is returned.
  EXPECT_EQ(StartProcessAndWait(L"/bin/sh", L"", L"-c \"exit 3\"", 0, 10), 3);
  EXPECT_EQ(StartProcessAndWait(L"/bin/sh", L"/", L" -c \"[ $(pwd) = / ]\"", 0, -1), 0)
      << "the working directory, and a leading blank kept";
  QElapsedTimer timer;
  timer.start();
  // 259 is the value the test name calls still active: the program has not ended when the call
  // returns, and with 0 it returns at once.
  EXPECT_EQ(StartProcessAndWait(L"/bin/sleep", L"", L"1", 0, 0), 259) << "a wait of 0 does not wait";
  EXPECT_LT(timer.elapsed(), 500);
  // The GUI goes on while the wait lasts.
  int ticks = 0;
  QTimer tick;
  // Ticks every 50 ms. At least 5 ticks during a wait of about a second show that events are
  // processed while the call waits.
  QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
  tick.start(50);
  timer.restart();
  // sleep 1.5 outlasts a wait of 1, so the call returns 259 after about a second, not after the
  // program ends.
  EXPECT_EQ(StartProcessAndWait(L"/bin/sleep", L"", L"1.5", 0, 1), 259);
  EXPECT_GE(timer.elapsed(), 950);
  EXPECT_LT(timer.elapsed(), 2500);
  EXPECT_GE(ticks, 5);
  // A program that cannot be started gives ERROR_FILE_NOT_FOUND instead of an exit code.
  EXPECT_EQ(StartProcessAndWait(L"/no/such/program", L"", L"", 0, 1), static_cast<int>(ERROR_FILE_NOT_FOUND));
}

TEST_F(HelpersTest, AdministratorsAreRootAndTheOwnerOfTheMachineHive) {
  // Only root can switch the child process to another user, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look at another user";
  EXPECT_TRUE(m_module.IsUserElevatedAdmin());
  EXPECT_TRUE(m_module.IsUserInAdminGroup());
  // Another user, in a child process of its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // All three real, effective and saved ids are set, to an unprivileged group and user, so no
    // privilege can be regained.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(m_module.IsUserElevatedAdmin() || m_module.IsUserInAdminGroup() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a plain user is no administrator";
}

}  // namespace
}  // namespace cfgtest
