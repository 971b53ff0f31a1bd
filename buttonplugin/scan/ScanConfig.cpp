// CTWAINwrap::Config: the button application's scan description and its
// option string become capabilities of the data source, in one fixed
// order, while the session is open and not enabled (state 4).
#include <cstdlib>
#include <cstring>
#include <optional>

#include "CTWAINwrap.h"

static_assert(sizeof(void*) == 4, "the option string's address travels in a 4-byte field");

namespace {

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

}  // namespace

DWORD CTWAINwrap::Config(_QPSCANINFO* pinfo) {
  CTWAINSession* s = m_session.get();
  // A resolution of 0 or less cannot place the window: refused before any request.
  if (!s || !pinfo || pinfo->Xresolution <= 0 || pinfo->Yresolution <= 0) return QPHARDWARE_STATUS_FAIL;

  const char* options =
      pinfo->Value
          ? reinterpret_cast<const char*>(static_cast<std::uintptr_t>(static_cast<ULONG>(pinfo->Value)))
          : "";
  const bool hasOptions = options[0] != '\0';
  const bool autoColor = Option(options, "AutoColorDetect=").value_or(0) != 0;
  const long bdrValue = Option(options, "BDR=").value_or(-1);
  const long bdr = bdrValue >= 0 && bdrValue <= 4 ? bdrValue : -1;  // -1: absent or out of range
  TW_UINT16 filter = ColorFilter(pinfo->ColorDropOut);
  if (auto dropout = Option(options, "ColorDropout="))
    filter = *dropout == 1 ? TWFT_RED : *dropout == 2 ? TWFT_GREEN : *dropout == 3 ? TWFT_BLUE : TWFT_NONE;
  const bool despeckle = Option(options, "Despeckle=").value_or(0) != 0;
  const bool autoCrop = Option(options, "AutoCrop=").value_or(0) != 0;
  const bool autoDeskew = Option(options, "AutoDeskew=").value_or(0) != 0;
  const bool blankPages = Option(options, "BlankPageRemoval=").value_or(0) != 0;
  const bool edgeCleanup = Option(options, "EdgeCleanup=").value_or(0) != 0;
  const long rotate = Option(options, "RotateImage=").value_or(0);
  const std::optional<long> flipBack = Option(options, "FlipBackSide=");

  const TW_UINT16 pixelType = PixelType(pinfo->DataType);
  const bool vrsGamma = (pinfo->SupportedDataTypes & QPSCANMODE_USE_VRS_GAMMA) != 0;
  const std::int64_t brightness = (vrsGamma ? 50 : pinfo->Intensity) * std::int64_t{20} - 1000;
  const std::int64_t contrast = (vrsGamma ? 50 : pinfo->Contrast) * std::int64_t{20} - 1000;
  const std::int64_t threshold = std::int64_t{pinfo->Threshold} * 255 / 100;
  const CTWAINValue windowBottom(std::int64_t{pinfo->Window.yExtent} * 65536 / pinfo->Yresolution, true);
  const bool adf = pinfo->ScanHardware == QPSCANHRDW_ADF;
  const bool sheetFeeding = adf || pinfo->ScanHardware == QPSCANHRDW_SHEETFED;

  auto set = [s](TW_UINT16 cap, TW_UINT16 type, std::int64_t v) {
    return s->SetCapOneValue(cap, type, TWON_ONEVALUE, false, CTWAINValue::Plain(v));
  };
  // A step that stops answers the mapped result; one that "fails on
  // 0x10001" stops only on the source's exception or missing container.
#define FV_STOPS(call)                                             \
  do {                                                             \
    if (TW_UINT32 r_ = (call); r_ != 0) return MapTWAINResult(r_); \
  } while (0)
#define FV_FAILS_ON_BUMMER(call)                               \
  do {                                                         \
    if ((call) == kTwainBummer) return QPHARDWARE_STATUS_FAIL; \
  } while (0)

  FV_STOPS(s->ResetAllCaps());
  FV_STOPS(set(CAP_INDICATORS, TWTY_BOOL, 0));
  FV_STOPS(set(ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY));
  if (pinfo->Flatbed == 0 || pinfo->ADF != 0) {
    CTWAINValueList feeder;
    FV_FAILS_ON_BUMMER(s->GetFeederValues(&feeder));
    FV_FAILS_ON_BUMMER(set(CAP_AUTOMATICSENSEMEDIUM, TWTY_BOOL, feeder.values.size() < 2 ? 1 : 0));
  } else {
    FV_FAILS_ON_BUMMER(set(CAP_AUTOMATICSENSEMEDIUM, TWTY_BOOL, 0));
  }
  FV_FAILS_ON_BUMMER(set(CAP_FEEDERENABLED, TWTY_BOOL, adf ? 1 : 0));
  FV_STOPS(set(CAP_XFERCOUNT, TWTY_INT16, -1));
  if (!sheetFeeding)
    pinfo->Duplex = 0;
  else if (pinfo->ADF > 1 || pinfo->Sheetfed > 1)
    FV_STOPS(set(CAP_DUPLEXENABLED, TWTY_BOOL, pinfo->Duplex != 0 ? 1 : 0));

  bool dynamicThreshold = false;
  if (!vrsGamma && (pixelType == TWPT_BW || autoColor)) {
    FV_STOPS(set(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW));
    bool sourcesOwn = false;  // the bit-depth reduction stays the source's
    if (bdr < 0) {
      TW_UINT16 type = 0;
      CTWAINValue current;
      if (s->GetCapCurrent(ICAP_BITDEPTHREDUCTION, &type, &current) == 0 &&
          current.ToInteger() == TWBR_DYNAMICTHRESHOLD)
        dynamicThreshold = true;
      else
        sourcesOwn = true;
    } else {
      dynamicThreshold = bdr == 2;
    }
    if (!sourcesOwn) {
      if (dynamicThreshold) {
        FV_FAILS_ON_BUMMER(set(ICAP_BITDEPTHREDUCTION, TWTY_UINT16, TWBR_DYNAMICTHRESHOLD));
        TW_UINT16 type = 0;
        CTWAINValue currentBrightness, currentContrast;
        FV_STOPS(s->GetCapCurrent(ICAP_BRIGHTNESS, &type, &currentBrightness));
        FV_STOPS(s->GetCapCurrent(ICAP_CONTRAST, &type, &currentContrast));
        FV_FAILS_ON_BUMMER(
            set(ICAP_BRIGHTNESS, TWTY_FIX32, Relative(currentBrightness.ToInteger(), brightness)));
        FV_FAILS_ON_BUMMER(set(ICAP_CONTRAST, TWTY_FIX32, Relative(currentContrast.ToInteger(), contrast)));
      }
      if (bdr >= 0) {
        static constexpr TW_UINT16 kReduction[] = {TWBR_THRESHOLD, TWBR_DIFFUSION, TWBR_DYNAMICTHRESHOLD,
                                                   TWBR_HALFTONE, TWBR_HALFTONE};
        FV_FAILS_ON_BUMMER(set(ICAP_BITDEPTHREDUCTION, TWTY_UINT16, kReduction[bdr]));
        if (bdr >= 3)
          FV_FAILS_ON_BUMMER(s->SetCapString(ICAP_HALFTONES, TWTY_STR32, bdr == 3 ? "Bayer" : "Halftone"));
      }
    }
    if (hasOptions) FV_FAILS_ON_BUMMER(set(ICAP_NOISEFILTER, TWTY_INT32, despeckle ? 1 : 0));
    FV_FAILS_ON_BUMMER(set(ICAP_FILTER, TWTY_UINT16, filter));
    if (!dynamicThreshold) FV_FAILS_ON_BUMMER(set(ICAP_THRESHOLD, TWTY_FIX32, threshold));
  }

  const TW_UINT16 sentPixelType = autoColor ? TWPT_RGB : pixelType;
  FV_STOPS(set(ICAP_PIXELTYPE, TWTY_UINT16, sentPixelType));
  const bool jpeg = (pinfo->Compression & 0xFFFF) == 1;
  FV_STOPS(set(ICAP_COMPRESSION, TWTY_UINT16, jpeg ? TWCP_JPEG : TWCP_NONE));
  if (jpeg || (pinfo->Compression & 4) != 0) {
    TW_UINT32 r = set(CAP_DS_JPEGTRANSFER, TWTY_BOOL, 1);
    if (r != 0 && r != kTwainCapUnsupported && r != TWAIN_RESULT(TWCC_CAPSEQERROR, TWRC_FAILURE))
      return MapTWAINResult(r);
  }
  FV_STOPS(set(ICAP_XRESOLUTION, TWTY_FIX32, pinfo->Xresolution));
  FV_STOPS(set(ICAP_YRESOLUTION, TWTY_FIX32, pinfo->Yresolution));
  if (vrsGamma) FV_FAILS_ON_BUMMER(set(CAP_DS_GAMMAMODE, TWTY_UINT16, 2));

  TW_UINT16 type = 0;
  CTWAINValue physicalHeight;
  FV_STOPS(s->GetCapCurrent(ICAP_PHYSICALHEIGHT, &type, &physicalHeight));
  if (windowBottom > physicalHeight) {
    FV_FAILS_ON_BUMMER(set(CAP_DS_LONGPAGE, TWTY_BOOL, 1));
    FV_FAILS_ON_BUMMER(set(CAP_DS_LONGPAGECHECK, TWTY_BOOL, 0));
  }

  pinfo->Window.yExtent -= pinfo->Window.yPos;
  pinfo->Window.xExtent -= pinfo->Window.xPos;
  pinfo->Window.xPos = pinfo->Window.yPos = 0;
  const TW_FIX32 zero{0, 0};
  const TW_FIX32 right =
      CTWAINValue(std::int64_t{pinfo->Window.xExtent} * 65536 / pinfo->Xresolution, true).ToFix32();
  const TW_FIX32 bottom =
      CTWAINValue(std::int64_t{pinfo->Window.yExtent} * 65536 / pinfo->Yresolution, true).ToFix32();
  FV_FAILS_ON_BUMMER(s->SetImageLayout(zero, zero, right, bottom, 1, 1, 1));

  FV_FAILS_ON_BUMMER(set(CAP_DS_MIRROR, TWTY_BOOL, pinfo->Mirror != 0 ? 1 : 0));
  if ((pinfo->AutoBack & 0x300) != 0) {
    FV_FAILS_ON_BUMMER(set(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWDF_ULTRASONIC));
    FV_FAILS_ON_BUMMER(set(CAP_DOUBLEFEEDDETECTIONRESPONSE, TWTY_UINT16, pinfo->ScanDirection != 0 ? 1 : 0));
  } else {
    FV_FAILS_ON_BUMMER(
        s->SetCapOneValue(CAP_DOUBLEFEEDDETECTION, TWTY_UINT16, TWON_ARRAY, true, CTWAINValue::Plain(0)));
  }
  if (pinfo->Endorser != 0) {
    FV_FAILS_ON_BUMMER(set(CAP_AUTOFEED, TWTY_BOOL, sheetFeeding ? 0 : 1));
    FV_FAILS_ON_BUMMER(set(CAP_DS_ENDORSER, TWTY_UINT16, pinfo->Endorser));
  }
  FV_FAILS_ON_BUMMER(set(ICAP_AUTOMATICBORDERDETECTION, TWTY_BOOL, autoCrop ? 1 : 0));
  FV_FAILS_ON_BUMMER(set(ICAP_AUTOMATICLENGTHDETECTION, TWTY_BOOL, autoCrop ? 1 : 0));
  FV_FAILS_ON_BUMMER(set(ICAP_AUTOMATICDESKEW, TWTY_BOOL, autoDeskew ? 1 : 0));
  FV_FAILS_ON_BUMMER(set(ICAP_AUTOMATICCOLORENABLED, TWTY_BOOL, autoColor ? 1 : 0));
  FV_FAILS_ON_BUMMER(set(ICAP_AUTODISCARDBLANKPAGES, TWTY_INT32, blankPages ? TWBP_AUTO : TWBP_DISABLE));
  FV_FAILS_ON_BUMMER(set(CAP_DS_EDGECLEANUP, TWTY_INT32, edgeCleanup ? 1 : 0));
  FV_FAILS_ON_BUMMER(set(ICAP_FILTER, TWTY_UINT16, filter));
  if (rotate == 4)
    FV_FAILS_ON_BUMMER(set(ICAP_AUTOMATICROTATE, TWTY_BOOL, 1));
  else
    FV_FAILS_ON_BUMMER(set(ICAP_ROTATION, TWTY_FIX32, rotate >= 1 && rotate <= 3 ? rotate * 90 : 0));
  if (rotate != 4 && flipBack && *flipBack >= 0)
    FV_FAILS_ON_BUMMER(set(CAP_DS_FLIPBACKSIDE, TWTY_BOOL, *flipBack != 0 ? 1 : 0));
  if (!(dynamicThreshold && pixelType == TWPT_BW && !autoColor)) {
    FV_FAILS_ON_BUMMER(set(ICAP_BRIGHTNESS, TWTY_FIX32, brightness));
    FV_FAILS_ON_BUMMER(set(ICAP_CONTRAST, TWTY_FIX32, contrast));
  }
  if (vrsGamma) {
    FV_FAILS_ON_BUMMER(set(ICAP_OVERSCAN, TWTY_UINT16, (pinfo->AutoBack >> 11) & 1));
    TW_ELEMENT8 response[256];
    BYTE tables[3][256];
    if (sentPixelType == TWPT_GRAY && GetToneTable(0, pinfo, tables[0], 256)) {
      for (int i = 0; i < 256; ++i) response[i] = {BYTE(i), tables[0][i], tables[0][i], tables[0][i]};
      FV_FAILS_ON_BUMMER(s->SetGrayResponse(response));
    } else if (sentPixelType == TWPT_RGB && GetToneTable(1, pinfo, tables[0], 256) &&
               GetToneTable(2, pinfo, tables[1], 256) && GetToneTable(3, pinfo, tables[2], 256)) {
      for (int i = 0; i < 256; ++i) response[i] = {BYTE(i), tables[0][i], tables[1][i], tables[2][i]};
      FV_FAILS_ON_BUMMER(s->SetRGBResponse(response));
    }
  }
  FV_FAILS_ON_BUMMER(set(CAP_FEEDERENABLED, TWTY_BOOL, adf ? 1 : 0));
#undef FV_STOPS
#undef FV_FAILS_ON_BUMMER
  return QPHARDWARE_STATUS_OK;
}
