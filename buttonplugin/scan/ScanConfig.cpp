// CTWAINwrap::Config: the button application's scan description and its
// option string become capabilities of the data source, in one fixed
// order, while the session is open and not enabled (state 4).
//
// The order is a table: phases of steps, each step one request with its
// rule for a refusal. Most steps stop only on the source's exception; the
// ones the scan cannot go without (mechanism, mode, resolution, the
// source's current values) stop on any failure.
// Divisions: option string and values; the steps; Config.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "CTWAINwrap.h"

static_assert(sizeof(void*) == 4, "the option string's address travels in a 4-byte field");

namespace {

// ---- Option string and values -----------------------------------------------------------

// Capabilities of the product's data source; their meaning is the source's own.
constexpr TW_UINT16 CAP_DS_MIRROR = 0x8035;
constexpr TW_UINT16 CAP_DS_EDGECLEANUP = 0x8036;
constexpr TW_UINT16 CAP_DS_LONGPAGE = 0x8046;
constexpr TW_UINT16 CAP_DS_ENDORSER = 0x8062;
constexpr TW_UINT16 CAP_DS_GAMMAMODE = 0x8067;
constexpr TW_UINT16 CAP_DS_JPEGTRANSFER = 0x806C;
constexpr TW_UINT16 CAP_DS_FLIPBACKSIDE = 0x807B;
constexpr TW_UINT16 CAP_DS_LONGPAGECHECK = 0x8087;

// "Key=" anywhere in the text, its value the decimal integer right after it.
std::optional<long> Option(const char* text, const char* key) {
  const char* at = std::strstr(text, key);
  if (!at) return std::nullopt;
  return std::strtol(at + std::strlen(key), nullptr, 10);
}

TW_UINT16 PixelType(LONG dataType) {
  switch (dataType) {
    case QPSCANMODE_GREY:
    case QPSCANMODE_GREY16:
      return TWPT_GRAY;
    case QPSCANMODE_COLOR:
    case QPSCANMODE_COLOR48:
      return TWPT_RGB;
    default:
      return TWPT_BW;
  }
}

TW_UINT16 ColorFilter(LONG dropOut) {
  switch (dropOut) {
    case 0xFF:
      return TWFT_RED;
    case 0xFF00:
      return TWFT_GREEN;
    case 0xFF0000:
      return TWFT_BLUE;
    default:
      return TWFT_NONE;
  }
}

// Brightness or contrast relative to the source's current value c, for
// dynamic threshold: v moves c toward +1000 or -1000 by its share.
std::int64_t Relative(std::int64_t c, std::int64_t v) {
  if (c == 0) return v;
  if (v > 0) return c + (1000 - c) * v / 1000;
  if (v < 0) return c + (c + 1000) * v / 1000;
  return c;
}

// What the steps read: the scan description, its option string, and what
// the source answered on the way.
struct Job {
  CTWAINwrap& wrap;
  CTWAINSession& s;
  _QPSCANINFO& info;
  // From the option string.
  bool hasOptions;
  bool autoColor;
  long bdr;  // bit-depth reduction 0..4; -1: absent or out of range
  TW_UINT16 filter;
  bool despeckle, autoCrop, autoDeskew, blankPages, edgeCleanup;
  long rotate;  // 1..3 quarter turns, 4 automatic
  std::optional<long> flipBack;
  // From the description.
  TW_UINT16 pixelType;      // the mode asked for
  TW_UINT16 sentPixelType;  // the mode sent last: colour for automatic colour
  bool vrsGamma;            // the model's tone tables; brightness and contrast at 50
  std::int64_t brightness, contrast, threshold;
  CTWAINValue windowBottom;  // the window's bottom before it is made relative
  bool adf, sheetFeeding, jpeg;
  // From the source.
  CTWAINValueList feeder{};
  bool dynamicThreshold = false;
  bool sourcesOwn = false;  // the bit-depth reduction stays the source's
  CTWAINValue currentBrightness{}, currentContrast{}, physicalHeight{};
};

Job ReadJob(CTWAINwrap& wrap, CTWAINSession& s, _QPSCANINFO& info) {
  const char* options =
      info.Value ? reinterpret_cast<const char*>(static_cast<std::uintptr_t>(static_cast<ULONG>(info.Value)))
                 : "";
  const long bdr = Option(options, "BDR=").value_or(-1);
  TW_UINT16 filter = ColorFilter(info.ColorDropOut);
  if (auto dropout = Option(options, "ColorDropout="))
    filter = *dropout == 1 ? TWFT_RED : *dropout == 2 ? TWFT_GREEN : *dropout == 3 ? TWFT_BLUE : TWFT_NONE;
  const bool autoColor = Option(options, "AutoColorDetect=").value_or(0) != 0;
  const TW_UINT16 pixelType = PixelType(info.DataType);
  const bool vrsGamma = (info.SupportedDataTypes & QPSCANMODE_USE_VRS_GAMMA) != 0;
  const bool adf = info.ScanHardware == QPSCANHRDW_ADF;
  return Job{
      .wrap = wrap,
      .s = s,
      .info = info,
      .hasOptions = options[0] != '\0',
      .autoColor = autoColor,
      .bdr = bdr >= 0 && bdr <= 4 ? bdr : -1,
      .filter = filter,
      .despeckle = Option(options, "Despeckle=").value_or(0) != 0,
      .autoCrop = Option(options, "AutoCrop=").value_or(0) != 0,
      .autoDeskew = Option(options, "AutoDeskew=").value_or(0) != 0,
      .blankPages = Option(options, "BlankPageRemoval=").value_or(0) != 0,
      .edgeCleanup = Option(options, "EdgeCleanup=").value_or(0) != 0,
      .rotate = Option(options, "RotateImage=").value_or(0),
      .flipBack = Option(options, "FlipBackSide="),
      .pixelType = pixelType,
      .sentPixelType = autoColor ? TWPT_RGB : pixelType,
      .vrsGamma = vrsGamma,
      .brightness = (vrsGamma ? 50 : info.Intensity) * std::int64_t{20} - 1000,
      .contrast = (vrsGamma ? 50 : info.Contrast) * std::int64_t{20} - 1000,
      .threshold = std::int64_t{info.Threshold} * 255 / 100,
      .windowBottom = CTWAINValue(std::int64_t{info.Window.yExtent} * 65536 / info.Yresolution, true),
      .adf = adf,
      .sheetFeeding = adf || info.ScanHardware == QPSCANHRDW_SHEETFED,
      .jpeg = (info.Compression & 0xFFFF) == 1,
  };
}

// ---- The steps --------------------------------------------------------------------------

// How a step's answer ends the configuration.
enum class Rule {
  kStops,             // any failure: its mapped result
  kFailsOnBummer,     // only the source's exception or a missing container: FAIL
  kMayBeUnsupported,  // as kStops, but unsupported or out of sequence is no failure
};

using When = bool (*)(const Job&);
using Value = std::int64_t (*)(const Job&);
using Act = TW_UINT32 (*)(Job&);
using V = std::int64_t;

// One step: a one-value setting of `cap` to `value`, or `act` where it has
// one (another request, or what Config changes in the description). A step
// whose `when` answers false is left out.
struct Step {
  Rule rule;
  When when;
  TW_UINT16 cap, type;
  Value value;
  Act act;
};

constexpr Step Set(Rule rule, TW_UINT16 cap, TW_UINT16 type, Value value, When when = nullptr) {
  return {rule, when, cap, type, value, nullptr};
}
constexpr Step Do(Rule rule, Act act, When when = nullptr) { return {rule, when, 0, 0, nullptr, act}; }

template <V v>
V Fixed(const Job&) {
  return v;
}

constexpr Rule kStops = Rule::kStops;
constexpr Rule kBummer = Rule::kFailsOnBummer;

// The transfer's mechanism and the source's indicators.
constexpr Step kSessionSteps[] = {
    Do(kStops, [](Job& j) { return j.s.ResetAllCaps(); }),
    Set(kStops, CAP_INDICATORS, TWTY_BOOL, Fixed<0>),
    Set(kStops, ICAP_XFERMECH, TWTY_UINT16, Fixed<TWSX_MEMORY>),
};

// Feeder, sensing, count and duplex. Automatic sensing only where the
// feeder offers one value at most.
constexpr When kFeederOffered = [](const Job& j) { return j.info.Flatbed == 0 || j.info.ADF != 0; };
constexpr Step kFeederSteps[] = {
    Do(
        kBummer, [](Job& j) { return j.s.GetFeederValues(&j.feeder); }, kFeederOffered),
    Set(kBummer, CAP_AUTOMATICSENSEMEDIUM, TWTY_BOOL,
        [](const Job& j) { return V{kFeederOffered(j) && j.feeder.values.size() < 2}; }),
    Set(kBummer, CAP_FEEDERENABLED, TWTY_BOOL, [](const Job& j) { return V{j.adf}; }),
    Set(kStops, CAP_XFERCOUNT, TWTY_INT16, Fixed<-1>),
    Do(
        kStops,
        [](Job& j) {
          j.info.Duplex = 0;
          return TW_UINT32{0};
        },
        [](const Job& j) { return !j.sheetFeeding; }),
    Set(
        kStops, CAP_DUPLEXENABLED, TWTY_BOOL, [](const Job& j) { return V{j.info.Duplex != 0}; },
        [](const Job& j) { return j.sheetFeeding && (j.info.ADF > 1 || j.info.Sheetfed > 1); }),
};

// Black and white (also the first pass of automatic colour): the
// bit-depth reduction, and under dynamic threshold brightness and
// contrast moved from the source's own values.
constexpr When kDynamic = [](const Job& j) { return !j.sourcesOwn && j.dynamicThreshold; };
constexpr When kReductionAsked = [](const Job& j) { return !j.sourcesOwn && j.bdr >= 0; };
constexpr TW_UINT16 kReduction[] = {TWBR_THRESHOLD, TWBR_DIFFUSION, TWBR_DYNAMICTHRESHOLD, TWBR_HALFTONE,
                                    TWBR_HALFTONE};
constexpr Step kBitonalSteps[] = {
    Set(kStops, ICAP_PIXELTYPE, TWTY_UINT16, Fixed<TWPT_BW>),
    Do(kStops,
       [](Job& j) {
         if (j.bdr >= 0) {
           j.dynamicThreshold = j.bdr == 2;
         } else {
           TW_UINT16 type = 0;
           CTWAINValue current;
           j.dynamicThreshold = j.s.GetCapCurrent(ICAP_BITDEPTHREDUCTION, &type, &current) == 0 &&
                                current.ToInteger() == TWBR_DYNAMICTHRESHOLD;
           j.sourcesOwn = !j.dynamicThreshold;
         }
         return TW_UINT32{0};
       }),
    Set(kBummer, ICAP_BITDEPTHREDUCTION, TWTY_UINT16, Fixed<TWBR_DYNAMICTHRESHOLD>, kDynamic),
    Do(
        kStops,
        [](Job& j) {
          TW_UINT16 type = 0;
          return j.s.GetCapCurrent(ICAP_BRIGHTNESS, &type, &j.currentBrightness);
        },
        kDynamic),
    Do(
        kStops,
        [](Job& j) {
          TW_UINT16 type = 0;
          return j.s.GetCapCurrent(ICAP_CONTRAST, &type, &j.currentContrast);
        },
        kDynamic),
    Set(
        kBummer, ICAP_BRIGHTNESS, TWTY_FIX32,
        [](const Job& j) { return Relative(j.currentBrightness.ToInteger(), j.brightness); }, kDynamic),
    Set(
        kBummer, ICAP_CONTRAST, TWTY_FIX32,
        [](const Job& j) { return Relative(j.currentContrast.ToInteger(), j.contrast); }, kDynamic),
    Set(
        kBummer, ICAP_BITDEPTHREDUCTION, TWTY_UINT16, [](const Job& j) { return V{kReduction[j.bdr]}; },
        kReductionAsked),
    Do(
        kBummer,
        [](Job& j) {
          return j.s.SetCapString(ICAP_HALFTONES, TWTY_STR32, j.bdr == 3 ? "Bayer" : "Halftone");
        },
        [](const Job& j) { return kReductionAsked(j) && j.bdr >= 3; }),
    Set(
        kBummer, ICAP_NOISEFILTER, TWTY_INT32, [](const Job& j) { return V{j.despeckle}; },
        [](const Job& j) { return j.hasOptions; }),
    Set(kBummer, ICAP_FILTER, TWTY_UINT16, [](const Job& j) { return V{j.filter}; }),
    Set(
        kBummer, ICAP_THRESHOLD, TWTY_FIX32, [](const Job& j) { return j.threshold; },
        [](const Job& j) { return !j.dynamicThreshold; }),
};

// Mode, compression and resolution.
constexpr Step kImageSteps[] = {
    Set(kStops, ICAP_PIXELTYPE, TWTY_UINT16, [](const Job& j) { return V{j.sentPixelType}; }),
    Set(kStops, ICAP_COMPRESSION, TWTY_UINT16,
        [](const Job& j) { return V{j.jpeg ? TWCP_JPEG : TWCP_NONE}; }),
    Set(Rule::kMayBeUnsupported, CAP_DS_JPEGTRANSFER, TWTY_BOOL, Fixed<1>,
        [](const Job& j) { return j.jpeg || (j.info.Compression & 4) != 0; }),
    Set(kStops, ICAP_XRESOLUTION, TWTY_FIX32, [](const Job& j) { return V{j.info.Xresolution}; }),
    Set(kStops, ICAP_YRESOLUTION, TWTY_FIX32, [](const Job& j) { return V{j.info.Yresolution}; }),
    Set(kBummer, CAP_DS_GAMMAMODE, TWTY_UINT16, Fixed<2>, [](const Job& j) { return j.vrsGamma; }),
};

// The page: long-page mode for a window beyond the source's page, then
// the window, made relative to its own corner (the description keeps it so).
constexpr When kLongPage = [](const Job& j) { return j.windowBottom > j.physicalHeight; };
constexpr Step kPageSteps[] = {
    Do(kStops,
       [](Job& j) {
         TW_UINT16 type = 0;
         return j.s.GetCapCurrent(ICAP_PHYSICALHEIGHT, &type, &j.physicalHeight);
       }),
    Set(kBummer, CAP_DS_LONGPAGE, TWTY_BOOL, Fixed<1>, kLongPage),
    Set(kBummer, CAP_DS_LONGPAGECHECK, TWTY_BOOL, Fixed<0>, kLongPage),
    Do(kBummer,
       [](Job& j) {
         _QPSCANWINDOW& w = j.info.Window;
         w.yExtent -= w.yPos;
         w.xExtent -= w.xPos;
         w.xPos = w.yPos = 0;
         const TW_FIX32 zero{0, 0};
         const TW_FIX32 right =
             CTWAINValue(std::int64_t{w.xExtent} * 65536 / j.info.Xresolution, true).ToFix32();
         const TW_FIX32 bottom =
             CTWAINValue(std::int64_t{w.yExtent} * 65536 / j.info.Yresolution, true).ToFix32();
         return j.s.SetImageLayout(zero, zero, right, bottom, 1, 1, 1);
       }),
};

// The model's tone tables as the source's response, grey or colour; none
// for another mode, or where the wrapper has no tables.
TW_UINT32 SendToneTables(Job& j) {
  TW_ELEMENT8 response[256];
  BYTE tables[3][256];
  if (j.sentPixelType == TWPT_GRAY && j.wrap.GetToneTable(0, &j.info, tables[0], 256)) {
    for (int i = 0; i < 256; ++i) response[i] = {BYTE(i), tables[0][i], tables[0][i], tables[0][i]};
    return j.s.SetGrayResponse(response);
  }
  if (j.sentPixelType == TWPT_RGB && j.wrap.GetToneTable(1, &j.info, tables[0], 256) &&
      j.wrap.GetToneTable(2, &j.info, tables[1], 256) && j.wrap.GetToneTable(3, &j.info, tables[2], 256)) {
    for (int i = 0; i < 256; ++i) response[i] = {BYTE(i), tables[0][i], tables[1][i], tables[2][i]};
    return j.s.SetRGBResponse(response);
  }
  return 0;
}

// The source's image processing, the model's tone tables, and the feeder
// once more (a setting above may have moved it).
constexpr When kDoubleFeed = [](const Job& j) { return (j.info.AutoBack & 0x300) != 0; };
constexpr When kEndorser = [](const Job& j) { return j.info.Endorser != 0; };
constexpr When kVrsGamma = [](const Job& j) { return j.vrsGamma; };
constexpr When kOwnBrightness = [](const Job& j) {
  return !(j.dynamicThreshold && j.pixelType == TWPT_BW && !j.autoColor);
};
constexpr Step kProcessingSteps[] = {
    Set(kBummer, CAP_DS_MIRROR, TWTY_BOOL, [](const Job& j) { return V{j.info.Mirror != 0}; }),
    Set(kBummer, CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, Fixed<TWDF_ULTRASONIC>, kDoubleFeed),
    Set(
        kBummer, CAP_DOUBLEFEEDDETECTIONRESPONSE, TWTY_UINT16,
        [](const Job& j) { return V{j.info.ScanDirection != 0}; }, kDoubleFeed),
    Do(
        kBummer,
        [](Job& j) {
          return j.s.SetCapOneValue(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWON_ARRAY, true,
                                    CTWAINValue::Plain(0));
        },
        [](const Job& j) { return !kDoubleFeed(j); }),
    Set(
        kBummer, CAP_AUTOFEED, TWTY_BOOL, [](const Job& j) { return V{!j.sheetFeeding}; }, kEndorser),
    Set(
        kBummer, CAP_DS_ENDORSER, TWTY_UINT16, [](const Job& j) { return V{j.info.Endorser}; }, kEndorser),
    Set(kBummer, ICAP_AUTOMATICBORDERDETECTION, TWTY_BOOL, [](const Job& j) { return V{j.autoCrop}; }),
    Set(kBummer, ICAP_AUTOMATICLENGTHDETECTION, TWTY_BOOL, [](const Job& j) { return V{j.autoCrop}; }),
    Set(kBummer, ICAP_AUTOMATICDESKEW, TWTY_BOOL, [](const Job& j) { return V{j.autoDeskew}; }),
    Set(kBummer, ICAP_AUTOMATICCOLORENABLED, TWTY_BOOL, [](const Job& j) { return V{j.autoColor}; }),
    Set(kBummer, ICAP_AUTODISCARDBLANKPAGES, TWTY_INT32,
        [](const Job& j) { return V{j.blankPages ? TWBP_AUTO : TWBP_DISABLE}; }),
    Set(kBummer, CAP_DS_EDGECLEANUP, TWTY_INT32, [](const Job& j) { return V{j.edgeCleanup}; }),
    Set(kBummer, ICAP_FILTER, TWTY_UINT16, [](const Job& j) { return V{j.filter}; }),
    Set(kBummer, ICAP_AUTOMATICROTATE, TWTY_BOOL, Fixed<1>, [](const Job& j) { return j.rotate == 4; }),
    Set(
        kBummer, ICAP_ROTATION, TWTY_FIX32,
        [](const Job& j) { return V{j.rotate >= 1 && j.rotate <= 3 ? j.rotate * 90 : 0}; },
        [](const Job& j) { return j.rotate != 4; }),
    Set(
        kBummer, CAP_DS_FLIPBACKSIDE, TWTY_BOOL, [](const Job& j) { return V{*j.flipBack != 0}; },
        [](const Job& j) { return j.rotate != 4 && j.flipBack && *j.flipBack >= 0; }),
    Set(
        kBummer, ICAP_BRIGHTNESS, TWTY_FIX32, [](const Job& j) { return j.brightness; }, kOwnBrightness),
    Set(
        kBummer, ICAP_CONTRAST, TWTY_FIX32, [](const Job& j) { return j.contrast; }, kOwnBrightness),
    Set(
        kBummer, ICAP_OVERSCAN, TWTY_UINT16, [](const Job& j) { return V{(j.info.AutoBack >> 11) & 1}; },
        kVrsGamma),
    Do(kBummer, SendToneTables, kVrsGamma),
    Set(kBummer, CAP_FEEDERENABLED, TWTY_BOOL, [](const Job& j) { return V{j.adf}; }),
};

// The phases in their order; a phase whose `when` answers false is left
// out whole.
struct Phase {
  When when;
  std::span<const Step> steps;
};
constexpr Phase kPhases[] = {
    {nullptr, kSessionSteps},
    {nullptr, kFeederSteps},
    {[](const Job& j) { return !j.vrsGamma && (j.pixelType == TWPT_BW || j.autoColor); }, kBitonalSteps},
    {nullptr, kImageSteps},
    {nullptr, kPageSteps},
    {nullptr, kProcessingSteps},
};

}  // namespace

