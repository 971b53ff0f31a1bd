// The per-block metadata documents against golden documents, byte for byte:
// front and back, simplex and duplex, middle blocks and image ends, JPEG,
// single-channel pixels, control sheets, patch codes, a deferred device
// condition, sheets to drop and gamma; several blocks of one session and
// sessions that change the settings. Then the failures: the lines logged,
// each block again, and no document.
//
// The golden file (metadata_golden.txt) holds a case's name and its
// document on one line each (carriage return, line feed and backslash
// written as "\r", "\n" and "\\"); it was taken from the driver when it
// still set every value through the XML store. FV_UPDATE_GOLDEN=1 writes
// it anew from what the driver gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/CQRNFolvanixLLD.h"
#include "fvlogtest/recording_sink.h"
#include "fvsim/scanner.h"
#include "fvtest/settings_request.h"
#include "fvtest/temp_root.h"
#include "log/LogInterface.h"
#include "platform/codec.h"
#include "tests/fresh_process.h"

namespace {

// The error lines of `GenerateMetaData` since the last call.
std::vector<std::wstring> TakeMetaLines(fvlogtest::RecordingSink& sink) {
  std::vector<std::wstring> meta;
  for (auto& line : sink.TakeMessages())
    if (line.rfind(L"GenerateMetaData failed because ", 0) == 0) meta.push_back(std::move(line));
  return meta;
}

// What a session is prepared with.
struct Session {
  const char* sides;  // "front", "duplex"
  const char* frontType;
  const char* backType;
  int dpi;
  bool jpeg;
  BYTE gamma;  // byGammaCorrection of both windows
  BYTE excludeSeparation, excludeControl, excludePatch;
  // Changes the session's settings text after the copy; null: none.
  std::wstring (*edit)(std::wstring) = nullptr;

  bool operator==(const Session&) const = default;
};

// One block: the session state after Read counted it.
struct BlockState {
  bool back;
  DWORD bytes;
  bool end;
  DWORD page, imageCount;
  DWORD sideLines, sideTotal;
  DWORD controlFront = 0, controlBack = 0, patchFront = 0, patchBack = 0;
  LONG deferred = 0;  // m_errDFDErrWait
};

class TestLLD : public CScannerLLD {
 public:
  using CScannerLLD::CScannerLLD;

  // Starts a session as PrepareScan does, from the settings and the
  // records the request gave, with the session's own flags.
  bool Begin(const Session& s) {
    const std::wstring request = Request(s);
    const LLDError set = SetScannerCurrentString(request.c_str());
    if (set != errOK && set != errValueAdjusted) return false;
    WindowDescriptor* windows = m_Settings.GetWindowDescription();
    windows[0].byGammaCorrection = windows[1].byGammaCorrection = s.gamma;
    DocumentSourceFlags& source = m_Settings.m_SourceFlags[m_Settings.m_bSecondSourceActive ? 1 : 0];
    source.byExcludeSeparationSheet = s.excludeSeparation;
    source.byExcludeControlSheet = s.excludeControl;
    source.byExcludePatchSheet = s.excludePatch;
    if (CopySessionSettings() != errOK) return false;
    if (s.edit) UseSessionSettings(s.edit(SessionSettings()));
    // The device's geometry: a 1.9 inch line at the window's resolution.
    for (int side = 0; side < 2; ++side) {
      const WindowDescriptor& w = m_SessionWindows[side];
      m_dwSidePixelsPerLine[side] = 19u * w.wXRes / 10u;
      m_dwSideBytesPerLine[side] = BytesPerLineOf(w.byBitsPerPixel, m_dwSidePixelsPerLine[side]);
    }
    return true;
  }
  // Replaces the session's settings text, as a new session would.
  void UseSessionSettings(const std::wstring& text) {
    ::SysFreeString(m_strSessionSettings);
    m_strSessionSettings = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    ForgetSessionForms();
  }
  std::wstring SessionSettings() const { return m_strSessionSettings ? m_strSessionSettings : L""; }
  void UseTemplate(UINT id) { m_uMetaDataResource = id; }

