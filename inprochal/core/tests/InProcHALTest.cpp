// The in-process HAL object's IQRNHAL face in process, against the fake
// HAL service (a real local server reached through the real call channel),
// whose journal shows what reached it.
#include <gtest/gtest.h>

#include <thread>

#include "inproc_fixture.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace inproctest {
namespace {

// The expected text is assembled from fixed-length pieces. The opening tag is 33 characters and is
// followed by 31 blanks. Each entry is 64 characters: the 16-character opening tag, the
// 38-character braced CLSID and the 10-character closing tag. The list is checked on its own, with
// no HAL service opened.
TEST_F(InProcHAL, ListOfServiceClassesIsAnsweredWithoutAService) {
  std::wstring list;
  ASSERT_EQ(Control(QRNHAL_CC_GET_SCANNERS, nullptr, &list), S_OK);
  const std::wstring blanks(31, L' ');
  EXPECT_EQ(list.substr(0, 33 + 31 + 16 + 38 + 10 + 31),
            L"<HALIDList ScannerModel=\"FV2650\">" + blanks +
                L"<HALGUID ID=\"0\">{5E0C2650-7A41-4B1D-9C3E-0F2650A10010}</HALGUID>" + blanks);
  // Ten entries, each 31 blanks plus 64 characters, sit between the 33-character head and the 31
  // blanks and 12-character closing tag: 33 + 950 + 31 + 12 = 1026 characters.
  EXPECT_EQ(list.size(), 33u + 10 * (31 + 64) + 31 + 12);
  EXPECT_EQ(list.substr(list.size() - 10 - 31 - 12), L"</HALGUID>" + blanks + L"</HALIDList>");

  MSXML6StoreSTL store;
  ASSERT_TRUE(store.ParseXML(list.c_str()));
  ASSERT_TRUE(store.SetContext(L"/HALIDList/HALGUID"));
  // The entries are walked in order, and each ID attribute must equal its index. SeekNext must
  // succeed for every entry but the last, so an extra or missing entry fails here.
  for (unsigned digit = 0; digit < QRNHAL_SERVICE_CLASS_COUNT; ++digit) {
    EXPECT_EQ(store.GetAttributeInt(L"ID", -1), static_cast<LONG>(digit));
    std::wstring text;
    ASSERT_TRUE(store.GetString(text));
    CLSID clsid = CLSID_NULL;
    EXPECT_EQ(CLSIDFromString(text.c_str(), &clsid), S_OK) << fvp::Utf8FromWide(text);
    EXPECT_EQ(clsid, QRNHAL_SERVICE_CLSIDS[digit]);
    EXPECT_EQ(store.SeekNext(), digit + 1 < QRNHAL_SERVICE_CLASS_COUNT);
  }
  // Nothing was started for it: no server published a class.
  EXPECT_TRUE(!std::filesystem::exists(m_root.Path() + "/com") ||
              std::filesystem::is_empty(m_root.Path() + "/com"));
}

TEST_F(InProcHAL, ControlWordsBeforeAnyServiceIsOpened) {
  struct Case {
    LONG lCC;
    HRESULT hr;
  };
  // A word with bit 31 set gets E_FAIL, while the same code with bit 30 also set gets E_NOTIMPL. A
  // word built with a value and flags, and codes past 34, are refused like the plain codes.
  std::vector<Case> cases = {{static_cast<LONG>(0x80000003), E_FAIL},
                             {static_cast<LONG>(0xC0000003), E_NOTIMPL},
                             {QRNHAL_CC_SET_PROCESS_ID, E_NOTIMPL},
                             {36, E_NOTIMPL},
                             {255, E_NOTIMPL},
                             {QRNHAL_MAKE_CC(3, 0x1234, 0x7F), E_NOTIMPL}};
  // Every code from 1 to 34 is refused while nothing is held. The open code is left out because it
  // would start opening a service.
  for (LONG code = 1; code <= 34; ++code)
    if (code != QRNHAL_CC_OPEN_SCANNER) cases.push_back({code, E_NOTIMPL});
  for (const Case& c : cases) EXPECT_EQ(Control(c.lCC), c.hr) << std::hex << c.lCC;
  EXPECT_TRUE(m_sink->Saw(L"No HAL Service opened"));

  // A null argument fails before anything else, code 0 included.
  BSTR out = nullptr;
  CComVariant in, value;
  // Each of the three pointer arguments is nulled in turn, and each one alone gives E_FAIL. The
  // output string stays untouched.
  EXPECT_EQ(m_hal->raw_Control(QRNHAL_CC_GET_SCANNERS, nullptr, nullptr, &in, &value), E_FAIL);
  EXPECT_EQ(m_hal->raw_Control(QRNHAL_CC_GET_SCANNERS, nullptr, &out, nullptr, &value), E_FAIL);
  EXPECT_EQ(m_hal->raw_Control(QRNHAL_CC_GET_SCANNERS, nullptr, &out, &in, nullptr), E_FAIL);
  EXPECT_EQ(out, nullptr);
  EXPECT_TRUE(m_sink->Saw(L"NULL argument error"));
}

TEST_F(InProcHAL, OpenConnectsTellsTheProcessAndForwards) {
  ASSERT_EQ(Open(1), S_OK);
  const std::wstring doc = OpenDocument(1);
  // A successful open creates the service, then sends the process id (with a null document and the
  // id in the input variant), and only then forwards the open request.
  EXPECT_EQ(Journal(), (Lines{L"create 1", ControlLine(QRNHAL_CC_SET_PROCESS_ID, L"(null)", ProcessIdValue()),
                              ControlLine(QRNHAL_CC_OPEN_SCANNER, doc)}));
  EXPECT_TRUE(m_sink->Saw(L"HAL Service Opened - \"" + ClassText(1) + L"\""));

  // The same class again goes to the held service; another class is refused.
  const std::wstring bare = L"<X>" + ClassText(1) + L"</X>";
  // The open code, sent with a value and a flag and naming the already-held class, is forwarded as
  // the whole word. A different class is refused without reaching the service, as the journal
  // shows.
  EXPECT_EQ(Control(QRNHAL_MAKE_CC(QRNHAL_CC_OPEN_SCANNER, 7, 0x01), &bare), S_OK);
  EXPECT_EQ(Open(2), E_FAIL);
  EXPECT_EQ(Journal(), (Lines{ControlLine(QRNHAL_MAKE_CC(QRNHAL_CC_OPEN_SCANNER, 7, 0x01), bare)}));
  // Still talking to scanner 1's service.
  EXPECT_EQ(Control(QRNHAL_CC_INFO), S_OK);
  EXPECT_EQ(Journal(), (Lines{ControlLine(QRNHAL_CC_INFO, L"(null)")}));
}

TEST_F(InProcHAL, ControlWordsOnceConnected) {
  ASSERT_EQ(Open(1), S_OK);
  Journal();
  Lines expected;
  // Every plain code from 1 to 34 reaches the service once connected. The codes skipped are the
  // three the fake answers itself: open, and the two that report the journal and set the scenario.
  for (LONG code = 1; code <= 34; ++code) {
    if (code == QRNHAL_CC_OPEN_SCANNER || code == QRNHAL_CC_POLL_BUTTONS || code == QRNHAL_CC_WRITE_FIRMWARE)
      continue;  // the fake's own uses
    // The whole word travels: value and low flag bits included.
    const LONG word = QRNHAL_MAKE_CC(code, 0x0102, 0x03);
    // The result is not checked here. The journal comparison below proves what arrived.
    Control(word);
    expected.push_back(ControlLine(word, L"(null)"));
  }
  EXPECT_EQ(Control(static_cast<LONG>(0x80000003)), S_OK);  // the service answers bit 31 itself
  expected.push_back(ControlLine(static_cast<LONG>(0x80000003), L"(null)"));
  // These three words are refused by the in-process object itself. None of them appears in the
  // journal.
  EXPECT_EQ(Control(static_cast<LONG>(0xC0000003)), E_NOTIMPL);
  EXPECT_EQ(Control(QRNHAL_CC_SET_PROCESS_ID), E_NOTIMPL);
  EXPECT_EQ(Control(40), E_NOTIMPL);
  EXPECT_EQ(Journal(), expected);

  // Results and outputs of the service come back unchanged.
  const std::wstring refuse = L"<Scanner>refuse</Scanner>";
  // The fake refuses a configuration whose text contains "refuse". That success code comes back as
  // it is, not turned into a failure.
  EXPECT_EQ(Control(QRNHAL_CC_SET_CURRENT, &refuse), QRNHAL_S_LLD_FAILED);
  std::wstring echo;
  const std::wstring doc = L"<Result/>";
  EXPECT_EQ(Control(QRNHAL_CC_GET_CURRENT, &doc, &echo), S_OK);
  EXPECT_EQ(echo, doc);
  BSTR out = nullptr;
  CComVariant in, status;
  // The fake writes only ulVal for the status code and leaves the type alone, so the type is set
  // here before the call.
  status.vt = VT_UI4;
  EXPECT_EQ(m_hal->raw_Control(QRNHAL_CC_STATUS, nullptr, &out, &in, &status), S_OK);
  EXPECT_EQ(status.vt, VT_UI4);
  EXPECT_EQ(status.ulVal, 2u);
}

TEST_F(InProcHAL, FailedOpensLeaveTheObjectUsable) {
  struct Case {
    const wchar_t* doc;  // null: no document
    HRESULT hr;
    const wchar_t* message;
  } cases[] = {
      {nullptr, E_FAIL, L"Couldn't seek to XML root"},
      {L"<HAL_CLSID>", E_FAIL, L"Couldn't seek to XML root"},
      {L"<HAL_CLSID>garbage</HAL_CLSID>", E_FAIL, L"Couldn't parse a CLSID from XML"},
      {L"<HAL_CLSID>5E0C2650-7A41-4B1D-9C3E-0F2650A10011</HAL_CLSID>", E_FAIL,
       L"Couldn't parse a CLSID from XML"},
      {L"<HAL_CLSID>{5E0C2650-7A41-4B1D-9C3E-0F2650A10011}}</HAL_CLSID>", E_FAIL,
       L"Couldn't parse a CLSID from XML"},
      {L"<HAL_CLSID/>", E_FAIL, L"Couldn't parse a CLSID from XML"},
  };
  for (const Case& c : cases) {
    const std::wstring doc = c.doc ? c.doc : L"";
    EXPECT_EQ(Control(QRNHAL_CC_OPEN_SCANNER, c.doc ? &doc : nullptr), c.hr) << fvp::Utf8FromWide(doc);
    EXPECT_TRUE(m_sink->Saw(c.message)) << fvp::Utf8FromWide(c.message);
  }
  // A class nobody registered: COM's failure comes back.
  EXPECT_EQ(Open(9), REGDB_E_CLASSNOTREG);
  EXPECT_TRUE(m_sink->Saw(L"Couldn't CoCreate a \"" + ClassText(9) + L"\""));
  EXPECT_EQ(Control(QRNHAL_CC_STATUS), E_NOTIMPL);
  // Nothing is held yet, so another class may still be opened.
  EXPECT_EQ(Open(1), S_OK);
  EXPECT_EQ(Journal(), (Lines{L"create 1", ControlLine(QRNHAL_CC_SET_PROCESS_ID, L"(null)", ProcessIdValue()),
                              ControlLine(QRNHAL_CC_OPEN_SCANNER, OpenDocument(1))}));
}

TEST_F(InProcHAL, RefusedProcessIdEndsTheOpenButKeepsTheService) {
  // A fresh object for each digit, so the service held after digit 5's refused open does not block
  // opening digit 6's class.
  for (unsigned digit : {5u, 6u}) {
    m_hal = std::make_unique<CQRNHALScannerInProc>();
    // The fake refuses the process id with E_ACCESSDENIED for digit 5 and with QRNHAL_S_LLD_FAILED
    // for digit 6. Either result ends the open before the open request is sent.
    EXPECT_EQ(Open(digit), digit == 5 ? E_ACCESSDENIED : QRNHAL_S_LLD_FAILED);
    // Code 14 was not forwarded, but the service is held.
    EXPECT_EQ(Control(QRNHAL_CC_STATUS), S_OK);
    EXPECT_EQ(Journal(), (Lines{L"create " + std::to_wstring(digit),
                                ControlLine(QRNHAL_CC_SET_PROCESS_ID, L"(null)", ProcessIdValue()),
                                ControlLine(QRNHAL_CC_STATUS, L"(null)")}));
  }
}

TEST_F(InProcHAL, ConcurrentFirstOpensMakeOneService) {
  std::vector<std::thread> threads;
  std::vector<HRESULT> results(8, E_UNEXPECTED);
  // Eight threads each join the multithreaded apartment and open the same class at once. The
  // journal must show a single create and a single process-id message, followed by eight forwarded
  // open requests.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      results[i] = Open(3);
      CoUninitialize();
    });
  for (auto& t : threads) t.join();
  for (HRESULT hr : results) EXPECT_EQ(hr, S_OK);
  Lines expected{L"create 3", ControlLine(QRNHAL_CC_SET_PROCESS_ID, L"(null)", ProcessIdValue())};
  for (std::size_t i = 0; i < results.size(); ++i)
    expected.push_back(ControlLine(QRNHAL_CC_OPEN_SCANNER, OpenDocument(3)));
  EXPECT_EQ(Journal(), expected);
}

