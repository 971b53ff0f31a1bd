// The device-stored values: what ApplyNvData writes into the supported
// document, and the process-wide values under concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fvtest/temp_root.h"
#include "platform/atl.h"
#include "settings/CScannerSettings_Fvx.h"
#include "settings/DeviceStoredValues.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

// Copies the BSTR by its stored length rather than up to a terminator, so embedded nulls survive;
// a null BSTR gives an empty string. The BSTR is freed here, so the caller must not use it
// afterwards.
std::wstring Take(BSTR b) {
  std::wstring text = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
  SysFreeString(b);
  return text;
}

class DeviceValues : public fvtest::RootTest {
 protected:
  void SetUp() override {
    // The stored values are process-wide, so without this reset a previous test's support bytes,
    // counters or serial number would leak into this one.
    ResetDeviceStoredValues();
    // As the driver object of this model sets them.
    m_model.m_byFrontBackground[0] = m_model.m_byBackBackground[0] = 240;
    // The cases below expect level 240 on a side whose background feature bit is clear and 10 on a
    // side whose bit is set.
    m_model.m_byFrontBackground[1] = m_model.m_byBackBackground[1] = 10;
  }
  // Builds the documents with the given support information and returns the
  // supported document, parsed.
  std::unique_ptr<MSXML6StoreBSTR> Build(BYTE features) {
    // Only the first support byte is written, so bytes a test stored elsewhere in abySupportInfo
    // before calling Build are kept.
    UpdateDeviceStoredValues([features](DeviceStoredValues& v) { v.abySupportInfo[0] = features; });
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
    // value; a failed Init still lets the document be parsed and checked.
    EXPECT_TRUE(m_model.Init());
    auto doc = std::make_unique<MSXML6StoreBSTR>();
    // The document is parsed again from GetSupported's text, so the checks see the serialized
    // output rather than the model's live store.
    EXPECT_TRUE(doc->ParseXML(Take(m_model.GetSupported()).c_str()));
    return doc;
  }
  static std::wstring At(MSXML6StoreBSTR& doc, const wchar_t* xpath, const wchar_t* attribute = nullptr) {
    if (!doc.SetContext(xpath)) return L"<missing>";
    CComBSTR value;
    bool found = attribute ? doc.GetAttribute(attribute, value) : doc.GetString(value);
    return found ? std::wstring(value.m_str ? value.m_str : L"") : L"<none>";
  }
  CScannerSettings_Fvx m_model;
};

