// Gamma tables: the tone curve, the tables built from every stream of the
// supported document, and a broken table that must change nothing.
#include "settings/GammaTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>

#include "ConversionFixture.h"

namespace {

using namespace conversion_test;

TEST(ToneCurve, NeutralIsTheIdentityAndTheExamplesHold) {
  // Brightness 128, contrast 128 and gamma 1.0 are neutral: each of the 256 levels must map to
  // itself.
  for (int level = 0; level < 256; ++level) ASSERT_EQ(ToneCurve(BYTE(level), 128, 128, 1.0), level);

  struct Case {
    BYTE brightness, contrast;
    double gamma;
    BYTE out[5];  // for the levels 0, 64, 128, 192, 255
  } cases[] = {
      {200, 128, 1.0, {143, 171, 199, 227, 255}}, {50, 128, 1.0, {0, 25, 50, 75, 99}},
      {128, 200, 1.0, {0, 26, 128, 229, 255}},    {128, 50, 1.0, {0, 97, 127, 158, 255}},
      {128, 128, 2.0, {0, 127, 180, 221, 255}},
  };
  const BYTE levels[5] = {0, 64, 128, 192, 255};
  for (const Case& c : cases)
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(ToneCurve(levels[i], c.brightness, c.contrast, c.gamma), c.out[i])
          << "brightness " << int(c.brightness) << " contrast " << int(c.contrast) << " gamma " << c.gamma
          << " level " << int(levels[i]);
}

TEST(ToneCurve, GammaThatIsNoNumberStillGivesALevel) {
  // 1/gamma is infinite, negative or not a number: the level saturates
  // instead of converting an out-of-range double.
  for (double gamma : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()})
    for (int level : {0, 1, 128, 254, 255}) {
      int out = ToneCurve(BYTE(level), 128, 128, gamma);
      EXPECT_TRUE(out >= 0 && out <= 255);
    }
  // Gamma 0 drives the middle level to 0 while 255 stays at 255; gamma -1 sends level 0 to 255.
  EXPECT_EQ(ToneCurve(128, 128, 128, 0.0), 0);
  EXPECT_EQ(ToneCurve(255, 128, 128, 0.0), 255);
  EXPECT_EQ(ToneCurve(0, 128, 128, -1.0), 255);
}

TEST(MirrorGammaBlock, TurnsEverySlotAboutTheCentre) {
  GammaBlock block = {};
  for (int i = 0; i < 256; ++i) {
    block.abyRed[i] = BYTE(i);                       // identity stays
    block.abyGray[i] = BYTE(i < 10 ? 0 : i);         // clamped at black 10
    block.abyMono[i] = BYTE(std::min(255, i + 20));  // brighter
  }
  // The expected values follow new[i] = 255 - old[255 - i]. For gray, new[246] = 255 - old[9] =
  // 255 - 0 = 255. For mono, new[21] = 255 - old[234] = 255 - 254 = 1. The identity maps to
  // itself.
  MirrorGammaBlock(block);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(block.abyRed[i], i);
  EXPECT_EQ(block.abyGray[245], 245);
  EXPECT_EQ(block.abyGray[246], 255);
  EXPECT_EQ(block.abyGray[255], 255);
  EXPECT_EQ(block.abyMono[0], 0);  // 255 - t(255)
  EXPECT_EQ(block.abyMono[20], 0);
  EXPECT_EQ(block.abyMono[21], 1);
  EXPECT_EQ(block.abyGreen[0], 255);  // a slot no stream filled
  // Each slot holds more than 256 entries, and only the first 256 are turned.
  EXPECT_EQ(block.abyGreen[256], 0);  // the unused half stays
}

class GammaTables : public ConversionTest {
 protected:
  bool Parse() {
    // The blocks are zeroed first, so a check of an untouched block only sees what this call
    // wrote.
    for (GammaBlock& b : m_blocks) b = {};
    return ParseGammaTables(m_model, Doc(), m_blocks);
  }
  static bool IsIdentity(const BYTE* slot) {
    for (int i = 0; i < 256; ++i)
      if (slot[i] != i) return false;
    return true;
  }
  // Two blocks, front and back, for each of up to two document sources.
  GammaBlock m_blocks[4] = {};
};

