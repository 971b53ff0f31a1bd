// QPFV2650.so as the button application meets it: registered in a machine
// of its own, its class created through COM in a single-threaded
// apartment, with a callback object that records what it is told.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fvtest/com_library.h"
#include "fvtest/temp_root.h"
#include "platform/com.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "qp4/IHardwareInterface.h"

namespace qptest {

using namespace std::chrono_literals;

struct Call {
  bool removed;  // OnDeviceRemoved, else OnScannerEvent
  std::wstring name;
  LONG duplex;
  LONG reserved;
};

// The application's callback object (thread-safe: the watch thread calls it).
class RecordingCallback final : public IQPVClientCallback {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IQPVClientCallback) {
      *ppv = static_cast<IQPVClientCallback*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives in the test
  HRESULT STDMETHODCALLTYPE OnScannerEvent(BSTR eventName, LONG duplex, LONG reserved) override {
    Record({false, eventName ? eventName : L"<null>", duplex, reserved});
    if (onScan) onScan();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LONG reserved) override {
    Record({true, L"", 0, reserved});
    return S_OK;
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_calls;
  }
  std::vector<Call> ScanEvents() {
    std::vector<Call> events;
    for (const Call& c : Calls())
      if (!c.removed) events.push_back(c);
    return events;
  }
  int Removals() {
    int n = 0;
    for (const Call& c : Calls()) n += c.removed;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.clear();
  }
  // Waits (bounded) until `count` scanner events arrived.
  bool WaitForScanEvents(std::size_t count, std::chrono::milliseconds limit = 3s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (ScanEvents().size() < count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::atomic<ULONG> refs{1};
  std::function<void()> onScan;  // runs on the watch thread

 private:
  void Record(Call call) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_calls.push_back(std::move(call));
  }
  std::mutex m_lock;
  std::vector<Call> m_calls;
};

class ScannerTest : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(fvtest::RegisterServerLibrary("QPFV2650.so"), S_OK);
    ASSERT_EQ(::CoCreateInstance(CLSID_Scanner_FV2650, nullptr, CLSCTX_INPROC_SERVER, IID_IHardwareInterface,
                                 reinterpret_cast<void**>(&m_hw)),
              S_OK);
  }
  void TearDown() override {
    if (m_hw) m_hw->Release();
    m_hw = nullptr;
    ::CoUninitialize();
  }

  _QPSTATUS Command(_QPSCANCOMMAND cmd, _QPSCANINFO* info = nullptr) {
    _QPSTATUS status = static_cast<_QPSTATUS>(0x12345678);
    EXPECT_EQ(m_hw->ScanCommand(cmd, info, &status), S_OK);
    return status;
  }
  _QPSTATUS Register(RecordingCallback* callback) {
    _QPSCANINFO info{};
    callback->AddRef();  // the reference handed over
    info.Value = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(static_cast<IUnknown*>(callback)));
    const _QPSTATUS status = Command(QPSCAN_REGISTER_QPV_CLIENT, &info);
    // The watch drops the presses it finds at its start; later ones count.
    std::this_thread::sleep_for(150ms);
    return status;
  }

  IHardwareInterface* m_hw = nullptr;
};

}  // namespace qptest
