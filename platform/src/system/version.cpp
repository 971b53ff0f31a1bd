// Version information read from a file's note, without loading the file.
#include "platform/version.h"

#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "notes.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/loader.h"

namespace {

using fvp::notes::ReadU16;
using fvp::notes::ReadU32;

// The block handed to callers: self-contained, so it can be copied.
//   u32 magic, u32 size (bytes valid), u16 language, u16 codePage, u32 count,
//   count times: u32 keyChars, u32 valueChars, key and value as wchar_t
//   with terminators.
constexpr DWORD kBlockMagic = 0x42565646;  // "FVVB"
// Magic, size, language with code page, and count add up to these 16 bytes. VerQueryValueW rejects
// any size smaller than this.
constexpr std::size_t kBlockHeader = 16;

struct VersionInfo {
  WORD language = 0;
  WORD codePage = 0;
  std::vector<std::pair<std::wstring, std::wstring>> strings;
};

// Reads the note: u16 language, u16 code page, u32 count, then per entry a u32 key byte count, a
// u32 value byte count and the UTF-8 bytes, padded to 4. A count larger than the entries present
// returns false.
bool ParseVersionNote(const unsigned char* d, std::size_t n, VersionInfo* out) {
  if (n < 8) return false;
  out->language = ReadU16(d);
  out->codePage = ReadU16(d + 2);
  std::uint32_t count = ReadU32(d + 4);
  std::size_t pos = 8;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (n - pos < 8) return false;
    std::size_t keyBytes = ReadU32(d + pos), valueBytes = ReadU32(d + pos + 4);
    pos += 8;
    // Written as subtractions from n so that the check itself cannot overflow. This relies on pos
    // never exceeding n.
    if (keyBytes > n - pos || valueBytes > n - pos - keyBytes) return false;
    auto text = [&](std::size_t at, std::size_t len) {
      return fvp::WideFromUtf8(std::string_view(reinterpret_cast<const char*>(d + at), len));
    };
    out->strings.emplace_back(text(pos, keyBytes), text(pos + keyBytes, valueBytes));
    pos = fvp::notes::Pad4(pos + keyBytes + valueBytes);
    // Padding after the last entry can step past n; the clamp keeps n - pos from wrapping on the
    // next check.
    if (pos > n) pos = n;
  }
  return true;
}

// Finds the file (by path, or by name as LoadLibraryW would) and builds
// its block; false with the last error set.
bool BuildBlock(LPCWSTR file, std::vector<unsigned char>* block) {
  if (!file || !*file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::wstring_view name(file);
  std::string path;
  if (name.find_first_of(L"\\/") != std::wstring_view::npos) {
    path = fvp::NativePath(name);
    // Runs a walk that stops at the first note, only to learn whether a file exists at the path.
    if (fvp::notes::ForEachFileNote(path, [](auto, auto, auto) { return false; }) == fvp::notes::FileNotes::kNoFile)
      path = fvp::FindLibraryFile(name);  // "x.dll" may stand for "x.so"
  } else {
    path = fvp::FindLibraryFile(name);
  }
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  VersionInfo info;
  bool have = false;
  // The callback returns true to continue the walk. The first version note that parses ends it,
  // and a malformed one lets the walk go on to later notes.
  auto result = fvp::notes::ForEachFileNote(path, [&](std::uint32_t type, const unsigned char* d, std::size_t n) {
    if (type != fvp::notes::kNoteVersion) return true;
    have = ParseVersionNote(d, n, &info);
    return !have;
  });
  if (result == fvp::notes::FileNotes::kNoFile) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  if (!have) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return false;
  }
  // Copies the value's bytes in host order.
  auto put32 = [&](std::uint32_t v) { block->insert(block->end(), reinterpret_cast<unsigned char*>(&v), reinterpret_cast<unsigned char*>(&v) + 4); };
  auto putText = [&](const std::wstring& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.c_str());
    block->insert(block->end(), p, p + (s.size() + 1) * sizeof(wchar_t));
  };
  block->clear();
  put32(kBlockMagic);
  put32(0);  // size, below
  // Puts the language in the low 16 bits and the code page in the high 16 bits. The Translation
  // query hands these four bytes back unchanged.
  put32(static_cast<std::uint32_t>(info.language) | static_cast<std::uint32_t>(info.codePage) << 16);
  put32(static_cast<std::uint32_t>(info.strings.size()));
  for (auto& [key, value] : info.strings) {
    // The block counts wchar_t units without the terminator, while the note counted UTF-8 bytes.
    put32(static_cast<std::uint32_t>(key.size()));
    put32(static_cast<std::uint32_t>(value.size()));
    putText(key);
    putText(value);
  }
  std::uint32_t size = static_cast<std::uint32_t>(block->size());
  // The size field is patched last, once every entry has been appended.
  std::memcpy(block->data() + 4, &size, 4);
  return true;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