  // The block's document; false when GenerateMetaData failed (then the
  // out pointer must be null).
  bool Describe(const BlockState& b, std::wstring* document, const wchar_t* sourceId = L"ADF") {
    const int side = b.back ? 1 : 0;
    m_bBackSide = static_cast<BYTE>(side);
    SelectSideGeometry(side);
    (side ? m_dwLinesBack : m_dwLinesFront) = b.sideLines;
    (side ? m_dwTotalBack : m_dwTotalFront) = b.sideTotal;
    m_dwPageNumber = b.page;
    m_dwImageCount = b.imageCount;
    m_dwControlSheetFront = b.controlFront;
    m_dwControlSheetBack = b.controlBack;
    m_dwPatchCodeFront = b.patchFront;
    m_dwPatchCodeBack = b.patchBack;
    m_errDFDErrWait = b.deferred;
    BSTR meta = reinterpret_cast<BSTR>(1);  // must be set to null first
    const bool ok = GenerateMetaData(b.bytes, b.end, &meta, sourceId, b.back);
    if (!ok) {
      EXPECT_EQ(meta, nullptr);
      ::SysFreeString(meta);
      return false;
    }
    document->assign(meta, ::SysStringLen(meta));
    ::SysFreeString(meta);
    return true;
  }

 private:
  static std::wstring Request(const Session& s) {
    fvtest::AdfRequest r;
    r.front = {true, s.frontType, s.dpi, s.jpeg};
    r.back = {std::string(s.sides) == "duplex", s.backType, s.dpi, s.jpeg};
    return fvtest::SettingsRequest(r);
  }
};

class MetaData : public fvtest::RootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lldtest::FreshDriverProcess());
    g_LogObject.Set(m_sink);
    m_sim = fvsim::SimulatedScanner::Start({});
    ASSERT_TRUE(m_sim);
    m_lld = std::make_unique<TestLLD>(m_sim->InterfacePath());
    ASSERT_EQ(m_lld->OpenScanner(), errOK);
  }
  void TearDown() override {
    m_lld.reset();
    m_sim.reset();
    g_LogObject.Take();
  }

  std::shared_ptr<fvlogtest::RecordingSink> m_sink =
      std::make_shared<fvlogtest::RecordingSink>(fvlogtest::Levels::AllOn);
  std::unique_ptr<fvsim::SimulatedScanner> m_sim;
  std::unique_ptr<TestLLD> m_lld;
};

constexpr BYTE kSent = 0x80;  // gamma tables sent: GammaApplied stays 0
constexpr BYTE kNotSent = 0x00;

const Session kGrayFront{"front", "Gray", "Gray", 100, false, kSent, 0, 0, 0};
const Session kColorGrayDuplex{"duplex", "Color", "Gray", 300, false, kNotSent, 0, 0, 0};
const Session kJpegDuplex{"duplex", "Color", "Color", 200, true, kSent, 0, 0, 0};
const Session kMonoDropping{"duplex", "Mono", "Mono", 200, false, kNotSent, 1, 1, 1};
const Session kGrayDuplexKept{"duplex", "Gray", "Gray", 150, false, kSent, 0, 0, 0};

