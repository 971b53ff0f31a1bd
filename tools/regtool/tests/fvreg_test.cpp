// fvreg as a person runs it, and the text forms its export files use.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fvtest/ready_program.h"
#include "fvtest/second_user.h"
#include "fvtest/temp_root.h"
#include "platform/codec.h"
#include "platform/errors.h"
#include "platform/registry.h"
#include "reg_text.h"

namespace {

using Outcome = fvtest::ProgramOutput;

// Reads the whole file in binary mode, so the export's bytes, its UTF-8 and newlines included, are
// compared exactly as written.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class FvregTest : public fvtest::RootTest {
 protected:
  // The program name goes in front as the first argument; `input` is what the program reads on
  // standard input, which the import of "-" below relies on.
  Outcome Fvreg(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "fvreg");
    return fvtest::RunProgram(std::move(args), input);
  }
};

TEST_F(FvregTest, AddQueryExportDeleteImportRoundTrip) {
  // A key with braces and a four-digit last part, so both must pass through query, export and
  // import unchanged.
  const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";
  // Each add covers one form: quotes and a backslash in REG_SZ, the largest 64-bit number, hex
  // digits for binary, "\0" as the REG_MULTI_SZ separator, and -ve for the default value with
  // non-ASCII text.
  const std::vector<std::vector<std::string>> adds = {
      {"-v", "FriendlyName", "-d", "Brelt \"Folvanix\" 2650 \\ #1"},
      {"-v", "STI_ESC", "-t", "REG_DWORD", "-d", "0x1"},
      {"-v", "Big", "-t", "REG_QWORD", "-d", "18446744073709551615"},
      {"-v", "Blob", "-t", "REG_BINARY", "-d", "00ff10"},
      {"-v", "Path", "-t", "REG_EXPAND_SZ", "-d", "%ProgramData%\\Quendrale"},
      {"-v", "List", "-t", "REG_MULTI_SZ", "-d", "one\\0two"},
      {"-ve", "-d", "Grüße"},
  };
  for (const auto& opts : adds) {
    std::vector<std::string> args = {"add", key};
    args.insert(args.end(), opts.begin(), opts.end());
    Outcome r = Fvreg(args);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // A subkey whose name has a space; the query below must list it after the values.
  ASSERT_EQ(Fvreg({"add", key + "\\Device Parameters"}).code, 0);
  // A value only the API can make: an unterminated, odd-sized string.
  HKEY k = nullptr;
  // substr(5) drops the five characters "HKLM\" so the rest is opened under HKEY_LOCAL_MACHINE.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, fvp::WideFromUtf8(key.substr(5)).c_str(), 0, KEY_WRITE, &k),
            ERROR_SUCCESS);
  const wchar_t odd[] = L"abc";
  // Five bytes, 61,00,62,00,63 as the export shows them: no terminator and an odd size, which no
  // text form gives back, so export must fall back to hex(1).
  ASSERT_EQ(RegSetValueExW(k, L"Odd", 0, REG_SZ, reinterpret_cast<const BYTE*>(odd), 5), ERROR_SUCCESS);
  RegCloseKey(k);

  Outcome q = Fvreg({"query", key});
  ASSERT_EQ(q.code, 0) << q.err;
  // Query lines are four spaces, name, type and data, each separated by four spaces; numbers are
  // lowercase 0x-hex, binary is uppercase digits, the default value shows as (Default).
  EXPECT_NE(q.out.find("    STI_ESC    REG_DWORD    0x1\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("    Big    REG_QWORD    0xffffffffffffffff\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("    Blob    REG_BINARY    00FF10\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("    List    REG_MULTI_SZ    one\\0two\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("    (Default)    REG_SZ    Grüße\n"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("\\0000\\Device Parameters\n"), std::string::npos) << q.out;
  // The value name is matched without regard to case.
  Outcome one = Fvreg({"query", key, "-v", "friendlyname"});
  EXPECT_EQ(one.code, 0);
  EXPECT_NE(one.out.find("REG_SZ    Brelt \"Folvanix\" 2650 \\ #1\n"), std::string::npos) << one.out;

  std::string file = m_root.Path() + "/class.reg";
  // Exporting the parent key must take in the whole subtree, subkeys and the odd value included.
  ASSERT_EQ(Fvreg({"export", "HKLM\\SYSTEM", file}).code, 0);
  std::string exported = Slurp(file);
  // In the file, each quote and backslash of the data is escaped once more.
  EXPECT_NE(exported.find("\"FriendlyName\"=\"Brelt \\\"Folvanix\\\" 2650 \\\\ #1\"\n"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"Odd\"=hex(1):61,00,62,00,63\n"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"List\"=multi:\"one\",\"two\"\n"), std::string::npos) << exported;

  ASSERT_EQ(Fvreg({"delete", "HKLM\\SYSTEM"}).code, 0);
  Outcome gone = Fvreg({"query", key});
  EXPECT_EQ(gone.code, 1);
  // The deleted key is reported with exit code 1 and the error number 2 in the message.
  EXPECT_NE(gone.err.find("not found (2)"), std::string::npos) << gone.err;

  ASSERT_EQ(Fvreg({"import", file}).code, 0);
  Outcome again = Fvreg({"export", "HKLM\\SYSTEM"});
  ASSERT_EQ(again.code, 0);
  // Export with no file argument writes to standard output; it must match the first export byte
  // for byte, so import rebuilt every value, the hex(1) one included.
  EXPECT_EQ(again.out, exported);
  Outcome query2 = Fvreg({"query", key});
  EXPECT_EQ(query2.out, q.out);
}

TEST_F(FvregTest, DeletesValuesAndRefusesBadInput) {
  ASSERT_EQ(Fvreg({"add", "HKCU\\Software\\Quendrale", "-v", "NotAsking", "-t", "REG_DWORD", "-d", "2"}).code, 0);
  ASSERT_EQ(Fvreg({"add", "HKCU\\Software\\Quendrale", "-v", "Other", "-d", "x"}).code, 0);
  // Deleting a value matches its name without regard to case, as query does.
  ASSERT_EQ(Fvreg({"delete", "HKCU\\Software\\Quendrale", "-v", "notasking"}).code, 0);
  Outcome q = Fvreg({"query", "HKCU\\Software\\Quendrale"});
  EXPECT_EQ(q.out.find("NotAsking"), std::string::npos) << q.out;
  ASSERT_EQ(Fvreg({"delete", "HKCU\\Software\\Quendrale", "-va"}).code, 0);
  // After -va the key stays with no values, so query prints only its full name.
  EXPECT_EQ(Fvreg({"query", "HKCU\\Software\\Quendrale"}).out, "HKEY_CURRENT_USER\\Software\\Quendrale\n");

  // Every line must exit with 1 and say why on standard error: an unknown root, missing keys and
  // values, a number past 32 bits, a negative one, an odd count of hex digits, an unknown type,
  // missing or doubled options, and words a command does not take.
  const std::vector<std::vector<std::string>> bad = {
      {"query", "HKXX\\Software"},
      {"query", "HKCU\\Missing"},
      {"query", "HKCU\\Software\\Quendrale", "-v", "Missing"},
      {"add", "HKCU\\K", "-v", "D", "-t", "REG_DWORD", "-d", "0x100000000"},
      {"add", "HKCU\\K", "-v", "D", "-t", "REG_DWORD", "-d", "-1"},
      {"add", "HKCU\\K", "-v", "B", "-t", "REG_BINARY", "-d", "abc"},
      {"add", "HKCU\\K", "-v", "T", "-t", "REG_WHATEVER"},
      {"add", "HKCU\\K", "-v"},
      {"delete", "HKLM"},
      {"frobnicate", "HKCU"},
      {"import", "/nonexistent/file.reg"},
      {},
      // Numbers and names are read whole, and each command takes only its own words.
      {"add", "HKCU\\K", "-v", "D", "-t", "REG_DWORD", "-d", "5x"},
      {"add", "HKCU\\K", "-v", "D", "-t", "REG_DWORD", "-d", " 5"},
      {"add", "HKCU\\K", "-v", "D", "-t", "REG_DWORD", "-d", "+5"},
      {"add", "HKCU\\K", "-v", "D", "-t", "REG_DWORD", "-d", ""},
      {"add", "HKCU\\K", "-v", "D", "-t", "REG_QWORD", "-d", "0x"},
      {"add", "HKCU\\K", "-v", "D", "-v", "E"},
      {"add", "HKCU\\K", "-d", "data without a value"},
      {"add", "HKCU\\K", "-s"},
      {"query", "HKCU\\Software", "-d", "x"},
      {"query", "HKCU\\Software", "extra"},
      {"delete", "HKCU\\K", "-v", "A", "-va"},
      {"export", "HKCU\\Software", m_root.Path() + "/out.reg", "extra"},
      {"import", m_root.Path()},
      {"import", "/dev/null", "extra"},
  };
  for (const auto& args : bad) {
    Outcome r = Fvreg(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.code, 1) << shown;
    EXPECT_FALSE(r.err.empty()) << shown;
  }
  EXPECT_NE(Fvreg({"import", m_root.Path()}).err.find("a folder"), std::string::npos);
  // All of HKCU\K's adds above were refused, so checking the arguments must finish before the key
  // is made.
  EXPECT_EQ(Fvreg({"query", "HKCU\\K"}).code, 1) << "no refused add made its key";
  // Decimal is decimal, whatever its leading zeros.
  ASSERT_EQ(Fvreg({"add", "HKCU\\K", "-v", "D", "-t", "REG_DWORD", "-d", "010"}).code, 0);
  EXPECT_NE(Fvreg({"query", "HKCU\\K", "-v", "D"}).out.find("REG_DWORD    0xa\n"), std::string::npos);

  Outcome broken = Fvreg({"import", "-"}, "[HKCU\\Software\\T]\n\"A\"=dword:1\n\"B\"=dword:xyz\n");
  EXPECT_EQ(broken.code, 1);
  EXPECT_NE(broken.err.find("line 3"), std::string::npos) << broken.err;
}

// A machine folder that cannot be written now (a read-only mount, a folder
// and files made read-only) is still read; only a write fails. Root writes whatever
// the modes say, so the machine's owner here is the second user.
TEST_F(FvregTest, AReadOnlyMachineFolderIsStillRead) {
  FV_REQUIRE_SECOND_USER(owner);
  fvtest::ShareRoot(m_root);
  // The second user owns the root, so its writes are refused by the file modes below, which root
  // itself would not meet.
  ASSERT_EQ(::chown(m_root.Path().c_str(), owner.uid, owner.gid), 0);
  auto as = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "fvreg");
    return fvtest::RunAs(owner, std::move(args));
  };
  const auto added = as({"add", "HKLM\\SOFTWARE\\Quendrale", "-v", "Name", "-d", "Folvanix"});
  ASSERT_EQ(added.code, 0) << added.err;
  const std::string folder = m_root.Path() + "/registry";
  // The database file and its -wal and -shm companions become read-only, and the folder below
  // takes no new files.
  for (const char* file : {"/machine.db", "/machine.db-wal", "/machine.db-shm"})
    ASSERT_EQ(::chmod((folder + file).c_str(), 0444), 0) << file;
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const auto read = as({"query", "HKLM\\SOFTWARE\\Quendrale", "-v", "Name"});
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_NE(read.out.find("Folvanix"), std::string::npos) << read.out;
  const auto write = as({"add", "HKLM\\SOFTWARE\\Quendrale", "-v", "Other", "-d", "x"});
  EXPECT_EQ(write.code, 1) << write.out;
  // The refused write is reported as access denied with the error number 5.
  EXPECT_NE(write.err.find("access denied (5)"), std::string::npos) << write.err;
}

TEST(RegText, ValueLinesRoundTripAndBadLinesAreRefused) {
  struct Case {
    fvreg::Value value;
    std::string line;
  };
  auto u16 = [](const std::wstring& s) { return fvp::Utf16LeFromWide(s, true); };
  // Each case's line is the exact format and parses back to the same name, type and bytes; e.g.
  // dword bytes 01,02,03,04 are read little-endian as 04030201, and an empty name is written "@".
  const std::vector<Case> cases = {
      {{L"A", REG_SZ, u16(L"tab\there \"q\" \\")}, "\"A\"=\"tab\\there \\\"q\\\" \\\\\""},
      {{L"", REG_SZ, u16(L"")}, "@=\"\""},
      {{L"E", REG_EXPAND_SZ, u16(L"%X%")}, "\"E\"=expand:\"%X%\""},
      {{L"M", REG_MULTI_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}}, "\"M\"=multi:\"a\",\"b\""},
      {{L"M0", REG_MULTI_SZ, {0, 0, 0, 0}}, "\"M0\"=multi:"},
      {{L"D", REG_DWORD, {1, 2, 3, 4}}, "\"D\"=dword:04030201"},
      {{L"Q", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}}, "\"Q\"=qword:8000000000000001"},
      {{L"B", REG_BINARY, {}}, "\"B\"=hex:"},
      {{L"D3", REG_DWORD, {1, 2, 3}}, "\"D3\"=hex(4):01,02,03"},
      {{L"NUL", REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}}, "\"NUL\"=hex(1):61,00,00,00,62,00,00,00"},
      {{L"ctl", REG_SZ, u16(L"\x01")}, "\"ctl\"=hex(1):01,00,00,00"},
      {{L"lone", REG_SZ, {0x00, 0xD8, 0, 0}}, "\"lone\"=hex(1):00,d8,00,00"},
      {{L"odd type", 0x12345, {7}}, "\"odd type\"=hex(12345):07"},
      {{L"Ünï", REG_NONE, {}}, "\"Ünï\"=hex(0):"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fvreg::FormatValueLine(c.value), c.line);
    std::string error;
    auto parsed = fvreg::ParseValueLine(c.line, error);
    ASSERT_TRUE(parsed) << c.line << ": " << error;
    EXPECT_EQ(parsed->name, c.value.name) << c.line;
    EXPECT_EQ(parsed->type, c.value.type) << c.line;
    EXPECT_EQ(parsed->data, c.value.data) << c.line;
  }
  // Refused lines: an unquoted name, no "=", an unclosed quote, nine dword digits, one lone hex
  // digit, a type that is not plain hex digits, an unknown escape or prefix, and "@=" with no
  // data.
  for (const char* line : {"A=\"x\"", "\"A\"", "\"A\"=\"unterminated", "\"A\"=dword:123456789", "\"A\"=hex:0",
                           "\"A\"=hex(zz):00", "\"A\"=hex(+1):00", "\"A\"=hex( 1):00", "\"A\"=\"bad \\q escape\"", "\"A\"=what:1", "@="}) {
    std::string error;
    EXPECT_FALSE(fvreg::ParseValueLine(line, error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

}  // namespace
