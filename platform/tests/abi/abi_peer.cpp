// The other half of the 32/64-bit sharing test, built in both trees: it
// opens what the test made, checks it and answers through the same objects.
//
//   fv_abi_peer <event> <semaphore> <key>
//     finds the semaphore taken, reads the test's registry value, writes its
//     own, sets the event, then waits until the semaphore is given back
//   fv_abi_peer wait-any <first> <second> <answer> waitv|fallback
//     waits for either event, by futex_waitv or as without it, and sets
//     `answer` once the second (and only the second) was set
//
// It exits 0; any other exit code names the step that failed.
#include <cstring>
#include <string>

#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace {

int WaitAny(char** argv) {
  const std::string how = argv[5];
  if (how != "waitv" && how != "fallback") return 2;
  fvp::ScopedFaultHook fallback([how](const fvp::FaultCall& call) -> DWORD {
    return how == "fallback" && call.point == fvp::FaultPoint::kWaitMany ? ERROR_CALL_NOT_IMPLEMENTED : 0;
  });
  HANDLE first = OpenEventW(EVENT_ALL_ACCESS, FALSE, fvp::WideFromUtf8(argv[2]).c_str());
  HANDLE second = OpenEventW(EVENT_ALL_ACCESS, FALSE, fvp::WideFromUtf8(argv[3]).c_str());
  HANDLE answer = OpenEventW(EVENT_ALL_ACCESS, FALSE, fvp::WideFromUtf8(argv[4]).c_str());
  if (!first || !second || !answer) return 40;
  HANDLE both[] = {first, second};
  const DWORD woke = WaitForMultipleObjects(2, both, FALSE, 20000);
  if (woke != WAIT_OBJECT_0 + 1) return woke == WAIT_TIMEOUT ? 41 : 42;
  if (!SetEvent(answer)) return 43;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "wait-any") == 0) return WaitAny(argv);
  if (argc != 4) return 2;
  const std::wstring event = fvp::WideFromUtf8(argv[1]), semaphore = fvp::WideFromUtf8(argv[2]),
                     key = fvp::WideFromUtf8(argv[3]);
  HANDLE e = OpenEventW(EVENT_ALL_ACCESS, FALSE, event.c_str());
  if (!e) return 10;
  HANDLE s = OpenSemaphoreW(SEMAPHORE_ALL_ACCESS, FALSE, semaphore.c_str());
  if (!s) return 11;
  if (WaitForSingleObject(s, 0) != WAIT_TIMEOUT) return 12;  // the test holds its only count

  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return 20;
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(k, L"FromTest", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || value != 0x32323232)
    return 21;
  const wchar_t text[] = L"written by the other width";
  if (RegSetValueExW(k, L"FromPeer", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                     static_cast<DWORD>(2 * (std::wcslen(text) + 1))) != ERROR_SUCCESS)
    return 22;
  const ULONGLONG wide = 0x0123456789ABCDEFull;
  if (RegSetValueExW(k, L"Wide", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&wide), sizeof wide) !=
      ERROR_SUCCESS)
    return 23;
  RegCloseKey(k);

  if (!SetEvent(e)) return 30;
  if (WaitForSingleObject(s, 10000) != WAIT_OBJECT_0) return 31;  // the test gives the count back
  LONG previous = -1;
  if (!ReleaseSemaphore(s, 1, &previous) || previous != 0) return 32;
  CloseHandle(s);
  CloseHandle(e);
  return 0;
}
