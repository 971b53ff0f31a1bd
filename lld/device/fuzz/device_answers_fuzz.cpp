// The command transport and the command set fed arbitrary device
// transfers: a device file whose bulk-in transfers are the input, while the
// commands the input picks run over it. Nothing a device answers may make
// the driver read or write outside its buffers or report more data than
// arrived.
//
// Input: a flag byte (bit 7 turns every log line and dump on; bit 6 keeps
// what a read could not take of a transfer for the next read), a count
// byte, that many command selectors, then the device's transfers, each a
// little-endian 16-bit length and its bytes. Writes always succeed; a read
// past the last transfer fails as a time-out does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/FolvanixInterface.h"
#include "device/USBDevice.h"
#include "log/LogInterface.h"

namespace {

class ScriptedDevice : public CUSBDevice {
 public:
  ScriptedDevice() {
    SetUniqueName(L"\\\\?\\usb#vid_2f3a&pid_0502#fuzz#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  }
  void Script(const uint8_t* data, size_t size, bool keepRest) {
    m_keepRest = keepRest;
    m_transfers.clear();
    m_next = 0;
    while (size >= 2) {
      const size_t n = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
      m_transfers.emplace_back(data + 2, data + 2 + n);
      data += 2 + n;
      size -= 2 + n;
    }
  }

  DWORD Read(LPVOID pBuffer, DWORD dwSize, bool) override {
    if (m_next >= m_transfers.size()) {
      m_dwLastError = 0x102;  // the wait ran out
      return 0;
    }
    auto& transfer = m_transfers[m_next];
    const DWORD n = std::min<DWORD>(dwSize, static_cast<DWORD>(transfer.size()));
    if (n) std::memcpy(pBuffer, transfer.data(), n);
    if (m_keepRest && n < transfer.size())
      transfer.erase(transfer.begin(), transfer.begin() + n);
    else
      ++m_next;
    m_dwLastError = 0;
    return n;
  }
  DWORD Write(LPCVOID, DWORD dwSize, bool) override { return dwSize; }
  // The queued reads run one by one as they are waited for (each takes
  // the next transfer then), reads cancelled unstarted take nothing.
  DWORD WriteBehindReads(LPCVOID, DWORD dwOutSize, bool, ReadQueue&) override { return dwOutSize; }
  BOOL DeviceIoControl(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD pdwBytesReturned, bool) override {
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    return TRUE;
  }

 private:
  std::vector<std::vector<uint8_t>> m_transfers;
  size_t m_next = 0;
  bool m_keepRest = false;
};

// Keeps the flag words it hands out, so each input turns logging on or off.
class SwitchSink : public CLogInterface {
 public:
  void Log(DWORD, DWORD, DWORD, const wchar_t*, const wchar_t*, const wchar_t* message) override {
    m_bytes += std::wcslen(message);
  }
  DWORD* GetFeatureFlagPtr(std::wstring featureName) override {
    DWORD* flag = RegisterFeature(featureName);
    std::lock_guard lock(m_lock);
    // Every new driver object asks again for the same few flags: keep each
    // once, or every input walks a list as long as the run.
    m_flags.insert(flag);
    WriteFlag(flag, m_level);
    return flag;
  }
  void SetLevel(DWORD level) {
    std::lock_guard lock(m_lock);
    m_level = level;
    for (DWORD* flag : m_flags) WriteFlag(flag, level);
  }

 private:
  std::mutex m_lock;
  std::set<DWORD*> m_flags;
  DWORD m_level = 0;
  size_t m_bytes = 0;
};

// A buffer of exactly `n` bytes, so the sanitizer sees any byte past it.
std::unique_ptr<BYTE[]> Exact(size_t n) {
  auto p = std::make_unique<BYTE[]>(n ? n : 1);
  std::memset(p.get(), 0xA5, n ? n : 1);
  return p;
}

void RunCommand(CFolvanixInterface& scanner, uint8_t selector) {
  switch (selector % 24) {
    case 0: scanner.TestUnitReady(); break;
    case 1: { auto b = Exact(kSenseSize); scanner.RequestSense(b.get()); break; }
    case 2: { auto b = Exact(kInquirySize); scanner.Inquiry(b.get()); break; }
    case 3: { WindowInfo info; scanner.ReadWindowInfo(&info, selector & 0x80); break; }
    case 4: case 5: {
      // Lengths around the packet sizes and one larger read.
      static const DWORD kLengths[] = {1, 4, 12, 16, 28, 4096, 65536};
      const DWORD length = kLengths[(selector >> 5) % 7];
      auto b = Exact(length);
      bool end = false, shortRead = false;
      DWORD got = 0;
      if (scanner.ReadImageData(length, b.get(), selector & 1, end, got, shortRead, 1) && got > length) std::abort();
      break;
    }
    case 6: { bool present; BYTE code; scanner.ReadDocument(present, code); break; }
    case 7: { SupportInfo info; scanner.ReadSupportInfo(&info); break; }
    case 8: { auto b = Exact(kPageInfoSize); scanner.ReadPageInfo(1, selector & 0x80, b.get()); break; }
    case 9: { auto b = Exact(kPageStatusSize); scanner.ReadPageStatus(1, selector & 0x80, b.get()); break; }
    case 10: { DWORD filled; BYTE window; scanner.GetDataBufferStatus(filled, window); break; }
    case 11: { auto b = Exact(kVersionSize); scanner.GetVersion(b.get()); break; }
    case 12: { TotalCounter c; scanner.GetCounter(&c); break; }
    case 13: { KeyEvent e; scanner.GetKeyEvent(&e); break; }
    case 14: { bool on; scanner.GetDuplexLED(on); break; }
    case 15: { auto b = Exact(kSensorFlagsSize); scanner.GetSensorFlags(b.get()); break; }
    case 16: { std::wstring serial; if (scanner.GetSN(serial) && serial.size() > kSerialSize) std::abort(); break; }
    case 17: { WORD sleep, off; scanner.GetSleepTime(sleep, off); break; }
    case 18: { AllCounters c; scanner.GetAllCounters(&c); break; }
    case 19: scanner.GetPowerOffSupport(); break;
    case 20: scanner.Scan(); break;
    case 21: scanner.ObjectPositionLoad(); break;
    case 22: { WORD sleep = 15, off = 0; scanner.SetSleepTime(sleep, off); break; }
    case 23: {
      // A raw data-in command of an odd length, as a pass-through sends it.
      const BYTE cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 0x21, 0};
      auto b = Exact(33);
      if (scanner.DoSCSICommand(cdb, sizeof cdb, b.get(), 33, kDirIn, true) && scanner.GetDataReceived() > 33)
        std::abort();
      break;
    }
  }
  if (scanner.GetDataReceived() > 65536) std::abort();
  scanner.GetLastError();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto sink = [] {
    auto s = std::make_shared<SwitchSink>();
    g_LogObject.Set(s);
    return s;
  }();
  if (size < 2) return 0;
  const bool logging = data[0] & 0x80;
  const size_t count = std::min<size_t>(data[1] % 8 + 1, size - 2);
  const uint8_t* selectors = data + 2;

  sink->SetLevel(logging ? (LOG_ERROR | LOG_WARNING | LOG_INFO) : 0);
  CFolvanixInterface::ResetProcessAnswers();
  ScriptedDevice device;
  device.Script(data + 2 + count, size - 2 - count, data[0] & 0x40);
  CFolvanixInterface scanner;
  if (!scanner.SetDevice(&device)) std::abort();
  scanner.SetTimeout(0);  // a busy answer is not waited out
  for (size_t i = 0; i < count; ++i) RunCommand(scanner, selectors[i]);
  return 0;
}
