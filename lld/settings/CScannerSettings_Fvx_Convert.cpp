// Conversion of the current-settings document into the device records:
// per document source a front and a back window record and the source's
// flags, the patch-code block and the manual-feed flag, then the gamma
// tables and the imprinter blocks. Everything is built in temporaries and
// committed together, so a failed conversion leaves the records of the
// last successful one.
//
// A value the document lacks is logged and counts as no value; inside one
// stream a missing value ends that stream's record (the records stay as
// far as they were filled) without failing the conversion.
//
// Divisions: the converter; a document source; an image source's window
// record; ConvertXmlToSettings.
#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

#include "platform/atl.h"
#include "settings/CScannerSettings_Fvx.h"
#include "settings/GammaTables.h"
#include "settings/Imprinter.h"
#include "xmlstore/MSXML6StoreBSTR.h"

// ---- The converter ------------------------------------------------------------------

namespace {

// Appended to an Enum setting's path to select its Value whose IsCurrent is "true"; Current and
// the resolution, skew and subsampling reads use it.
constexpr wchar_t kCurrent[] = L"/Enum/Value[@IsCurrent=\"true\"]";

// What one document source turns into.
struct SourceRecords {
  // Zero-initialised, so a source whose values are missing still yields defined records;
  // ConvertDocumentSource fills the records in place.
  WindowDescriptor front = {};
  WindowDescriptor back = {};
  DocumentSourceFlags flags = {};
  BYTE byManualFeed = 0;
  BarcodeParams barcode = {};
  BYTE byBarcodePresent = 0;
};

// The lookups of one conversion over the current-settings document.
class Converter {
 public:
  // Holds references only and lives for one ConvertXmlToSettings call. All methods share the
  // store's single cursor, so each group works from absolute paths built by NodePath, or saves and
  // restores the cursor with CStoreCursorGuard.
  Converter(CScannerSettings_Fvx& settings, MSXML6StoreBSTR& store) : m_settings(settings), m_store(store) {}

  // Converts the document-source item at the store's context.
  void ConvertDocumentSource(SourceRecords& out);

 private:
  // The groups of a document source.
  bool ConvertFeeding(const std::wstring& source, SourceRecords& out, bool& bLongDocument);
  void ConvertSpecialSheets(const std::wstring& source, bool bLongDocument, SourceRecords& out);
  void ConvertSensors(const std::wstring& source, SourceRecords& out);
  void ConvertImageSources(const std::wstring& source, bool bSingleSheet, SourceRecords& out);
  void BarcodeArea(SourceRecords& out);
  bool ConvertXmlToSettingsForSource(WindowDescriptor& window, bool bSingleSheet);
  // The setting groups of one image source's window record.
  struct CropPlan {
    bool bAutoCrop = false;
    bool bLengthDetectionWasOff = false;
  };
  CropPlan ConvertSkewAndCrop(const std::wstring& image, WindowDescriptor& w);
  bool ConvertComposition(const std::wstring& stream, WindowDescriptor& w);
  bool ConvertFrame(const CropPlan& crop, WindowDescriptor& w);
  bool ConvertBlackAndWhite(const std::wstring& stream, WindowDescriptor& w);
  bool ConvertReduction(const std::wstring& stream, WindowDescriptor& w);
  bool ConvertTone(const std::wstring& stream, WindowDescriptor& w);
  bool ConvertOrder(const std::wstring& stream, WindowDescriptor& w);
  bool FinishWindow(bool bSingleSheet, WindowDescriptor& w);
  void ConvertDoubleFeed(const std::wstring& sensor, WindowDescriptor& window);
  void ConvertPatchCode(const std::wstring& sensor, SourceRecords& out);

  // The text the path selects, or nothing (logged with `missing` if given).
  std::optional<std::wstring> Text(const std::wstring& path, const wchar_t* missing = nullptr) {
    CComBSTR value;
    // A missing node gives nullopt, logged only when a message is passed; a found node with a null
    // BSTR gives an empty string, so callers can tell an absent value from an empty one.
    if (!m_store.GetString(path.c_str(), value)) {
      if (missing) Error(missing);
      return std::nullopt;
    }
    return std::wstring(value.m_str ? value.m_str : L"", value.Length());
  }
  // The current value of the Enum setting at `setting`.
  std::optional<std::wstring> Current(const std::wstring& setting, const wchar_t* missing = nullptr) {
    return Text(setting + kCurrent, missing);
  }
  // GetInt falls back to lDefault when the value is absent; callers pass a default outside the
  // valid range (-1 or the LONG minimum) and test for it to detect absence.
  LONG Int(const std::wstring& path, LONG lDefault) { return m_store.GetInt(path.c_str(), lDefault); }
  bool Exists(const std::wstring& path) {
    // The guard puts the cursor back, so probing a path does not move it.
    CStoreCursorGuard cursor(m_store);
    return m_store.SetContext(path.c_str());
  }
  std::wstring NodePath() {
    CComBSTR path;
    // Attach hands the new BSTR from BuildNodePath to the CComBSTR, which frees it at the end of
    // the scope.
    path.Attach(m_settings.BuildNodePath(m_store));
    return std::wstring(path.m_str ? path.m_str : L"", path.Length());
  }
  void Error(const wchar_t* message) {
    if (m_settings.LogOn(LOG_ERROR)) m_settings._LogFmtError(L"%s", message);
  }
  bool Fail(const wchar_t* message) {
    Error(message);
    return false;
  }

