// The conversion of the current document into window records, per-source
// flags, patch-code parameters and manual feed: a golden record from the
// template, tables of settings and the bytes they give, and the failures
// that must leave every record of the last conversion.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ConversionFixture.h"
#include "platform/sysinfo.h"

namespace {

using namespace conversion_test;

// The golden arrays spell multi-byte fields low byte first, and Read copies a field's bytes into
// the low end of a DWORD. Both give the intended numbers only on a little-endian host, so a
// big-endian build stops here instead of failing every comparison.
static_assert(std::endian::native == std::endian::little, "the golden records are written in host order");

// One field of a window record and the value it must hold.
struct Field {
  // The member's spelling, taken from F, is printed when a check fails.
  const char* name;
  // Offset and size locate the member inside the record. The size must be at most four, the width
  // of the DWORD that Read fills.
  size_t offset;
  size_t size;
  // The expected value is widened to DWORD, so a one-byte field compares against 0x80 and a WORD
  // field against 300 alike.
  DWORD value;
};
// F stringizes the member for messages and takes offset and size from WindowDescriptor itself. For
// example, F(wXRes, 200) gives {"wXRes", offset of wXRes, 2, 200} without naming a record
// instance.
#define F(member, v) \
  Field { #member, offsetof(WindowDescriptor, member), sizeof(WindowDescriptor::member), v }

// Read starts from zero and copies only f.size bytes, so the upper bytes stay zero for a one- or
// two-byte field. memcpy reads through a byte pointer, not through a reference to the member.
DWORD Read(const WindowDescriptor& w, const Field& f) {
  DWORD value = 0;
  std::memcpy(&value, reinterpret_cast<const BYTE*>(&w) + f.offset, f.size);
  return value;
}

// EXPECT rather than ASSERT, so every wrong field of a case is reported, each tagged with the
// label and the member name.
void ExpectFields(const WindowDescriptor& w, const std::vector<Field>& fields, const std::string& label) {
  for (const Field& f : fields) EXPECT_EQ(Read(w, f), f.value) << label << ": " << f.name;
}

// Take owns b: it copies SysStringLen characters, so embedded nulls are kept, then frees the BSTR.
// A null BSTR gives empty text.
std::wstring Take(BSTR b) {
  std::wstring text = b ? std::wstring(b, SysStringLen(b)) : std::wstring();
  SysFreeString(b);
  return text;
}

class Conversion : public ConversionTest {
 public:
  // Converts the supported document as edited.
  void Update() { ASSERT_TRUE(m_model.UpdateCurrent()); }
  // Records 0 and 1 hold the front and back windows of the first document source. A second source
  // uses records 2 and 3, as FeederSourceOwnsTheFirstRecords checks.
  const WindowDescriptor& Front() { return m_model.m_Windows[0]; }
  const WindowDescriptor& Back() { return m_model.m_Windows[1]; }
  // Stream paths under the front image source. Other streams, such as Gray1, are built with
  // StreamPath directly.
  std::wstring Mono1() { return StreamPath(kFront1, L"Mono1"); }
  std::wstring Color1() { return StreamPath(kFront1, L"Color1"); }
};

// The template as it stands: ADF, front side only, black and white at 200
// dpi with the dynamic threshold, a letter frame with "Auto" overscan,
// automatic cropping and skew correction.
TEST_F(Conversion, TemplateGivesTheGoldenFrontRecord) {
  // Build sets up the model with the template document, which this test converts unedited.
  Build();
  // Width trace: 9500 × 1.2 = 11400; at 200 dpi, 11400 / 6 = 1900 pixels. That is cut to 1888, a
  // multiple of 16, and 1888 × 6 = 11328 = 0x2C40. The length, 11000 × 1.2 = 13200 = 0x3390, is
  // left unaligned.
  const BYTE golden[66] = {
      0x00, 0x00,                                      // front
      0xC8, 0x00, 0xC8, 0x00,                          // 200 x 200 dpi
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // left, top
      0x40, 0x2C, 0x00, 0x00,                          // width 9500 -> 11400 -> 1888 px -> 11328
      0x90, 0x33, 0x00, 0x00,                          // length 11000 -> 13200
      0x80, 0x80, 0x00,                                // brightness, threshold, contrast (1 bit: 0)
      0x00, 0x01, 0x00, 0x00,                          // line art, 1 bit, pattern 0
      0x00, 0x01, 0x00,                                // not inverted, bit ordering 1
      0x00, 0x00,                                      // no compression
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // reserved, vendor
      0x08,                                            // automatic cropping
      0x00, 0x00, 0x80,                                // mirror flags, emphasis, gamma download
      0x00, 0x00,                                      // sensitivity/dropout, JPEG/colour
      0x40,                                            // length detection
      0x88, 0x2C, 0x00, 0x00,                          // paper width 11400
      0x90, 0x33, 0x00, 0x00,                          // paper length 13200
      0x40,                                            // skew correction
      0xFF,                                            // continuous
      0x1F,                                            // dynamic threshold, sensitivity 14
      0x00, 0x00, 0x00,                                // separation, white level, despeckle
      0x30,                                            // automatic overscan and cropping
      0x00, 0x00, 0x00,                                // stop mode, chroma
  };
  // The array must cover the record exactly, so a member added to WindowDescriptor stops the build
  // here rather than leaving a prefix compared.
  static_assert(sizeof golden == sizeof(WindowDescriptor));
  EXPECT_EQ(std::memcmp(&Front(), golden, sizeof golden), 0);
  BYTE back[66];
  // The back record must match the front byte for byte except byte 0, the window identifier, which
  // is 0x80 for the back.
  std::memcpy(back, golden, sizeof back);
  back[0] = 0x80;
  EXPECT_EQ(std::memcmp(&Back(), back, sizeof back), 0);

  const BYTE flags[4] = {0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&m_model.m_SourceFlags[0], flags, 4), 0);
  EXPECT_EQ(m_model.m_byManualFeed, 0);
  EXPECT_EQ(m_model.m_byBarcodePresent, 0);
  EXPECT_EQ(m_model.m_strFirstSourceId, L"ADF");
  EXPECT_FALSE(m_model.m_bTwoSources);
  // GetWindowDescription hands out the address of the first record itself, so a caller holding it
  // sees later conversions.
  EXPECT_EQ(m_model.GetWindowDescription(), &m_model.m_Windows[0]);
}

TEST_F(Conversion, FrameBecomesPositionWidthAndPaperSize) {
  // Each case gives left, width, overscan and resolution text, then the expected x, aligned width
  // and paper width. Fourth case: 8500 × 1.2 = 10200; at 300 dpi, 10200 / 4 = 2550 pixels, cut to
  // 2544, then 2544 × 4 = 10176. The paper width keeps the unaligned 10200.
  struct Case {
    const wchar_t *left, *width, *overscan, *resolution;
    DWORD x, widthOut, paperWidth;
  } cases[] = {
      {L"0", L"8500", L"Auto", L"200", 0, 11328, 11400},     // 9500 -> 11400 -> 1900 px -> 1888
      {L"0", L"11890", L"Auto", L"200", 0, 14208, 14268},    // capped at 11890 before aligning
      {L"100", L"8500", L"Off", L"200", 120, 10176, 14268},  // left edge: the paper is the widest
      {L"0", L"8500", L"Off", L"300", 0, 10176, 10200},      // 2550 px -> 2544
      {L"0", L"1900", L"On", L"600", 0, 3456, 3480},         // 2900 -> 3480 -> 1740 px -> 1728
      {L"0", L"8555", L"Off", L"200", 0, 10272, 10266},      // 1711 px: one more makes a group
  };
  // Each case builds anew, so no edit carries over from the case before.
  for (const Case& c : cases) {
    Build();
    const std::wstring frame = Mono1() + L"/Frame";
    SetText(frame + L"/Left", c.left);
    SetText(frame + L"/Width", c.width);
    // All four edges get the same overscan. In these cases "Auto" and "On" add 1000 to the width
    // (8500 to 9500, 1900 to 2900), and "Off" adds nothing.
    for (const wchar_t* edge : {L"/Left", L"/Width", L"/Top", L"/Length"})
      SetAttribute(frame + edge, L"OverScan", c.overscan);
    Choose(Mono1() + L"/Resolutions", c.resolution);
    Update();
    // The label narrows each wide character one by one, which is enough for the ASCII digits used.
    ExpectFields(Front(), {F(dwUpperLeftX, c.x), F(dwWidth, c.widthOut), F(dwDocumentWidth, c.paperWidth)},
                 std::string("width ") + std::string(c.width, c.width + wcslen(c.width)));
  }
}

TEST_F(Conversion, AutoCropNeedsVerticalOverscan) {
  // Each row shows how three feature bytes and byDocumentSize follow overscan and length
  // detection. With "Off", cropping and the skew bits go. With "Auto", cropping turns length
  // detection (0x40) on even when it was chosen off.
  struct Case {
    const wchar_t *overscan, *lengthDetection;
    BYTE f29, f38, f3e, documentSize;
  } cases[] = {
      {L"Auto", L"On", 0x08, 0x40, 0x30, 0x40},
      {L"Off", L"On", 0x00, 0x00, 0x00, 0x40},    // cropping undone, skew bits with it
      {L"Off", L"Off", 0x00, 0x00, 0x00, 0x00},   // length detection back to off
      {L"Auto", L"Off", 0x08, 0x40, 0x30, 0x40},  // forced on by cropping
  };
  for (const Case& c : cases) {
    Build();
    for (const wchar_t* edge : {L"/Left", L"/Width", L"/Top", L"/Length"})
      SetAttribute(Mono1() + L"/Frame" + edge, L"OverScan", c.overscan);
    // Length detection belongs to the document source, so its path starts at kAdf, not at a
    // stream.
    Choose(kAdf + L"/LengthDetection", c.lengthDetection);
    Update();
    ExpectFields(Front(),
                 {F(bySupportedFeatures_0x29, c.f29), F(bySupportedFeatures_0x38, c.f38),
                  F(bySupportedFeatures_0x3E, c.f3e), F(byDocumentSize, c.documentSize)},
                 "overscan " + std::string(c.overscan, c.overscan + wcslen(c.overscan)));
  }
}

TEST_F(Conversion, SidesFrontBackAndBoth) {
  // Front only: the back record is the front's with identifier 0x80.
  Build();
  // A non-default resolution shows the back record is copied from the converted front, not from
  // the template.
  Choose(Mono1() + L"/Resolutions", L"300");
  Update();
  EXPECT_EQ(m_model.m_SourceFlags[0].bySides, 0);
  EXPECT_EQ(int(Back().wXRes), 300);
  EXPECT_EQ(Back().byWindowIdentifier, 0x80);
  // Starting at offset 1 skips only the identifier byte and compares all 65 remaining bytes.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const BYTE*>(&Front()) + 1,
                        reinterpret_cast<const BYTE*>(&Back()) + 1, 65),
            0);

  // Both: each record from its own image source.
  SetAttribute(kBack1, L"IsSet", L"true");
  // The back uses Color2 (24 bits, 200 dpi) while the front keeps Mono1 at 300 dpi, so each record
  // is shown to come from its own stream.
  SelectStream(kBack1, L"Color2");
  Update();
  // bySides is 0 for front only, 2 for both and 1 for back only, as the three steps check.
  EXPECT_EQ(m_model.m_SourceFlags[0].bySides, 2);
  ExpectFields(Front(), {F(byWindowIdentifier, 0x00), F(byBitsPerPixel, 1), F(wXRes, 300)}, "front");
  ExpectFields(Back(), {F(byWindowIdentifier, 0x80), F(byBitsPerPixel, 24), F(wXRes, 200)}, "back");

  // Back only: the front record is the back's with identifier 0x00.
  SetAttribute(kFront1, L"IsSet", L"false");
  // With the front unset, the back's stream fills both records, and only byte 0 differs.
  Update();
  EXPECT_EQ(m_model.m_SourceFlags[0].bySides, 1);
  ExpectFields(Front(), {F(byWindowIdentifier, 0x00), F(byBitsPerPixel, 24)}, "front");
  EXPECT_EQ(std::memcmp(reinterpret_cast<const BYTE*>(&Front()) + 1,
                        reinterpret_cast<const BYTE*>(&Back()) + 1, 65),
            0);
}