TEST_F(DeviceValues, SupportedFeaturesDecideImprintersAndBackgrounds) {
  struct Case {
    BYTE features;
    // Bits: 0x80 front background, 0x40 back background, 0x02 front imprinter, 0x01 back
    // imprinter. For 0xC3 all four are set: both background flags read "1", both levels read 10,
    // and both imprinter items exist, but only TopBefore carries IsCurrent.
    const wchar_t *frontBkg, *backBkg, *frontImprinter, *backImprinter;  // IsCurrent, or <missing>
    const wchar_t *frontLevel, *backLevel;
  } cases[] = {
      {0xC3, L"1", L"1", L"true", L"<none>", L"10", L"10"},
      {0x00, L"0", L"0", L"<missing>", L"<missing>", L"240", L"240"},
      {0x01, L"0", L"0", L"<missing>", L"true", L"240", L"240"},
      {0x02, L"0", L"0", L"true", L"<missing>", L"240", L"240"},
      {0x80, L"1", L"0", L"<missing>", L"<missing>", L"10", L"240"},
      {0x40, L"0", L"1", L"<missing>", L"<missing>", L"240", L"10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.features);
    auto doc = Build(c.features);
    EXPECT_EQ(At(*doc, L"//HardwareSettings/FrontBackground"), c.frontBkg);
    EXPECT_EQ(At(*doc, L"//HardwareSettings/BackBackground"), c.backBkg);
    EXPECT_EQ(At(*doc, L"//HardwareSettings/FrontPreImprinter"), (c.features & 2) ? L"1" : L"0");
    EXPECT_EQ(At(*doc, L"//HardwareSettings/BackPostImprinter"), (c.features & 1) ? L"1" : L"0");
    EXPECT_EQ(At(*doc, L"//Item[@ID=\"TopBefore\"]", L"IsCurrent"), c.frontImprinter);
    EXPECT_EQ(At(*doc, L"//Item[@ID=\"BottomAfter\"]", L"IsCurrent"), c.backImprinter);
    // A removed imprinter takes its whole Imprinters section with it.
    int sections = (c.features & 2 ? 1 : 0) + (c.features & 1 ? 1 : 0);
    int found = 0;
    // SetContext selects the first match and SeekNext walks the rest; when SetContext fails the
    // count stays at zero.
    if (doc->SetContext(L"//Imprinters")) do
        ++found;
      while (doc->SeekNext());
    EXPECT_EQ(found, sections);
    EXPECT_EQ(At(*doc, L"//Item[@ID=\"Front1\"]", L"Background"), c.frontLevel);
    EXPECT_EQ(At(*doc, L"//Item[@ID=\"Back1\"]", L"Background"), c.backLevel);
  }
}

TEST_F(DeviceValues, HardwareSettingsFromTheDeviceAndTheIdentity) {
  auto doc = Build(0);
  // The first Build runs before anything is stored, so these are the defaults the document
  // carries.
  EXPECT_EQ(At(*doc, L"//SleepTimeout/Range/Value"), L"15");  // never set
  EXPECT_EQ(At(*doc, L"//OffTimeout/Range/Value"), L"0");
  EXPECT_EQ(At(*doc, L"//OffTimeout/Range/Value", L"Maximum"), L"4320");

  // The model setters and the stored values are changed before the second Build, and its Init must
  // pick up all of them.
  m_model.SetSleepTimeout(30);
  m_model.SetOffTimeout(240);
  UpdateDeviceStoredValues([](DeviceStoredValues& v) {
    v.wPowerOffMinimum = 5;
    v.wPowerOffMaximum = 480;
    v.wPowerOffDefault = 240;
    v.dwRollerScanCount = 1;
    v.dwClearRollerScanCount = 2;
    v.dwADFCount = 3;
    v.dwRollerScanWarning = 4;
    v.dwClearRollerScanWarning = 5;
    const WORD memory = 64;
    // ScannerMemory is read as a WORD from support bytes 2 and 3; memcpy stores it without an
    // alignment assumption, and Build(0) later rewrites only byte 0.
    std::memcpy(v.abySupportInfo + 2, &memory, sizeof memory);
    v.strSerialNumber = L"SN-0042";
    v.strFirmwareVersion = L"2.07";
  });
  m_model.m_strProductName = L"Brelt Folvanix 2650";
  m_model.m_strVendorName = L"Brelt Incorporated";
  m_model.m_strModelName = L"FV2650";
  m_model.m_dwUsbVendorId = 0x1234;
  m_model.m_dwUsbProductId = 0x0ABC;
  m_model.m_strDriverVersion = L"1, 2, 3, 4";
  doc = Build(0);

  struct Case {
    const wchar_t* element;
    const wchar_t* text;
  } cases[] = {
      {L"SleepTimeout/Range/Value", L"30"},
      {L"OffTimeout/Range/Value", L"240"},
      {L"RollerScanCount", L"1"},
      {L"ClearRollerScanCount", L"2"},
      {L"ADFCount", L"3"},
      {L"RollerScanWarning", L"4"},
      {L"ClearRollerScanWarning", L"5"},
      {L"ScannerMemory", L"64"},
      {L"SerialNumber", L"SN-0042"},
      {L"FirmwareVersion", L"2.07"},
      {L"VendorName", L"Brelt Incorporated"},
      {L"ScannerModel", L"FV2650"},
      {L"ModelID", L"2748"},
      {L"DriverVersion", L"1, 2, 3, 4"},
      {L"TWAINDSVersion", L"X, X, X, X"},
      {L"DatOfFirstScan", L"2010 12 28"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(At(*doc, (L"//HardwareSettings/" + std::wstring(c.element)).c_str()), c.text) << c.element;
  EXPECT_EQ(At(*doc, L"//OffTimeout/Range/Value", L"Minimum"), L"5");
  EXPECT_EQ(At(*doc, L"//OffTimeout/Range/Value", L"Maximum"), L"480");
  EXPECT_EQ(At(*doc, L"//OffTimeout/Range/Value", L"Default"), L"240");
  // The two elements the template lacks come last.
  EXPECT_EQ(At(*doc, L"//HardwareSettings/*[last() - 1]"), L"Brelt Folvanix 2650");
  // The product name and then the USB vendor ID in decimal (0x1234 is 4660) are appended after the
  // template's own elements.
  EXPECT_EQ(At(*doc, L"//HardwareSettings/*[last()]"), L"4660");

  // Init also changes the model and the stored values, not only the document.
  EXPECT_EQ(m_model.m_strDefaultFirmwareVersion, L"0.12");
  EXPECT_EQ(m_model.m_byCanUpdateFirmware, 0);
  EXPECT_TRUE(GetDeviceStoredValues().bSettingsInitialised);
}

// Threads that write groups of values while others read them: every copy a
// reader takes is one writer's whole group.
TEST(DeviceStoredValuesLock, CopiesAreConsistentUnderConcurrentWrites) {
  ResetDeviceStoredValues();
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&stop, w] {
      for (DWORD i = 0; !stop; ++i)
        UpdateDeviceStoredValues([&](DeviceStoredValues& v) {
          v.dwADFCount = i * 2 + w;
          v.strSerialNumber = std::wstring(64 + (i % 64), static_cast<wchar_t>(L'a' + v.dwADFCount % 26));
          v.dwRollerScanCount = v.dwADFCount;
        });
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&stop, &torn] {
      for (int i = 0; i < 20000; ++i) {
        // A copy taken in the middle of an update would show a count that differs from the roller
        // count, or a serial number whose last character belongs to another count. An empty serial
        // number is accepted because no writer may have run yet.
        DeviceStoredValues v = GetDeviceStoredValues();
        bool ok = v.dwADFCount == v.dwRollerScanCount &&
                  (v.strSerialNumber.empty() ||
                   v.strSerialNumber.back() == static_cast<wchar_t>(L'a' + v.dwADFCount % 26));
        if (!ok) ++torn;
      }
    });
  // Threads 2 and 3 are the readers, and each stops after 20000 copies. Only after both have
  // finished is the atomic stop set, so the writers keep running for the readers' whole run.
  threads[2].join();
  threads[3].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
