// A driver object of this model against a simulated scanner, for the
// operations on buttons, sensors, indicators, controls, firmware and LCD.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/Buttons.h"
#include "core/CQRNFolvanixLLD.h"
#include "device_key.h"
#include "fvsim/scanner.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/sysinfo.h"
#include "settings/DeviceStoredValues.h"
#include "tests/fresh_process.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace fvtest {

// Gives the tests the members a client cannot see.
class PanelLLD : public CScannerLLD {
 public:
  using CScannerLLD::CScannerLLD;

  // Puts the scan path's status and boundary as a scan would leave them.
  void Scanning(ULONG boundary) {
    m_ulStatus = statusScanning;
    m_ulBoundary = boundary;
  }
  void Locked() { m_ulStatus = statusLocked; }

  // Appends an item with these attributes below the element `parent`
  // selects in the supported-settings document.
  bool AddItem(const wchar_t* parent, std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> attributes) {
    MSXML6StoreBSTR& store = m_Settings.SupportedStore();
    if (!store.SetContext(parent) || !store.CreateNode(L"Item")) return false;
    for (const auto& [name, value] : attributes)
      if (!store.SetAttribute(name, value)) return false;
    return true;
  }
};

inline std::wstring Take(BSTR text) {
  std::wstring out = text ? std::wstring(text, ::SysStringLen(text)) : L"";
  ::SysFreeString(text);
  return out;
}

constexpr wchar_t kButtonList[] = L"/Scanner/Buttons/List";
constexpr wchar_t kAdfSensors[] = L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]/Sensors/List";
constexpr wchar_t kAdfControls[] = L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]/Controls/List";

inline std::wstring ItemPath(const wchar_t* list, const wchar_t* id) {
  return std::wstring(list) + L"/Item[@ID=\"" + id + L"\"]";
}

class PanelTest : public RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lldtest::FreshDriverProcess());
    lld::ProcessButtons::Get().Reset();
  }
  void TearDown() override { Stop(); }

  // Closes the driver object and withdraws the device.
  void Stop() {
    m_lld.reset();
    m_sim.reset();
    if (m_present) ::CloseHandle(m_present);
    m_present = nullptr;
  }

  // Starts the simulator and opens (and, when asked, locks) a driver object.
  void Start(bool lock = true, const fvsim::DeviceSettings& device = {}) {
    fvsim::ScannerOptions options;
    options.device = device;
    m_sim = fvsim::SimulatedScanner::Start(options);
    ASSERT_TRUE(m_sim);
    m_present = fvinstall::CreatePresentEvent(m_sim->InterfacePath());
    ASSERT_NE(m_present, nullptr);
    m_lld = std::make_unique<PanelLLD>(m_sim->InterfacePath());
    ASSERT_EQ(m_lld->OpenScanner(), errOK);
    if (lock) {
      DWORD timeout = 0;
      ASSERT_EQ(m_lld->LockScanner(&timeout, sizeof timeout), errOK);
    }
    m_sim->Engine().ClearRecord();
  }

  fvsim::DeviceState Device() const { return m_sim->Device().State(); }
  void Edit(const std::function<void(fvsim::DeviceState&)>& edit) { m_sim->Device().Edit(edit); }
  std::vector<fvsim::RecordedCommand> Commands() const { return m_sim->Engine().Record(); }
  int Count(std::uint8_t opcode, int type = -1) const {
    int n = 0;
    for (const auto& c : Commands())
      if (c.opcode() == opcode && (type < 0 || c.cdb[2] == type)) ++n;
    return n;
  }

  // A code through the dispatch with a 32-bit value in or out.
  LLDError Control(DWORD code, const std::wstring& xpath, DWORD in, DWORD* out = nullptr) {
    DWORD value = 0;
    SIZE_T size = sizeof value;
    const LLDError r = m_lld->DoControlCode(code, xpath.c_str(), nullptr, &in, sizeof in, &value, &size);
    if (out) *out = value;
    return r;
  }

  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  std::unique_ptr<PanelLLD> m_lld;
  HANDLE m_present = nullptr;
};

}  // namespace fvtest