TEST_F(Conversion, StreamSettingsGiveTheirBytes) {
  using Edit = std::function<void(Conversion&)>;
  // text and choose return edits that capture path and value by copy, so the table's closures hold
  // their own strings.
  auto text = [](std::wstring path, std::wstring value) {
    return [=](Conversion& t) { t.SetText(t.Mono1() + path, value); };
  };
  auto choose = [](bool colour, std::wstring setting, std::wstring value) {
    return [=](Conversion& t) { t.Choose((colour ? t.Color1() : t.Mono1()) + setting, value); };
  };
  // colour and gray select another stream on the front side; the listed fields then come from that
  // stream's settings.
  auto colour = [](Conversion& t) { t.SelectStream(kFront1, L"Color1"); };
  auto gray = [](Conversion& t) { t.SelectStream(kFront1, L"Gray1"); };
  const std::wstring q = L"/ImageQuality";
  const std::wstring fmt = L"/Format";
  struct Case {
    const char* what;
    std::vector<Edit> edits;
    std::vector<Field> fields;
  } cases[] = {
      {"threshold 0 counts as 1",
       {choose(false, q + L"/BitDepthReductions", L"Threshold"), text(q + L"/Threshold/Range/Value", L"0")},
       {F(byImgComposition, 0), F(byThreshold, 1), F(byAutoThresholdMode, 0), F(byBrightness, 0x80)}},
      {"despeckle radius capped at 6",
       {choose(false, q + L"/Despeckle", L"On"), text(q + L"/DespeckleRadius/Range/Value", L"9")},
       {F(byNoiseReduction, 6)}},
      {"error diffusion with text separation",
       {choose(false, q + L"/BitDepthReductions", L"TextAndGraphics(ED)")},
       {F(byImgComposition, 1), F(wHalfTonePattern, 4), F(byThreshold, 0x80), F(byAutoSeparatonMode, 0x80)}},
      {"bayer",
       {choose(false, q + L"/BitDepthReductions", L"Bayer")},
       {F(byImgComposition, 1), F(wHalfTonePattern, 0), F(byAutoSeparatonMode, 0)}},
      {"any halftone name",
       {choose(false, q + L"/BitDepthReductions", L"HalftoneFine")},
       {F(byImgComposition, 1), F(wHalfTonePattern, 2), F(byThreshold, 0x80)}},
      {"dynamic threshold takes its brightness",
       {text(q + L"/Brightness/Range/Value", L"200"),
        text(q + L"/DynamicThresholdSensitivity/Range/Value", L"3")},
       {F(byBrightness, 200), F(byContrast, 0), F(byAutoThresholdMode, 0x14), F(byImgComposition, 0)}},
      {"dropout, mirror, invert, white level",
       {choose(false, q + L"/Filters", L"Green"), choose(false, fmt + L"/PixelOrders", L"RightLeft"),
        choose(false, q + L"/Invert", L"On"), choose(false, q + L"/WhiteFromPaper", L"On")},
       {F(bySupportedFeatures_0x2D, 0x20), F(byMirrorImage, 0x80), F(byRIF_Padding, 0x80),
        F(byStdWhiteLevelMode, 0x80), F(wBitOrdering, 1)}},
      {"colour with JPEG",
       {colour},
       {F(byImgComposition, 5), F(byBitsPerPixel, 24), F(byCompressionType, 0x81),
        F(byCompressionTypeArg, 80), F(bySupportedFeatures_0x2E, 0x30), F(byImageEmphasis, 0),
        F(byGammaCorrection, 0x80), F(byContrast, 0x7F), F(byThreshold, 0), F(wBitOrdering, 0),
        F(byAutoThresholdMode, 0)}},
      {"JPEG quality capped at 100",
       {colour,
        [](Conversion& t) { t.SetText(t.Color1() + L"/Format/CompressionRatio/Range/Value", L"150"); }},
       {F(byCompressionTypeArg, 100)}},
      {"no JPEG and no ratio",
       {colour, choose(true, fmt + L"/JPEGTransfer", L"Off"),
        [](Conversion& t) { t.Delete(t.Color1() + L"/Format/CompressionRatio"); }},
       {F(byCompressionType, 0), F(byCompressionTypeArg, 0)}},
      {"CRT tuning",
       {colour, choose(true, q + L"/ColorCorrection", L"CRT"), choose(true, q + L"/ImageEmphasis", L"High")},
       {F(byGammaCorrection, 1), F(byThreshold, 0x81), F(byBrightness, 0x81), F(byContrast, 0x98),
        F(bySupportedFeatures_0x2E, 0x30), F(byImageEmphasis, 0), F(byRedChoroma, 0x80),
        F(byBlueChoroma, 0x80)}},
      {"sRGB with 4:1:1",
       {colour, choose(true, q + L"/ColorCorrection", L"sRGB"),
        choose(true, fmt + L"/CompressionSubSamping", L"4"), choose(true, q + L"/ImageEmphasis", L"Smooth")},
       {F(byGammaCorrection, 0), F(bySupportedFeatures_0x2E, 0x11), F(byImageEmphasis, 4)}},
      {"gray with JPEG and a dropout colour",
       {gray,
        [](Conversion& t) { t.Choose(StreamPath(kFront1, L"Gray1") + L"/ImageQuality/Filters", L"Red"); },
        [](Conversion& t) {
          // Gray1 has no helper in the fixture, so its path is written out with StreamPath.
          t.Choose(StreamPath(kFront1, L"Gray1") + L"/ImageQuality/ColorCorrection", L"Linear");
        }},
       {F(byImgComposition, 2), F(byBitsPerPixel, 8), F(byCompressionType, 0x81),
        F(bySupportedFeatures_0x2D, 0x10), F(byGammaCorrection, 2), F(bySupportedFeatures_0x2E, 0)}},
  };
  // Each case starts from the template, applies its edits in order, converts, and checks only the
  // fields it lists.
  for (const Case& c : cases) {
    Build();
    for (const Edit& edit : c.edits) edit(*this);
    Update();
    ExpectFields(Front(), c.fields, c.what);
  }
}