// Replaces every `from` in `text`.
std::wstring Replaced(std::wstring text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::wstring::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// IDs and values with the characters markup escapes, and others beyond
// ASCII.
std::wstring OddTexts(std::wstring text) {
  text = Replaced(text, L"ID=\"Gray1\"", L"ID=\"G&amp;r&lt;a&gt;y&#xD;&#x9;1\"");
  text = Replaced(text, L"ID=\"Front1\"", L"ID=\"Fr&apos;\u00f6nt\"");
  text = Replaced(text, L">TopDown</Value>", L">Top&amp;Down&gt;&lt;&#xD;\t\n</Value>");
  return Replaced(text, L">BlackIsZero</Value>", L">Bl\u00e4ck\U0001F600</Value>");
}
const Session kOddTexts{"front", "Gray", "Gray", 100, false, kSent, 0, 0, 0, OddTexts};

struct Case {
  const char* name;
  const Session* session;
  BlockState block;
};

// In this order on one driver object: sessions follow each other, and the
// blocks of a session share it. The block sizes are whole lines of the
// session's geometry (190, 570 and 300 bytes per line at 100, 300 and
// 200 dpi; 1-bit lines of 47 bytes at 200 dpi).
const Case kCases[] = {
    {"gray front, first block", &kGrayFront, {false, 19000, false, 1, 1, 100, 19000}},
    {"gray front, middle block", &kGrayFront, {false, 19000, false, 1, 1, 200, 38000}},
    {"gray front, image end", &kGrayFront, {false, 9690, true, 1, 2, 251, 47690}},
    {"gray front, second sheet", &kGrayFront, {false, 19000, false, 2, 2, 100, 19000}},
    {"duplex colour front, middle", &kColorGrayDuplex, {false, 57000, false, 1, 1, 100, 57000}},
    {"duplex gray back, middle", &kColorGrayDuplex, {true, 28500, false, 1, 1, 50, 28500}},
    {"duplex colour front, end, front control sheet Simplex",
     &kColorGrayDuplex,
     {false, 5700, true, 1, 2, 110, 62700, 0x0002, 0}},
    {"duplex gray back, end, front control sheet Simplex",
     &kColorGrayDuplex,
     {true, 2850, true, 1, 3, 55, 31350, 0x0002, 0}},
    {"duplex back, end, back control sheet only (User Setting 5), unknown patch code",
     &kColorGrayDuplex,
     {true, 2850, true, 2, 5, 55, 31350, 0, 0x0504, 0, 99}},
    {"duplex front, end, unknown control sheet, double feed going on",
     &kColorGrayDuplex,
     {false, 5700, true, 3, 6, 10, 5700, 0x0777, 0, 0, 0, 70}},
    {"jpeg front, middle", &kJpegDuplex, {false, 10000, false, 1, 1, 0, 10000}},
    {"jpeg back, middle", &kJpegDuplex, {true, 7000, false, 1, 1, 0, 7000}},
    {"jpeg front, end, folded corner", &kJpegDuplex, {false, 1234, true, 1, 2, 560, 11234, 0, 0, 0, 0, 72}},
    {"mono, separation and patch T with every exclusion: front end",
     &kMonoDropping,
     {false, 4700, true, 1, 2, 100, 4700, 0x0001, 0, 84, 0}},
    {"mono, separation and patch T with every exclusion: back end",
     &kMonoDropping,
     {true, 4700, true, 1, 3, 100, 4700, 0x0001, 0, 84, 0}},
    {"mono, patch 2 and 3, control sheet Gray, drop control sheets",
     &kMonoDropping,
     {false, 470, true, 2, 4, 10, 470, 0x0105, 0x0105, 50, 51}},
    {"mono back, patch 3 on the back",
     &kMonoDropping,
     {true, 470, true, 2, 5, 10, 470, 0x0105, 0x0105, 50, 51}},
    {"gray duplex, marks kept: separation and patch",
     &kGrayDuplexKept,
     {false, 2850, true, 1, 2, 10, 2850, 0x0001, 0x0001, 84, 84}},
    {"gray front again after other sessions", &kGrayFront, {false, 190, false, 7, 9, 1, 190}},
    {"escaped and wide texts, middle", &kOddTexts, {false, 1900, false, 1, 1, 10, 1900}},
    {"escaped and wide texts, end", &kOddTexts, {false, 1900, true, 1, 2, 20, 3800, 0x0102, 0, 51, 0, 70}},
};

std::string GoldenPath() { return FV_META_GOLDEN; }

// "\r" and "\n" as two characters each, and "\\" for a backslash.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

// Lines of "name" then "document", escaped.
std::map<std::string, std::string> ReadGolden() {
  std::map<std::string, std::string> golden;
  std::ifstream in(GoldenPath(), std::ios::binary);
  std::string name, document;
  while (std::getline(in, name) && std::getline(in, document)) golden[name] = Unescape(document);
  return golden;
}

TEST_F(MetaData, EveryCaseGivesItsGoldenDocument) {
  const bool update = std::getenv("FV_UPDATE_GOLDEN") != nullptr;
  const auto golden = ReadGolden();
  std::ostringstream written;
  const Session* session = nullptr;
  for (const Case& c : kCases) {
    if (!session || !(*session == *c.session)) {
      ASSERT_TRUE(m_lld->Begin(*c.session)) << c.name;
      session = c.session;
    }
    std::wstring document;
    ASSERT_TRUE(m_lld->Describe(c.block, &document)) << c.name;
    const std::string text = fvp::Utf8FromWide(document);
    written << c.name << '\n' << Escape(text) << '\n';
    if (update) continue;
    const auto it = golden.find(c.name);
    ASSERT_NE(it, golden.end()) << "no golden document for: " << c.name;
    EXPECT_EQ(text, it->second) << c.name;
  }
  if (update) {
    std::ofstream(GoldenPath(), std::ios::binary) << written.str();
    GTEST_SKIP() << "wrote " << GoldenPath();
  }
  EXPECT_EQ(golden.size(), std::size(kCases)) << "a golden document without its case";
}

// ---- Failures ------------------------------------------------------------------------

// The lines one failing block logs, and that the next block logs them again.
struct Failure {
  const char* what;
  std::function<void(TestLLD&)> arrange;
  const wchar_t* sourceId;
  bool back;
  std::vector<std::wstring> lines;
  bool described;  // true: the lines are logged and the document is still made
};

// Removes every element `name` with its content from the text.
std::wstring Without(std::wstring text, const std::wstring& name) {
  const std::wstring open = L"<" + name + L">", close = L"</" + name + L">";
  for (size_t at; (at = text.find(open)) != std::wstring::npos;) {
    const size_t end = text.find(close, at);
    if (end == std::wstring::npos) break;
    text.erase(at, end + close.size() - at);
  }
  return text;
}

TEST_F(MetaData, AFailedStepLogsItsLineForEveryBlockAndGivesNoDocument) {
  const std::wstring kFailed = L"GenerateMetaData failed because ";
  auto session = [](const Session& s) { return [s](TestLLD& lld) { ASSERT_TRUE(lld.Begin(s)); }; };
  auto edited = [](const Session& s, std::wstring (*edit)(std::wstring)) {
    return [s, edit](TestLLD& lld) {
      ASSERT_TRUE(lld.Begin(s));
      lld.UseSessionSettings(edit(lld.SessionSettings()));
    };
  };
  const Failure failures[] = {
      {"no session yet", [](TestLLD&) {}, L"ADF", false, {kFailed + L"GetCurrent() failed"}, false},
      {"no template",
       [&](TestLLD& lld) {
         session(kGrayFront)(lld);
         lld.UseTemplate(999);
       },
       L"ADF",
       false,
       {kFailed + L"GetXMLfromResources() failed"},
       false},
      {"the template comes back",
       [&](TestLLD& lld) {
         lld.UseTemplate(120);
         session(kGrayFront)(lld);
       },
       L"ADF",
       false,
       {},
       true},
      {"settings that do not parse",
       [](TestLLD& lld) { lld.UseSessionSettings(L"<Scanner><Doc"); },
       L"ADF",
       false,
       {kFailed + L"SeekRootNode() failed"},
       false},
      {"an unknown document source",
       session(kGrayFront),
       L"Flatbed",
       false,
       {kFailed + L"SetContext(//Item[@Name=\"DocumentSource\"][@ID=\"Flatbed\"]) failed"},
       false},
      {"the back of a front-only session",
       session(kGrayFront),
       L"ADF",
       true,
       {kFailed + L"SetContext(.//Item[@Name=\"ImageSource\"][@Type=\"Back\"][@IsSet=\"true\"]) failed"},
       false},
      {"no set stream",
       edited(kGrayFront,
              [](std::wstring t) {
                return Replaced(t, L"ID=\"Gray1\" Type=\"Gray\" BitDepth=\"8\" IsSet=\"true\"",
                                L"ID=\"Gray1\"");
              }),
       L"ADF",
       false,
       {kFailed + L"SetContext(.//Item[@Name=\"Stream\"][@IsSet=\"true\"]) failed"},
       false},
      {"no Format",
       edited(kGrayFront, [](std::wstring t) { return Without(t, L"Format"); }),
       L"ADF",
       false,
       {kFailed + L"SetContext(Format) failed"},
       false},
      {"no current pixels",
       edited(kGrayFront, [](std::wstring t) { return Without(t, L"Pixels"); }),
       L"ADF",
       false,
       {kFailed + L"GetString(Pixels/Enum/Value[@IsCurrent=\"true\"]) failed"},
       false},
      {"colour without interleaves",
       edited(kColorGrayDuplex, [](std::wstring t) { return Without(t, L"Interleaves"); }),
       L"ADF",
       false,
       {kFailed + L"GetString(Interleaves/Enum/Value[@IsCurrent=\"true\"]) failed"},
       false},
      {"single channel needs no interleaves",
       edited(kColorGrayDuplex, [](std::wstring t) { return Without(t, L"Interleaves"); }),
       L"ADF",
       true,
       {},
       true},
      {"no alignment",
       edited(kGrayFront, [](std::wstring t) { return Without(t, L"Alignments"); }),
       L"ADF",
       false,
       {kFailed + L"GetInt(Alignments/Range/Value) failed"},
       false},
      {"an alignment below 1",
       edited(kGrayFront,
              [](std::wstring t) {
                return Replaced(t, L"Default=\"1\">1</Value>", L"Default=\"1\">0</Value>");
              }),
       L"ADF",
       false,
       {kFailed + L"GetInt(Alignments/Range/Value) failed"},
       false},
      {"no bit order",
       edited(kGrayFront, [](std::wstring t) { return Without(t, L"BitOrders"); }),
       L"ADF",
       false,
       {kFailed + L"GetString(BitOrders/Enum/Value[@IsCurrent=\"true\"]) failed"},
       false},
      {"JPEG without PixelsJPG: the line, then Pixels",
       session(kJpegDuplex),
       L"ADF",
       false,
       {kFailed + L"GetString(PixelsJPG/Enum/Value[@IsCurrent=\"true\"]) failed"},
       true},
      {"JPEG without either pixels",
       edited(kJpegDuplex, [](std::wstring t) { return Without(t, L"Pixels"); }),
       L"ADF",
       true,
       {kFailed + L"GetString(PixelsJPG/Enum/Value[@IsCurrent=\"true\"]) failed",
        kFailed + L"GetString(Pixels/Enum/Value[@IsCurrent=\"true\"]) failed"},
       false},
  };
  const BlockState block{false, 190, false, 1, 1, 1, 190};
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    f.arrange(*m_lld);
    TakeMetaLines(*m_sink);
    for (int round = 0; round < 2; ++round) {
      BlockState b = block;
      b.back = f.back;
      std::wstring document;
      EXPECT_EQ(m_lld->Describe(b, &document, f.sourceId), f.described) << "round " << round;
      const auto lines = TakeMetaLines(*m_sink);
      EXPECT_EQ(lines, f.lines) << "round " << round;
    }
  }
}

