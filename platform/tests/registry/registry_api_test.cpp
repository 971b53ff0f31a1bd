// The registry calls one by one: results, error codes, sizes, names, data.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/env.h"
#include "platform/faults.h"
#include "platform/root.h"
#include "reg_helpers.h"

namespace {

using regtest::Create;
using regtest::GetSz;
using regtest::Key;
using regtest::SetDword;
using regtest::SetSz;

// Fixture giving each test one key under HKEY_LOCAL_MACHINE with a string value, a DWORD value set
// to 1 and one subkey with a three-letter name; many counts and sizes below rest on exactly this
// content, so changing SetUp means rechecking them.
class RegistryTest : public fvtest::RootTest {
 protected:
  // A fatal ASSERT here makes googletest skip the test body, so no test runs on a half-built key.
  void SetUp() override {
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", m_key), ERROR_SUCCESS);
    // The string has eight characters, so SetSz stores (8 + 1) * 2 = 18 bytes, the size several
    // tests expect back.
    ASSERT_EQ(SetSz(m_key.get(), L"Name", L"Folvanix"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(m_key.get(), L"DisablePowerOff", 1), ERROR_SUCCESS);
    // The handle closes when SetUp returns; the subkey stays in the registry, because closing a
    // handle deletes nothing.
    Key sub;
    ASSERT_EQ(Create(m_key.get(), L"QRN", sub), ERROR_SUCCESS);
  }
  // Opened with KEY_ALL_ACCESS by Create's default and closed by Key's destructor when the fixture
  // goes away.
  Key m_key;
};

// One Create builds both missing levels of the path at once; a second Create on the same path only
// opens the existing key.
TEST_F(RegistryTest, CreateReportsDispositionAndOpenFindsTheKey) {
  // Reused by both calls; each call overwrites it, so each check reads only that call's answer.
  DWORD disposition = 0;
  Key a, b;
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale\\New\\Deep", a, KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // The key is still open through a, so this gives a second handle to the same key.
  ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale\\New\\Deep", b, KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  Key c;
  // KEY_WOW64_64KEY is accepted alongside KEY_READ.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale\\New", 0, KEY_READ | KEY_WOW64_64KEY, c.put()),
            ERROR_SUCCESS);
  // KeyPath turns a handle back into its full path, with the hive spelled out and each level in
  // the case it was created with.
  EXPECT_EQ(fvp::registry::KeyPath(c.get()), L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Quendrale\\New");
}

// One row per call that fails or answers with a size, as callers check them.
TEST_F(RegistryTest, CallsAnswerWithWindowsCodesAndSizes) {
  // Borrowed from the fixture: closed by m_key, never here.
  HKEY k = m_key.get();
  wchar_t buf[64];
  DWORD cb = 0, type = 0;
  HKEY out = nullptr;

  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
  // A null result pointer is refused before any lookup.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(k, L"Nope", nullptr, &type, nullptr, &cb), ERROR_FILE_NOT_FOUND);

  // Size only, with and without the type.
  cb = 0;
  // With no data buffer the call only reports the needed size: 18 bytes for the eight characters
  // and their terminator.
  EXPECT_EQ(RegQueryValueExW(k, L"Name", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(cb, (8u + 1) * 2);
  // With type and size both null the call just tells whether the value exists.
  EXPECT_EQ(RegQueryValueExW(k, L"Name", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // Too small: the size needed, the buffer untouched.
  cb = 6;
  buf[0] = L'#';
  EXPECT_EQ(RegQueryValueExW(k, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 18u);
  EXPECT_EQ(buf[0], L'#');
  // Data without a size.
  EXPECT_EQ(RegQueryValueExW(k, L"Name", nullptr, &type, reinterpret_cast<BYTE*>(buf), nullptr),
            ERROR_INVALID_PARAMETER);
  // A DWORD into four bytes preset to 0.
  DWORD dw = 0;
  // The size going in is the buffer's four bytes.
  cb = sizeof dw;
  EXPECT_EQ(RegQueryValueExW(k, L"DisablePowerOff", nullptr, &type, reinterpret_cast<BYTE*>(&dw), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(dw, 1u);
  // Null data with a nonzero size is refused as ERROR_NOACCESS, not ERROR_INVALID_PARAMETER.
  EXPECT_EQ(RegSetValueExW(k, L"X", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);

  // Enumeration past the end, a name buffer too small.
  DWORD cch = 64;
  // Index 1 is one past the only subkey made in SetUp.
  EXPECT_EQ(RegEnumKeyExW(k, 1, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  cch = 3;  // "QRN" needs 4 with its terminator
  // On ERROR_MORE_DATA the character count stays as the caller gave it, here 3.
  EXPECT_EQ(RegEnumKeyExW(k, 0, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(cch, 3u);
  cch = 4;
  EXPECT_EQ(RegEnumKeyExW(k, 0, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // On success the count excludes the terminator: 3, not 4.
  EXPECT_EQ(cch, 3u);
  EXPECT_STREQ(buf, L"QRN");
  cch = 64;
  // SetUp made two values, so index 2 is past the end.
  EXPECT_EQ(RegEnumValueW(k, 2, buf, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  // Enumerated data too small: the name still comes, the size needed too.
  cch = 64;
  cb = 2;
  BYTE small[2];
  // Index 0 is the string value, since enumeration follows creation order; its 18 bytes do not fit
  // in 2.
  EXPECT_EQ(RegEnumValueW(k, 0, buf, &cch, nullptr, &type, small, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 18u);

  // Handles that are not open, or no longer.
  EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(0x1234), L"Name", nullptr, nullptr, nullptr, &cb),
            ERROR_INVALID_HANDLE);
  // A fresh handle, opened only to test use after closing.
  HKEY closed = nullptr;
  ASSERT_EQ(RegOpenKeyExW(k, L"QRN", 0, KEY_READ, &closed), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
  // Closing a handle twice is detected, not ignored.
  EXPECT_EQ(RegCloseKey(closed), ERROR_INVALID_HANDLE);
  // Any call on a closed handle fails the same way as on a handle never opened.
  EXPECT_EQ(RegSetValueExW(closed, L"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dw), 4), ERROR_INVALID_HANDLE);
  // Closing a predefined hive succeeds and leaves it usable: the deletions below still go through
  // HKEY_LOCAL_MACHINE.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);

  // Deletion.
  EXPECT_EQ(RegDeleteValueW(k, L"Nope"), ERROR_FILE_NOT_FOUND);
  // RegDeleteKeyW removes only leaf keys; RegDeleteTreeW is the call that removes a whole tree.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale"), ERROR_ACCESS_DENIED);  // has subkeys
  EXPECT_EQ(RegDeleteKeyW(k, L"Missing"), ERROR_FILE_NOT_FOUND);
  // An empty subkey path would name the hive itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, L""), ERROR_ACCESS_DENIED);
  // The subkey has no children, so this deletion succeeds.
  EXPECT_EQ(RegDeleteKeyW(k, L"QRN"), ERROR_SUCCESS);
  // Value names match without case: "name" deletes the value stored as "Name".
  EXPECT_EQ(RegDeleteValueW(k, L"name"), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(k, L"Name", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
}

// Each write path is checked against a KEY_READ handle, including RegDeleteTreeW with no subkey,
// which would otherwise empty the key.
TEST_F(RegistryTest, ReadOnlyHandleRefusesEveryWrite) {
  Key ro;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", 0, KEY_READ, ro.put()), ERROR_SUCCESS);
  DWORD v = 5;
  Key made;
  EXPECT_EQ(RegSetValueExW(ro.get(), L"Name", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteValueW(ro.get(), L"Name"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Create(ro.get(), L"Brand\\New", made), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyW(ro.get(), L"QRN"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(ro.get(), nullptr), ERROR_ACCESS_DENIED);
  // Opening an existing key needs no create right.
  EXPECT_EQ(Create(ro.get(), L"QRN", made), ERROR_SUCCESS);
  // Reads through the same handle still work after the refused writes.
  EXPECT_EQ(GetSz(ro.get(), L"Name"), L"Folvanix");

  Key wo;
  // KEY_WRITE can open the key, but reads and enumeration through it are then refused.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", 0, KEY_WRITE, wo.put()), ERROR_SUCCESS);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(wo.get(), L"Name", nullptr, nullptr, nullptr, &cb), ERROR_ACCESS_DENIED);
  wchar_t name[16];
  DWORD cch = 16;
  EXPECT_EQ(RegEnumKeyExW(wo.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase) {
  Key k;
  // Every level of the path is given in a different case from how it was created.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\QUENDRALE\\qrn", 0, KEY_READ, k.put()), ERROR_SUCCESS);
  // Value lookup ignores case as well.
  EXPECT_EQ(GetSz(m_key.get(), L"NAME"), L"Folvanix");
  // Beyond ASCII: Latin-1, Latin Extended-A, Greek, Cyrillic.
  Key accented;
  DWORD disposition = 0;
  ASSERT_EQ(Create(m_key.get(), L"Ärger Ŝtraße Σίσυφος Москва", accented), ERROR_SUCCESS);
  // Every letter's case is swapped; the disposition shows this reached the key made just before.
  ASSERT_EQ(Create(m_key.get(), L"äRGER ŝTRAßE ΣΊΣΥΦΟΣ москва", accented, KEY_ALL_ACCESS, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(SetSz(m_key.get(), L"ÉTÉ", L"one"), ERROR_SUCCESS);
  EXPECT_EQ(SetSz(m_key.get(), L"été", L"two"), ERROR_SUCCESS);  // replaces, keeps the first case
  // Reading with yet another case finds the replaced data.
  EXPECT_EQ(GetSz(m_key.get(), L"Été"), L"two");
  // Not every pair folds together: ı and i stay distinct names.
  EXPECT_EQ(SetSz(m_key.get(), L"ı", L"dotless"), ERROR_SUCCESS);
  // GetSz returns an empty string when the lookup fails, so this shows no value named "i" exists.
  EXPECT_EQ(GetSz(m_key.get(), L"i"), L"");

  // Names come back in creation order and in the case first stored: "ÉTÉ", not "été".
  EXPECT_EQ(regtest::SubKeys(m_key.get()), (std::vector<std::wstring>{L"QRN", L"Ärger Ŝtraße Σίσυφος Москва"}));
  EXPECT_EQ(regtest::ValueNames(m_key.get()),
            (std::vector<std::wstring>{L"Name", L"DisablePowerOff", L"ÉTÉ", L"ı"}));
}

// Replacing a value keeps its place; deleting and recreating a subkey moves it to the end.
TEST_F(RegistryTest, EnumerationKeepsCreationOrderAcrossReplacements) {
  Key k;
  ASSERT_EQ(Create(m_key.get(), L"Order", k), ERROR_SUCCESS);
  // Each name is used for both a subkey and a value, which live apart: the two lists below differ.
  for (const wchar_t* name : {L"zeta", L"alpha", L"Mid", L"beta"}) {
    Key sub;
    ASSERT_EQ(Create(k.get(), name, sub), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(k.get(), name, 1), ERROR_SUCCESS);
  }
  // Overwriting "alpha" under another case and type keeps its position and its original case.
  ASSERT_EQ(SetSz(k.get(), L"ALPHA", L"replaced"), ERROR_SUCCESS);
  // Deleted through "mid" because key names also match without case.
  ASSERT_EQ(RegDeleteKeyW(k.get(), L"mid"), ERROR_SUCCESS);
  Key again;
  ASSERT_EQ(Create(k.get(), L"Mid", again), ERROR_SUCCESS);
  EXPECT_EQ(regtest::SubKeys(k.get()), (std::vector<std::wstring>{L"zeta", L"alpha", L"beta", L"Mid"}));
  // The values were never deleted, so "Mid" keeps third place among them.
  EXPECT_EQ(regtest::ValueNames(k.get()), (std::vector<std::wstring>{L"zeta", L"alpha", L"Mid", L"beta"}));
}

// Each step of an enumeration by index costs the same however many came
// before (20,000 values took minutes counted from the start every time),
// and a change between steps is seen by the next one.
TEST_F(RegistryTest, EnumerationStepsTakeConstantTimeAndSeeChanges) {
  constexpr DWORD kValues = 20000;
  Key k;
  ASSERT_EQ(Create(m_key.get(), L"Many", k), ERROR_SUCCESS);
  for (DWORD i = 0; i < kValues; ++i)
    ASSERT_EQ(SetDword(k.get(), (L"v" + std::to_wstring(i)).c_str(), i), ERROR_SUCCESS);
  const auto start = std::chrono::steady_clock::now();
  DWORD seen = 0;
  // Stepping by index until ERROR_NO_MORE_ITEMS, as callers do; seen ends equal to the number of
  // values.
  for (;; ++seen) {
    wchar_t name[32];
    DWORD cch = 32, value = 0, cb = sizeof value;
    const LSTATUS rc = RegEnumValueW(k.get(), seen, name, &cch, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &cb);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    ASSERT_EQ(value, seen);
  }
  EXPECT_EQ(seen, kValues);
  // Only the enumeration is timed, not the inserts above.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Returns an empty string when the index is past the end.
  auto nameAt = [&](DWORD index) {
    wchar_t name[32];
    DWORD cch = 32;
    return RegEnumValueW(k.get(), index, name, &cch, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS
               ? std::wstring(name)
               : std::wstring();
  };
  EXPECT_EQ(nameAt(0), L"v0");
  EXPECT_EQ(nameAt(1), L"v1");
  // After v0 goes, the rest shift down: index 0 is v1, 1 is v2, 2 is v3.
  ASSERT_EQ(RegDeleteValueW(k.get(), L"v0"), ERROR_SUCCESS);
  EXPECT_EQ(nameAt(2), L"v3") << "a step after a change counts afresh";
  // Subkeys added under a key holding 20,000 values are enumerated apart from them.
  for (const wchar_t* name : {L"a", L"b", L"c"}) {
    Key sub;
    ASSERT_EQ(Create(k.get(), name, sub), ERROR_SUCCESS);
  }
  EXPECT_EQ(regtest::SubKeys(k.get()), (std::vector<std::wstring>{L"a", L"b", L"c"}));
}

// The stored bytes are those Windows keeps: UTF-16LE, the count the caller
// gave, odd and unterminated data as given; reads hand them back so that
// BytesFromRead (what tools show) recovers them exactly, and writing them
// back through BufferForWrite stores them unchanged.
TEST_F(RegistryTest, StringDataIsStoredAsUtf16AsTheCallerCountedIt) {
  // One stored REG_SZ value: the characters the caller holds, the byte count it passes, and the
  // bytes every read must report.
  struct Case {
    const wchar_t* name;
    std::wstring text;  // what the caller's buffer holds (terminator added by c_str())
    DWORD cb;           // what the caller passes
    std::vector<std::uint8_t> stored;
  };
  // The count passed, not the text's length, decides what is stored: "ab" gives six, four or three
  // bytes.
  const std::vector<Case> cases = {
      {L"terminated", L"ab", 6, {'a', 0, 'b', 0, 0, 0}},
      {L"unterminated", L"ab", 4, {'a', 0, 'b', 0}},
      {L"odd", L"ab", 3, {'a', 0, 'b'}},
      {L"empty", L"", 0, {}},
      {L"clef", L"\U0001D11E", 4, {0x34, 0xD8, 0x1E, 0xDD, 0, 0}},  // wcslen counts 1: a pair on disk
      {L"lone surrogate", std::wstring(1, static_cast<wchar_t>(0xDC00)), 2, {0x00, 0xDC}},
  };
  Key k;
  ASSERT_EQ(Create(m_key.get(), L"Data", k), ERROR_SUCCESS);
  // Each case is written with its own count, unadjusted.
  for (const auto& c : cases) {
    ASSERT_EQ(RegSetValueExW(k.get(), c.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(c.text.c_str()), c.cb),
              ERROR_SUCCESS)
        << c.name;
  }

  // Read back: the size counts stored bytes; the terminator sits where
  // Windows has it, at index size / 2 - 1.
  for (const auto& c : cases) {
    wchar_t buf[8];
    // Filled with '#' so any slot the read writes can be seen.
    std::fill(std::begin(buf), std::end(buf), L'#');
    DWORD cb = 2 * 7, type = 0;  // one slot spare to see that nothing more is written
    ASSERT_EQ(RegQueryValueExW(k.get(), c.name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
    // The reported size is the stored byte count, for example 3 for the odd case.
    EXPECT_EQ(cb, c.stored.size()) << c.name;
    EXPECT_EQ(fvp::registry::BytesFromRead(type, reinterpret_cast<BYTE*>(buf), cb), c.stored) << c.name;
    DWORD cbWrite = 0;
    // BufferForWrite builds the buffer and sets cbWrite; "copy" is overwritten by each case in
    // turn.
    auto again = fvp::registry::BufferForWrite(type, c.stored, cbWrite);
    ASSERT_EQ(RegSetValueExW(k.get(), L"copy", 0, type, again.data(), cbWrite), ERROR_SUCCESS);
    wchar_t copy[8];
    DWORD cbCopy = 2 * 8;
    ASSERT_EQ(RegQueryValueExW(k.get(), L"copy", nullptr, nullptr, reinterpret_cast<BYTE*>(copy), &cbCopy),
              ERROR_SUCCESS);
    EXPECT_EQ(fvp::registry::BytesFromRead(type, reinterpret_cast<BYTE*>(copy), cbCopy), c.stored) << c.name;
    // ceil(cb / 2) slots hold the data: 3 bytes fill 2 slots, 6 fill 3, 0 fill none, and the next
    // slot must still be '#'.
    std::size_t slots = (cb + 1) / 2;
    EXPECT_EQ(buf[slots], L'#') << c.name << ": nothing written past ceil(n / 2) wchar_t";
    // Only an even, nonempty size ends on a whole wchar_t; with 6 bytes slot 2 is zero as the last
    // two stored bytes are, with 4 bytes slot 1 is 'b' and they are not.
    if (cb % 2 == 0 && cb >= 2) {
      EXPECT_EQ(buf[cb / 2 - 1] == 0, c.stored[cb - 2] == 0 && c.stored[cb - 1] == 0) << c.name;
    }
  }
  // cb carries each query's stored size into the next; the needs shrink (6, then 3, then 2), so
  // every query still fits.
  wchar_t buf[4] = {};
  DWORD cb = 2 * std::size(buf);
  ASSERT_EQ(RegQueryValueExW(k.get(), L"clef", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  // The read hands the character back as the one wchar_t the literal holds.
  EXPECT_EQ(std::wstring(buf), L"\U0001D11E");
  ASSERT_EQ(RegQueryValueExW(k.get(), L"odd", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb), ERROR_SUCCESS);
  // The lone third byte of the odd case comes back as a whole 'b' in slot 1.
  EXPECT_EQ(buf[1], L'b');
  ASSERT_EQ(RegQueryValueExW(k.get(), L"lone surrogate", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &cb),
            ERROR_SUCCESS);
  // A lone surrogate is returned unchanged, not replaced.
  EXPECT_EQ(buf[0], static_cast<wchar_t>(0xDC00));
}

TEST_F(RegistryTest, MultiStringsAndOtherTypesRoundTrip) {
  // Nine wchar_t elements with the literal's terminator, so 18 bytes.
  const wchar_t multi[] = L"one\0two\0";  // with the literal's own terminator: two zeros at the end
  ASSERT_EQ(RegSetValueExW(m_key.get(), L"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), 18),
            ERROR_SUCCESS);
  wchar_t out[16] = {};
  DWORD cb = 2 * std::size(out), type = 0;
  ASSERT_EQ(RegQueryValueExW(m_key.get(), L"Multi", nullptr, &type, reinterpret_cast<BYTE*>(out), &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(cb, 18u);
  // Compared as nine elements, since std::wstring(out) would stop at the first zero.
  EXPECT_EQ(std::wstring(out, 9), std::wstring(multi, 9));

  const ULONGLONG q = 0x0102030405060708ull;
  ASSERT_EQ(RegSetValueExW(m_key.get(), L"Q", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&q), 8), ERROR_SUCCESS);
  const BYTE bin[] = {0, 1, 0xFF};
  // An empty name sets the key's default value; the read below reaches it with a null name.
  ASSERT_EQ(RegSetValueExW(m_key.get(), L"", 0, REG_BINARY, bin, 3), ERROR_SUCCESS);  // the default value
  BYTE raw[8];
  cb = sizeof raw;
  ASSERT_EQ(RegQueryValueExW(m_key.get(), nullptr, nullptr, &type, raw, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::vector<BYTE>(raw, raw + cb), std::vector<BYTE>(bin, bin + 3));
  // Null data with size 0 is allowed, unlike null data with size 4, which fails with
  // ERROR_NOACCESS.
  ASSERT_EQ(RegSetValueExW(m_key.get(), L"Flag", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
  cb = sizeof raw;
  ASSERT_EQ(RegQueryValueExW(m_key.get(), L"Flag", nullptr, &type, raw, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_NONE);
  EXPECT_EQ(cb, 0u);
}

TEST_F(RegistryTest, HandleOfADeletedKeyAnswersKeyDeleted) {
  Key k, other;
  // The handle is to the child, and the tree is deleted from above through a lowercase name.
  ASSERT_EQ(Create(m_key.get(), L"Doomed\\Child", k), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteTreeW(m_key.get(), L"doomed"), ERROR_SUCCESS);
  DWORD cb = 0;
  wchar_t name[8];
  DWORD cch = 8;
  // Every kind of call through the stale handle answers ERROR_KEY_DELETED.
  EXPECT_EQ(RegQueryValueExW(k.get(), L"x", nullptr, nullptr, nullptr, &cb), ERROR_KEY_DELETED);
  EXPECT_EQ(SetDword(k.get(), L"x", 1), ERROR_KEY_DELETED);
  EXPECT_EQ(RegEnumValueW(k.get(), 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(Create(k.get(), L"Grandchild", other), ERROR_KEY_DELETED);
  // A key made again in the same place is a new key: the old handle stays dead.
  Key again;
  ASSERT_EQ(Create(m_key.get(), L"Doomed\\Child", again), ERROR_SUCCESS);
  EXPECT_EQ(SetDword(k.get(), L"x", 1), ERROR_KEY_DELETED);
  // Closing a handle to a deleted key still succeeds; clearing it afterwards keeps Key's
  // destructor from closing it again.
  EXPECT_EQ(RegCloseKey(*k.put()), ERROR_SUCCESS);
  *k.put() = nullptr;
}

TEST_F(RegistryTest, DeleteTreeWithoutSubkeyEmptiesTheKey) {
  Key k, sub;
  ASSERT_EQ(Create(m_key.get(), L"Box\\Inner\\Deeper", sub), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(m_key.get(), L"Box", 0, KEY_ALL_ACCESS, k.put()), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k.get(), L"v", 1), ERROR_SUCCESS);
  // With a null subkey the tree call empties Box but keeps Box itself, so k stays usable.
  ASSERT_EQ(RegDeleteTreeW(k.get(), nullptr), ERROR_SUCCESS);
  // Preset to 9 so that 0 proves the call wrote them.
  DWORD subKeys = 9, values = 9;
  ASSERT_EQ(RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                             nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subKeys, 0u);
  EXPECT_EQ(values, 0u);
  // sub pointed at a key inside the removed tree.
  EXPECT_EQ(SetDword(sub.get(), L"v", 1), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, QueryInfoGivesCountsMaximaAndTime) {
  ASSERT_EQ(SetSz(m_key.get(), L"LongestValueName", L"0123456789"), ERROR_SUCCESS);
  // The count offered is 7 while cls has 8 slots.
  DWORD subKeys = 0, maxSub = 0, values = 0, maxName = 0, maxData = 0, cchClass = 7;
  wchar_t cls[8] = L"junk";
  FILETIME ft{};
  ASSERT_EQ(RegQueryInfoKeyW(m_key.get(), cls, &cchClass, nullptr, &subKeys, &maxSub, nullptr, &values, &maxName,
                             &maxData, nullptr, &ft),
            ERROR_SUCCESS);
  // One subkey (QRN, 3 characters), three values; the longest name is "LongestValueName" (16) and
  // the largest data (10 + 1) * 2 = 22 bytes.
  EXPECT_EQ(subKeys, 1u);
  EXPECT_EQ(maxSub, 3u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxName, 16u);
  EXPECT_EQ(maxData, 22u);
  // Keys are created without a class, so the length is 0 and the buffer gets only a terminator.
  EXPECT_EQ(cchClass, 0u);
  EXPECT_EQ(cls[0], L'\0');
  // After 2020-01-01 (FILETIME 132223104000000000).
  ULONGLONG t = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  EXPECT_GT(t, 132223104000000000ull);
}

TEST_F(RegistryTest, GetValueChecksTypesAndTerminates) {
  DWORD type = 0, dw = 0, cb = 4;
  // RegGetValueW takes a subkey path under a hive, or a null subkey to read the handle's own key.
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quendrale", L"DisablePowerOff", RRF_RT_REG_DWORD, &type,
                         &dw, &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(dw, 1u);
  cb = 4;
  // A REG_SZ value fails a filter that allows only REG_DWORD.
  EXPECT_EQ(RegGetValueW(m_key.get(), nullptr, L"Name", RRF_RT_REG_DWORD, &type, &dw, &cb), ERROR_UNSUPPORTED_TYPE);
  // A filter of 0 allows no type and is refused as a bad parameter.
  EXPECT_EQ(RegGetValueW(m_key.get(), nullptr, L"Name", 0, &type, nullptr, nullptr), ERROR_INVALID_PARAMETER);
  // A missing subkey fails even under RRF_RT_ANY.
  EXPECT_EQ(RegGetValueW(m_key.get(), L"Missing", L"Name", RRF_RT_ANY, &type, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

  const BYTE three[] = {1, 2, 3};
  ASSERT_EQ(RegSetValueExW(m_key.get(), L"Bin3", 0, REG_BINARY, three, 3), ERROR_SUCCESS);
  cb = 4;
  // RRF_RT_DWORD also admits REG_BINARY, but only four bytes long; three bytes give
  // ERROR_DATATYPE_MISMATCH.
  EXPECT_EQ(RegGetValueW(m_key.get(), nullptr, L"Bin3", RRF_RT_DWORD, &type, &dw, &cb), ERROR_DATATYPE_MISMATCH);

  // An unterminated string comes back terminated, its size counting it.
  const wchar_t ab[] = L"ab";
  // Four bytes: both characters, no terminator.
  ASSERT_EQ(RegSetValueExW(m_key.get(), L"Raw", 0, REG_SZ, reinterpret_cast<const BYTE*>(ab), 4), ERROR_SUCCESS);
  wchar_t buf[8];
  std::fill(std::begin(buf), std::end(buf), L'#');
  cb = 2 * std::size(buf);
  ASSERT_EQ(RegGetValueW(m_key.get(), nullptr, L"Raw", RRF_RT_REG_SZ, &type, buf, &cb), ERROR_SUCCESS);
  // 6 is the four stored bytes plus the two-byte terminator the call adds.
  EXPECT_EQ(cb, 6u);
  EXPECT_STREQ(buf, L"ab");

  // Expansion from the environment, unless asked not to.
  fvp::EnvSet("FV_REG_TEST_DIR", std::string("/opt/fv"));
  // One variable is set just above and one is set nowhere.
  ASSERT_EQ(SetSz(m_key.get(), L"Path", L"%FV_REG_TEST_DIR%\\bin;%NOT_SET_ANYWHERE%", REG_EXPAND_SZ), ERROR_SUCCESS);
  wchar_t path[64];
  cb = 2 * std::size(path);
  // Asking for REG_SZ from a REG_EXPAND_SZ value expands it and reports REG_SZ; the unset variable
  // stays as written.
  ASSERT_EQ(RegGetValueW(m_key.get(), nullptr, L"Path", RRF_RT_REG_SZ, &type, path, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(path, L"/opt/fv\\bin;%NOT_SET_ANYWHERE%");
  cb = 2 * std::size(path);
  // With RRF_NOEXPAND the raw text and its real type come back.
  ASSERT_EQ(RegGetValueW(m_key.get(), nullptr, L"Path", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, path, &cb),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  EXPECT_STREQ(path, L"%FV_REG_TEST_DIR%\\bin;%NOT_SET_ANYWHERE%");

  // Too small, with zeroing asked for.
  std::fill(std::begin(buf), std::end(buf), L'#');
  // Four bytes for an 18-byte value: ERROR_MORE_DATA, the needed size, and RRF_ZEROONFAILURE
  // clears the buffer.
  cb = 4;
  EXPECT_EQ(RegGetValueW(m_key.get(), nullptr, L"Name", RRF_RT_REG_SZ | RRF_ZEROONFAILURE, &type, buf, &cb),
            ERROR_MORE_DATA);
  EXPECT_EQ(cb, 18u);
  EXPECT_EQ(buf[0], L'\0');
}

TEST_F(RegistryTest, FaultHookFailsTheWriteAndRollsItBack) {
  int calls = 0;
  // Called at each write point with its kind and value name; its return value becomes the call's
  // result.
  fvp::SetFaultHook([&](const fvp::FaultCall& f) -> DWORD {
    ++calls;
    // Only this value name fails; other writes go through.
    if (f.point == fvp::FaultPoint::kRegistrySetValue && f.valueName == L"COLOR_QA") return ERROR_REGISTRY_IO_FAILED;
    // Every key creation fails.
    if (f.point == fvp::FaultPoint::kRegistryCreateKey) return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
  });
  EXPECT_EQ(SetSz(m_key.get(), L"COLOR_QA", L"MonitorColorQA.xml"), ERROR_REGISTRY_IO_FAILED);
  EXPECT_EQ(SetSz(m_key.get(), L"Other", L"x"), ERROR_SUCCESS);
  Key k;
  EXPECT_EQ(Create(m_key.get(), L"A\\B\\C", k), ERROR_ACCESS_DENIED);
  // An empty function removes the hook before the checks, so the reads below go untouched and
  // uncounted.
  fvp::SetFaultHook({});
  // Three calls: the two SetSz writes and the one Create, which stops at its first refusal.
  EXPECT_EQ(calls, 3);
  LSTATUS err = 0;
  // The failed write left no value behind.
  GetSz(m_key.get(), L"COLOR_QA", &err);
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(m_key.get(), L"A", 0, KEY_READ, k.put()), ERROR_FILE_NOT_FOUND) << "no part of the path kept";
}

// SQLite's own limit on a file's path (512 bytes) is no limit on the root.
TEST(RegistryLongRoot, HivesUnderARootOfAThousandBytesWork) {
  fvtest::TempRoot root;
  // Starts at the temporary root and grows by one long folder name at a time until it reaches at
  // least 1000 bytes.
  std::string deep = root.Path();
  while (deep.size() < 1000) deep += "/a-folder-of-a-long-machine-root-path";
  // Set before any hive is opened, so both hives live under the deep path.
  ASSERT_TRUE(fvp::EnvSet("FV2650_ROOT", deep));
  // Each hive is checked apart, since each has its own store.
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    Key k;
    // LastLinuxCause is printed on failure to show the underlying system error.
    ASSERT_EQ(Create(hive, L"SOFTWARE\\Quendrale", k), ERROR_SUCCESS) << fvp::LastLinuxCause();
    ASSERT_EQ(SetSz(k.get(), L"Name", L"Folvanix"), ERROR_SUCCESS);
    EXPECT_EQ(GetSz(k.get(), L"Name"), L"Folvanix");
  }
}

TEST(RegistryEmptyRoot, MissingHivesReadAsEmpty) {
  fvtest::TempRoot root;
  HKEY k = nullptr;
  // A fresh root holds no keys, not even ones Windows always has.
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  wchar_t name[8];
  DWORD cch = 8;
  // Enumerating an empty hive ends at once.
  EXPECT_EQ(RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  DWORD cb = 0;
  EXPECT_EQ(RegQueryValueExW(HKEY_LOCAL_MACHINE, L"x", nullptr, nullptr, nullptr, &cb), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(root.Path() + "/registry/machine.db")) << "reads create nothing";
  // 256 characters is one more than a registry key name may have.
  std::wstring tooLong(256, L'k');
  Key made;
  EXPECT_EQ(Create(HKEY_CURRENT_USER, tooLong.c_str(), made), ERROR_INVALID_PARAMETER);
}

}  // namespace

namespace {

// The user hive follows the system settings' user name, which never
// becomes a path of its own.
TEST(RegistryUserHive, NamedAfterTheSettingsUserNameEncoded) {
  fvtest::TempRoot root;
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the registry reads it.
  std::ofstream(root.Path() + "/system.ini") << "ComputerName=BOX\nUserName=../evil/name\n";
  Key k;
  ASSERT_EQ(Create(HKEY_CURRENT_USER, L"Software\\Quendrale", k), ERROR_SUCCESS);
  // Slashes in the user name are encoded, keeping it one file name inside the directory for the
  // effective user id.
  EXPECT_TRUE(std::filesystem::exists(root.Path() + "/registry/users/" + std::to_string(::geteuid()) +
                                      "/user-%..%2Fevil%2Fname.db"));
  // The "../" in the name created nothing outside the root.
  EXPECT_FALSE(std::filesystem::exists(root.Path() + "/evil"));
  // The settings are rewritten with another user name before the next open.
  std::ofstream(root.Path() + "/system.ini") << "UserName=second\n";
  Key other;
  // The new name leads to another, empty hive, so the key created above is not found.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Quendrale", 0, KEY_READ, other.put()), ERROR_FILE_NOT_FOUND)
      << "another user, another hive";
}

}  // namespace
