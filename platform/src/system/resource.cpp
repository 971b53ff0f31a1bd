// Resources read in place from the module's notes.
#include "platform/resource.h"

#include <algorithm>
#include <cwctype>
#include <string>

#include "notes.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/loader.h"

namespace {

using fvp::notes::ReadU32;

// A resource name or type as the caller gave it: a number, or upper-cased text.
struct Key {
  DWORD id = 0;
  std::wstring text;
};

// A pointer value below 0x10000 is a numeric id; text made of # and up to five digits is an id too
// when it fits in 16 bits, so #99999 stays text, upper-cased like any other name.
Key KeyOf(LPCWSTR nameOrId) {
  Key k;
  if (IS_INTRESOURCE(nameOrId)) {
    k.id = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(nameOrId));
    return k;
  }
  std::wstring_view s(nameOrId);
  if (s.size() > 1 && s[0] == L'#' && s.size() <= 6 && s.find_first_not_of(L"0123456789", 1) == std::wstring_view::npos) {
    k.id = static_cast<DWORD>(std::stoul(std::wstring(s.substr(1))));
    if (k.id <= 0xFFFF) return k;
    k.id = 0;
  }
  for (wchar_t c : s) k.text += static_cast<wchar_t>(std::towupper(c));
  return k;
}

bool Matches(const Key& want, std::uint32_t id, const unsigned char* text, std::size_t bytes) {
  // A numeric key matches only the same number and never a text name; text names are compared
  // after UTF-8 decoding and upper-casing.
  if (want.id != 0 || id != 0) return want.id == id;
  std::wstring stored = fvp::WideFromUtf8(std::string_view(reinterpret_cast<const char*>(text), bytes));
  for (wchar_t& c : stored) c = static_cast<wchar_t>(std::towupper(c));
  return stored == want.text;
}

// Where a checked resource descriptor keeps its data.
const unsigned char* DataOf(const unsigned char* desc) {
  // The data follow the fixed header and the type and name texts, padded to four bytes; the
  // lengths of those texts are at offsets 12 and 16.
  return desc + fvp::notes::kResourceHeader + fvp::notes::Pad4(ReadU32(desc + 12) + std::size_t{ReadU32(desc + 16)});
}

}  // namespace

HRSRC FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType) {
  if (!lpName || !lpType) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A null module means the main program.
  const void* base = hModule ? static_cast<const void*>(hModule) : static_cast<const void*>(GetModuleHandleW(nullptr));
  const Key name = KeyOf(lpName);
  const Key type = KeyOf(lpType);
  const unsigned char* found = nullptr;
  bool anyResource = false;
  bool typeSeen = false;
  bool loaded = fvp::notes::ForEachModuleNoteSegment(base, [&](const unsigned char* seg, std::size_t size,
                                                               std::size_t align) {
    // Once a match is found, the remaining segments are skipped.
    if (found) return;
    fvp::notes::WalkNotes(seg, size, align, [&](std::uint32_t noteType, const unsigned char* d, std::size_t n) {
      if (noteType != fvp::notes::kNoteResource || n < fvp::notes::kResourceHeader) return true;
      const std::size_t typeBytes = ReadU32(d + 12), nameBytes = ReadU32(d + 16), dataBytes = ReadU32(d + 20);
      const std::size_t dataAt = fvp::notes::kResourceHeader + fvp::notes::Pad4(typeBytes + nameBytes);
      // dataBytes is compared with what remains after dataAt rather than added to it, so a huge
      // length cannot wrap past n.
      if (typeBytes + nameBytes > n || dataAt > n || dataBytes > n - dataAt) return true;  // damaged: skipped
      anyResource = true;
      const unsigned char* texts = d + fvp::notes::kResourceHeader;
      if (!Matches(type, ReadU32(d), texts, typeBytes)) return true;
      typeSeen = true;
      if (!Matches(name, ReadU32(d + 4), texts + typeBytes, nameBytes)) return true;
      found = d;
      return false;
    });
  });
  if (found) return reinterpret_cast<HRSRC>(const_cast<unsigned char*>(found));
  // The error tells how far the search got: no readable notes, no resources at all, none of this
  // type, or none with this name.
  SetLastError(!loaded          ? ERROR_INVALID_HANDLE
               : !anyResource   ? ERROR_RESOURCE_DATA_NOT_FOUND
               : !typeSeen      ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                : ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HGLOBAL LoadResource(HMODULE hModule, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The handle is a descriptor found by FindResourceW, so the result points into the module's own
  // notes and nothing is copied.
  return const_cast<unsigned char*>(DataOf(reinterpret_cast<const unsigned char*>(hResInfo)));
}

LPVOID LockResource(HGLOBAL hResData) { return hResData; }

DWORD SizeofResource(HMODULE hModule, HRSRC hResInfo) {
  if (!hResInfo) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return ReadU32(reinterpret_cast<const unsigned char*>(hResInfo) + 20);
}

// LoadResource allocates nothing, so there is nothing to free.
BOOL FreeResource(HGLOBAL hResData) { return FALSE; }

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  lpBuffer[0] = L'\0';
  // The string id itself names the resource, and its data are UTF-8 text; if the lookup fails,
  // lpBuffer already holds an empty string.
  HRSRC found = FindResourceW(hInstance, MAKEINTRESOURCEW(uID), RT_STRING);
  if (!found) return 0;
  const auto* data = static_cast<const char*>(LockResource(LoadResource(hInstance, found)));
  const std::wstring text = fvp::WideFromUtf8(std::string_view(data, SizeofResource(hInstance, found)));
  // Truncates to cchBufferMax - 1 characters and always adds the terminator.
  const std::size_t count = std::min(text.size(), static_cast<std::size_t>(cchBufferMax - 1));
  text.copy(lpBuffer, count);
  lpBuffer[count] = L'\0';
  return static_cast<int>(count);
}