TEST_F(Conversion, BrokenStreamLeavesItsRecordIncompleteOnly) {
  // Each case spoils one Mono1 setting. The conversion still returns true and logs the message,
  // while the listed fields show what stayed unfilled: width 0 leaves wXRes at 200 but dwWidth and
  // dwLength at 0.
  struct Case {
    const char* what;
    std::wstring path;  // given `value`
    const wchar_t* value;
    const wchar_t* message;
    std::vector<Field> fields;
  } cases[] = {
      {"width 0",
       L"/Frame/Width",
       L"0",
       L"cannot find Frame.Width",
       {F(wXRes, 200), F(dwWidth, 0), F(dwLength, 0)}},
      {"length 0", L"/Frame/Length", L"0", L"cannot find Frame.Length", {F(dwWidth, 11400), F(dwLength, 0)}},
      {"negative top", L"/Frame/Top", L"-5", L"cannot find Frame.Top", {F(dwUpperLeftY, 0), F(dwWidth, 0)}},
      {"unknown reduction",
       L"/ImageQuality/BitDepthReductions/Enum/Value[@IsCurrent=\"true\"]",
       L"Sepia",
       L"unsupported Bitdepth reduction",
       {F(byThreshold, 128), F(byContinuScanningPage, 0)}},
      {"resolution beyond a word",
       L"/Resolutions/Enum/Value[@IsCurrent=\"true\"]",
       L"65536",
       L"cannot find current resolution",
       {F(wXRes, 0), F(byBitsPerPixel, 1)}},
  };
  // The resolution case uses 65536, one past the largest WORD, and expects wXRes to stay 0.
  for (const Case& c : cases) {
    // A fresh sink per case, installed through m_holder, so Saw finds only this case's messages.
    m_sink = std::make_shared<fvlogtest::RecordingSink>(fvlogtest::Levels::AllOn);
    m_holder.Set(m_sink);
    Build();
    SetText(Mono1() + c.path, c.value);
    Update();  // the conversion as a whole succeeds
    // The message text must match what the conversion logs, so rewording a log line fails these
    // cases.
    EXPECT_TRUE(m_sink->Saw(c.message)) << c.what;
    ExpectFields(Front(), c.fields, c.what);
    // These bytes come from the document source, not the stream, so they are filled despite the
    // broken stream.
    ExpectFields(Front(), {F(byDocumentSize, 0x40), F(bySupportedFeatures_0x3E, 0x30)}, c.what);
    EXPECT_EQ(Back().byWindowIdentifier, 0x80) << c.what;
  }
}