// A template without Page and GammaApplied: the failed write of Page is
// logged and the document goes on without it; GammaApplied fails the block
// only when it must be set.
TEST_F(MetaData, ATemplateWithoutPageOrGammaApplied) {
  const std::wstring kFailed = L"GenerateMetaData failed because ";
  m_lld->UseTemplate(9120);
  ASSERT_TRUE(m_lld->Begin(kGrayFront));
  TakeMetaLines(*m_sink);
  std::string expected = ReadGolden()["gray front, first block"];
  for (const std::string element : {"<Page>1</Page>", "<GammaApplied>0</GammaApplied>"}) {
    const size_t at = expected.find(element);
    ASSERT_NE(at, std::string::npos) << element;
    expected.erase(at, element.size());
  }
  std::wstring document;
  ASSERT_TRUE(m_lld->Describe(kCases[0].block, &document));
  EXPECT_EQ(fvp::Utf8FromWide(document), expected);
  EXPECT_EQ(TakeMetaLines(*m_sink), std::vector<std::wstring>{kFailed + L"SetInt(Page) failed"});

  ASSERT_TRUE(m_lld->Begin(kColorGrayDuplex));  // gamma not sent
  TakeMetaLines(*m_sink);
  EXPECT_FALSE(m_lld->Describe(kCases[4].block, &document));
  EXPECT_EQ(TakeMetaLines(*m_sink),
            (std::vector<std::wstring>{kFailed + L"SetInt(Page) failed",
                                       kFailed + L"SetContext GammaApplied failed  "}));
}

}  // namespace
