// The real FV2650HS as a process in a fresh machine root: identity and exit
// codes, the command line, registration round trips with the device key
// values byte for byte, and the local server it becomes when activated.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "device_key.h"
#include "fvtest/ready_program.h"
#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "hal/QRNHAL.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/services.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::wstring kClass = L"CLSID\\{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}";
const std::wstring kAppId = L"AppID\\{5E0C2650-7A41-4B1D-9C3E-0F2650A10031}";
const std::wstring kDeviceKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0003";

bool KeyExists(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The stored bytes of a value (strings as UTF-16LE, as Windows keeps them),
// or nothing with type 0 when it is missing.
std::vector<BYTE> ValueBytes(HKEY root, const std::wstring& path, const wchar_t* name,
                             DWORD* type = nullptr) {
  DWORD size = 0, kind = 0;
  if (type) *type = 0;
  if (RegGetValueW(root, path.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &kind, nullptr, &size) !=
      ERROR_SUCCESS)
    return {};
  if (type) *type = kind;
  if (kind == REG_SZ || kind == REG_EXPAND_SZ || kind == REG_MULTI_SZ) {
    // The registry hands strings out as wchar_t, size / 2 of them.
    std::vector<wchar_t> text(size / 2 + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(text.size() * 2);
    RegGetValueW(root, path.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &kind, text.data(), &bytes);
    std::vector<BYTE> stored = fvp::Utf16LeFromWide(std::wstring_view(text.data(), size / 2), false);
    return stored;
  }
  std::vector<BYTE> bytes(size);
  RegGetValueW(root, path.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &kind, bytes.data(), &size);
  bytes.resize(size);
  return bytes;
}

std::wstring ValueText(HKEY root, const std::wstring& path, const wchar_t* name) {
  std::vector<BYTE> bytes = ValueBytes(root, path, name);
  return fvp::WideFromUtf16Le(bytes.data(), bytes.size(), true);
}

// A REG_SZ as Windows stores it: UTF-16LE with its terminating null.
std::vector<BYTE> StoredText(const std::wstring& text) { return fvp::Utf16LeFromWide(text, true); }

class ProgramTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    fvinstall::DeviceKeyOptions key;
    key.index = 3;
    ASSERT_EQ(fvinstall::InstallDeviceKey(key), ERROR_SUCCESS);
  }
  void TearDown() override {
    if (m_com) CoUninitialize();
    // A service left running by a failed test.
    if (SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
      for (const auto& record : fvp::ListServices()) {
        if (SC_HANDLE service = OpenServiceW(manager, record.name.c_str(), SERVICE_ALL_ACCESS)) {
          SERVICE_STATUS status{};
          ControlService(service, SERVICE_CONTROL_STOP, &status);
          CloseServiceHandle(service);
        }
      }
      CloseServiceHandle(manager);
    }
  }

  // A copy of the program under `name` in `folder` of the root.
  std::string Copy(const std::string& name, const std::string& folder = "pkg") {
    const fs::path dir = fs::path(m_root.Path()) / folder;
    fs::create_directories(dir);
    const fs::path copy = dir / name;
    fs::copy_file(fs::path(fvtest::BinDir()) / "FV2650HS", copy, fs::copy_options::overwrite_existing);
    return copy.string();
  }
  // An object of instance 1's class, made by an activation (COM set up
  // for this thread first); it keeps the copy that serves it running.
  HRESULT ActivateInstanceOne(CComPtr<IQRNHAL>& hal) {
    if (!m_com) {
      if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return E_UNEXPECTED;
      m_com = true;
      RegisterQRNHALInterface();
    }
    return CoCreateInstance(CLSID_QRNHALFV2650_1, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                            reinterpret_cast<void**>(&hal));
  }
  static int Run(const std::string& program, std::vector<std::string> args = {}) {
    args.insert(args.begin(), program);
    return fvtest::RunProgram(args).code;
  }

  bool m_com = false;
};

// The machine's classes hold nothing but their empty roots.
bool NothingRegistered() {
  for (const wchar_t* root : {L"AppID", L"CLSID"}) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, root, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    DWORD subKeys = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr);
    RegCloseKey(key);
    if (subKeys) return false;
  }
  return true;
}