TEST_F(Conversion, DocumentSourceFeaturesAndGates) {
  // XPaths of the four ADF sensors. All are enabled together with feed and paper options, and the
  // expected bytes combine their bits.
  const std::wstring dfd = kAdf + L"/Sensors/List/Item[@ID=\"Ultrasonic\"]";
  const std::wstring control = kAdf + L"/Sensors/List/Item[@ID=\"ControlSheet\"]";
  const std::wstring separation = kAdf + L"/Sensors/List/Item[@ID=\"SeparationSheet\"]";
  const std::wstring patch = kAdf + L"/Sensors/List/Item[@ID=\"PatchCode\"]";
  Build();
  Choose(dfd + L"/IsEnabled", L"On");
  SetText(dfd + L"/Sensitivities/Range/Value", L"-1");
  SetAttribute(dfd + L"/DFDsensors/List/Item[@ID=\"DFDSensorCenter\"]", L"IsSet", L"false");
  Choose(control + L"/IsEnabled", L"On");
  Choose(control + L"/Action", L"ExcludeContinue");
  Choose(separation + L"/IsEnabled", L"On");
  Choose(separation + L"/Action", L"ExcludeStop");
  Choose(patch + L"/IsEnabled", L"On");
  Choose(patch + L"/PatchSearch", L"Reverse");
  Choose(patch + L"/Action", L"ExcludeContinue");
  Choose(kAdf + L"/AutoFeed/IsEnabled", L"Off");
  Choose(kAdf + L"/StaplesDetect", L"On");
  Choose(kAdf + L"/PaperHandling", L"Fragile");
  Choose(kAdf + L"/OperatingModes", L"Single");
  Update();
  ExpectFields(
      Front(),
      {F(bySupportedFeatures_0x29, 0x49), F(byMirrorImage, 0x0A), F(bySupportedFeatures_0x2D, 0x02),
       F(bySupportedFeatures_0x38, 0x52), F(bySupportedFeatures_0x3E, 0x7E), F(byContinuScanningPage, 1)},
      "features on");
  // A reference into the model, so the checks after the second Update read the second conversion's
  // flags.
  const DocumentSourceFlags& flags = m_model.m_SourceFlags[0];
  EXPECT_EQ(flags.byExcludeControlSheet, 1);
  EXPECT_EQ(flags.byExcludeSeparationSheet, 1);
  EXPECT_EQ(flags.byExcludePatchSheet, 1);
  EXPECT_EQ(m_model.m_byManualFeed, 1);
  // The patch-code search area is the front window in pixels.
  ASSERT_EQ(m_model.m_byBarcodePresent, 1);
  // The search area is the front window in pixels: width 1888 = 11328 / 6 and length 2200 = 13200
  // / 6 at 200 dpi.
  const BarcodeParams& b = m_model.m_BarcodeParams;
  EXPECT_EQ(int(b.wLeft), 0);
  EXPECT_EQ(int(b.wTop), 0);
  EXPECT_EQ(int(b.wWidth), 1888);
  EXPECT_EQ(int(b.wLength), 2200);
  EXPECT_EQ(b.byThreshold, 128);
  EXPECT_EQ(b.byFixed_0x80, 0x80);
  EXPECT_EQ(b.byDirection, 0x03);  // vertical, reverse

  // Long documents: no skew handling, cropping, control or separation
  // sheets; staples keep the long-document bit.
  Choose(kAdf + L"/LongDocumentMode", L"On");
  Update();
  ExpectFields(Front(),
               {F(bySupportedFeatures_0x29, 0x41), F(bySupportedFeatures_0x38, 0x12),
                F(bySupportedFeatures_0x3E, 0x70), F(byDocumentSize, 0x60)},
               "long document");
  EXPECT_EQ(flags.byExcludeControlSheet, 0);
  EXPECT_EQ(flags.byExcludeSeparationSheet, 0);
}

