// The class Scanner_FV2650 through COM: its identity, constants and
// records, the pictures, registration, and the button watch against button
// events made as the HAL service makes them.
#include <gtest/gtest.h>

#include <cstring>

#include "fvtest/outer_unknown.h"
#include "fvtest/registry_dump.h"
#include "platform/codec.h"
#include "platform/loader.h"
#include "platform/picture.h"
#include "platform/registry.h"
#include "platform/version.h"
#include "scanner_fixture.h"

namespace {

using namespace qptest;

// Class id text under which the registration test looks for the class's keys.
const std::wstring kClsid = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10062}";
// Category key expected under Implemented Categories after registration.
const std::wstring kCategory = L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10065}";
const wchar_t kShort[] = L"Global\\Brelt Folvanix 2650 DuplexShort";
const wchar_t kLong[] = L"Global\\Brelt Folvanix 2650 DuplexLong";
const wchar_t kIsOn[] = L"Global\\Brelt Folvanix 2650 IS ON";

// Takes ownership of a BSTR: copies it, using <null> for a null pointer so comparisons fail
// readably, then frees it.
std::wstring Take(BSTR text) {
  std::wstring value = text ? text : L"<null>";
  ::SysFreeString(text);
  return value;
}

TEST_F(ScannerTest, TheInterfaceAnswersTheModelsConstants) {
  BSTR text = nullptr;
  // Every string getter's BSTR goes through Take, so none is leaked.
  ASSERT_EQ(m_hw->get_FriendlyName(&text), S_OK);
  EXPECT_EQ(Take(text), L"Brelt Folvanix 2650");
  ASSERT_EQ(m_hw->get_EventNames(&text), S_OK);
  EXPECT_EQ(Take(text), L"SIMPLEX:DUPLEX:SCAN:F1,F2,F3,F4,F5,F6,F7,F8,F9");
  ASSERT_EQ(m_hw->get_SupportedResolutions(&text), S_OK);
  EXPECT_EQ(Take(text), L"100,150,200,300,400,500,600");
  ASSERT_EQ(m_hw->get_SupportedImageCaps(&text), S_OK);
  EXPECT_EQ(
      Take(text),
      L"DUPLEX,INVERT,MULTITWAIN,CUSTOMDSDATA,DOUBLEFD,CHANNELID,MULTISCANNER,QPVLCDBUTTONS,FLIPBACKSIDE");
  ASSERT_EQ(m_hw->get_ShortName(&text), S_OK);
  EXPECT_EQ(Take(text), L"FV 2650");
  SHORT events = 0;
  EXPECT_EQ(m_hw->get_EventCount(&events), S_OK);
  EXPECT_EQ(events, 9);
  LONG value = 0;
  EXPECT_EQ(m_hw->get_HasMFButton(&value), S_OK);
  EXPECT_EQ(value, 1);
  // Both ISIS queries answer E_NOTIMPL instead of a value.
  EXPECT_EQ(m_hw->get_HasISISSupport(&value), E_NOTIMPL);
  EXPECT_EQ(m_hw->get_ISISDriverName(&text), E_NOTIMPL);
  GUID guid{};
  EXPECT_EQ(m_hw->GetInterface(&guid), S_OK);
  EXPECT_EQ(guid, CLSID_Scanner_FV2650);
  // GetDevicePoperties reports the same class id as GetInterface.
  EXPECT_EQ(m_hw->GetDevicePoperties(&guid), S_OK);
  EXPECT_EQ(guid, CLSID_Scanner_FV2650);
  // Null out-pointers.
  EXPECT_EQ(m_hw->get_FriendlyName(nullptr), E_POINTER);
  EXPECT_EQ(m_hw->get_EventCount(nullptr), E_POINTER);
  EXPECT_EQ(m_hw->GetDefaults(nullptr), E_POINTER);
  EXPECT_EQ(m_hw->GetInterface(nullptr), E_POINTER);

  // A non-null sentinel, so the check below proves a failed QueryInterface clears the out-pointer,
  // as COM requires.
  IUnknown* other = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(m_hw->QueryInterface(IID_IQPVClientCallback, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  IUnknown* unknown = nullptr;
  // Asking for IUnknown returns the very pointer held as m_hw.
  ASSERT_EQ(m_hw->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(m_hw));  // the interface is the object
  unknown->Release();
}

TEST_F(ScannerTest, DefaultsLastErrorAndCommandsThatOnlyAnswer) {
  _QPSCANINFO* defaults = nullptr;
  ASSERT_EQ(m_hw->GetDefaults(&defaults), S_OK);
  // Defaults describe the feeder, the supported types and compression, a 1700 x 2200 window and
  // the buffer limit; the numbers are compared exactly as given.
  EXPECT_EQ(defaults->ADF, 2);
  EXPECT_EQ(defaults->ScanHardware, QPSCANHRDW_ADF);
  EXPECT_EQ(defaults->SupportedDataTypes, 0x38200807);
  EXPECT_EQ(defaults->SupportedCompressionType, 0x440000);
  EXPECT_EQ(defaults->Window.xPos, 0);
  EXPECT_EQ(defaults->Window.xExtent, 1700);
  EXPECT_EQ(defaults->Window.yExtent, 2200);
  EXPECT_EQ(defaults->MaxBufferSize, 64000);
  EXPECT_EQ(defaults->WidthBytes, 213);
  EXPECT_EQ(defaults->RedGamma, 185);
  EXPECT_EQ(defaults->RawPixelOrder, 1);
  ::CoTaskMemFree(defaults);

  LONG error = -1;
  // Sentinel, so the check proves the message is set to null when no error is stored.
  BSTR message = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(m_hw->GetLastError(&error, &message), S_OK);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(message, nullptr);

  _QPSCANINFO info{};
  // Command presets the status to 0x12345678, so getting it back means UPDATE_QPV_LCD returned
  // without writing a status.
  EXPECT_EQ(Command(QPSCAN_UPDATE_QPV_LCD, &info), static_cast<_QPSTATUS>(0x12345678));  // untouched
  EXPECT_EQ(Command(QPSCAN_SETLAMPON, &info), QPHARDWARE_STATUS_OK);
  EXPECT_EQ(Command(QPSCAN_GETMINWIDTH, &info), QPHARDWARE_STATUS_OK);
  // The minimum width and height are answered in Value.
  EXPECT_EQ(info.Value, 190);
  EXPECT_EQ(Command(QPSCAN_GETMINHEIGHT, &info), QPHARDWARE_STATUS_OK);
  EXPECT_EQ(info.Value, 280);
}

TEST_F(ScannerTest, BadInputFromTheApplicationIsRefused) {
  _QPSCANINFO info{};
  info.Value = 0;
  // Registration needs both an info block and a non-zero callback in Value; CUSTOMIZE_EVENT needs
  // both an info block and a text pointer.
  EXPECT_EQ(Command(QPSCAN_REGISTER_QPV_CLIENT, &info), QPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(Command(QPSCAN_REGISTER_QPV_CLIENT, nullptr), QPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(Command(QPSCAN_CUSTOMIZE_EVENT, &info), QPHARDWARE_STATUS_FAIL);  // a null text
  EXPECT_EQ(Command(QPSCAN_CUSTOMIZE_EVENT, nullptr), QPHARDWARE_STATUS_FAIL);
  LONG error = 0;
  BSTR message = nullptr;
  // GetLastError reports the most recent failure status as the error.
  EXPECT_EQ(m_hw->GetLastError(&error, &message), S_OK);
  EXPECT_EQ(static_cast<DWORD>(error), QPHARDWARE_STATUS_FAIL);
  BYTE buffer[16];
  LONG written = 5;
  // Scan refuses zero and negative buffer sizes, returning the failure status as its HRESULT, and
  // leaves written at its preset 5.
  EXPECT_EQ(static_cast<DWORD>(m_hw->Scan(QPSCAN_SCAN, &info, 0, buffer, &written)), QPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(static_cast<DWORD>(m_hw->Scan(QPSCAN_START, &info, -16, buffer, &written)),
            QPHARDWARE_STATUS_FAIL);
  EXPECT_EQ(written, 5);
  // A null error pointer is refused even when the message pointer is valid.
  EXPECT_EQ(m_hw->GetLastError(nullptr, &message), E_POINTER);
}

TEST_F(ScannerTest, TheClassCanBeAggregated) {
  // outer is the controlling unknown, and the inner object's own IUnknown is stored in m_inner.
  fvtest::OuterUnknown outer;
  ASSERT_EQ(::CoCreateInstance(CLSID_Scanner_FV2650, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.m_inner)),
            S_OK);
  IHardwareInterface* hw = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IHardwareInterface, reinterpret_cast<void**>(&hw)), S_OK);
  EXPECT_EQ(outer.m_refs, 2u);  // the interface counts on the outer object
  IUnknown* identity = nullptr;
  ASSERT_EQ(hw->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  // Through an aggregated interface, QueryInterface for IUnknown yields the outer object, which
  // keeps COM identity.
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  hw->Release();
  IUnknown* other = nullptr;
  // Aggregation is accepted only when IUnknown is requested; any other interface gives
  // CLASS_E_NOAGGREGATION, as COM prescribes.
  EXPECT_EQ(::CoCreateInstance(CLSID_Scanner_FV2650, &outer, CLSCTX_INPROC_SERVER, IID_IHardwareInterface,
                               reinterpret_cast<void**>(&other)),
            CLASS_E_NOAGGREGATION);
  // The inner object is released last, after every interface taken through it.
  outer.m_inner->Release();
}

// ---- Pictures ---------------------------------------------------------------------------

struct Pixels {
  // Pixels are 32-bit values with blue in the low byte and alpha in the high byte, stored row by
  // row, width per row.
  int width = 0, height = 0;
  std::vector<std::uint32_t> bgra;
  // No bounds check; callers stay inside width x height.
  std::uint32_t At(int x, int y) const { return bgra[static_cast<std::size_t>(y) * width + x]; }
  // Opaque green pixels in the lower right quarter.
  int GreenBottomRight() const {
    int n = 0;
    // x and y run from half the size to the end, 18 to 35 for a 36-pixel icon.
    for (int y = height / 2; y < height; ++y)
      for (int x = width / 2; x < width; ++x) {
        const std::uint32_t p = At(x, y);
        const int b = p & 0xFF, g = (p >> 8) & 0xFF, r = (p >> 16) & 0xFF;
        // A pixel counts when alpha is non-zero, green is above 120 and red and blue are below
        // 100.
        n += (p >> 24) != 0 && g > 120 && r < 100 && b < 100;
      }
    return n;
  }
};

TEST_F(ScannerTest, PresentationGivesTheScannerAndItsIconAsPictures) {
  IPicture* picture = reinterpret_cast<IPicture*>(1);
  // The index is checked before the out-pointer: index 3 with a null pointer gives E_INVALIDARG,
  // not E_POINTER.
  EXPECT_EQ(m_hw->GetPresentation(3, nullptr), E_INVALIDARG);
  EXPECT_EQ(m_hw->GetPresentation(1, nullptr), E_POINTER);
  Pixels images[3];
  for (ULONG index = 0; index < 3; ++index) {
    ASSERT_EQ(m_hw->GetPresentation(index, &picture), S_OK) << index;
    SHORT type = 0;
    EXPECT_EQ(picture->get_Type(&type), S_OK);
    EXPECT_EQ(type, PICTYPE_ICON);
    // PicturePixels fills the width, height and pixels compared below.
    ASSERT_TRUE(
        fvp::PicturePixels(picture, &images[index].width, &images[index].height, &images[index].bgra));
    OLE_XSIZE_HIMETRIC width = 0;
    EXPECT_EQ(picture->get_Width(&width), S_OK);
    // HIMETRIC width is pixels * 2540 / 96 rounded to nearest: 36 px gives 91440 / 96 = 952
    // remainder 48, so 953; 48 px gives exactly 1270.
    EXPECT_EQ(width, images[index].width * 2540 / 96 + (images[index].width * 2540 % 96 >= 48));
    picture->Release();
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(images[i].width, 36);
    EXPECT_EQ(images[i].height, 36);
    EXPECT_EQ(images[i].At(0, 0) >> 24, 0u) << "white is the mask colour: the corner is transparent";
    EXPECT_EQ(images[i].At(18, 24) >> 24, 0xFFu) << "the body is opaque";
  }
  // Images 0 and 1 share size and shape; only image 1 has green pixels in its lower right quarter,
  // while image 2 is the larger 48-pixel icon.
  EXPECT_EQ(images[0].GreenBottomRight(), 0);
  EXPECT_GT(images[1].GreenBottomRight(), 20) << "image 1 has the green ring";
  EXPECT_EQ(images[2].width, 48);
  EXPECT_EQ(images[2].height, 48);
  EXPECT_EQ(images[2].At(0, 0) >> 24, 0u);
  EXPECT_EQ(images[2].At(24, 32) >> 24, 0xFFu);
}

// ---- Registration -----------------------------------------------------------------------

TEST_F(ScannerTest, RegistrationListsTheClassInTheCategoryAndUnregistrationRemovesIt) {
  const std::wstring appIdKey = L"AppID\\{5E0C2650-7A41-4B1D-9C3E-0F2650A10064}";
  const std::wstring clsidKey = L"CLSID\\" + kClsid;
  // The library was registered by ScannerTest::SetUp, so its keys exist; the default value of
  // InprocServer32 is the library's full path.
  EXPECT_EQ(fvtest::ReadString(HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", nullptr),
            fvp::WidePath(fvtest::BinDir() + "/QPFV2650.so"));
  EXPECT_EQ(fvtest::ReadString(HKEY_CLASSES_ROOT, clsidKey + L"\\InprocServer32", L"ThreadingModel"),
            L"Apartment");
  EXPECT_TRUE(fvtest::KeyExists(HKEY_CLASSES_ROOT, clsidKey + L"\\Implemented Categories\\" + kCategory));
  EXPECT_EQ(fvtest::ReadString(HKEY_CLASSES_ROOT, clsidKey, nullptr), L"Scanner_FV2650 Class");
  EXPECT_EQ(fvtest::ReadString(HKEY_CLASSES_ROOT, clsidKey + L"\\ProgID", nullptr),
            L"OrvQP4.Hardware.FV2650.1");
  EXPECT_EQ(fvtest::ReadString(HKEY_CLASSES_ROOT, L"OrvQP4.Hardware.FV2650\\CurVer", nullptr),
            L"OrvQP4.Hardware.FV2650.1");
  // The AppID is listed both by class id and by module file name, the latter pointing back to the
  // class id.
  EXPECT_EQ(fvtest::ReadString(HKEY_CLASSES_ROOT, appIdKey, nullptr), L"QPFV2650");
  EXPECT_EQ(fvtest::ReadString(HKEY_CLASSES_ROOT, L"AppID\\QPFV2650.DLL", L"AppID"),
            L"{5E0C2650-7A41-4B1D-9C3E-0F2650A10064}");
  EXPECT_TRUE(fvtest::KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\{5E0C2650-7A41-4B1D-9C3E-0F2650A10063}\\1.0"));

  // Loading the library by path gives the test its exports while the COM object still lives.
  HMODULE library = ::LoadLibraryW(fvp::WidePath(fvtest::BinDir() + "/QPFV2650.so").c_str());
  ASSERT_NE(library, nullptr);
  auto canUnload = reinterpret_cast<HRESULT (*)()>(::GetProcAddress(library, "DllCanUnloadNow"));
  auto unregister = reinterpret_cast<HRESULT (*)()>(::GetProcAddress(library, "DllUnregisterServer"));
  auto install = reinterpret_cast<HRESULT (*)(BOOL, LPCWSTR)>(::GetProcAddress(library, "DllInstall"));
  ASSERT_TRUE(canUnload && unregister && install);
  EXPECT_EQ(canUnload(), S_FALSE) << "an object lives";
  // Unregistration removes the class, ProgID, both AppID keys and the type library keys checked
  // below.
  EXPECT_EQ(unregister(), S_OK);
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CLASSES_ROOT, clsidKey));
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CLASSES_ROOT, L"OrvQP4.Hardware.FV2650"));
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CLASSES_ROOT, L"AppID\\QPFV2650.DLL"));
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CLASSES_ROOT, appIdKey));
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CLASSES_ROOT, L"TypeLib\\{5E0C2650-7A41-4B1D-9C3E-0F2650A10063}"));

  // "user" in any case registers for the current user; anything else machine-wide.
  const std::wstring userKey = L"Software\\Classes\\" + clsidKey;
  // The comparison ignores case, so USER and user both act on the current user, while users
  // differs and registers machine-wide under HKLM Software\Classes.
  EXPECT_EQ(install(TRUE, L"USER"), S_OK);
  EXPECT_TRUE(fvtest::KeyExists(HKEY_CURRENT_USER, userKey + L"\\Implemented Categories\\" + kCategory));
  EXPECT_FALSE(fvtest::KeyExists(HKEY_LOCAL_MACHINE, userKey));
  // FALSE uninstalls from the same place the matching install used.
  EXPECT_EQ(install(FALSE, L"user"), S_OK);
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CURRENT_USER, userKey));
  EXPECT_EQ(install(TRUE, L"users"), S_OK);
  EXPECT_TRUE(fvtest::KeyExists(HKEY_LOCAL_MACHINE, userKey));
  EXPECT_FALSE(fvtest::KeyExists(HKEY_CURRENT_USER, userKey));

  // With the last object released, DllCanUnloadNow turns to S_OK; m_hw is cleared so TearDown does
  // not release it again.
  m_hw->Release();
  m_hw = nullptr;
  EXPECT_EQ(canUnload(), S_OK);
  ::FreeLibrary(library);
}

