// An options file (HWProps.ini and its kind) as a user or another program
// left it: every read stays inside its buffer and ends with a terminator,
// whatever the file holds, and a value written into it reads back.
//
// Input: a selector byte (which section and key the reads ask for, and the
// buffer size), then the file's bytes. The file is rewritten in place for
// each input; everything else is set up once.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/codec.h"
#include "platform/profile.h"

namespace {

const wchar_t* const kSections[] = {L"TWAIN", L"twain", L"", L"Driver Options"};
const wchar_t* const kKeys[] = {L"TWAIN_AutoXfer", L"DEFAULT_WIA_UI", L"", L"x"};
constexpr DWORD kSizes[] = {1, 2, 16, 1024};

// In memory where there is a tmpfs: a disk file system writes a truncated
// or replaced file back at once, which would make the run a disk benchmark.
const std::wstring& FileName() {
  static const std::wstring name = [] {
    static std::string folder = "/dev/shm/fv2650-profile-fuzz-" + std::to_string(::getpid());
    if (::mkdir(folder.c_str(), 0700) == 0) {
      std::atexit([] { std::filesystem::remove_all(folder); });
    } else {
      const char* root = std::getenv("FV2650_ROOT");
      folder = root && *root ? root : "/tmp";
    }
    return fvp::WideFromUtf8(folder + "/HWProps.ini");
  }();
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pick = data[0];
  {
    std::ofstream file(fvp::Utf8FromWide(FileName()), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  const wchar_t* section = kSections[pick & 3];
  const wchar_t* key = kKeys[(pick >> 2) & 3];
  const DWORD capacity = kSizes[(pick >> 4) & 3];

  // Exactly `capacity` characters, so the sanitizer sees a write past them.
  auto* buffer = new wchar_t[capacity];
  std::wmemset(buffer, L'#', capacity);
  const DWORD n = ::GetPrivateProfileStringW(section, key, L"fallback", buffer, capacity, FileName().c_str());
  if (n >= capacity || buffer[n] != 0) std::abort();
  delete[] buffer;
  ::GetPrivateProfileIntW(section, key, 7, FileName().c_str());

  // A value written reads back as written, and the file still reads.
  if (pick & 0x40) {
    if (::WritePrivateProfileStringW(L"TWAIN", L"TWAIN_AutoXfer", L"1", FileName().c_str()) &&
        ::GetPrivateProfileIntW(L"TWAIN", L"TWAIN_AutoXfer", 5, FileName().c_str()) != 1)
      std::abort();
  }
  return 0;
}