// Splits on backslashes only and drops empty parts, so "\VarFileInfo\Translation" gives two parts
// and "a\\b\" gives "a" and "b". Testing start <= size lets the last segment through.
std::vector<std::wstring_view> SplitPath(std::wstring_view path) {
  std::vector<std::wstring_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L'\\', start);
    if (end == std::wstring_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  // The handle is always set to 0. The full block is built just to measure it.
  if (lpdwHandle) *lpdwHandle = 0;
  std::vector<unsigned char> block;
  if (!BuildBlock(lptstrFilename, &block)) return 0;
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<unsigned char> block;
  if (!BuildBlock(lptstrFilename, &block)) return FALSE;
  // The header is the least that VerQueryValueW can check, so anything shorter is refused.
  if (dwLen < kBlockHeader) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // A short buffer gets the part that fits, marked as such, so that a
  // query never reads past what was copied.
  DWORD copied = std::min<DWORD>(dwLen, static_cast<DWORD>(block.size()));
  std::memcpy(block.data() + 4, &copied, 4);
  std::memcpy(lpData, block.data(), copied);
  return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer) return FALSE;
  const auto* b = static_cast<const unsigned char*>(pBlock);
  // The size in the header bounds every later read, so a block truncated by GetFileVersionInfoW is
  // walked only as far as it was copied.
  if (ReadU32(b) != kBlockMagic) return FALSE;
  const std::size_t size = ReadU32(b + 4);
  if (size < kBlockHeader) return FALSE;
  auto parts = SplitPath(lpSubBlock);

  if (parts.size() == 2 && EqualNoCase(parts[0], L"VarFileInfo") && EqualNoCase(parts[1], L"Translation")) {
    *lplpBuffer = const_cast<unsigned char*>(b + 8);
    if (puLen) *puLen = 4;
    return TRUE;
  }
  if (parts.size() != 3 || !EqualNoCase(parts[0], L"StringFileInfo") || parts[1].size() != 8) return FALSE;
  wchar_t expected[9];
  // Lowercase hex, language first, then code page: 0x0012 and 0x0034 give "00120034". The
  // case-insensitive comparison also accepts uppercase digits.
  std::swprintf(expected, 9, L"%04x%04x", ReadU16(b + 8), ReadU16(b + 10));
  if (!EqualNoCase(parts[1], expected)) return FALSE;

  const std::size_t count = ReadU32(b + 12);
  std::size_t pos = kBlockHeader;
  for (std::size_t i = 0; i < count; ++i) {
    if (size - pos < 8) return FALSE;
    const std::size_t keyChars = ReadU32(b + pos), valueChars = ReadU32(b + pos + 4);
    pos += 8;
    const std::size_t room = (size - pos) / sizeof(wchar_t);
    // room counts the wchar_t units left. The key needs keyChars + 1 and the value valueChars + 1.
    // With room 10 and keyChars 3, valueChars can be at most 5, for 3 + 1 + 5 + 1 = 10 units.
    if (keyChars >= room || valueChars >= room - keyChars - 1) return FALSE;
    const auto* key = reinterpret_cast<const wchar_t*>(b + pos);
    const auto* value = key + keyChars + 1;
    if (EqualNoCase(std::wstring_view(key, keyChars), parts[2])) {
      *lplpBuffer = const_cast<wchar_t*>(value);
      // The length reported counts the value's terminator.
      if (puLen) *puLen = static_cast<UINT>(valueChars + 1);
      return TRUE;
    }
    pos += (keyChars + valueChars + 2) * sizeof(wchar_t);
  }
  return FALSE;
}