TEST_F(Conversion, DoubleFeedSensitivityActionAndSensors) {
  const std::wstring dfd = kAdf + L"/Sensors/List/Item[@ID=\"Ultrasonic\"]";
  struct Case {
    const wchar_t *sensitivity, *action;
    std::vector<const wchar_t*> sensorsOff;
    bool withoutSensorList;  // all three stay on
    BYTE f2d, f29, mirror;
  } cases[] = {
      {L"-1", L"Stop", {}, false, 0x02, 0x09, 0x00},
      {L"0", L"None", {L"DFDSensorLeft", L"DFDSensorRight"}, false, 0x00, 0x08, 0x05},
      {L"1", L"StopAndContinue", {L"DFDSensorCenter"}, true, 0x01, 0x09, 0x08},
  };
  for (const Case& c : cases) {
    Build();
    Choose(dfd + L"/IsEnabled", L"On");
    SetText(dfd + L"/Sensitivities/Range/Value", c.sensitivity);
    Choose(dfd + L"/Action", c.action);
    for (const wchar_t* id : c.sensorsOff)
      SetAttribute(dfd + L"/DFDsensors/List/Item[@ID=\"" + id + L"\"]", L"IsSet", L"false");
    // Deleting the list after unsetting DFDSensorCenter drops that mark with it, and the case
    // expects the result for all sensors on.
    if (c.withoutSensorList) Delete(dfd + L"/DFDsensors");
    Update();
    ExpectFields(Front(),
                 {F(bySupportedFeatures_0x2D, c.f2d), F(bySupportedFeatures_0x29, c.f29),
                  F(byMirrorImage, c.mirror), F(bySupportedFeatures_0x38, 0x50)},
                 "case " + std::to_string(&c - cases));
  }
}

