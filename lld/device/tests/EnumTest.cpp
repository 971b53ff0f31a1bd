// Enumeration of the model's scanners: the identifier rules over paths,
// and FindScanners over the machine's device table.
#include <gtest/gtest.h>

#include "device/ScannerEnum.h"
#include "fvsim/device_ids.h"
#include "fvsim/scanner.h"
#include "fvtest/temp_root.h"

namespace {

// The table pins down IsMatchingDevice. The path must hold "vid_" and "pid_" in lower case, each
// followed by the identifier in lower-case hex and padded to at least four digits, so 0x12 is
// looked for as "vid_0012" and 0x12345 as "vid_12345".
TEST(ScannerEnum, IdentifierRules) {
  const std::wstring suffix = L"#5&1a2b&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  struct Case {
    DWORD vendor, product;
    std::wstring path;
    bool match;
  };
  // Product 0xFFFF takes in any product of the vendor, while vendor 0xFFFF matches nothing;
  // identifiers of zero still need all four zero digits.
  const Case cases[] = {
      {0x2F3A, 0x0502, L"\\\\?\\usb#vid_2f3a&pid_0502" + suffix, true},
      {0x2F3A, 0x0502, L"\\\\?\\usb#VID_2f3a&PID_0502" + suffix, false},  // markers in upper case
      {0x2F3A, 0x0502, L"\\\\?\\usb#vid_2F3A&pid_0502" + suffix, false},  // digits in upper case
      {0x2F3A, 0x0502, L"\\\\?\\usb#vid_2f3a&pid_0503" + suffix, false},  // another product
      {0x2F3A, 0x0502, L"\\\\?\\usb#vid_1234&pid_0502" + suffix, false},
      {0x2F3A, 0xFFFF, L"\\\\?\\usb#vid_2f3a&pid_0999" + suffix, true},  // every product of the vendor
      {0x2F3A, 0xFFFF, L"\\\\?\\usb#vid_2f3b&pid_0999" + suffix, false},
      {0xFFFF, 0x0502, L"\\\\?\\usb#vid_ffff&pid_0502" + suffix, false},  // vendor 0xFFFF: nothing
      {0, 0, L"\\\\?\\usb#vid_0000&pid_0000" + suffix, true},
      {0, 0, L"\\\\?\\usb#vid_000&pid_000" + suffix, false},
      {0x12, 0x3, L"x vid_0012 y pid_0003", true},  // anywhere, padded to four digits
      {0x12345, 0x3, L"vid_12345&pid_0003", true},  // wider identifiers are not cut
  };
  for (const auto& c : cases) {
    // A fresh enumerator per case, with only the two identifier fields set: matching needs no
    // earlier FindScanners call.
    CScannerEnum e;
    e.m_dwVendorId = c.vendor;
    e.m_dwProductId = c.product;
    EXPECT_EQ(e.IsMatchingDevice(c.path), c.match) << std::wstring(c.path.begin(), c.path.end()).size();
  }
}

using FindScanners = fvtest::RootTest;

TEST_F(FindScanners, ListsPresentDevicesOfTheModelOnly) {
  CScannerEnum none;
  none.m_dwVendorId = fvsim::kVendorId;
  none.m_dwProductId = fvsim::kProductId;
  // With no simulator running, FindScanners reports false and leaves the list empty.
  EXPECT_FALSE(none.FindScanners());
  EXPECT_TRUE(none.m_lstPaths.empty());

  auto first = fvsim::SimulatedScanner::Start({L"SERIALA"});
  auto other =
      fvsim::SimulatedScanner::Start({L"SERIALB", 1, fvsim::kVendorId, fvsim::kSiblingProductIds[0]});
  auto second = fvsim::SimulatedScanner::Start({L"SERIALC", 2});
  ASSERT_TRUE(first && other && second);
  // Installed but not served: not present.
  fvsim::ScannerOptions absent{L"SERIALD", 3};
  // The entry is in the device table, but no simulator serves its path, so it must not be listed.
  ASSERT_EQ(fvp::InstallDevice(fvsim::MakeDeviceEntry(absent, "/nowhere")), 0u);

  CScannerEnum e;
  e.m_dwVendorId = fvsim::kVendorId;
  e.m_dwProductId = fvsim::kProductId;
  ASSERT_TRUE(e.FindScanners());
  // The comparison keeps order: first before second, with the sibling product left out.
  EXPECT_EQ(e.m_lstPaths, (std::vector<std::wstring>{first->InterfacePath(), second->InterfacePath()}));

  // Product 0xFFFF takes in the sibling as well, giving three paths, still without the unserved
  // entry.
  e.m_dwProductId = 0xFFFF;
  ASSERT_TRUE(e.FindScanners());
  EXPECT_EQ(e.m_lstPaths.size(), 3u);

  // Dropping the simulator removes its device, and the same object's list is rebuilt, not added
  // to.
  second.reset();
  e.m_dwProductId = fvsim::kProductId;
  ASSERT_TRUE(e.FindScanners());
  EXPECT_EQ(e.m_lstPaths, std::vector<std::wstring>{first->InterfacePath()});
}

}  // namespace
