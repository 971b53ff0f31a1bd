// The device table: entries, presence tied to the serving process, bad
// entry files.
#include "platform/devtable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/errors.h"

namespace {

// Like the device file test's entry, but with driver key 0003, a non-ASCII friendly name that must
// survive the entry file, and a fixed endpoint nothing connects to.
fvp::DeviceEntry Entry(const std::wstring& serial) {
  fvp::DeviceEntry e;
  e.instanceId = L"USB\\VID_1234&PID_5678\\" + serial;
  e.interfacePath = L"\\\\?\\usb#vid_1234&pid_5678#" + serial + L"#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  e.interfaceClass = L"{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  e.hardwareIds = {L"USB\\VID_1234&PID_5678&REV_0100", L"USB\\VID_1234&PID_5678"};
  e.driverKey = L"{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0003";
  e.friendlyName = L"Scanner \u00e9";
  e.symbolicName = L"\\??\\USB#VID_1234&PID_5678#" + serial + L"#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  e.endpoint = "/tmp/x.sock";
  return e;
}

using DeviceTable = fvtest::RootTest;

TEST_F(DeviceTable, PresentWhileRegisteredThenKnownButAbsent) {
  DWORD error = 1;
  // The error code is only shown if registration fails.
  auto reg = fvp::DeviceRegistration::Register(Entry(L"A1"), &error);
  ASSERT_TRUE(reg) << error;
  auto present = fvp::ListDevices(true);
  ASSERT_EQ(present.size(), 1u);
  EXPECT_TRUE(present[0].present);
  EXPECT_EQ(present[0].hardwareIds, Entry(L"A1").hardwareIds);
  EXPECT_EQ(present[0].friendlyName, Entry(L"A1").friendlyName);
  // A device whose registration is held cannot be removed: ERROR_BUSY.
  EXPECT_EQ(fvp::RemoveDevice(Entry(L"A1").instanceId), ERROR_BUSY);

  DWORD second = 0;
  // A second registration of the same instance while the first is held is refused with ERROR_BUSY.
  EXPECT_FALSE(fvp::DeviceRegistration::Register(Entry(L"A1"), &second));
  EXPECT_EQ(second, ERROR_BUSY);

  // Releasing the registration makes the device absent but still listed with present false. Only
  // then does removal succeed and empty the table.
  reg.reset();
  EXPECT_TRUE(fvp::ListDevices(true).empty());
  auto all = fvp::ListDevices(false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].present);
  EXPECT_EQ(fvp::RemoveDevice(Entry(L"A1").instanceId), ERROR_SUCCESS);
  EXPECT_TRUE(fvp::ListDevices(false).empty());
}

TEST_F(DeviceTable, ACrashedServerLeavesTheDeviceAbsent) {
  // The pipe lets the child report whether its registration succeeded before the parent looks at
  // the table.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto reg = fvp::DeviceRegistration::Register(Entry(L"C1"), nullptr);
    char ok = reg ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  EXPECT_EQ(fvp::ListDevices(true).size(), 1u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // SIGKILL runs no destructors, yet the device is absent: its presence follows the serving
  // process, not anything that process leaves behind.
  EXPECT_TRUE(fvp::ListDevices(true).empty());
  EXPECT_EQ(fvp::ListDevices(false).size(), 1u);
  // The instance can be served again at once.
  EXPECT_TRUE(fvp::DeviceRegistration::Register(Entry(L"C1"), nullptr));
}

TEST_F(DeviceTable, InterfacePathsCompareWithoutCase) {
  ASSERT_EQ(fvp::InstallDevice(Entry(L"B2")), ERROR_SUCCESS);
  // The upper-case form of B2's path finds it, still absent since it was only installed.
  auto found = fvp::FindDeviceInterface(L"\\\\?\\USB#VID_1234&PID_5678#B2#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->instanceId, Entry(L"B2").instanceId);
  EXPECT_FALSE(found->present);
  // A different serial, B3, matches nothing.
  EXPECT_FALSE(fvp::FindDeviceInterface(L"\\\\?\\usb#vid_1234&pid_5678#B3#{6bdd1fc6-810f-11d0-bec7-08002be2092f}"));
}

TEST_F(DeviceTable, BadEntriesAreRefusedOrSkipped) {
  auto withBreak = Entry(L"D1");
  // A line break in a field is refused.
  withBreak.friendlyName = L"two\nlines";
  EXPECT_EQ(fvp::InstallDevice(withBreak), ERROR_INVALID_PARAMETER);
  auto noPath = Entry(L"D1");
  noPath.interfacePath.clear();
  EXPECT_EQ(fvp::InstallDevice(noPath), ERROR_INVALID_PARAMETER);

  // Entry texts that must not parse: one cut off mid-line, one with no instance, one with a line
  // lacking '=', and one with an empty HardwareId.
  const char* bad[] = {
      "InstanceId=USB\\X\nInterfacePath=\\\\?\\x",  // cut off: no final line break
      "InterfacePath=\\\\?\\x\n",                      // no instance
      "InstanceId=USB\\X\nInterfacePath=p\nno equals sign\n",
      "InstanceId=USB\\X\nInterfacePath=p\nHardwareId=\n",
  };
  for (const char* text : bad) EXPECT_FALSE(fvp::ParseDeviceEntry(text)) << text;

  // A stray file in the table is skipped, a good entry beside it still lists.
  ASSERT_EQ(fvp::InstallDevice(Entry(L"D2")), ERROR_SUCCESS);
  std::ofstream(fvp::DeviceTableFolder() + "/junk.dev") << "garbage";
  // A file named in the table's escaped instance-id form but holding an unparsable body is skipped
  // as well.
  std::ofstream(fvp::DeviceTableFolder() + "/USB%5CVID_1234%26PID_5678%5CD9.dev") << bad[2];
  auto all = fvp::ListDevices(false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].instanceId, Entry(L"D2").instanceId);
}

// The table is the machine's: an entry (which names the socket a driver
// connects to) counts only as a file of root or the machine's owner that
// no one else may write, in a folder no one else may write.
TEST_F(DeviceTable, OnlyTheMachinesOwnEntriesCount) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  for (const wchar_t* serial : {L"E1", L"E2", L"E3"}) ASSERT_EQ(fvp::InstallDevice(Entry(serial)), ERROR_SUCCESS);
  const std::string folder = fvp::DeviceTableFolder();
  std::vector<std::string> files;
  // The .dev files are sorted so the indices are stable; E1's file comes first.
  for (const auto& item : std::filesystem::directory_iterator(folder))
    if (item.path().extension() == ".dev") files.push_back(item.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 3u);
  ASSERT_EQ(::chown(files[1].c_str(), other.uid, other.gid), 0);  // another user's entry
  ASSERT_EQ(::chmod(files[2].c_str(), 0666), 0);                  // one anyone may write
  auto listed = fvp::ListDevices(false);
  ASSERT_EQ(listed.size(), 1u);
  // Only E1's file, still owned as installed and not writable by others, counts.
  EXPECT_EQ(listed[0].instanceId, Entry(L"E1").instanceId);

  // Once the folder is writable by all, even E1 no longer lists.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_TRUE(fvp::ListDevices(false).empty()) << "a folder anyone may write lists nothing";
}

}  // namespace