TEST_F(ProgramTest, NamesWithoutAnIdentityEndAtOnceWithMinusOneAndSayWhy) {
  for (const char* name : {"FV2650HS_0012_x", "FV2650HS_7", "FV2650HS"}) {
    const fvtest::ProgramOutput run = fvtest::RunProgram({Copy(name), "-RegServer"});
    EXPECT_EQ(run.code, 255) << name;  // -1 as an exit status
    EXPECT_NE(run.err.find(std::string("\"") + name + "\" names no scanner instance"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("<name>_<nnnn>_<d>"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(NothingRegistered());
}

// A word that is no switch is refused, whole, before anything happens: a
// misspelt switch would otherwise start the program as a server.
TEST_F(ProgramTest, AWordThatIsNoSwitchIsRefused) {
  const std::string copy = Copy("FV2650HS_0003_1");
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-RegSever"}, {"RegServer"}, {"-RegServer", "extra"}, {"-RegServer", "-"}, {"--RegServer"}}) {
    args.insert(args.begin(), copy);
    const fvtest::ProgramOutput run = fvtest::RunProgram(args);
    EXPECT_EQ(run.code, static_cast<int>(E_INVALIDARG & 0xFF)) << args[1];
    EXPECT_NE(run.err.find("is no switch of this program"), std::string::npos) << run.err;
  }
  EXPECT_TRUE(NothingRegistered());
}

// A copy that has no device to register for, or whose device key is not
// there, is refused before any script runs: its class is the one every
// copy of its digit shares, so a half-made registration would take a
// working one's place.
TEST_F(ProgramTest, ARegistrationThatCannotSucceedLeavesAWorkingOneAlone) {
  const std::string working = Copy("FV2650HS_0003_1");
  ASSERT_EQ(Run(working, {"-Service"}), 0);
  struct Case {
    const char* name;
    const char* option;
    int code;
    const char* says;
  };
  for (const Case& c : {Case{"FV2650HS_12_1", "-RegServer", 123, "no four-character device key number"},
                        Case{"FV2650HS_12_1", "-Service", 123, "no four-character device key number"},
                        Case{"FV2650HS_12_1", "-UnregServer", 123, "no four-character device key number"},
                        Case{"FV2650HS_12_1", "-RegServerPerUser", 123, "no four-character device key number"},
                        Case{"FV2650HS_0004_1", "-RegServer", 2, "cannot be written"},
                        Case{"FV2650HS_0004_1", "-Service", 2, "cannot be written"}}) {
    const fvtest::ProgramOutput run = fvtest::RunProgram({Copy(c.name, "other"), c.option});
    EXPECT_EQ(run.code, c.code) << c.name << " " << c.option;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kClass + L"\\LocalServer32", nullptr), fvp::WideFromUtf8(working))
        << c.name << " " << c.option;
    EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kAppId, L"LocalService"), L"FV2650HS_0003_1");
    EXPECT_TRUE(fvp::ReadServiceRecord(L"FV2650HS_0003_1"));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\" + kClass));
  }
  ASSERT_EQ(Run(working, {"-UnregServer"}), 0);
}

// Machine-wide, the class and AppID go to the machine's classes whatever
// the user's classes hold: the roots a per-user registration leaves, a
// per-user registration still in place, or a machine hive made before it
// had class roots of its own. Every other user's activation finds them.
TEST_F(ProgramTest, AMachineRegistrationKeepsToTheMachinesClasses) {
  const std::string copy = Copy("FV2650HS_0003_1");
  const std::wstring classes = L"Software\\Classes\\";
  for (const wchar_t* root : {L"AppID", L"CLSID", L"Interface", L"TypeLib"})
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, classes + root)) << fvp::Utf8FromWide(root);
  for (const bool olderHive : {false, true}) {
    if (olderHive)
      for (const wchar_t* root : {L"AppID", L"CLSID", L"Interface", L"TypeLib"})
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, (classes + root).c_str());
    ASSERT_EQ(Run(copy, {"-RegServerPerUser"}), 0);
    ASSERT_EQ(Run(copy, {"-UnregServerPerUser"}), 0);
    ASSERT_TRUE(KeyExists(HKEY_CURRENT_USER, classes + L"CLSID"));
    ASSERT_EQ(Run(copy, {"-RegServer"}), 0);
    EXPECT_EQ(ValueText(HKEY_LOCAL_MACHINE, classes + kClass + L"\\LocalServer32", nullptr),
              fvp::WideFromUtf8(copy))
        << olderHive;
    EXPECT_EQ(ValueText(HKEY_LOCAL_MACHINE, classes + kAppId, nullptr), L"FV2650HS_0003_1");
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, classes + kClass)) << olderHive;
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, classes + kAppId)) << olderHive;

    // With the user's own registration in place, the service's values
    // still go to the machine's AppID.
    ASSERT_EQ(Run(copy, {"-RegServerPerUser"}), 0);
    ASSERT_EQ(Run(copy, {"-Service"}), 0);
    EXPECT_EQ(ValueText(HKEY_LOCAL_MACHINE, classes + kAppId, L"LocalService"), L"FV2650HS_0003_1") << olderHive;
    EXPECT_FALSE(ValueBytes(HKEY_LOCAL_MACHINE, classes + kAppId, L"AccessPermission").empty());
    DWORD type = 0;
    ValueBytes(HKEY_CURRENT_USER, classes + kAppId, L"LocalService", &type);
    EXPECT_EQ(type, 0u) << olderHive;
    ASSERT_EQ(Run(copy, {"-UnregServerPerUser"}), 0);
    ASSERT_EQ(Run(copy, {"-UnregServer"}), 0);
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, classes + kClass));
  }
}