TEST(ModuleFile, CarriesItsVersionTexts) {
  const std::wstring file = fvp::WidePath(fvtest::BinDir() + "/QPFV2650.so");
  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(::GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
  auto text = [&](const wchar_t* name) {
    LPVOID value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    return ::VerQueryValueW(block.data(), path.c_str(), &value, &length)
               ? std::wstring(static_cast<wchar_t*>(value))
               : std::wstring(L"<none>");
  };
  EXPECT_EQ(text(L"FileVersion"), L"5, 1, 13, 3160");
  EXPECT_EQ(text(L"ProductVersion"), L"5, 1, 0, 0");
  EXPECT_EQ(text(L"FileDescription"), L"Brelt Folvanix 2650 QP4 HAL");
  EXPECT_EQ(text(L"ProductName"), L"Brelt Folvanix 2650 Scanner Driver");
  EXPECT_EQ(text(L"OriginalFilename"), L"QPFV2650.dll");
}

// ---- Button watch -----------------------------------------------------------------------

class WatchTest : public ScannerTest {
 protected:
  void SetUp() override {
    ScannerTest::SetUp();
    // The HAL service's events, open to every local user.
    SECURITY_ATTRIBUTES sa{sizeof sa, fvp::AnyLocalUserDescriptor(), FALSE};
    // Auto-reset and unsignalled, so each SetEvent is consumed by exactly one successful wait.
    m_short = ::CreateEventW(&sa, FALSE, FALSE, kShort);
    m_long = ::CreateEventW(&sa, FALSE, FALSE, kLong);
    ASSERT_TRUE(m_short && m_long);
  }
  void TearDown() override {
    // The object is released first so its watch ends, then the events are closed and the
    // callback's count is checked back at its initial 1.
    ScannerTest::TearDown();
    ::CloseHandle(m_short);
    ::CloseHandle(m_long);
    EXPECT_EQ(m_callback.refs.load(), 1u) << "every reference handed over is released";
  }
  // Tells whether a named event exists by opening and at once closing it.
  static bool Exists(const wchar_t* name) {
    HANDLE event = ::OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
    if (event) ::CloseHandle(event);
    return event != nullptr;
  }

  HANDLE m_short = nullptr;
  HANDLE m_long = nullptr;
  // Starts with one reference, held by the test itself.
  RecordingCallback m_callback;
};

TEST_F(WatchTest, PressesReachTheCallbackAndOneFromBeforeTheRegistrationIsDropped) {
  ::SetEvent(m_short);  // before the registration
  // DEVICE_CONNECT creates the IS ON event checked next.
  Command(QPSCAN_DEVICE_CONNECT);
  EXPECT_TRUE(Exists(kIsOn));
  // Register's 150 ms pause gives the watch time to drop the press already pending.
  EXPECT_EQ(Register(&m_callback), QPHARDWARE_STATUS_OK);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(m_callback.ScanEvents().empty());
  // A zero-timeout wait returns WAIT_TIMEOUT only if the auto-reset event was already consumed.
  EXPECT_EQ(::WaitForSingleObject(m_short, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the early press was consumed";

  // The first call sets both events while the watch thread is inside it,
  // so its next cycle finds both: one press, a short one.
  std::atomic<int> calls{0};
  // Runs inside OnScannerEvent on the watch thread; only the first call sets the events.
  m_callback.onScan = [&] {
    if (calls++ == 0) {
      ::SetEvent(m_long);
      ::SetEvent(m_short);
    }
  };
  ::SetEvent(m_long);
  // The long press gives event 1 with duplex 1; its callback sets both events, giving event 2 with
  // duplex 0; the short press then gives event 3.
  ASSERT_TRUE(m_callback.WaitForScanEvents(2));
  ::SetEvent(m_short);
  ASSERT_TRUE(m_callback.WaitForScanEvents(3));
  // The extra wait lets any surplus event show up in the count of three.
  std::this_thread::sleep_for(300ms);
  const std::vector<Call> events = m_callback.ScanEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, L"SCAN");
  EXPECT_EQ(events[0].duplex, 1) << "a long press";
  EXPECT_EQ(events[1].duplex, 0) << "both at once";
  EXPECT_EQ(events[2].duplex, 0) << "a short press";
  for (const Call& c : events) EXPECT_EQ(c.reserved, 0);
  EXPECT_EQ(m_callback.Removals(), 0) << "the device stays connected";

  EXPECT_EQ(Command(QPSCAN_UNREGISTER_QPV_CLIENT), QPHARDWARE_STATUS_OK);
  // Calls recorded up to the unregistration; a press afterwards must add none.
  const std::size_t after = m_callback.Calls().size();
  ::SetEvent(m_short);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m_callback.Calls().size(), after) << "no call after the unregistration returned";
  Command(QPSCAN_DEVICE_DISCONNECT);
  Command(QPSCAN_DEVICE_DISCONNECT);  // twice closes once
  // Disconnect removes the IS ON event.
  EXPECT_FALSE(Exists(kIsOn));
}

TEST_F(WatchTest, WithoutTheDeviceConnectedEveryCycleReportsItRemoved) {
  EXPECT_EQ(Register(&m_callback), QPHARDWARE_STATUS_OK);
  std::this_thread::sleep_for(600ms);
  // Without DEVICE_CONNECT each cycle calls OnDeviceRemoved; at about ten cycles a second, 600 ms
  // gives roughly six, checked loosely as 2 to 8.
  const int removals = m_callback.Removals();
  EXPECT_GE(removals, 2) << "about ten a second";
  EXPECT_LE(removals, 8);
  for (const Call& c : m_callback.Calls()) EXPECT_EQ(c.reserved, 0);
  Command(QPSCAN_DEVICE_CONNECT);
  std::this_thread::sleep_for(150ms);
  // The 150 ms lets a cycle already in progress finish before the record is cleared, so the next
  // 300 ms should hold no removal.
  m_callback.Clear();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m_callback.Removals(), 0);
  Command(QPSCAN_DEVICE_DISCONNECT);
  std::this_thread::sleep_for(300ms);
  // Disconnecting brings the removal reports back within 300 ms.
  EXPECT_GE(m_callback.Removals(), 1);
  Command(QPSCAN_UNREGISTER_QPV_CLIENT);
}

