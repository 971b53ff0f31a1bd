// A front end on an installed machine: fv2650install puts the device's
// service copy and the in-process HAL in place; the front end creates the
// class its device key names as INPROC_CLSID and reaches the simulated
// scanner through the real service process.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "device_key.h"
#include "fvtest/device_key.h"
#include "fvtest/ready_program.h"
#include "fvtest/registry_dump.h"
#include "fvtest/temp_root.h"
#include "hal/QRNHAL.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/com.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The first test reads both INPROC_CLSID and HAL_CLSID from this key under HKEY_LOCAL_MACHINE.
const std::wstring& kDeviceKey = fvtest::kFirstDeviceKey;

// A test that reaches the service stores the service's class text in m_halClsid, and TearDown then
// waits on that service.
class InstalledService : public fvtest::RootTest {
 protected:
  void TearDown() override {
    // The local server ends by itself once idle; a test waits for that so
    // nothing it started outlives it.
    const fs::path listener = fs::path(m_root.Path()) / "com" / (fvp::Utf8FromWide(m_halClsid) + ".sock");
    // Twenty seconds is the longest wait. After that TearDown returns even if the socket is still
    // there.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The wait ends at once when m_halClsid was never set, as in the second test. Otherwise it
    // polls every 50 ms until the socket named after the class under "com" has gone.
    while (!m_halClsid.empty() && fs::exists(listener) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(50ms);
  }
  // Holds HAL_CLSID's text; it stays empty unless a test sets it.
  std::wstring m_halClsid;
};

// An empty `in` passes a null BSTR rather than an empty one. `out`, when given, receives the
// output document, or an empty string when none came back. The input buffer is always an empty
// variant, and the HAL's HRESULT is returned unchanged.
HRESULT Control(IQRNHAL* hal, LONG code, const std::wstring& in, std::wstring* out,
                VARIANT* value = nullptr) {
  CComBSTR xmlIn(in.c_str()), xmlOut;
  CComVariant bufIn, bufOut;
  // Without a caller's variant, the output value goes into bufOut and is dropped on return.
  if (!value) value = &bufOut;
  const HRESULT hr = hal->Control(code, in.empty() ? nullptr : xmlIn.m_str, &xmlOut, &bufIn, value);
  if (out) *out = xmlOut.m_str ? xmlOut.m_str : L"";
  return hr;
}

TEST_F(InstalledService, AFrontEndReachesTheScannerThroughTheDeviceKeysClasses) {
  fvtest::ReadyProgram sim({"fv2650sim"});
  // An empty line means the simulator never reported ready. The same text is passed to
  // CreatePresentEvent below.
  ASSERT_FALSE(sim.Line().empty());
  const std::string folder = m_root.Path() + "/Package";
  auto installed = fvtest::RunProgram({"fv2650install", "--service", "--local-server", "--folder", folder});
  ASSERT_EQ(installed.code, 0) << installed.err;
  // The service of a local-server install does not keep the present event.
  HANDLE present = fvinstall::CreatePresentEvent(fvp::WideFromUtf8(sim.Line()));
  // The handle is held until after CoUninitialize, across every HAL call below.
  ASSERT_NE(present, nullptr);

  // INPROC_CLSID names the class the front end creates. HAL_CLSID names the service's class, which
  // must appear in the scanner list and is the class TearDown waits on.
  const std::wstring inproc = fvtest::ReadString(HKEY_LOCAL_MACHINE, kDeviceKey, L"INPROC_CLSID");
  m_halClsid = fvtest::ReadString(HKEY_LOCAL_MACHINE, kDeviceKey, L"HAL_CLSID");
  // A null value name reads the key's default value, which must be the path of FV2650IP.so in the
  // bin folder.
  EXPECT_EQ(fvtest::ReadString(HKEY_CLASSES_ROOT, L"CLSID\\" + inproc + L"\\InprocServer32", nullptr),
            fvp::WidePath(fvtest::BinDir() + "/FV2650IP.so"));

  // Every COM pointer lives in the inner scope, so each is released before CoUninitialize.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromString(inproc.c_str(), &clsid), S_OK);
    CComPtr<IQRNHAL> hal;
    ASSERT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IQRNHAL, reinterpret_cast<void**>(&hal.p)),
        S_OK);
    std::wstring list;
    ASSERT_EQ(Control(hal, QRNHAL_CC_GET_SCANNERS, L"", &list), S_OK);
    EXPECT_NE(list.find(m_halClsid), std::wstring::npos);

    // The configuration plug-in's form of the open document.
    ASSERT_EQ(
        Control(hal, QRNHAL_CC_OPEN_SCANNER, L"<HAL_CLSID>\n\t" + m_halClsid + L"\n</HAL_CLSID>", nullptr),
        S_OK);
    // Preset to VT_UI4 so the status arrives in ulVal; 1 and 2 match statusOpen and statusLocked.
    CComVariant status;
    status.vt = VT_UI4;
    EXPECT_EQ(Control(hal, QRNHAL_CC_STATUS, L"", nullptr, &status), S_OK);
    EXPECT_EQ(status.ulVal, 1u);  // open
    LONG lockStatus = 0;
    // Locks with this process's id and 5000 as the time argument; the status must then move from 1
    // to 2.
    ASSERT_EQ(hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &lockStatus, 5000), S_OK);
    EXPECT_EQ(Control(hal, QRNHAL_CC_STATUS, L"", nullptr, &status), S_OK);
    EXPECT_EQ(status.ulVal, 2u);  // locked
    std::wstring info;
    EXPECT_EQ(Control(hal, QRNHAL_CC_INFO, L"", &info), S_OK);
    EXPECT_NE(info.find(L"<QRNScanner"), std::wstring::npos);
    EXPECT_EQ(hal->UnlockScanner(&lockStatus), S_OK);
    // Unlocking comes before closing so the scanner steps back down in order.
    EXPECT_EQ(Control(hal, QRNHAL_CC_CLOSE_SCANNER, L"", nullptr), S_OK);
  }
  CoUninitialize();
  CloseHandle(present);

  // The same arguments plus --remove undo the install.
  installed =
      fvtest::RunProgram({"fv2650install", "--service", "--local-server", "--folder", folder, "--remove"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  // Removal must delete both the in-process class key and the service's class key.
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + inproc));
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + m_halClsid));
}

// Installs two devices, indexes 0 and 1, each as its own instance, that share one INPROC_CLSID
// registration. Removing the first must leave that registration in place, and removing the second
// must delete it.
TEST_F(InstalledService, TheInProcessHALStaysWhileAnotherDeviceIsInstalled) {
  const std::string folder = m_root.Path() + "/Package";
  for (const char* index : {"0", "1"})
    ASSERT_EQ(fvtest::RunProgram({"fv2650install", "--index", index, "--service", "--local-server",
                                  "--folder", folder, "--instance", index})
                  .code,
              0);
  // The key is built from the INPROC_CLSID constant rather than read from a device key.
  const std::wstring inprocKey = L"CLSID\\" + fvp::GuidToString(INPROC_CLSID);
  ASSERT_EQ(
      fvtest::RunProgram({"fv2650install", "--index", "0", "--service", "--folder", folder, "--remove"}).code,
      0);
  EXPECT_TRUE(fvtest::KeyExists(HKEY_CLASSES_ROOT, inprocKey));
  ASSERT_EQ(fvtest::RunProgram({"fv2650install", "--index", "1", "--instance", "1", "--service", "--folder",
                                folder, "--remove"})
                .code,
            0);
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CLASSES_ROOT, inprocKey));
}

}  // namespace