TEST_F(ProgramTest, WithoutItsAppIdKeyTheProgramEndsWithThatError) {
  const std::string copy = Copy("FV2650HS_0003_1");
  EXPECT_EQ(Run(copy), static_cast<int>(ERROR_FILE_NOT_FOUND));  // no HKCR\AppID at all
  ASSERT_EQ(Run(copy, {"-RegServer"}), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(key, L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10031}"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Run(copy), static_cast<int>(ERROR_FILE_NOT_FOUND));  // no key of its own
}

TEST_F(ProgramTest, ItRunsAsAServiceOnlyWhenLocalServiceIsAWellFormedString) {
  const std::string copy = Copy("FV2650HS_0003_1");
  ASSERT_EQ(Run(copy, {"-RegServer"}), 0);
  const fs::path listener = fs::path(m_root.Path()) / "com" / "{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}.sock";
  struct Case {
    const char* what;
    DWORD type;
    std::vector<BYTE> stored;
    bool service;
  };
  const Case cases[] = {
      {"text", REG_SZ, StoredText(L"FV2650HS_0003_1"), true},
      {"expandable text", REG_EXPAND_SZ, StoredText(L"x"), true},
      {"empty", REG_SZ, {}, true},
      {"the terminator alone", REG_SZ, {0, 0}, true},
      {"unterminated", REG_SZ, fvp::Utf16LeFromWide(L"x", false), false},
      {"an odd byte count", REG_SZ, {'x', 0, 0}, false},
      {"binary", REG_BINARY, StoredText(L"x"), false},
      {"a number", REG_DWORD, {1, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppId.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    DWORD size = 0;
    std::vector<BYTE> buffer = fvp::registry::BufferForWrite(c.type, c.stored, size);
    EXPECT_EQ(RegSetValueExW(key, L"LocalService", 0, c.type, buffer.data(), size), ERROR_SUCCESS);
    RegCloseKey(key);
    if (c.service) {
      // Not started by the service manager, the dispatcher cannot connect
      // (the exit status keeps the code's low byte).
      EXPECT_EQ(Run(copy), static_cast<int>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT & 0xFF));
      continue;
    }
    // A local server: it serves its class until it is stopped.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const auto started = std::chrono::steady_clock::now();
    while (!fs::exists(listener) && std::chrono::steady_clock::now() - started < 10s)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(listener));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "still serving";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    std::error_code ignored;
    fs::remove(listener, ignored);
  }
}

TEST_F(ProgramTest, RegistrationRoundTrip) {
  const std::string copy = Copy("FV2650HS_0003_1");
  const std::wstring path = fvp::WideFromUtf8(copy);

  // As a local server.
  ASSERT_EQ(Run(copy, {"-RegServer"}), 0);
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kClass, nullptr), L"QRNHALFV2650_1 Class");
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kClass, L"AppID"), L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10031}");
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kClass + L"\\LocalServer32", nullptr), path);
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kClass + L"\\ProgID", nullptr),
            L"QRNHALFV2650Service.QRNHALFV2650_1.1");
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kClass + L"\\VersionIndependentProgID", nullptr),
            L"QRNHALFV2650Service.QRNHALFV2650_1");
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kClass + L"\\TypeLib", nullptr),
            L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10004}");
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT,
                        kClass + L"\\Implemented Categories\\{5E0C2650-7A41-4B1D-9C3E-0F2650A10005}"));
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, L"QRNHALFV2650Service.QRNHALFV2650_1\\CurVer", nullptr),
            L"QRNHALFV2650Service.QRNHALFV2650_1.1");
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, L"QRNHALFV2650Service.QRNHALFV2650_1.1\\CLSID", nullptr),
            L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}");
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kAppId, nullptr), L"FV2650HS_0003_1");
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, L"AppID\\FV2650HS_0003_1.EXE", L"AppID"),
            L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10031}");
  DWORD type = 0;
  ValueBytes(HKEY_CLASSES_ROOT, kAppId, L"LocalService", &type);
  EXPECT_EQ(type, 0u);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}"))
      << "only instance 1";

  // The device key values, byte for byte.
  struct Value {
    const wchar_t* name;
    std::wstring text;
  };
  for (const Value& v : {Value{L"HAL_CLSID", L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}"},
                         Value{L"INPROC_CLSID", L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10020}"},
                         Value{L"CONFIG_UI", L"FV2650CFG.dll"}, Value{L"WIA_DRIVER", L"FV2650WIAT.DLL"},
                         Value{L"WIA_UI", L"FV2650WUI.DLL"}, Value{L"FIRMWARE_UPDATER", L"QRNFWUpd.exe"},
                         Value{L"COLOR_QA", L"MonitorColorQA.xml"}, Value{L"IMAGE_PROCESSING", L"OEM2"}}) {
    EXPECT_EQ(ValueBytes(HKEY_LOCAL_MACHINE, kDeviceKey, v.name, &type), StoredText(v.text))
        << fvp::Utf8FromWide(v.name);
    EXPECT_EQ(type, REG_SZ);
  }
  EXPECT_EQ(ValueBytes(HKEY_LOCAL_MACHINE, kDeviceKey, L"STI_ESC", &type), (std::vector<BYTE>{1, 0, 0, 0}));
  EXPECT_EQ(type, REG_DWORD);

  // As a service: LocalService, the permissions, the service record.
  ASSERT_EQ(Run(copy, {"-Service"}), 0);
  EXPECT_EQ(ValueText(HKEY_CLASSES_ROOT, kAppId, L"LocalService"), L"FV2650HS_0003_1");
  const std::vector<BYTE> launch = ValueBytes(HKEY_CLASSES_ROOT, kAppId, L"LaunchPermission", &type);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(launch, ValueBytes(HKEY_CLASSES_ROOT, kAppId, L"AccessPermission"));
  ASSERT_GE(launch.size(), 0x74u);  // header, three entries, owner and group
  EXPECT_EQ(launch[0], 1);
  EXPECT_EQ(launch[3], 0x80);   // self-relative
  EXPECT_EQ(launch[16], 0x14);  // the DACL right after the header
  if (::geteuid() == 0) {
    EXPECT_EQ(launch.size(), 0x74u);  // owner and group: the local system account
  }
  auto record = fvp::ReadServiceRecord(L"FV2650HS_0003_1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->imagePath, L"\"" + path + L"\"");
  EXPECT_EQ(record->startType, SERVICE_AUTO_START);
  EXPECT_EQ(record->dependencies, std::vector<std::wstring>{L"RPCSS"});
  EXPECT_EQ(record->objectName, L"LocalSystem");

  // Back to a local server: the service is gone, the permissions stay.
  ASSERT_EQ(Run(copy, {"-RegServer"}), 0);
  EXPECT_FALSE(fvp::ReadServiceRecord(L"FV2650HS_0003_1"));
  ValueBytes(HKEY_CLASSES_ROOT, kAppId, L"LocalService", &type);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(ValueBytes(HKEY_CLASSES_ROOT, kAppId, L"LaunchPermission"), launch);

  // Unregistered: the class and AppID keys go, the device key values stay.
  ASSERT_EQ(Run(copy, {"-UnregServer"}), 0);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClass));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"QRNHALFV2650Service.QRNHALFV2650_1"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"AppID\\FV2650HS_0003_1.EXE"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
  EXPECT_EQ(ValueText(HKEY_LOCAL_MACHINE, kDeviceKey, L"HAL_CLSID"),
            L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}");
}