TEST_F(InProcHAL, LockUnlockAndReadBeforeAService) {
  LONG status = 9;
  // A process id of 0 and a null status pointer are both rejected before the missing service is
  // noticed.
  EXPECT_EQ(m_hal->raw_LockScanner(0, &status, 100), E_INVALIDARG);
  EXPECT_EQ(m_hal->raw_LockScanner(42, nullptr, 100), E_INVALIDARG);
  EXPECT_EQ(m_hal->raw_LockScanner(42, &status, 100), E_NOTIMPL);
  EXPECT_EQ(m_hal->raw_UnlockScanner(nullptr), E_INVALIDARG);
  EXPECT_EQ(m_hal->raw_UnlockScanner(&status), E_FAIL);
  // Levels 3 and 7 both report "not locked". The lock check therefore comes before any check of
  // the session level.
  EXPECT_EQ(m_hal->raw_Read(CComBSTR(L"raster"), CComBSTR(L"None"), 3), QRNHAL_E_NOT_LOCKED);
  EXPECT_EQ(m_hal->raw_Read(CComBSTR(L"raster"), CComBSTR(L"None"), 7), QRNHAL_E_NOT_LOCKED);
}

TEST_F(InProcHAL, LockingAndReadsAreForwardedWhileLocked) {
  ASSERT_EQ(Open(1), S_OK);
  Journal();
  CComBSTR raster(L"FvRasterBlocks.1.1"), meta(L"Meta.1");
  // A read or unlock attempted before any lock never reaches the service.
  EXPECT_EQ(m_hal->raw_Read(raster, meta, 3), QRNHAL_E_NOT_LOCKED);
  LONG status = 9;
  EXPECT_EQ(m_hal->raw_UnlockScanner(&status), E_FAIL);
  EXPECT_EQ(m_hal->raw_LockScanner(4242, &status, 1000), S_OK);
  EXPECT_EQ(status, 5);  // the service's value comes back
  // Levels 0, 7 and -1 are refused locally. Levels 1, 3 and 6 are accepted in these tests.
  for (LONG level : {0, 7, -1})
    EXPECT_EQ(m_hal->raw_Read(raster, meta, level), QRNHAL_E_BAD_SESSION_LEVEL) << level;
  EXPECT_EQ(m_hal->raw_Read(raster, meta, 3), S_OK);
  // The fake fails any read whose raster name is "fail". Its E_FAIL (0x80004005) is logged and
  // returned.
  EXPECT_EQ(m_hal->raw_Read(CComBSTR(L"fail"), nullptr, 6), E_FAIL);
  EXPECT_TRUE(m_sink->Saw(L"CQRNHALScannerInProc::raw_Read HAL Service threw exception 0x80004005 on Read"));
  EXPECT_EQ(m_hal->raw_UnlockScanner(&status), S_OK);
  // After the unlock, reads are refused again and a second unlock fails, with neither reaching the
  // service.
  EXPECT_EQ(m_hal->raw_Read(raster, meta, 3), QRNHAL_E_NOT_LOCKED);
  EXPECT_EQ(m_hal->raw_UnlockScanner(&status), E_FAIL);
  EXPECT_EQ(Journal(), (Lines{L"lock 4242 1000", L"read FvRasterBlocks.1.1|Meta.1|3", L"read fail|(null)|6",
                              L"unlock"}));
}

