/*
 * Checks version-information reads, both through direct calls to the size, block and query
 * functions and in the way ReadFileVersion does it, through Version.dll loaded at run time.
 * ReadFileVersion returns "X, X, X, X" when any step fails, which lets the tests tell a failed
 * read from a version that was found. The tests cover lookup by full path and by a bare name found
 * through the Path variable, queries regardless of case, cut or foreign blocks, and files with no
 * version data.
 */
#include "platform/version.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fixtures.h"
#include "fvtest/temp_root.h"
#include "platform/env.h"
#include "platform/errors.h"
#include "platform/loader.h"

namespace {

using systest::Wide;

// The product's way: Version.dll bound at run time, the first translation,
// then the FileVersion string of that translation.
std::wstring ReadFileVersion(const std::wstring& file) {
  HMODULE version = LoadLibraryW(L"Version.dll");
  if (!version) return L"no Version.dll";
  auto size = reinterpret_cast<decltype(&GetFileVersionInfoSizeW)>(GetProcAddress(version, "GetFileVersionInfoSizeW"));
  auto info = reinterpret_cast<decltype(&GetFileVersionInfoW)>(GetProcAddress(version, "GetFileVersionInfoW"));
  auto query = reinterpret_cast<decltype(&VerQueryValueW)>(GetProcAddress(version, "VerQueryValueW"));
  std::wstring result = L"X, X, X, X";
  DWORD handle = 0;
  // The size is asked for only when all three functions were found; 0 skips the rest and keeps the
  // placeholder.
  DWORD bytes = size && info && query ? size(file.c_str(), &handle) : 0;
  std::vector<unsigned char> block(bytes);
  void* p = nullptr;
  UINT len = 0;
  if (bytes && info(file.c_str(), handle, bytes, block.data()) &&
      query(block.data(), L"\\VarFileInfo\\Translation", &p, &len) && len >= 4) {
    const WORD* pair = static_cast<const WORD*>(p);
    wchar_t sub[64];
    // The hex digits are written in lower case here, while BlockAnswersTranslationAndStrings uses
    // upper case, so table names must match regardless of case.
    std::swprintf(sub, 64, L"\\StringFileInfo\\%04x%04x\\FileVersion", pair[0], pair[1]);
    if (query(block.data(), sub, &p, &len)) result = static_cast<const wchar_t*>(p);
  }
  FreeLibrary(version);
  return result;
}

class VersionTest : public fvtest::RootTest {};

TEST_F(VersionTest, FileVersionReadsByPathAndByBareName) {
  EXPECT_EQ(ReadFileVersion(Wide(systest::ModulePath())), L"5, 1, 13, 3160");
  // The running test program carries its own version, distinct from the module's.
  EXPECT_EQ(ReadFileVersion(Wide(std::filesystem::read_symlink("/proc/self/exe").string())), L"1, 0, 0, 1");

  // Bare names are then found through the Path variable, with either extension.
  fvp::EnvSet("Path", systest::FixtureDir());
  EXPECT_EQ(ReadFileVersion(L"SysFixModule.dll"), L"5, 1, 13, 3160");
  EXPECT_EQ(ReadFileVersion(L"SysFixModule.so"), L"5, 1, 13, 3160");
  EXPECT_EQ(GetModuleHandleW(L"SysFixModule.dll"), nullptr);  // found, never loaded
}

TEST_F(VersionTest, BlockAnswersTranslationAndStrings) {
  const std::wstring file = Wide(systest::ModulePath());
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, block.data()));

  void* p = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &p, &len));
  // One translation pair of two WORDs is 4 bytes.
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(static_cast<const WORD*>(p)[0], 0x0409);
  EXPECT_EQ(static_cast<const WORD*>(p)[1], 0x04B0);

  // The key is written in lower case here, yet it still matches ProductVersion.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\productversion", &p, &len));
  EXPECT_STREQ(static_cast<const wchar_t*>(p), L"5, 1, 0, 0");
  EXPECT_EQ(len, 11u);  // characters with the terminator
  // A code page not in the block, a string the block lacks, the root and the bare VarFileInfo node
  // must all fail.
  for (const wchar_t* missing : {L"\\StringFileInfo\\040904e4\\FileVersion", L"\\StringFileInfo\\040904b0\\Comments",
                                 L"\\", L"\\VarFileInfo"})
    EXPECT_FALSE(VerQueryValueW(block.data(), missing, &p, &len)) << fvp::Utf8FromWide(missing);
}

TEST_F(VersionTest, CutOrForeignBlocksAreRefused) {
  const std::wstring file = Wide(systest::ModulePath());
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), nullptr);
  // The last string (ProductVersion) does not fit: it is refused, the
  // first still answers; nothing is read past the copied part.
  std::vector<unsigned char> cut(size - 4, 0xEE);
  ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size - 4, cut.data()));
  void* p = nullptr;
  UINT len = 0;
  EXPECT_TRUE(VerQueryValueW(cut.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &p, &len));
  EXPECT_FALSE(VerQueryValueW(cut.data(), L"\\StringFileInfo\\040904b0\\ProductVersion", &p, &len));

  // 64 zero bytes are not a valid block.
  std::vector<unsigned char> zeros(64, 0);
  EXPECT_FALSE(VerQueryValueW(zeros.data(), L"\\VarFileInfo\\Translation", &p, &len));
}

TEST_F(VersionTest, FilesWithoutVersionInformation) {
  // A library without a version block, a text file and a cut ELF file.
  std::string text = m_root.Path() + "/notes.txt";
  std::ofstream(text) << "no version here";
  std::string cutElf = m_root.Path() + "/Cut.so";
  {
    std::ifstream in(systest::ModulePath(), std::ios::binary);
    // Keeps only the first 200 bytes of the module, so the file starts like it but is cut short.
    std::vector<char> head(200);
    in.read(head.data(), head.size());
    std::ofstream(cutElf, std::ios::binary).write(head.data(), head.size());
  }
  struct Case {
    std::string file;
    DWORD error;
  };
  const Case cases[] = {
      {systest::RefusePath(), ERROR_RESOURCE_TYPE_NOT_FOUND},
      {text, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {cutElf, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {m_root.Path() + "/Missing.dll", ERROR_FILE_NOT_FOUND},
      {"NoSuchLibrary.dll", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    // Files that exist but carry no version block report ERROR_RESOURCE_TYPE_NOT_FOUND; missing
    // ones, by path or by bare name, report ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetFileVersionInfoSizeW(Wide(c.file).c_str(), nullptr), 0u) << c.file;
    EXPECT_EQ(GetLastError(), c.error) << c.file;
    // ReadFileVersion then keeps its placeholder.
    EXPECT_EQ(ReadFileVersion(Wide(c.file)), L"X, X, X, X");
  }
}

}  // namespace
