// The scan configuration: what the source is told for a few scan
// descriptions and option strings, read from its request log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CTWAINwrap.h"
#include "twain_fixture.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

namespace {

// 1700 x 2200 pixels at 200 dpi is 8.5 x 11 inches, the layout the configuration tests expect the
// source to receive.
_QPSCANINFO Defaults() {
  _QPSCANINFO info{};
  info.ADF = 2;
  info.SupportedDataTypes = 0x38200807;
  info.DataType = QPSCANMODE_BITONAL;
  info.Intensity = info.Contrast = info.Threshold = 50;
  info.Xresolution = info.Yresolution = 200;
  info.Window = {0, 0, 1700, 2200};
  info.ScanHardware = QPSCANHRDW_ADF;
  return info;
}

class ConfigTest : public twaintest::TwainTest {
 protected:
  // Configures `info` with `options` and answers the capability settings sent.
  std::vector<std::string> Configure(_QPSCANINFO& info, const char* options = nullptr,
                                     DWORD* status = nullptr) {
    CTWAINwrapOver wrap;
    EXPECT_EQ(wrap.Initialize(&info, SourcePath().c_str()), QPHARDWARE_STATUS_OK);
    // The open's requests are discarded here, so m_requests holds only what Config sent.
    Requests();
    info.Value = static_cast<LONG>(reinterpret_cast<std::uintptr_t>(options));
    DWORD s = wrap.Config(&info);
    // With a status pointer the caller checks the result. Without one, anything but OK fails the
    // test here.
    if (status)
      *status = s;
    else
      EXPECT_EQ(s, QPHARDWARE_STATUS_OK);
    m_requests = Requests();
    EXPECT_EQ(wrap.Session()->State(), 4);
    // Only the values of MSG_SET capability requests are returned. Gets, resets and layouts stay
    // in m_requests.
    return Sets(m_requests);
  }
  std::vector<std::string> m_requests;
};

TEST_F(ConfigTest, ABlackAndWhiteScanWithoutOptionsInTheFixedOrder) {
  _QPSCANINFO info = Defaults();
  // Some capabilities are set twice in this order: 0x1002 first and last, and 0x0101 and 0x1106
  // twice each.
  EXPECT_THAT(
      Configure(info, ""),
      ElementsAre("0x100b=0", "0x0103=2", "0x103b=0", "0x1002=1", "0x0001=-1", "0x1013=0", "0x0101=0",
                  "0x1106=3", "0x1123=127", "0x0101=0", "0x0100=0", "0x1118=200", "0x1119=200", "0x8035=0",
                  "0x103f=[]", "0x1150=0", "0x1158=0", "0x1151=0", "0x1159=0", "0x1134=-2", "0x8036=0",
                  "0x1106=3", "0x1121=0", "0x1101=0", "0x1103=0", "0x1002=1"));
  // Config begins by resetting all capabilities, so the sets that follow start from the source's
  // defaults.
  EXPECT_EQ(m_requests.front(), "DG_CONTROL DAT_CAPABILITY MSG_RESETALL 0x1005");
  EXPECT_THAT(m_requests, Contains("DG_CONTROL DAT_CAPABILITY MSG_GET 0x1002"));  // the feeder's values
  // 1700 / 200 = 8.5 and 2200 / 200 = 11 inches, from the origin.
  EXPECT_THAT(m_requests, Contains("DG_IMAGE DAT_IMAGELAYOUT MSG_SET 0,0,8.5,11"));
}

TEST_F(ConfigTest, OptionsBecomeTheirCapabilities) {
  struct Case {
    LONG dataType;
    const char* options;
    std::vector<std::string> sent;
    std::vector<std::string> notSent;
  } cases[] = {
      {QPSCANMODE_BITONAL, "BDR=3", {"0x112c=1", "0x1109=\"Bayer\"", "0x1148=0"}, {}},
      {QPSCANMODE_BITONAL, "BDR=4;Despeckle=1", {"0x112c=1", "0x1109=\"Halftone\"", "0x1148=1"}, {}},
      {QPSCANMODE_BITONAL, "BDR=1", {"0x112c=3", "0x1123=127"}, {"0x1109=\"Bayer\""}},
      {QPSCANMODE_BITONAL, "", {}, {"0x1148=0", "0x807b=0", "0x807b=1"}},  // no noise filter for no options
      {QPSCANMODE_COLOR, "", {"0x0101=2", "0x1106=3"}, {"0x0101=0", "0x1123=127"}},
      {QPSCANMODE_GREY, "AutoColorDetect=1", {"0x0101=0", "0x0101=2", "0x1159=1", "0x1148=0"}, {}},
      {QPSCANMODE_GREY, "ColorDropout=3", {"0x1106=2"}, {"0x1106=3"}},
      {QPSCANMODE_GREY,
       "AutoCrop=1 AutoDeskew=1 BlankPageRemoval=1 EdgeCleanup=1",
       {"0x1150=1", "0x1158=1", "0x1151=1", "0x1134=-1", "0x8036=1"},
       {}},
      {QPSCANMODE_GREY, "RotateImage=2 FlipBackSide=1", {"0x1121=180", "0x807b=1"}, {}},
      {QPSCANMODE_GREY, "RotateImage=4 FlipBackSide=0", {"0x1152=1"}, {"0x1121=0", "0x807b=0"}},
      {QPSCANMODE_GREY, "FlipBackSide=-1", {"0x1121=0"}, {"0x807b=0", "0x807b=1"}},
  };
  // Each case starts from the defaults with only the data type changed, and its option string
  // decides what is sent and what is not.
  for (const Case& c : cases) {
    _QPSCANINFO info = Defaults();
    info.DataType = c.dataType;
    std::vector<std::string> sets = Configure(info, c.options);
    EXPECT_THAT(sets, IsSupersetOf(c.sent)) << c.options;
    for (const std::string& s : c.notSent) EXPECT_THAT(sets, Not(Contains(s))) << c.options;
  }
}

TEST_F(ConfigTest, DynamicThresholdMovesBrightnessAndContrastFromTheSourcesValues) {
  struct Case {
    const char* script;
    const char* options;
    LONG intensity;
    const char* brightness;
  } cases[] = {
      {"brightness 200\n", "BDR=2", 75, "0x1101=600"},   // 200 + 800 x 500 / 1000
      {"brightness 200\n", "BDR=2", 25, "0x1101=-400"},  // 200 + 1200 x (-500) / 1000
      {"brightness 0\n", "BDR=2", 75, "0x1101=500"},
      {"brightness 200\nbdr 4\n", "", 50, "0x1101=200"},  // the source's own dynamic threshold
  };
  for (const Case& c : cases) {
    Script(c.script);
    _QPSCANINFO info = Defaults();
    info.Intensity = c.intensity;
    std::vector<std::string> sets = Configure(info, c.options);
    EXPECT_THAT(sets, Contains(c.brightness)) << c.script << c.options << c.intensity;
    EXPECT_THAT(sets, Contains("0x112c=4"));
    EXPECT_THAT(sets, Not(Contains("0x1123=127"))) << "no threshold with dynamic threshold";
    // Dynamic threshold replaces the brightness setting rather than adding a second one, so
    // exactly one 0x1101 setting is sent.
    EXPECT_EQ(std::count_if(sets.begin(), sets.end(),
                            [](const std::string& s) { return s.rfind("0x1101=", 0) == 0; }),
              1);
  }
}

TEST_F(ConfigTest, TheDescriptionSetsFilterThresholdWindowAndFeeder) {
  _QPSCANINFO info = Defaults();
  info.ColorDropOut = 0xFF00;
  info.Threshold = 50;
  // The window asks for an offset and a larger extent, but the expectations below show Config
  // moving it to the origin at 1700 x 2200.
  info.Window = {100, 200, 1800, 2400};
  std::vector<std::string> sets = Configure(info, nullptr);
  EXPECT_THAT(sets, IsSupersetOf({"0x1106=1", "0x1123=127"}));
  EXPECT_EQ(info.Window.xPos, 0);
  EXPECT_EQ(info.Window.yPos, 0);
  EXPECT_EQ(info.Window.xExtent, 1700);
  EXPECT_EQ(info.Window.yExtent, 2200);
  EXPECT_THAT(m_requests, Contains("DG_IMAGE DAT_IMAGELAYOUT MSG_SET 0,0,8.5,11"));
  EXPECT_THAT(sets, Not(Contains("0x8046=1")));  // 11 inches fit the 14 of the page

  // On the flatbed, duplex is cleared in the description, and 0x1002 is set to 0 both times it is
  // sent.
  info = Defaults();
  info.ScanHardware = QPSCANHRDW_FLATBED;
  info.Flatbed = 1;
  info.ADF = 0;
  info.Duplex = 1;
  info.Window = {0, 0, 1700, 3000};  // 15 inches: longer than the page
  sets = Configure(info, nullptr);
  EXPECT_EQ(info.Duplex, 0);
  EXPECT_EQ(std::count(sets.begin(), sets.end(), "0x1002=0"), 2);
  EXPECT_THAT(sets, Not(Contains("0x1013=1")));
  EXPECT_THAT(sets, IsSupersetOf({"0x103b=0", "0x8046=1", "0x8087=0"}));

  // Duplex, back side, direction, endorser, mirror and compression each become a setting of their
  // own.
  info = Defaults();
  info.Duplex = 1;
  info.AutoBack = 0x100;
  info.ScanDirection = 3;
  info.Endorser = 7;
  info.Mirror = 1;
  info.Compression = 1;
  sets = Configure(info, nullptr);
  EXPECT_THAT(sets, IsSupersetOf({"0x1013=1", "0x103f=0", "0x1042=1", "0x1007=0", "0x8062=7", "0x8035=1",
                                  "0x0100=6", "0x806c=1"}));
}

TEST_F(ConfigTest, VrsGammaSendsTheModelsToneTables) {
  _QPSCANINFO info = Defaults();
  info.SupportedDataTypes |= QPSCANMODE_USE_VRS_GAMMA;
  info.DataType = QPSCANMODE_COLOR;
  info.Intensity = 90;
  info.AutoBack = 0x800;
  std::vector<std::string> sets = Configure(info, nullptr);
  // Intensity 90 is not used, and brightness and contrast are sent as 0.
  EXPECT_THAT(sets, IsSupersetOf({"0x8067=2", "0x1149=1", "0x1101=0", "0x1103=0"}));  // inputs fixed at 50
  // 205, 214 and 214 match entry 128 of the tone tables for types 1, 2 and 0x103 in the wrapper's
  // tone-table test. The grey 187 below matches types 0 and 7.
  EXPECT_THAT(m_requests, Contains("DG_IMAGE DAT_RGBRESPONSE MSG_SET 205,214,214"));  // entry 128 of each
  info = Defaults();
  info.SupportedDataTypes |= QPSCANMODE_USE_VRS_GAMMA;
  info.DataType = QPSCANMODE_GREY;
  Configure(info, nullptr);
  EXPECT_THAT(m_requests, Contains("DG_IMAGE DAT_GRAYRESPONSE MSG_SET 187,187,187"));
}

TEST_F(ConfigTest, RefusalsStopOnlyWhereTheyMust) {
  struct Case {
    const char* script;
    DWORD status;
  } cases[] = {
      {"refuse set 0x0101 23\n", QPHARDWARE_STATUS_NOTFOUND},  // pixel type: any failure stops
      {"refuse set 0x806c 13\n", QPHARDWARE_STATUS_OK},        // the JPEG transfer may be unsupported
      {"refuse set 0x806c 15\n", QPHARDWARE_STATUS_OK},
      {"refuse set 0x806c 10\n", QPHARDWARE_STATUS_FAIL},
      {"refuse set 0x1150 13\n", QPHARDWARE_STATUS_OK},  // later capabilities: only an exception stops
      {"throw set 0x1150\n", QPHARDWARE_STATUS_FAIL},
      {"refuse getcurrent 0x1112 24\n", QPHARDWARE_STATUS_LIDOPEN},
  };
  for (const Case& c : cases) {
    Script(c.script);
    _QPSCANINFO info = Defaults();
    // Compression 1 makes Config send 0x806c, so its refusals can be tested.
    info.Compression = 1;
    DWORD status = 0;
    Configure(info, nullptr, &status);
    EXPECT_EQ(status, c.status) << c.script;
  }
}

// Every setting a JPEG scan sends, refused in turn: the ones the scan
// cannot go without stop on any failure, the rest only on the source's
// exception (condition 1), which stops every one of them. The opening sets
// the indicators and the mechanism too and fails on any refusal of them,
// the feeder's two only on the exception.
TEST_F(ConfigTest, EachSettingStopsByItsOwnRule) {
  const std::set<std::string> stopsOnAnyFailure = {"0x0001", "0x1013", "0x0101", "0x0100",
                                                   "0x806c", "0x1118", "0x1119"};
  const std::set<std::string> setByOpening = {"0x100b", "0x0103"};
  const std::set<std::string> feederSetByOpening = {"0x1002", "0x103b"};
  _QPSCANINFO info = Defaults();
  info.Compression = 1;
  std::set<std::string> caps;
  // Each capability is kept by its first six characters, such as "0x1101", from one full JPEG
  // configuration with BDR=3.
  for (const std::string& set : Configure(info, "BDR=3")) caps.insert(set.substr(0, 6));
  ASSERT_GT(caps.size(), 20u);
  for (const std::string& cap : caps) {
    for (int condition : {10, 1}) {
      // Settings sent at the open are skipped. So are the two feeder settings under condition 1,
      // whose refusal stops the open rather than Config.
      if (setByOpening.count(cap) || (condition == 1 && feederSetByOpening.count(cap))) continue;
      Script("refuse set " + cap + " " + std::to_string(condition) + "\n");
      info = Defaults();
      info.Compression = 1;
      DWORD status = 0;
      Configure(info, "BDR=3", &status);
      // Condition 1 stops every setting. Condition 10 stops only the ones the scan cannot go
      // without.
      const bool stops = condition == 1 || stopsOnAnyFailure.count(cap) != 0;
      EXPECT_EQ(status, stops ? QPHARDWARE_STATUS_FAIL : QPHARDWARE_STATUS_OK) << cap << " " << condition;
    }
  }
}

TEST_F(ConfigTest, AResolutionOfZeroIsRefusedBeforeAnyRequest) {
  for (LONG x : {0, -200}) {
    _QPSCANINFO info = Defaults();
    info.Yresolution = x;
    DWORD status = 0;
    // A Y resolution of 0 or below fails with no request at all, so neither capability sets nor
    // other requests appear.
    EXPECT_THAT(Configure(info, nullptr, &status), ElementsAre());
    EXPECT_EQ(status, QPHARDWARE_STATUS_FAIL);
    EXPECT_THAT(m_requests, ElementsAre());
  }
  // A window whose edge times 65536 passes 32 bits still places right.
  _QPSCANINFO info = Defaults();
  // 60000 times 65536 exceeds 32 bits, yet at 600 dpi the width still comes out as 100 inches.
  info.Window = {0, 0, 60000, 2200};
  info.Xresolution = 600;
  Configure(info, nullptr);
  EXPECT_THAT(m_requests, Contains("DG_IMAGE DAT_IMAGELAYOUT MSG_SET 0,0,100,11"));
}

}  // namespace