// ---- Config -----------------------------------------------------------------------------

DWORD CTWAINwrap::Config(_QPSCANINFO* pinfo) {
  CTWAINSession* s = m_session.get();
  // A resolution of 0 or less cannot place the window: refused before any request.
  if (!s || !pinfo || pinfo->Xresolution <= 0 || pinfo->Yresolution <= 0) return QPHARDWARE_STATUS_FAIL;
  Job job = ReadJob(*this, *s, *pinfo);
  for (const Phase& phase : kPhases) {
    if (phase.when && !phase.when(job)) continue;
    for (const Step& step : phase.steps) {
      if (step.when && !step.when(job)) continue;
      const TW_UINT32 r = step.act ? step.act(job)
                                   : s->SetCapOneValue(step.cap, step.type, TWON_ONEVALUE, false,
                                                       CTWAINValue::Plain(step.value(job)));
      switch (step.rule) {
        case Rule::kStops:
          if (r != 0) return MapTWAINResult(r);
          break;
        case Rule::kFailsOnBummer:
          if (r == kTwainBummer) return QPHARDWARE_STATUS_FAIL;
          break;
        case Rule::kMayBeUnsupported:
          if (r != 0 && r != kTwainCapUnsupported && r != TWAIN_RESULT(TWCC_CAPSEQERROR, TWRC_FAILURE))
            return MapTWAINResult(r);
          break;
      }
    }
  }
  return QPHARDWARE_STATUS_OK;
}