TEST_F(ProgramTest, ReRegisteringARunningServiceStopsItBeforeReplacingIt) {
  const std::string copy = Copy("FV2650HS_0003_1");
  ASSERT_EQ(Run(copy, {"-Service"}), 0);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // The service's state once it left the pending states (0: no such service).
  auto startAndWait = [&] {
    SC_HANDLE service = OpenServiceW(manager, L"FV2650HS_0003_1", SERVICE_ALL_ACCESS);
    if (!service) return DWORD{0};
    StartServiceW(service, 0, nullptr);
    SERVICE_STATUS status{};
    const auto started = std::chrono::steady_clock::now();
    while (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_START_PENDING &&
           std::chrono::steady_clock::now() - started < 30s)
      std::this_thread::sleep_for(50ms);
    CloseServiceHandle(service);
    return status.dwCurrentState;
  };
  ASSERT_EQ(startAndWait(), static_cast<DWORD>(SERVICE_RUNNING));

  // Registered again while it runs: stopped, deleted and made anew, not
  // left marked for deletion (which would end with no service at all).
  ASSERT_EQ(Run(copy, {"-Service"}), 0);
  auto record = fvp::ReadServiceRecord(L"FV2650HS_0003_1");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->markedForDelete);
  EXPECT_EQ(startAndWait(), static_cast<DWORD>(SERVICE_RUNNING)) << "the new service starts";

  ASSERT_EQ(Run(copy, {"-UnregServer"}), 0);
  EXPECT_FALSE(fvp::ReadServiceRecord(L"FV2650HS_0003_1")) << "stopped and gone";
  CloseServiceHandle(manager);
}