  CScannerSettings_Fvx& m_settings;
  MSXML6StoreBSTR& m_store;
};

// False for an absent value, so a missing setting matches no text.
bool Is(const std::optional<std::wstring>& value, const wchar_t* text) { return value && *value == text; }

// 1/1000 inch to 1/1200 inch; 32-bit arithmetic, truncated.
DWORD ToDeviceUnits(LONG lThousandths) { return static_cast<DWORD>(lThousandths) * 12u / 10u; }

// ---- A document source --------------------------------------------------------------

void Converter::ConvertDocumentSource(SourceRecords& out) {
  // The source's absolute path: every group below builds its lookups from it, so they work
  // wherever the cursor stands.
  const std::wstring source = NodePath();
  bool bLongDocument = false;
  // Feeding must come first: its bits land in the front record, which ConvertImageSources copies
  // into the back record before it converts the image sources.
  const bool bSingleSheet = ConvertFeeding(source, out, bLongDocument);
  ConvertSpecialSheets(source, bLongDocument, out);
  ConvertSensors(source, out);
  ConvertImageSources(source, bSingleSheet, out);
  // The identifiers are set last because ConvertImageSources may overwrite the front record with
  // the back one.
  out.front.byWindowIdentifier = win::kFrontWindow;
  out.back.byWindowIdentifier = win::kBackWindow;
  // The patch-code area needs the front record's resolution and frame, so it is computed after the
  // image sources.
  if (out.byBarcodePresent) BarcodeArea(out);
}

// Feeding: single sheet, long documents, length detection, manual feed,
// exit speed, fragile paper and staples, on the front record. Answers
// whether the source feeds single sheets.
bool Converter::ConvertFeeding(const std::wstring& source, SourceRecords& out, bool& bLongDocument) {
  WindowDescriptor& w = out.front;
  auto operatingMode = Current(source + L"/OperatingModes",
                               L"ConvertXmlToSettings cannot find current Operation mode for main source");
  // A missing operating mode counts as not Single, so the source then scans continuously (see
  // FinishWindow).
  const bool bSingleSheet = Is(operatingMode, L"Single");

  auto longDocument = Current(source + L"//LongDocumentMode",
                              L"ConvertXmlToSettings cannot find current LongDocumentMode value");
  w.byDocumentSize = Is(longDocument, L"On") ? win::kLongDocument : 0;

  auto lengthDetection = Current(source + L"//LengthDetection",
                                 L"ConvertXmlToSettings failed to find current LengthDetection value");
  if (Is(lengthDetection, L"On")) w.byDocumentSize |= win::kLengthDetection;

  auto autoFeed =
      Current(source + L"//AutoFeed/IsEnabled", L"ConvertXmlToSettings cannot find current AutoFeed value");
  out.byManualFeed = 0;
  // AutoFeed Off means manual feed, recorded both as the source's flag and as a bit in the front
  // record.
  if (Is(autoFeed, L"Off")) {
    out.byManualFeed = 1;
    w.bySupportedFeatures_0x3E |= win::kManualFeed;
  }

  auto exitSpeed = Current(source + L"//ExitSpeedControl",
                           L"ConvertXmlToSettings failed to find current ExitSpeedControl value");
  if (Is(exitSpeed, L"Off")) w.byMirrorImage |= win::kSlowExit;

  auto paperHandling = Current(source + L"//PaperHandling",
                               L"ConvertXmlToSettings failed to find current PaperHandling value");
  if (Is(paperHandling, L"Fragile")) w.bySupportedFeatures_0x38 |= win::kFragilePaper;

  // Reported to the caller so that ConvertSpecialSheets can ignore control and separation sheets
  // for long documents.
  bLongDocument = Is(longDocument, L"On");

  // StaplesDetect has no missing message: its absence is silent and counts as off.
  if (Is(Current(source + L"//StaplesDetect"), L"On")) {
    w.bySupportedFeatures_0x29 |= win::kStapleDetection;
    if (bLongDocument) w.byDocumentSize |= win::kLongDocument;
  }

  return bSingleSheet;
}

// Control and separation sheets (not with long documents).
void Converter::ConvertSpecialSheets(const std::wstring& source, bool bLongDocument, SourceRecords& out) {
  WindowDescriptor& w = out.front;
  const std::wstring controlSheet = source + L"//Item[@Name=\"Sensor\"][@Type=\"ControlSheet\"]";
  out.flags.byExcludeControlSheet = 0;
  auto controlEnabled =
      Current(controlSheet + L"/IsEnabled", L"ConvertXmlToSettings cannot find current ControlSheet value");
  // Control sheets are ignored with long documents. Their action is read only when they are
  // enabled, and only ExcludeContinue excludes the sheet.
  if (Is(controlEnabled, L"On") && !bLongDocument) {
    w.bySupportedFeatures_0x3E |= win::kControlSheets;
    auto action =
        Current(controlSheet + L"/Action", L"ConvertXmlToSettings cannot find current ControlSheet action");
    if (Is(action, L"ExcludeContinue")) out.flags.byExcludeControlSheet = 1;
  }

  const std::wstring separationSheet = source + L"//Item[@Name=\"Sensor\"][@Type=\"SeparationSheet\"]";
  out.flags.byExcludeSeparationSheet = 0;
  auto separationEnabled = Current(separationSheet + L"/IsEnabled",
                                   L"ConvertXmlToSettings failed to find current SeparationSheet value");
  if (Is(separationEnabled, L"On") && !bLongDocument) {
    w.bySupportedFeatures_0x3E |= win::kSeparationSheets;
    auto action = Current(separationSheet + L"/Action",
                          L"ConvertXmlToSettings failed to find current SeparationSheet value");
    // The two Stop actions end the session and the two Exclude actions drop the sheet; for
    // example, ExcludeStop sets both and IncludeContinue sets neither.
    if (Is(action, L"IncludeStop") || Is(action, L"ExcludeStop"))
      w.bySupportedFeatures_0x3E |= win::kSeparationEndsSession;
    if (Is(action, L"ExcludeContinue") || Is(action, L"ExcludeStop")) out.flags.byExcludeSeparationSheet = 1;
  }
}

// The double-feed, folded-corner and patch-code sensors.
void Converter::ConvertSensors(const std::wstring& source, SourceRecords& out) {
  WindowDescriptor& w = out.front;
  const std::wstring doubleFeed = source + L"//Sensors/List/Item[@Type=\"DFD\"]";
  // IsEnabled is read as plain text here, not through kCurrent; without it, the sensor counts as
  // off.
  auto doubleFeedEnabled = Text(doubleFeed + L"/IsEnabled", L"ConvertXmlToSettings cannot find DFD state");
  if (Is(doubleFeedEnabled, L"On")) ConvertDoubleFeed(doubleFeed, w);

  if (Is(Text(source + L"//Sensors/List/Item[@Type=\"DogEar\"]/IsEnabled"), L"On"))
    w.byMirrorImage |= win::kFoldedCornerDetection;

  const std::wstring patchCode = source + L"//Item[@Name=\"Sensor\"][@Type=\"PatchCode\"]";
  // Reset before the patch-code read, so a disabled sensor leaves the source without a barcode
  // block.
  out.byBarcodePresent = 0;
  if (Is(Text(patchCode + L"/IsEnabled"), L"On")) ConvertPatchCode(patchCode, out);
}

// Image sources: the front record takes the first, the back record the
// second; a single back side fills the back record and lends it to the
// front one.
void Converter::ConvertImageSources(const std::wstring& source, bool bSingleSheet, SourceRecords& out) {
  WindowDescriptor& front = out.front;
  WindowDescriptor& back = out.back;
  // Each guard remembers one image-source item; Restore later puts the cursor back there for
  // ConvertXmlToSettingsForSource.
  std::optional<CStoreCursorGuard> firstImage, secondImage;
  CStoreCursorGuard* now = nullptr;    // converted first
  CStoreCursorGuard* later = nullptr;  // converted into the back record after it
  if (m_store.SetContext((source + L"//Item[@Name=\"ImageSource\"]").c_str())) {
    now = &firstImage.emplace(m_store);
    // With a second item, now moves to it and the cursor stays there, so the Type read below is
    // the second item's; with one item, it is the only item's.
    if (m_store.SeekNext()) now = &secondImage.emplace(m_store);
    CComBSTR bstrType;
    const bool bHasType = m_store.GetAttribute(L"Type", bstrType) && bstrType.Length() > 0;
    const bool bBack = bHasType && bstrType == L"Back";
    // Two items with a Back second item: the first goes into front and the second into back (two
    // sides). Two items with another second type: the second goes into front and the first into
    // back (zero sides); without a Type, only the second is converted.
    if (secondImage) {
      if (bBack) {
        out.flags.bySides = 2;
        now = &*firstImage;
        later = &*secondImage;
      } else {
        out.flags.bySides = 0;
        if (bHasType)
          later = &*firstImage;
        else
          Error(L"ConvertXmlToSettings cannot find ImageSource type");
      }
    } else {
      // A single item fills the back record when it is a Back side (one side) and the front record
      // otherwise.
      out.flags.bySides = bBack ? 1 : 0;
    }
  } else {
    Error(L"ConvertXmlToSettings cannot find ImageSource");
  }

  // The back record starts as a copy of the front one, so the feeding and sensor bits set above
  // apply to both sides.
  back = front;
  if (now) {
    now->Restore();
    if (out.flags.bySides == 1) {
      // A single back side is converted into the back record and, when that succeeds, copied over
      // the front one; a failed conversion leaves both records as far as they were filled.
      if (ConvertXmlToSettingsForSource(back, bSingleSheet)) front = back;
    } else if (ConvertXmlToSettingsForSource(front, bSingleSheet)) {
      // The second conversion starts from the finished front record, so any value it does not
      // overwrite stays that of the front side.
      back = front;
      if (later) {
        later->Restore();
        ConvertXmlToSettingsForSource(back, bSingleSheet);
      }
    }
  }
}

// The patch-code search area in pixels of the front side.
void Converter::BarcodeArea(SourceRecords& out) {
  const WindowDescriptor& front = out.front;
  // Pixels are resolution times device units over 1200; for example, at 200 dpi an offset of 2400
  // units gives 400 pixels, then narrowed to WORD.
  out.barcode.wLeft = static_cast<WORD>(DWORD{front.wXRes} * front.dwUpperLeftX / 1200);
  out.barcode.wTop = static_cast<WORD>(DWORD{front.wYRes} * front.dwUpperLeftY / 1200);
  out.barcode.wWidth = static_cast<WORD>(DWORD{front.wXRes} * front.dwWidth / 1200);
  out.barcode.wLength = static_cast<WORD>(DWORD{front.wYRes} * front.dwLength / 1200);
}

void Converter::ConvertDoubleFeed(const std::wstring& sensor, WindowDescriptor& w) {
  w.bySupportedFeatures_0x38 |= win::kDoubleFeedDetection;
  // A missing value returns the LONG minimum, which is logged below; any negative value, missing
  // or not, becomes sensitivity 2 before masking.
  LONG lSensitivity = Int(sensor + L"/Sensitivities/Range/Value", std::numeric_limits<LONG>::min());
  if (lSensitivity < -128) Error(L"ConvertXmlToSettings cannot find DFD sensitivity");
  if (lSensitivity < 0) lSensitivity = 2;
  w.bySupportedFeatures_0x2D |= static_cast<BYTE>(lSensitivity & win::kSensitivityMask);

  auto action = Current(sensor + L"/Action", L"ConvertXmlToSettings cannot find DFD action mode");
  // Both Stop actions stop on a double feed; StopAndContinue also sets the going-on bit in
  // byMirrorImage.
  if (Is(action, L"Stop") || Is(action, L"StopAndContinue"))
    w.bySupportedFeatures_0x29 |= win::kDoubleFeedStops;
  if (Is(action, L"StopAndContinue")) w.byMirrorImage |= win::kDoubleFeedGoesOn;

  const std::wstring list = sensor + L"/DFDsensors/List";
  // Without a sensor list, no sensor is turned off.
  if (!Exists(list)) return;
  struct Sensor {
    const wchar_t* id;
    BYTE offBit;
  };
  static const Sensor kSensors[] = {{L"DFDSensorLeft", win::kLeftSensorOff},
                                    {L"DFDSensorCenter", win::kCenterSensorOff},
                                    {L"DFDSensorRight", win::kRightSensorOff}};
  for (const Sensor& s : kSensors) {
    CStoreCursorGuard cursor(m_store);
    // A sensor item absent from the list counts as off. A present one is off only when IsSet is
    // "false"; one without IsSet is logged and stays on.
    bool bOn = true;
    if (!m_store.SetContext((list + L"/Item[@ID=\"" + s.id + L"\"]").c_str())) {
      bOn = false;
    } else {
      CComBSTR bstrSet;
      if (!m_store.GetAttribute(L"IsSet", bstrSet))
        Error(L"ConvertXmlToSettings cannot find DFD sensor");
      else if (bstrSet == L"false")
        bOn = false;
    }
    if (!bOn) w.byMirrorImage |= s.offBit;
  }
}

void Converter::ConvertPatchCode(const std::wstring& sensor, SourceRecords& out) {
  out.byBarcodePresent = 1;
  BarcodeParams& b = out.barcode;
  // Cleared after the caller seeded it with the last committed block, so an enabled sensor builds
  // its block from zero.
  b = {};
  b.byFixed_0x80 = 0x80;
  // A missing threshold is logged and leaves byThreshold at 0.
  LONG lThreshold = Int(sensor + L"/PatchCodeThreshold", -1);
  if (lThreshold < 0)
    Error(L"ConvertXmlToSettings cannot find PatchCodeThreshold");
  else
    b.byThreshold = static_cast<BYTE>(lThreshold);

  auto direction = Text(sensor + L"/PatchDirection", L"ConvertXmlToSettings cannot find PatchDirection");
  // Anything but Horizontal, including a missing value, sets 0x01, and a Reverse search adds 0x02;
  // for example, a non-horizontal reverse search gives 0x03.
  b.byDirection = Is(direction, L"Horizontal") ? 0 : 0x01;
  auto search = Text(sensor + L"/PatchSearch", L"ConvertXmlToSettings cannot find PatchSearch");
  if (Is(search, L"Reverse")) b.byDirection |= 0x02;

  auto action = Current(sensor + L"/Action", L"ConvertXmlToSettings cannot find current PatchCode action");
  out.flags.byExcludePatchSheet = Is(action, L"ExcludeContinue") ? 1 : 0;
}

// ---- An image source's window record ------------------------------------------------

// Fills `w` from the image-source item at the store's context, group by
// group; a missing value ends the record where it stands (false).
bool Converter::ConvertXmlToSettingsForSource(WindowDescriptor& w, bool bSingleSheet) {
  // The image item's absolute path, kept for the skew and crop reads after the cursor has moved to
  // the stream.
  const std::wstring image = NodePath();
  const CropPlan crop = ConvertSkewAndCrop(image, w);
  // The cursor moves to the set stream and stays there, because ConvertComposition and
  // ConvertFrame read relative to it.
  if (!m_store.SetContext((image + L"//Item[@Name=\"Stream\"][@IsSet=\"true\"]").c_str()))
    return Fail(L"ConvertXmlToSettings cannot find current stream");
  const std::wstring stream = NodePath();
  // The groups run in order and the first false ends the record, so the later groups leave their
  // fields as they were.
  return ConvertComposition(stream, w) && ConvertFrame(crop, w) && ConvertBlackAndWhite(stream, w) &&
         ConvertTone(stream, w) && ConvertOrder(stream, w) && FinishWindow(bSingleSheet, w);
}

// Skew handling and cropping to the paper (both off for long documents).
Converter::CropPlan Converter::ConvertSkewAndCrop(const std::wstring& image, WindowDescriptor& w) {
  CropPlan crop;
  // Long documents skip both skew handling and cropping.
  if (w.byDocumentSize & win::kLongDocument) return crop;
  // SkewMode sits three levels above the image item. Its current value, or -1 when absent, picks
  // the bits; any value other than 1 to 3 leaves them alone.
  switch (Int(image + L"/../../../SkewMode" + kCurrent, -1)) {
    case 1:  // stop on skew
      w.bySupportedFeatures_0x29 |= win::kSkewStops;
      w.bySupportedFeatures_0x38 |= win::kSkewDetection;
      break;
    case 2:  // correct it
      w.bySupportedFeatures_0x38 |= win::kSkewCorrection;
      break;
    case 3:
      w.bySupportedFeatures_0x38 |= win::kSkewDetection;
      break;
    default:
      break;
  }
  // Auto crop replaces skew stopping with cropping and skew detection with correction, and it
  // forces length detection and overscan margins. Whether length detection was off is kept so that
  // ConvertFrame can undo it.
  if (Is(Current(image + L"//AutoCrop"), L"On")) {
    crop.bAutoCrop = true;
    crop.bLengthDetectionWasOff = (w.byDocumentSize & win::kLengthDetection) == 0;
    w.bySupportedFeatures_0x29 =
        static_cast<BYTE>((w.bySupportedFeatures_0x29 & ~win::kSkewStops) | win::kCropToPaper);
    w.bySupportedFeatures_0x38 =
        static_cast<BYTE>((w.bySupportedFeatures_0x38 & ~win::kSkewDetection) | win::kSkewCorrection);
    w.byDocumentSize |= win::kLengthDetection;
    w.bySupportedFeatures_0x3E |= win::kOverscanMargins;
  }
  return crop;
}

// The set stream's bit depth, composition and resolution.
bool Converter::ConvertComposition(const std::wstring& stream, WindowDescriptor& w) {
  // BitDepth is an attribute of the stream node the cursor is on, and 0 means absent. A depth of
  // 24 is colour, 8 is grey, and any other depth is line art.
  const BYTE byBitDepth = static_cast<BYTE>(m_store.GetAttributeInt(L"BitDepth", 0));
  if (byBitDepth == 0) return Fail(L"ConvertXmlToSettings cannot find current bit depth");
  w.wHalfTonePattern = 0;
  w.byBitsPerPixel = byBitDepth;
  w.byImgComposition = byBitDepth == 24 ? win::kColour : byBitDepth == 8 ? win::kGray : win::kLineArt;
  const LONG lResolution = Int(stream + L"//Resolutions" + kCurrent, 0);
  // A resolution the record cannot hold would also divide by zero below.
  if (lResolution <= 0 || lResolution > 0xFFFF)
    return Fail(L"ConvertXmlToSettings cannot find current resolution");
  w.wXRes = w.wYRes = static_cast<WORD>(lResolution);
  return true;
}

// The frame, in 1/1000 inch, with the overscan its edges ask for.
bool Converter::ConvertFrame(const CropPlan& crop, WindowDescriptor& w) {
  // The cursor enters the stream's Frame child; each edge read below is relative to it, and the
  // SeekParent at the end returns to the stream.
  if (!m_store.SetContext(L"Frame")) return Fail(L"ConvertXmlToSettings cannot find Frame");
  bool bOverscanX = false;
  bool bOverscanY = false;
  struct Edge {
    const wchar_t* name;
    bool bHorizontal;
  };
  static const Edge kEdges[] = {{L"Left", true}, {L"Width", true}, {L"Top", false}, {L"Length", false}};
  for (const Edge& edge : kEdges) {
    CStoreCursorGuard cursor(m_store);
    CComBSTR bstrOverscan;
    // An edge without an element or without an OverScan attribute is skipped; the guard returns
    // the cursor to Frame for the next edge.
    if (!m_store.SetContext(edge.name) || !m_store.GetAttribute(L"OverScan", bstrOverscan)) continue;
    // Auto on any edge turns on both directions, while On turns on only its own: Left or Width is
    // horizontal, Top or Length is vertical.
    if (bstrOverscan == L"Auto")
      bOverscanX = bOverscanY = true;
    else if (bstrOverscan == L"On")
      (edge.bHorizontal ? bOverscanX : bOverscanY) = true;
  }
  // Vertical overscan keeps the margins. Without it, auto crop is taken back entirely, which also
  // clears any skew bits SkewMode set, and length detection is cleared only if auto crop had
  // turned it on.
  if (bOverscanY) {
    w.bySupportedFeatures_0x3E |= win::kOverscanMargins;
  } else if (crop.bAutoCrop) {
    // Cropping needs the margin above and below the sheet.
    w.bySupportedFeatures_0x29 &= static_cast<BYTE>(~(win::kSkewStops | win::kCropToPaper));
    w.bySupportedFeatures_0x38 &= static_cast<BYTE>(~(win::kSkewDetection | win::kSkewCorrection));
    w.bySupportedFeatures_0x3E &= static_cast<BYTE>(~win::kOverscanMargins);
    if (crop.bLengthDetectionWasOff) w.byDocumentSize &= static_cast<BYTE>(~win::kLengthDetection);
  }
  const LONG lLeft = m_store.GetInt(L"Left", -1);
  if (lLeft < 0) return Fail(L"ConvertXmlToSettings cannot find Frame.Left");
  // ToDeviceUnits multiplies by 12/10 and truncates; for example, a left edge of 250 becomes 300.
  w.dwUpperLeftX = ToDeviceUnits(lLeft);
  const LONG lTop = m_store.GetInt(L"Top", -1);
  if (lTop < 0) return Fail(L"ConvertXmlToSettings cannot find Frame.Top");
  w.dwUpperLeftY = ToDeviceUnits(lTop);
  LONG lWidth = m_store.GetInt(L"Width", -1);
  if (lWidth <= 0) return Fail(L"ConvertXmlToSettings cannot find Frame.Width");
  DWORD dwWidth = static_cast<DWORD>(lWidth);
  // Horizontal overscan adds m_lOverscan per side before the cap. With the defaults, a width of
  // 8500 becomes 9500 and then 11400 units; 11000 would become 12000, be capped to 11890, and give
  // 14268.
  if (bOverscanX) dwWidth += 2 * static_cast<DWORD>(m_settings.m_lOverscan);
  dwWidth = std::min(dwWidth, m_settings.m_dwMaxWidth);
  w.dwWidth = ToDeviceUnits(static_cast<LONG>(dwWidth));
  const LONG lLength = m_store.GetInt(L"Length", -1);
  if (lLength <= 0) return Fail(L"ConvertXmlToSettings cannot find Frame.Length");
  w.dwLength = ToDeviceUnits(lLength);
  // Reached only on success; an early failure returns with the cursor still on Frame, and the
  // caller's && chain then stops.
  m_store.SeekParent();
  return true;
}

// Threshold, despeckling, dropout colour and the rendering of black and
// white.
bool Converter::ConvertBlackAndWhite(const std::wstring& stream, WindowDescriptor& w) {
  const bool bBlackAndWhite = w.byImgComposition == win::kLineArt;
  // Defaults for every composition; only line art goes on to read a threshold and despeckling.
  w.byThreshold = 0;
  w.byBrightness = 0x80;
  w.byContrast = 0x7F;
  if (bBlackAndWhite) {
    const LONG lThreshold = Int(stream + L"//Threshold/Range/Value", -1);
    if (lThreshold < 0) return Fail(L"ConvertXmlToSettings failed to find current Threshold value");
    // A threshold of 0 is sent as 1.
    w.byThreshold = lThreshold == 0 ? 1 : static_cast<BYTE>(lThreshold);
    if (Is(Current(stream + L"//Despeckle"), L"On")) {
      const LONG lRadius = Int(stream + L"//DespeckleRadius/Range/Value", -1);
      if (lRadius < 0) return Fail(L"ConvertXmlToSettings failed to find current DespeckleRadius value");
      // The radius is capped at 6; for example, 9 is sent as 6.
      w.byNoiseReduction = static_cast<BYTE>(std::min<LONG>(lRadius, 6));
    }
  }
  auto filter = Current(stream + L"//Filters");
  if (!filter) return Fail(L"ConvertXmlToSettings failed to find current Filter value");
  // Dropout colours apply only to grey and line art, but colour streams still need a Filters
  // value.
  if (w.byImgComposition != win::kColour) {
    if (*filter == L"Red") w.bySupportedFeatures_0x2D |= win::kDropoutRed;
    if (*filter == L"Green") w.bySupportedFeatures_0x2D |= win::kDropoutGreen;
    if (*filter == L"Blue") w.bySupportedFeatures_0x2D |= win::kDropoutBlue;
  }
  // Only line art goes on to the rendering choice; other compositions end here with success.
  return !bBlackAndWhite || ConvertReduction(stream, w);
}

// How black and white is rendered: threshold, halftone, error diffusion,
// dynamic threshold.
bool Converter::ConvertReduction(const std::wstring& stream, WindowDescriptor& w) {
  auto reduction = Current(stream + L"//BitDepthReductions");
  if (!reduction) return Fail(L"ConvertXmlToSettings failed to find current Bitdepth reduction value");
  const std::wstring& r = *reduction;
  // Every dithered rendering turns the record into halftone, with a fixed pattern and threshold
  // 0x80.
  auto halftone = [&w](WORD wPattern) {
    w.byImgComposition = win::kHalftone;
    w.wHalfTonePattern = wPattern;
    w.byThreshold = 0x80;
  };
  if (r == L"Threshold") {
    // line art with the threshold above
  } else if (r == L"ErrorDiffusion" || r == L"TextAndGraphics(ED)") {
    halftone(4);
  } else if (r == L"Bayer" || r == L"TextAndGraphics(Bayer)") {
    halftone(0);
  } else if (r.compare(0, 8, L"Halftone") == 0 || r == L"TextAndGraphics(Halftone)") {
    halftone(2);
    // The pattern must stay below m_dwHalftonePatternCount, and the error message gives the
    // number.
    if (w.wHalfTonePattern >= m_settings.m_dwHalftonePatternCount) {
      if (m_settings.LogOn(LOG_ERROR))
        m_settings._LogFmtError(L"ConvertXmlToSettings failed because of bad HalftoneNum=%d",
                                static_cast<INT>(w.wHalfTonePattern));
      return false;
    }
  } else if (r == L"Dynamic") {
    const LONG lSensitivity = Int(stream + L"//DynamicThresholdSensitivity/Range/Value", -1);
    if (lSensitivity < 0)
      return Fail(L"ConvertXmlToSettings failed to find current Dynamic Threshold Sensitivity value");
    // The sensitivity is offset by 0x11; for example, 3 becomes 0x14.
    w.byAutoThresholdMode = static_cast<BYTE>(lSensitivity + 0x11);
    w.byThreshold = 0x80;
    const LONG lBrightness = Int(stream + L"//Brightness/Range/Value", -1);
    if (lBrightness < 0) return Fail(L"ConvertXmlToSettings failed to find current Brightness value");
    w.byBrightness = static_cast<BYTE>(lBrightness);
    // Contrast only has to be present; its value is not used.
    if (Int(stream + L"//Contrast/Range/Value", -1) < 0)
      return Fail(L"ConvertXmlToSettings failed to find current Contrast value");
  } else {
    return Fail(L"ConvertXmlToSettings failed because of unsupported Bitdepth reduction");
  }
  // Only the ED, Bayer and Halftone TextAndGraphics variants reach here with that text, and they
  // add automatic separation.
  if (r.find(L"TextAndGraphics") != std::wstring::npos) w.byAutoSeparatonMode = win::kTextAndGraphics;
  return true;
}

// JPEG transfer, emphasis and colour correction.
bool Converter::ConvertTone(const std::wstring& stream, WindowDescriptor& w) {
  const BYTE byBitDepth = w.byBitsPerPixel;
  const bool bJpeg = Is(Current(stream + L"//JPEGTransfer"), L"On");
  // A quality of 0 when absent is allowed unless JPEG transfer is on; the value is then capped at
  // 100.
  LONG lQuality = Int(stream + L"//CompressionRatio/Range/Value", -1);
  if (lQuality < 0) {
    if (bJpeg) return Fail(L"ConvertXmlToSettings failed to find current CompressionRatio value");
    lQuality = 0;
  }
  lQuality = std::min<LONG>(lQuality, 100);
  // Required only for JPEG colour: 2 selects 4:2:0, 4 selects 4:2:2, and anything else selects
  // neither. The byte is assigned, so bits carried over in a copied front record are replaced.
  const LONG lSubsampling = Int(stream + L"//CompressionSubSamping" + kCurrent, -1);
  if (lSubsampling < 0 && bJpeg && byBitDepth == 24)
    return Fail(L"ConvertXmlToSettings failed to find current CompressionSubSamping value");
  w.bySupportedFeatures_0x2E = lSubsampling == 2   ? win::kSubsampling420
                               : lSubsampling == 4 ? win::kSubsampling422
                                                   : 0;

  struct Emphasis {
    const wchar_t* value;
    BYTE code;
  };
  static const Emphasis kEmphasis[] = {{L"None", 0}, {L"Low", 1},    {L"Medium", 2},
                                       {L"High", 3}, {L"Smooth", 4}, {L"Auto", 0x0F}};
  auto emphasis = Current(stream + L"//ImageEmphasis");
  const Emphasis* found = emphasis ? std::find_if(std::begin(kEmphasis), std::end(kEmphasis),
                                                  [&](const Emphasis& e) { return *emphasis == e.value; })
                                   : std::end(kEmphasis);
  // An unknown or missing emphasis is accepted only for depths of 1 bit or less, where it is sent
  // as 0xFF; 1-bit records are set to 0 further down.
  if (found != std::end(kEmphasis))
    w.byImageEmphasis = found->code;
  else if (byBitDepth <= 1)
    w.byImageEmphasis = 0xFF;
  else
    return Fail(L"ConvertXmlToSettings failed to find current ImageEmphasis value");
  // kGammaSent is the default, and a missing ColorCorrection keeps it.
  w.byStopMode = 0;
  w.byGammaCorrection = win::kGammaSent;

  if (auto correction = Current(stream + L"//ColorCorrection")) {
    // CRT overrides the threshold, brightness, contrast, emphasis and chroma values set by earlier
    // groups.
    if (*correction == L"Linear") {
      w.byGammaCorrection = win::kGammaLinear;
    } else if (*correction == L"CRT") {
      // This model's tuning for CRT colours.
      w.byGammaCorrection = win::kGammaCrt;
      w.byThreshold = 0x81;
      w.byBrightness = 0x81;
      w.byContrast = 0x98;
      w.bySupportedFeatures_0x2E |= win::kSubsampling420;
      w.byImageEmphasis = 0;
      w.byRedChoroma = w.byBlueChoroma = 0x80;
    } else if (*correction == L"sRGB") {
      w.byGammaCorrection = win::kGammaSrgb;
      w.bySupportedFeatures_0x2E |= win::kSrgb;
    } else {
      w.byGammaCorrection = win::kGammaSent;  // "Download" and anything else
    }
  }

  // Compression is set only for colour or grey with JPEG transfer; 1-bit records get emphasis and
  // contrast 0 instead.
  if ((byBitDepth == 24 || byBitDepth == 8) && bJpeg) {
    w.byCompressionType = win::kJpeg;
    w.byCompressionTypeArg = static_cast<BYTE>(lQuality);
  } else if (byBitDepth == 1) {
    w.byImageEmphasis = 0;
    w.byContrast = 0;
  }
  return true;
}

// Pixel order, inversion, white level and automatic brightness.
bool Converter::ConvertOrder(const std::wstring& stream, WindowDescriptor& w) {
  auto pixelOrder = Current(stream + L"//PixelOrders");
  if (!pixelOrder) return Fail(L"ConvertXmlToSettings failed to find current PixelOrders value");
  if (*pixelOrder == L"RightLeft") w.byMirrorImage |= win::kRightToLeft;

  auto invert = Current(stream + L"//Invert");
  if (!invert) return Fail(L"ConvertXmlToSettings failed to find current Invert value");
  // Assigned rather than OR-ed, so each side takes its own Invert value even when its record
  // started as a copy of the front one.
  w.byRIF_Padding = *invert == L"On" ? win::kInverted : 0;
  // 1-bit uncompressed records get bit ordering 1; other records keep what they had.
  if (w.byBitsPerPixel == 1 && w.byCompressionType == 0) w.wBitOrdering = 1;

  if (Is(Current(stream + L"//WhiteFromPaper"), L"On")) w.byStdWhiteLevelMode = win::kWhiteFromPaper;
  // AutoBrightness replaces any gamma choice made by ConvertTone and drops the sRGB bit.
  if (Is(Current(stream + L"//AutoBrightness"), L"On")) {
    w.byGammaCorrection = win::kAutoBrightness;
    w.bySupportedFeatures_0x2E &= static_cast<BYTE>(~win::kSrgb);
  }
  return true;
}

// The session's sheet count and the document's extent; the width in whole
// groups of 16 pixels, as the device scans.
bool Converter::FinishWindow(bool bSingleSheet, WindowDescriptor& w) {
  w.byContinuScanningPage = bSingleSheet ? win::kOneSheet : win::kContinuous;
  // Computed before the width is rounded. With a left offset, the document width is the maximum
  // width in device units (with the defaults, 11890 × 12 / 10 = 14268); otherwise it is the frame
  // width.
  w.dwDocumentWidth = w.dwUpperLeftX != 0 ? m_settings.m_dwMaxWidth * 12 / 10 : w.dwWidth;
  w.dwDocumentLength = w.dwLength + w.dwUpperLeftY;
  // The pixel count is rounded by adding one and clearing the low four bits, then turned back into
  // units; at 300 dpi, 10200 units give 2550 pixels, then 2544, then 10176 units. wXRes is nonzero
  // because ConvertComposition rejected 0.
  DWORD dwPixels = DWORD{w.wXRes} * w.dwWidth / 1200;
  dwPixels = (dwPixels + 1) & ~DWORD{15};
  w.dwWidth = dwPixels * 1200 / w.wXRes;
  return true;
}

}  // namespace