TEST_F(Conversion, FeederSourceOwnsTheFirstRecords) {
  Build();
  // A second selected document source, copied from the first, with its own
  // resolution.
  const std::wstring current = Take(SysAllocString(m_model.GetCurrent()));
  for (const wchar_t* type : {L"Feeder", L"Flatbed"}) {
    // copy is parsed on its own, so its ADF item can be appended to doc as a second source.
    MSXML6StoreBSTR doc, copy;
    ASSERT_TRUE(doc.ParseXML(current.c_str()));
    ASSERT_TRUE(copy.ParseXML(current.c_str()));
    ASSERT_TRUE(copy.SetContext(kAdf.c_str()));
    ASSERT_TRUE(doc.SetContext(L"/Scanner/DocumentSources/List"));
    // The attributes and the Resolutions edit that follow go to the appended item, which the XPath
    // on ID "Tray" relies on.
    ASSERT_TRUE(doc.AppendNode(&copy));
    ASSERT_TRUE(doc.SetAttribute(L"ID", L"Tray"));
    ASSERT_TRUE(doc.SetAttribute(L"Type", type));
    ASSERT_TRUE(doc.SetContext(L"//Item[@ID=\"Tray\"]//Resolutions/Enum/Value"));
    // Tray gets 300 dpi while ADF keeps 200, so the records show which source was placed first.
    ASSERT_TRUE(doc.SetString(L"300"));
    CComBSTR text;
    ASSERT_TRUE(doc.GetXML(text));
    ASSERT_TRUE(m_model.ConvertXmlToSettings(text));
    EXPECT_TRUE(m_model.m_bTwoSources);
    // A Feeder-type source takes records 0 and 1 even though it is listed second; a Flatbed one
    // stays second, in records 2 and 3.
    const bool feeder = std::wstring(type) == L"Feeder";
    EXPECT_EQ(m_model.m_strFirstSourceId, feeder ? L"Tray" : L"ADF");
    EXPECT_EQ(m_model.m_strSecondSourceId, feeder ? L"ADF" : L"Tray");
    EXPECT_EQ(int(m_model.m_Windows[0].wXRes), feeder ? 300 : 200);
    EXPECT_EQ(int(m_model.m_Windows[2].wXRes), feeder ? 200 : 300);
    EXPECT_EQ(m_model.m_Windows[3].byWindowIdentifier, 0x80);
  }
}