TEST_F(ProgramTest, PerUserRegistrationKeepsToTheUsersClasses) {
  const std::string copy = Copy("FV2650HS_0003_1");
  const std::wstring classes = L"Software\\Classes\\";  // under either hive
  ASSERT_EQ(Run(copy, {"-RegServer"}), 0);              // the machine's registration, left alone below
  ASSERT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, classes + kClass));

  ASSERT_EQ(Run(copy, {"-RegServerPerUser"}), 0);
  EXPECT_EQ(ValueText(HKEY_CURRENT_USER, classes + kClass + L"\\LocalServer32", nullptr),
            fvp::WideFromUtf8(copy));
  EXPECT_EQ(ValueText(HKEY_CURRENT_USER, classes + kAppId, nullptr), L"FV2650HS_0003_1");
  EXPECT_EQ(ValueText(HKEY_CURRENT_USER, classes + L"QRNHALFV2650Service.QRNHALFV2650_1\\CurVer", nullptr),
            L"QRNHALFV2650Service.QRNHALFV2650_1.1");
  // The device key is written directly, never per user.
  EXPECT_EQ(ValueText(HKEY_LOCAL_MACHINE, kDeviceKey, L"HAL_CLSID"),
            L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}");
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"SYSTEM"));

  ASSERT_EQ(Run(copy, {"/unregserverperuser"}), 0);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, classes + kClass));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, classes + L"QRNHALFV2650Service.QRNHALFV2650_1"));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, classes + L"AppID\\FV2650HS_0003_1.EXE"));
  EXPECT_EQ(ValueText(HKEY_LOCAL_MACHINE, classes + kClass + L"\\LocalServer32", nullptr),
            fvp::WideFromUtf8(copy));
  EXPECT_EQ(ValueText(HKEY_LOCAL_MACHINE, classes + kAppId, nullptr), L"FV2650HS_0003_1");
}

