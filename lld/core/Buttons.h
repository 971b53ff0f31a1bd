// The scanner's buttons as the driver keeps them.
//
// Include as "core/Buttons.h" (link `lld_core`).
//
// Contract:
// - Two process-wide tables, one entry per button number 0 to 15, zero
//   when the library loads: the button's state (0 up, 1 pressed, 2 held
//   long) and its pending press (0 none, 1 short, 2 long). Every driver
//   object of the process shares them; each access takes their lock, and
//   ReadKeyRecords holds it for the whole of its reads.
// - Key-event records are outside input: a record's event count is cut to
//   the bytes the record holds, and one read of records ends at the first
//   failed read and after kKeyRecordLimit records, whatever the device's
//   "more follow" bit says.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "device/WireRecords.h"
#include "platform/types.h"

namespace lld {

constexpr int kButtonCount = 16;
// Records one read of key events takes at most.
constexpr DWORD kKeyRecordLimit = 64;
// Event bytes a 12-byte record holds (from byKeyData to its end).
constexpr DWORD kKeyEventBytes = sizeof(KeyEvent) - offsetof(KeyEvent, byKeyData);

// Event kinds (bits 6 and 7 of an event byte).
constexpr BYTE kKindPress = 0x00;
constexpr BYTE kKindRelease = 0x40;
constexpr BYTE kKindLong = 0x80;
constexpr BYTE kKindMore = 0xC0;  // the rest of the events lie in further records

struct ButtonTables {
  BYTE state[kButtonCount] = {};
  BYTE press[kButtonCount] = {};
};

// The process-wide tables with their lock.
class ProcessButtons {
 public:
  static ProcessButtons& Get();
  // Runs `use` on the tables under the lock.
  template <class F>
  auto With(F&& use) {
    std::lock_guard guard(m_lock);
    return use(m_tables);
  }
  // Back to the state of a freshly loaded library (tests).
  void Reset() {
    With([](ButtonTables& t) { t = ButtonTables{}; });
  }

 private:
  std::mutex m_lock;
  ButtonTables m_tables;
};

// Reads records with `read` (false: the read failed) and applies their
// events to `tables` until a record has bit 7 of its header clear. False
// when a read failed; the events of the records read before it count.
bool ReadKeyRecords(const std::function<bool(KeyEvent*)>& read, ButtonTables& tables);

// The buttons document that reports a pending press of button `button`.
std::wstring ButtonsDocument(int button, BYTE press);

}  // namespace lld