// ---- ConvertXmlToSettings -----------------------------------------------------------

bool CScannerSettings_Fvx::ConvertXmlToSettings(BSTR strCurrentSettings) {
  // Cleared on every call, failing ones included, so GetWindowDescription afterwards returns the
  // first source's record.
  m_bSecondSourceActive = false;
  // A private store for this call, so parsing the given text leaves the supported document
  // untouched.
  MSXML6StoreBSTR current;
  if (!current.Initialize()) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"ConvertXmlToSettings failed because MSXML6StoreBSTR.Initialize() failed");
    return false;
  }
  if (!current.ParseXML(strCurrentSettings)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ConvertXmlToSettings failed to parse strCurrentSettings");
    return false;
  }
  // The first DocumentSource marked set; the conversion needs at least one.
  if (!current.SetContext(L"//Item[@Name=\"DocumentSource\"][@IsSet=\"true\"]")) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ConvertXmlToSettings cannot find current DocumentSource");
    return false;
  }

  // A "Feeder" source is converted first, so it owns the first records.
  std::optional<CStoreCursorGuard> firstSource, secondSource;
  // Each guard marks one set source; unless the second one is a Feeder, the one found first is
  // converted first.
  CStoreCursorGuard* now = &firstSource.emplace(current);
  CStoreCursorGuard* other = nullptr;
  // The Type read here is the second set source's. For example, a non-Feeder source followed by a
  // Feeder one gives the first records to the Feeder.
  if (current.SeekNext()) {
    secondSource.emplace(current);
    CComBSTR bstrType;
    if (!current.GetAttribute(L"Type", bstrType)) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"ConvertXmlToSettings cannot find DocumentSource type");
      return false;
    }
    if (bstrType == L"Feeder") {
      now = &*secondSource;
      other = &*firstSource;
    } else {
      other = &*secondSource;
    }
  }

  Converter converter(*this, current);
  // A missing ID fails the whole conversion before anything is committed.
  auto convertSource = [&](std::wstring& id, SourceRecords& records) {
    CComBSTR bstrId;
    if (!current.GetAttribute(L"ID", bstrId)) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"ConvertXmlToSettings cannot find DocumentSource ID");
      return false;
    }
    id.assign(bstrId.m_str ? bstrId.m_str : L"", bstrId.Length());
    // A patch block that stays off keeps what the device was last sent.
    records.barcode = m_BarcodeParams;
    converter.ConvertDocumentSource(records);
    return true;
  };
  std::wstring firstId, otherId;
  SourceRecords firstRecords, otherRecords;
  // Restore moves the cursor to the chosen source, since SeekNext may have left it on the other
  // one.
  now->Restore();
  if (!convertSource(firstId, firstRecords)) return false;
  if (other) {
    other->Restore();
    if (!convertSource(otherId, otherRecords)) return false;
  }

  GammaBlock gamma[4] = {};
  // The gamma tables and imprinters are read from the supported document, not from the parsed
  // current text; if either fails, the call ends before the commit.
  if (!ParseGammaTables(*this, SupportedStore(), gamma)) return false;
  ImprinterParams imprinters[2] = {};
  BYTE imprinterPresent[2] = {};
  if (!ConvertImprinters(*this, SupportedStore(), &imprinterPresent[0], &imprinterPresent[1], &imprinters[0],
                         &imprinters[1]))
    return false;

  // Commit, all at once.
  m_bTwoSources = other != nullptr;
  // With one source, the second-source windows and ID keep their earlier values, while
  // m_SourceFlags[1] is taken from the zeroed otherRecords.
  if (other) {
    m_Windows[2] = otherRecords.front;
    m_Windows[3] = otherRecords.back;
    m_strSecondSourceId = otherId;
  }
  m_Windows[0] = firstRecords.front;
  m_Windows[1] = firstRecords.back;
  std::copy(std::begin(gamma), std::end(gamma), std::begin(m_GammaBlocks));
  std::copy(std::begin(imprinters), std::end(imprinters), std::begin(m_Imprinters));
  std::copy(std::begin(imprinterPresent), std::end(imprinterPresent), std::begin(m_byImprinterPresent));
  m_SourceFlags[0] = firstRecords.flags;
  m_SourceFlags[1] = otherRecords.flags;
  // The scanned source is the first one; its patch codes and feed mode apply.
  m_BarcodeParams = firstRecords.barcode;
  m_byBarcodePresent = firstRecords.byBarcodePresent;
  m_byManualFeed = firstRecords.byManualFeed;
  m_strFirstSourceId = firstId;
  return true;
}