TEST_F(ProgramTest, TheFirstSwitchOfTheLineIsCarriedOut) {
  const std::string copy = Copy("FV2650HS_0003_1");
  ASSERT_EQ(Run(copy, {"-Service", "-RegServer"}), 0);  // the first pass finds RegServer
  DWORD type = 0;
  ValueBytes(HKEY_CLASSES_ROOT, kAppId, L"LocalService", &type);
  EXPECT_EQ(type, 0u);
  EXPECT_FALSE(fvp::ReadServiceRecord(L"FV2650HS_0003_1"));
  ASSERT_EQ(Run(copy, {"/UNREGSERVER", "-RegServer"}), 0);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClass));
  ASSERT_EQ(Run(copy, {"/service"}), 0);
  EXPECT_TRUE(fvp::ReadServiceRecord(L"FV2650HS_0003_1"));
  // A folder named like a switch is part of the path, not a switch.
  const std::string inFolder = Copy("FV2650HS_0003_1", "-UnregServer");
  ASSERT_EQ(Run(inFolder, {"-RegServer"}), 0);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kClass));
  // ... nor one whose name starts with a switch word and a blank.
  ASSERT_EQ(Run(Copy("FV2650HS_0003_1", "UnregServer x"), {"-RegServer"}), 0);
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kClass));
  ASSERT_EQ(Run(Copy("FV2650HS_0003_1", "RegServer copies"), {"-UnregServer"}), 0);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClass));
  EXPECT_FALSE(fvp::ReadServiceRecord(L"FV2650HS_0003_1"));
  // Without a switch the copy starts, and finds no AppID key; it never
  // registers itself as a service.
  EXPECT_EQ(Run(Copy("FV2650HS_0003_1", "Service Files")), static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(fvp::ReadServiceRecord(L"FV2650HS_0003_1"));
}

TEST_F(ProgramTest, ActivationStartsTheRegisteredCopyAsALocalServerThatEndsWhenIdle) {
  // A folder with a blank: LocalServer32 holds the path unquoted.
  const std::string copy = Copy("FV2650HS_0003_1", "Driver Files");
  ASSERT_EQ(Run(copy, {"-RegServer"}), 0);
  CComPtr<IQRNHAL> hal;
  ASSERT_EQ(ActivateInstanceOne(hal), S_OK);
  CComVariant in, out(ULONG{5});
  CComBSTR xml;
  EXPECT_EQ(hal->Control(QRNHAL_CC_RESERVED_1, nullptr, &xml, &in, &out), S_OK);
  EXPECT_EQ(hal->Control(QRNHAL_CC_STATUS, nullptr, &xml, &in, &out), E_FAIL) << "no device opened";
  // The class of another instance is not served by this copy.
  CComPtr<IQRNHAL> other;
  EXPECT_NE(CoCreateInstance(CLSID_QRNHALFV2650_0, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                             reinterpret_cast<void**>(&other)),
            S_OK);

  // The server outlives its client: it holds none of the client's standard
  // streams, or a pipe behind the client would stay open until it ends.
  int servers = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code error;
    if (fs::read_symlink(entry.path() / "exe", error) != fs::path(copy)) continue;
    ++servers;
    for (const char* fd : {"0", "1", "2"})
      EXPECT_EQ(fs::read_symlink(entry.path() / "fd" / fd, error), fs::path("/dev/null")) << "fd " << fd;
  }
  EXPECT_EQ(servers, 1);

  const fs::path socket = fs::path(m_root.Path()) / "com" / "{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}.srv";
  ASSERT_TRUE(fs::exists(socket));
  // An object made within the idle time keeps the server: it ends about
  // five seconds (and a one-second pause) after the last object, not the first.
  hal.Release();
  std::this_thread::sleep_for(2s);
  ASSERT_EQ(CoCreateInstance(CLSID_QRNHALFV2650_1, nullptr, CLSCTX_LOCAL_SERVER, IID_IQRNHAL,
                             reinterpret_cast<void**>(&hal)),
            S_OK);
  const auto released = std::chrono::steady_clock::now();
  hal.Release();
  const fs::path listener = fs::path(m_root.Path()) / "com" / "{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}.sock";
  while (fs::exists(listener) && std::chrono::steady_clock::now() - released < 20s)
    std::this_thread::sleep_for(50ms);
  const auto idle = std::chrono::steady_clock::now() - released;
  EXPECT_FALSE(fs::exists(listener));
  EXPECT_GE(idle, 4s);
  EXPECT_LE(idle, 12s);
}