// Even without unregistering or disconnecting, releasing the object must end the watch, give back
// the callback's reference and remove IS ON.
TEST_F(WatchTest, DestroyingTheObjectStopsItsWatchAndClosesTheConnectedEvent) {
  Command(QPSCAN_DEVICE_CONNECT);
  EXPECT_EQ(Register(&m_callback), QPHARDWARE_STATUS_OK);
  ::SetEvent(m_short);
  ASSERT_TRUE(m_callback.WaitForScanEvents(1));
  m_hw->Release();  // neither unregistered nor disconnected
  m_hw = nullptr;
  EXPECT_FALSE(Exists(kIsOn));
  // Checked at once after Release returns, so the watch has already let go of the callback.
  EXPECT_EQ(m_callback.refs.load(), 1u);
  const std::size_t after = m_callback.Calls().size();
  ::SetEvent(m_short);
  std::this_thread::sleep_for(300ms);
  // A press after the release produces no call.
  EXPECT_EQ(m_callback.Calls().size(), after);
}

TEST_F(WatchTest, TheApplicationMayLetGoOfTheObjectFromItsCallback) {
  Command(QPSCAN_DEVICE_CONNECT);
  EXPECT_EQ(Register(&m_callback), QPHARDWARE_STATUS_OK);
  std::atomic<bool> released{false};
  // The test's reference moves to the callback, and m_hw is cleared so TearDown does not release
  // it again.
  IHardwareInterface* hw = m_hw;
  m_hw = nullptr;
  m_callback.onScan = [&] {
    // exchange lets only the first call release, even if more presses arrive.
    if (!released.exchange(true)) hw->Release();  // the last reference, on the watch thread
  };
  ::SetEvent(m_long);
  ASSERT_TRUE(m_callback.WaitForScanEvents(1));
  const auto until = std::chrono::steady_clock::now() + 3s;
  // Polls for up to 3 s, since the watch ends on its own thread after the callback returns.
  while (m_callback.refs.load() != 1u && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m_callback.refs.load(), 1u) << "the watch ended and let go of the callback";
  EXPECT_FALSE(Exists(kIsOn));
}

// A second registration takes over: the first callback gets its reference back and receives no
// press.
TEST_F(WatchTest, ASecondRegistrationReplacesTheFirst) {
  RecordingCallback first;
  EXPECT_EQ(Register(&first), QPHARDWARE_STATUS_OK);
  EXPECT_EQ(Register(&m_callback), QPHARDWARE_STATUS_OK);
  // refs back at 1 shows the object released the reference Register handed over for the first
  // callback.
  EXPECT_EQ(first.refs.load(), 1u);
  ::SetEvent(m_short);
  ASSERT_TRUE(m_callback.WaitForScanEvents(1));
  EXPECT_TRUE(first.ScanEvents().empty());
  // The first unregistration drops the callback; the second has nothing to drop.
  Command(QPSCAN_UNREGISTER_QPV_CLIENT);
  EXPECT_EQ(Command(QPSCAN_UNREGISTER_QPV_CLIENT), QPHARDWARE_STATUS_OK);  // without a registration
}

}  // namespace