TEST_F(InProcHAL, RefusedLockStillCountsAsLocked) {
  ASSERT_EQ(Open(1), S_OK);
  Journal();
  LONG status = 0;
  // The fake answers a 170 ms timeout with QRNHAL_S_SCANNER_BUSY, and its reads and unlock still
  // go through to it.
  EXPECT_EQ(m_hal->raw_LockScanner(4242, &status, 170), QRNHAL_S_SCANNER_BUSY);
  // The service decides about reads and the unlock.
  EXPECT_EQ(m_hal->raw_Read(CComBSTR(L"r"), CComBSTR(L"None"), 1), S_OK);
  EXPECT_EQ(m_hal->raw_UnlockScanner(&status), S_OK);
  EXPECT_EQ(Journal(), (Lines{L"lock 4242 170", L"read r|None|1", L"unlock"}));
}

TEST_F(InProcHAL, DestructionSendsNothing) {
  ASSERT_EQ(Open(1), S_OK);
  LONG status = 0;
  ASSERT_EQ(m_hal->raw_LockScanner(4242, &status, 1000), S_OK);
  Journal();
  // Destroying the object while it still holds a lock journals no unlock or other call.
  m_hal.reset();
  EXPECT_TRUE(m_sink->Saw(L"~ctor(FV2650IP)"));
  EXPECT_EQ(Journal(), Lines{});
}

TEST_F(InProcHAL, SendHALControlDropsWhatComesBack) {
  ASSERT_EQ(Open(1), S_OK);
  // The fake echoes its input document back as output. SendHALControl has no way to return it, so
  // it logs and drops it.
  EXPECT_EQ(m_hal->SendHALControl(QRNHAL_CC_INFO, CComBSTR(L"<In/>")), S_OK);
  EXPECT_TRUE(m_sink->Saw(L"SendHALControl losing orphaned XML output: <In/>"));
  // The in-process object itself refuses this word with E_NOTIMPL (0x80004001), which
  // SendHALControl logs as a caught error.
  EXPECT_EQ(m_hal->SendHALControl(static_cast<LONG>(0xC0000004), nullptr), E_NOTIMPL);
  EXPECT_TRUE(m_sink->Saw(L"SendHALControl Exception caught. Error = 0x80004001"));
}

}  // namespace
}  // namespace inproctest