// Whom the program serves is what its AppID's AccessPermission allows. As a
// service it checks the descriptor it registered there (local callers that
// are authenticated users: every local user); as a local server it reads
// the AppID's value at each activation, so a value that leaves a user out
// refuses that user's client, and the value as registered serves it again.
TEST_F(ProgramTest, AClientWhoseUserTheAccessPermissionLeavesOutIsRefused) {
  FV_REQUIRE_SECOND_USER(other);
  fvtest::ShareRoot(m_root);
  const std::string copy = Copy("FV2650HS_0003_1");
  ASSERT_EQ(Run(copy, {"-Service"}), 0);
  const std::vector<BYTE> registered = ValueBytes(HKEY_CLASSES_ROOT, kAppId, L"AccessPermission");
  ASSERT_FALSE(registered.empty());
  const std::vector<std::string> client = {"hal_service_client", "1"};
  const auto started = fvtest::RunProgram({"fvsvc", "start", "FV2650HS_0003_1"});
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_EQ(fvtest::RunAs(other, client).out, "ready\n") << "the service serves every local user";

  ASSERT_EQ(Run(copy, {"-RegServer"}), 0);  // stops and removes the service; the permissions stay
  ASSERT_EQ(ValueBytes(HKEY_CLASSES_ROOT, kAppId, L"AccessPermission"), registered);
  auto setPermission = [&](const std::vector<BYTE>& descriptor) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppId.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, L"AccessPermission", 0, REG_BINARY, descriptor.data(),
                             static_cast<DWORD>(descriptor.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  };
  // The system and the administrators only: the machine's owner, not the other user.
  const auto ownersOnly =
      fvtest::AllowingDescriptor({L"S-1-5-18", L"S-1-5-32-544"}, COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL);
  ASSERT_FALSE(ownersOnly.empty());
  setPermission(ownersOnly);
  CComPtr<IQRNHAL> hal;  // keeps the local server running
  ASSERT_EQ(ActivateInstanceOne(hal), S_OK);
  const auto refused = fvtest::RunAs(other, client);
  EXPECT_EQ(refused.out, "0x80070005\n") << refused.err;
  EXPECT_EQ(refused.code, 1);
  setPermission(registered);
  EXPECT_EQ(fvtest::RunAs(other, client).out, "ready\n");
}

}  // namespace

namespace {

TEST_F(ProgramTest, TheInstallerPlacesARegisteredCopyPerDeviceAndRemovesIt) {
  const std::string folder = m_root.Path() + "/Package Folder";
  auto output = fvtest::RunProgram(
      {"fv2650install", "--index", "3", "--service", "--instance", "1", "--folder", folder});
  ASSERT_EQ(output.code, 0) << output.err;
  EXPECT_TRUE(fs::exists(folder + "/FV2650HS_0003_1"));
  auto record = fvp::ReadServiceRecord(L"FV2650HS_0003_1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->imagePath, fvp::WideFromUtf8("\"" + folder + "/FV2650HS_0003_1\""));
  EXPECT_EQ(ValueText(HKEY_LOCAL_MACHINE, kDeviceKey, L"HAL_CLSID"),
            L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}");

  output = fvtest::RunProgram(
      {"fv2650install", "--index", "3", "--service", "--instance", "1", "--folder", folder, "--remove"});
  ASSERT_EQ(output.code, 0) << output.err;
  EXPECT_FALSE(fs::exists(folder + "/FV2650HS_0003_1"));
  EXPECT_FALSE(fvp::ReadServiceRecord(L"FV2650HS_0003_1"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClass));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kDeviceKey));
}

// No process runs a removed copy: here the local server an activation
// started from it, whose client still holds an object.
TEST_F(ProgramTest, TheInstallersRemovalEndsWhatStillRunsTheCopy) {
  const std::string folder = m_root.Path() + "/pkg";
  const std::vector<std::string> install = {"fv2650install", "--index",        "3",     "--service",
                                            "--instance",    "1",              "--local-server",
                                            "--folder",      folder};
  auto output = fvtest::RunProgram(install);
  ASSERT_EQ(output.code, 0) << output.err;
  const std::string copy = folder + "/FV2650HS_0003_1";
  CComPtr<IQRNHAL> hal;  // keeps the local server running
  ASSERT_EQ(ActivateInstanceOne(hal), S_OK);
  ASSERT_EQ(fvinstall::ProcessesRunning(copy).size(), 1u);

  std::vector<std::string> remove = install;
  remove.push_back("--remove");
  output = fvtest::RunProgram(remove);
  EXPECT_EQ(output.code, 0) << output.err;
  EXPECT_EQ(fvinstall::ProcessesRunning(copy), std::vector<int>{});
  EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