TEST_F(GammaTables, NeutralTemplateGivesIdentityEverywhere) {
  Build();
  ASSERT_TRUE(Parse());
  for (int side = 0; side < 2; ++side)
    for (const BYTE* slot : {m_blocks[side].abyRed, m_blocks[side].abyGreen, m_blocks[side].abyBlue,
                             m_blocks[side].abyGray, m_blocks[side].abyMono})
      EXPECT_TRUE(IsIdentity(slot)) << "side " << side;
  // One document source: the second pair is not touched.
  const GammaBlock zero = {};
  // The template has only one document source, so blocks 2 and 3 stay all zero.
  EXPECT_EQ(std::memcmp(&m_blocks[2], &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&m_blocks[3], &zero, sizeof zero), 0);
}

TEST_F(GammaTables, StreamSettingsBendTheirOwnSlot) {
  // Brightness 200 maps 0..255 to 143..255; the mirror then reads slot[0] = 255 - 255 = 0 and
  // slot[255] = 255 - 143 = 112, which is the 112 checked below.
  Build();
  // Brightness 200 on the colour stream: 143..255 before mirroring, so
  // 0..112 after; the other channels and sides keep the identity.
  SetText(StreamPath(kFront1, L"Color1") + L"/ImageQuality/Brightness/Range/Value", L"200");
  // Black level 10 on the gray stream: the last ten entries become 255.
  SetText(StreamPath(kFront1, L"Gray1") + L"/ImageQuality/BlackLevel/Range/Value", L"10");
  // The dynamic threshold ignores brightness and contrast but keeps gamma.
  SetText(StreamPath(kBack1, L"Mono2") + L"/ImageQuality/Brightness/Range/Value", L"200");
  SetText(StreamPath(kBack1, L"Mono2") + L"/ImageQuality/Contrast/Range/Value", L"20");
  ASSERT_TRUE(Parse());

  const GammaBlock& front = m_blocks[0];
  for (const BYTE* slot : {front.abyRed, front.abyGreen, front.abyBlue}) {
    EXPECT_EQ(slot[0], 0);
    EXPECT_EQ(slot[255], 112);
  }
  EXPECT_EQ(front.abyGray[245], 245);
  for (int i = 246; i < 256; ++i) EXPECT_EQ(front.abyGray[i], 255) << i;
  EXPECT_TRUE(IsIdentity(front.abyMono));
  EXPECT_TRUE(IsIdentity(m_blocks[1].abyMono)) << "Dynamic keeps 128/128";
  EXPECT_TRUE(IsIdentity(m_blocks[1].abyRed));

  // The same Mono stream with gamma 2.0 bends; with Threshold its
  // brightness applies.
  SetText(StreamPath(kBack1, L"Mono2") + L"/ImageQuality/GammaCorrection/Range/Value", L"2.0");
  ASSERT_TRUE(Parse());
  // Mirrored entry 128 reads the curve at 255 - 128 = 127.
  EXPECT_EQ(m_blocks[1].abyMono[128], 255 - ToneCurve(127, 128, 128, 2.0));
  SetText(StreamPath(kBack1, L"Mono2") + L"/ImageQuality/GammaCorrection/Range/Value", L"1.0");
  Choose(StreamPath(kBack1, L"Mono2") + L"/ImageQuality/BitDepthReductions", L"Threshold");
  ASSERT_TRUE(Parse());
  // Once Threshold is chosen, brightness 200 and contrast 20 take effect; entry 0 comes from the
  // curve at 255 and entry 255 from the curve at 0.
  EXPECT_EQ(m_blocks[1].abyMono[0], 255 - ToneCurve(255, 200, 20, 1.0));
  EXPECT_EQ(m_blocks[1].abyMono[255], 255 - ToneCurve(0, 200, 20, 1.0));
}