TEST_F(Conversion, RefusedDocumentsChangeNothing) {
  ASSERT_TRUE(fvp::SetSystemSetting("ComputerName", "SCANHOST"));
  // The edits (imprinter TopBefore, patch code, brightness 60, Threshold) move windows, flags,
  // imprinter and barcode records off their template values.
  Build(0x03);
  // A conversion whose records differ from the template's in every part.
  const std::wstring top = kFront1 + L"/Imprinters/List/Item[@ID=\"TopBefore\"]";
  SetAttribute(top, L"IsSet", L"true");
  Choose(kAdf + L"/Sensors/List/Item[@ID=\"PatchCode\"]/IsEnabled", L"On");
  SetText(Mono1() + L"/ImageQuality/Brightness/Range/Value", L"60");
  Choose(Mono1() + L"/ImageQuality/BitDepthReductions", L"Threshold");
  Update();
  // This confirms the imprinter edit reached the records before the snapshot is taken.
  ASSERT_EQ(m_model.m_byImprinterPresent[0], 1);
  const std::wstring current = Take(SysAllocString(m_model.GetCurrent()));

  // Snapshot gathers the model's record arrays and flags into one block, compared with a single
  // memcmp.
  struct Snapshot {
    WindowDescriptor windows[4];
    DocumentSourceFlags flags[2];
    GammaBlock gamma[4];
    ImprinterParams imprinters[2];
    BYTE present[2];
    BarcodeParams barcode;
    BYTE barcodePresent, manualFeed;
    BYTE twoSources;  // every member byte-aligned: no padding to compare
  };
  auto snap = [this] {
    // memset first, so any byte not copied is zero in both snapshots. Each memcpy uses the
    // snapshot member's size, which must equal the model array's.
    Snapshot s;
    std::memset(&s, 0, sizeof s);
    std::memcpy(s.windows, m_model.m_Windows, sizeof s.windows);
    std::memcpy(s.flags, m_model.m_SourceFlags, sizeof s.flags);
    std::memcpy(s.gamma, m_model.m_GammaBlocks, sizeof s.gamma);
    std::memcpy(s.imprinters, m_model.m_Imprinters, sizeof s.imprinters);
    std::memcpy(s.present, m_model.m_byImprinterPresent, sizeof s.present);
    s.barcode = m_model.m_BarcodeParams;
    s.barcodePresent = m_model.m_byBarcodePresent;
    s.manualFeed = m_model.m_byManualFeed;
    s.twoSources = m_model.m_bTwoSources;
    return s;
  };
  const Snapshot before = snap();

  // Documents refused by the conversion itself.
  auto without = [&](const wchar_t* xpath, const wchar_t* attribute) {
    MSXML6StoreBSTR doc;
    EXPECT_TRUE(doc.ParseXML(current.c_str()));
    EXPECT_TRUE(doc.SetContext(xpath));
    EXPECT_TRUE(doc.RemoveAttribute(attribute));
    CComBSTR text;
    doc.GetXML(text);
    return std::wstring(text.m_str, text.Length());
  };
  // secondWithoutType appends a copy of the ADF item, lacking Type, as a second source.
  auto secondWithoutType = [&] {
    MSXML6StoreBSTR doc, copy;
    EXPECT_TRUE(doc.ParseXML(current.c_str()) && copy.ParseXML(current.c_str()));
    EXPECT_TRUE(copy.SetContext(kAdf.c_str()) && copy.RemoveAttribute(L"Type"));
    EXPECT_TRUE(doc.SetContext(L"/Scanner/DocumentSources/List") && doc.AppendNode(&copy));
    CComBSTR text;
    doc.GetXML(text);
    return std::wstring(text.m_str, text.Length());
  };
  // Four documents that must be refused: unparseable text, an empty Scanner element, a source
  // without ID, and a second source without Type.
  const std::wstring refused[] = {
      L"<Scanner><unclosed></Scanner>",
      L"<Scanner/>",
      without(L"//Item[@Name=\"DocumentSource\"]", L"ID"),
      secondWithoutType(),
  };
  // Each refusal is compared byte for byte against before, so a partial write to any record fails.
  for (const std::wstring& text : refused) {
    CComBSTR bstr(text.c_str());
    EXPECT_FALSE(m_model.ConvertXmlToSettings(bstr)) << std::string(text.begin(), text.begin() + 20);
    const Snapshot after = snap();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  }
  // Failures in the gamma tables and the imprinter template, through the
  // model: the current document stays as well.
  const std::wstring tooLong(73, L'x');
  std::vector<std::function<void()>> breaks = {
      [&] { SetText(StreamPath(kBack1, L"Color2") + L"/ImageQuality/Gamma/EightBit/Red", L"0x00"); },
      [&] { SetText(top + L"/PrinterEscString", tooLong); },
  };
  for (auto& breakIt : breaks) {
    // Each break rebuilds with the same edits, so `good` is a known converted state.
    Build(0x03);
    SetAttribute(top, L"IsSet", L"true");
    Choose(kAdf + L"/Sensors/List/Item[@ID=\"PatchCode\"]/IsEnabled", L"On");
    SetText(Mono1() + L"/ImageQuality/Brightness/Range/Value", L"60");
    Choose(Mono1() + L"/ImageQuality/BitDepthReductions", L"Threshold");
    Update();
    const Snapshot good = snap();
    const std::wstring goodCurrent = Take(SysAllocString(m_model.GetCurrent()));
    breakIt();
    // A new resolution would change the front record if the conversion went ahead, so an unchanged
    // snapshot shows the whole update was dropped.
    Choose(Mono1() + L"/Resolutions", L"600");
    EXPECT_FALSE(m_model.UpdateCurrent());
    const Snapshot after = snap();
    EXPECT_EQ(std::memcmp(&good, &after, sizeof good), 0);
    // The current document also stays the one from the last good conversion, not the edited one.
    EXPECT_EQ(Take(SysAllocString(m_model.GetCurrent())), goodCurrent);
  }
}

}  // namespace
