// Files by path: attributes, and copies that never overwrite by accident
// nor leave half a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/fileapi.h"

namespace {

// Every helper resolves names under the per-test temporary root. Path gives the wide form the
// Windows-style calls take, while Put and Get move bytes through the narrow path, so contents are
// checked apart from the API under test.
class FileApiTest : public fvtest::RootTest {
 protected:
  std::wstring Path(const std::string& name) const { return fvp::WidePath(m_root.Path() + "/" + name); }
  void Put(const std::string& name, const std::string& text) const {
    std::ofstream(m_root.Path() + "/" + name, std::ios::binary) << text;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(m_root.Path() + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(FileApiTest, AttributesTellFoldersFilesAndWhatIsMissing) {
  Put("file", "x");
  EXPECT_EQ(::GetFileAttributesW(Path("").c_str()), FILE_ATTRIBUTE_DIRECTORY);
  // Masking off the read-only bit lets the check hold whatever permissions the new file gets; what
  // remains must be exactly the normal-file attribute.
  EXPECT_EQ(::GetFileAttributesW(Path("file").c_str()) & ~FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(::GetFileAttributesW(Path("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A missing last component reports file-not-found, while a missing folder along the way reports
  // path-not-found.
  EXPECT_EQ(::GetFileAttributesW(Path("no/such/file").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // Windows separators reach the same file.
  const std::wstring windows = fvp::WidePath(m_root.Path()) + L"\\file";
  EXPECT_NE(::GetFileAttributesW(windows.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileApiTest, ACopyThatMustNotOverwriteLeavesAnExistingTargetAlone) {
  const std::string big(200000, 'b');
  Put("source", big);
  // TRUE asks the copy to fail if the target exists; "copy" does not exist yet, so all 200000
  // bytes must arrive.
  ASSERT_TRUE(::CopyFileW(Path("source").c_str(), Path("copy").c_str(), TRUE));
  EXPECT_EQ(Get("copy"), big);
  Put("kept", "own");
  EXPECT_FALSE(::CopyFileW(Path("source").c_str(), Path("kept").c_str(), TRUE));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(Get("kept"), "own");
  // Nor through a link planted in its place.
  ASSERT_EQ(::symlink((m_root.Path() + "/kept").c_str(), (m_root.Path() + "/link").c_str()), 0);
  // The link resolves to the existing "kept", so the no-overwrite copy must fail rather than write
  // through it.
  EXPECT_FALSE(::CopyFileW(Path("source").c_str(), Path("link").c_str(), TRUE));
  EXPECT_EQ(Get("kept"), "own");

  // With FALSE overwriting is allowed, so the same target now takes the whole source.
  EXPECT_TRUE(::CopyFileW(Path("source").c_str(), Path("kept").c_str(), FALSE));
  EXPECT_EQ(Get("kept"), big);
}

TEST_F(FileApiTest, ACopyFromNothingOrAFolderFailsWithoutATarget) {
  EXPECT_FALSE(::CopyFileW(Path("missing").c_str(), Path("copy").c_str(), TRUE));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::filesystem::create_directory(m_root.Path() + "/folder");
  // A folder as source is refused with access-denied even when overwriting is allowed, and none of
  // the failed copies creates "copy".
  EXPECT_FALSE(::CopyFileW(Path("folder").c_str(), Path("copy").c_str(), FALSE));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(std::filesystem::exists(m_root.Path() + "/copy"));
  // A null source name is a parameter error, checked before any file is touched.
  EXPECT_FALSE(::CopyFileW(nullptr, Path("copy").c_str(), TRUE));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