TEST_F(GammaTables, EachMissingOrBrokenValueFails) {
  const std::wstring color = StreamPath(kFront1, L"Color1") + L"/ImageQuality";
  const std::wstring mono = StreamPath(kBack1, L"Mono2") + L"/ImageQuality";
  BYTE identity[256];
  std::iota(identity, identity + 256, 0);
  struct Case {
    // An empty text means the node at the path is deleted. The last case instead removes the Type
    // attribute of the back image source.
    std::wstring path;  // deleted, or given `text`
    std::wstring text;
    const wchar_t* message;
  } cases[] = {
      {color + L"/Brightness", L"", L"failed to find current Brightness value"},
      {color + L"/Contrast", L"", L"failed to find current Contrast value"},
      {color + L"/GammaCorrection", L"", L"failed to find current Gamma value"},
      {color + L"/Gamma/EightBit/Green", L"", L"ParseGammaTables cannot find green gamma table"},
      {color + L"/Gamma/EightBit/Blue", L"0x00 0x01", L"ParseGammaTables failed to parse blue gamma table"},
      {mono + L"/Gamma/EightBit/Gray", L" " + GammaText(identity),
       L"ParseGammaTables failed to parse gray gamma table"},
      {mono + L"/BitDepthReductions", L"", L"failed to find current Bitdepth reduction value"},
      {kBack1, L"", L"ParseGammaTables cannot find image source type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    // A fresh sink for each case, set in the holder before Build, so Saw finds only messages this
    // case produced.
    m_sink = std::make_shared<fvlogtest::RecordingSink>(fvlogtest::Levels::AllOn);
    m_holder.Set(m_sink);
    Build();
    // The last case is found by its address, because it needs an attribute removed rather than a
    // node deleted or set.
    if (&c == &cases[std::size(cases) - 1])
      ASSERT_TRUE(Doc().SetContext(c.path.c_str()) && Doc().RemoveAttribute(L"Type"));
    else if (!c.text.empty())
      SetText(c.path, c.text);
    else
      Delete(c.path);
    EXPECT_FALSE(Parse());
    EXPECT_TRUE(m_sink->Saw(c.message));
  }
}

TEST_F(GammaTables, PriorityPicksThePairAndSourcesAlternate) {
  BYTE identity[256];
  std::iota(identity, identity + 256, 0);
  auto source = [&](const wchar_t* id, const wchar_t* priority, const wchar_t* brightness) {
    std::wstring item = std::wstring(L"<Item Name=\"DocumentSource\" ID=\"") + id + L"\"";
    if (priority) item += std::wstring(L" Priority=\"") + priority + L"\"";
    return item +
           L"><ImageSources><List><Item Name=\"ImageSource\" ID=\"F\" Type=\"Front\"><Streams><List>"
           L"<Item Name=\"Stream\" ID=\"Gray1\" Type=\"Gray\"><Brightness><Range><Value>" +
           brightness +
           L"</Value></Range></Brightness><Contrast><Range><Value>128</Value></Range></Contrast>"
           L"<GammaCorrection><Range><Value>1.0</Value></Range></GammaCorrection><Gamma><EightBit><Gray>" +
           GammaText(identity) +
           L"</Gray></EightBit></Gamma></Item></List></Streams></Item></List></ImageSources></Item>";
  };
  // A asks for the second pair, B follows on the other one (the first), C
  // asks for the first again.
  std::wstring doc = L"<Scanner><DocumentSources><List>" + source(L"A", L"1", L"128") +
                     source(L"B", nullptr, L"200") + source(L"C", L"0", L"50") +
                     L"</List></DocumentSources></Scanner>";
  MSXML6StoreBSTR store;
  ASSERT_TRUE(store.ParseXML(doc.c_str()));
  ASSERT_TRUE(ParseGammaTables(m_model, store, m_blocks));
  // A, with neutral brightness 128, wrote the second pair, so block 2 is the identity.
  EXPECT_TRUE(IsIdentity(m_blocks[2].abyGray));
  // Block 0 holds C's brightness 50, not B's 200: C came later and wrote over the first pair that
  // B had filled.
  EXPECT_EQ(m_blocks[0].abyGray[0], 255 - ToneCurve(255, 50, 128, 1.0));
  EXPECT_EQ(m_blocks[0].abyGray[255], 255 - ToneCurve(0, 50, 128, 1.0));
  const GammaBlock zero = {};
  // No source has a back image source, so block 1 stays zeroed.
  EXPECT_EQ(std::memcmp(&m_blocks[1], &zero, sizeof zero), 0);
}

}  // namespace
