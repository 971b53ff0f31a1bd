// Image and sheet ends: what the device saw on a side, whether the session
// goes on after a sheet, and the settings a control sheet asks for.
#include <string>

#include "core/CQRNFolvanixLLD.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

struct ControlName {
  DWORD code;
  const wchar_t* name;
};
// Each code is the variant in the high byte over the kind in the low byte: 0x0102 is kind 2
// (sides), variant 1, named "Duplex"; 0x0002, variant 0, is "Simplex".
constexpr ControlName kControlNames[] = {
    {0x0001, L"Separation"},
    {0x0002, L"Simplex"},
    {0x0003, L"Binary"},
    {0x0102, L"Duplex"},
    {0x0103, L"Dither"},
    {0x0104, L"User Setting 1"},
    {0x0105, L"Gray"},
    {0x0203, L"Error Diffusion"},
    {0x0204, L"User Setting 2"},
    {0x0205, L"Color"},
    {0x0303, L"Dynamic Threshold"},
    {0x0304, L"User Setting 3"},
    {0x0404, L"User Setting 4"},
    {0x0504, L"User Setting 5"},
    {0x0604, L"User Setting 6"},
    {0x0704, L"User Setting 7"},
    {0x0804, L"User Setting 8"},
    {0x0904, L"User Setting 9"},
};

// Only the four kind-3 variants 0 to 3 count here; any other kind-3 code is not binary for the
// session-end test.
bool IsBinaryCode(DWORD code) { return code == 0x0003 || code == 0x0103 || code == 0x0203 || code == 0x0303; }

// Sets `attribute` on every node `xpath` selects: `yes` when `test` holds
// for the node, else `no`.
template <class Test>
void SetOnEach(MSXML6StoreBSTR& store, const wchar_t* xpath, const wchar_t* attribute, Test test,
               const wchar_t* yes = L"true", const wchar_t* no = L"false") {
  // The XPath is evaluated from the root each time, wherever an earlier call left the store. When
  // nothing matches, SetContext fails and no attribute is touched.
  store.SeekRootNode();
  if (!store.SetContext(xpath)) return;
  // SetContext leaves the store on the first match, so the test runs there before SeekNext moves
  // on.
  do {
    store.SetAttribute(attribute, test(store) ? yes : no);
  } while (store.SeekNext());
}

// Gives an empty string when the attribute is absent or its value is null.
std::wstring Attribute(MSXML6StoreBSTR& store, const wchar_t* name) {
  CComBSTR value;
  if (!store.GetAttribute(name, value) || !value.m_str) return {};
  return std::wstring(value.m_str);
}

// Matches Stream items under every image source, so both sides end with exactly the streams of
// `type` set and all others cleared.
void SelectStreamType(MSXML6StoreBSTR& store, const std::wstring& type) {
  SetOnEach(store, L"//Item[@Name=\"Stream\"]", L"IsSet",
            [&](MSXML6StoreBSTR& s) { return Attribute(s, L"Type") == type; });
}

}  // namespace

const wchar_t* ControlSheetName(DWORD dwCode) {
  for (const auto& c : kControlNames)
    if (c.code == dwCode) return c.name;
  return L"No";
}

// Runs when the image on side m_bBackSide ends. It clears that side's patch code, then refills the
// side's line count, control-sheet code and patch code from the device as the window allows.
LLDError CQRNFolvanixLLD::OnImageEnd() {
  const int side = m_bBackSide;
  const WindowDescriptor& window = SideWindow(side);
  ++m_dwImageCount;
  DWORD& patch = side ? m_dwPatchCodeBack : m_dwPatchCodeFront;
  DWORD& control = side ? m_dwControlSheetBack : m_dwControlSheetFront;
  patch = 0;
  // A compressed window's delivered line count is replaced by the device's own count.
  if (window.byCompressionType != 0) {
    WindowInfo info{};
    if (!m_FolvanixScanner.ReadWindowInfo(&info, side == 1)) return FailedCommandError();
    SideLines(side) = info.dwLines;
  }
  // In long-document mode neither the page status nor the page info is read.
  const bool longDocument = window.byDocumentSize & kLongDocument;
  if (!longDocument && (window.bySupportedFeatures_0x3E & kSheetDetection)) {
    BYTE status[2] = {};
    if (!m_FolvanixScanner.ReadPageStatus(static_cast<BYTE>(m_dwPageNumber), side == 1, status))
      return FailedCommandError();
    // The two status bytes form the code most significant first: {0x01, 0x02} gives 0x0102.
    control = (DWORD{status[0]} << 8) | status[1];
  }
  // A patch code is read only when no control sheet was seen on this side.
  if (!longDocument && m_bySessionPatchPresent && control == 0) {
    BYTE info[6] = {};
    if (!m_FolvanixScanner.ReadPageInfo(static_cast<BYTE>(m_dwPageNumber - 2), side == 1, info))
      return FailedCommandError();
    // Bytes 2 to 5 of the page info form the code most significant first.
    patch = (DWORD{info[2]} << 24) | (DWORD{info[3]} << 16) | (DWORD{info[4]} << 8) | info[5];
  }
  const bool doubleFeedOn = window.bySupportedFeatures_0x38 & kDoubleFeedDetection;
  const bool foldedCornerOn = window.byMirrorImage & kFoldedCornerDetection;
  // The sensors are polled only at the front side's end, so a duplex sheet is checked once.
  if (side == 0 && (doubleFeedOn || foldedCornerOn)) {
    BYTE flags[4] = {};
    if (!m_FolvanixScanner.GetSensorFlags(flags)) {
      const LLDError err = FailedCommandError();
      // A stopped feeder or a missing document ends the image normally; other failures are
      // returned.
      return err == errAdfStopped || err == errNoDocument ? errOK : err;
    }
    // A double feed wins over a folded corner; kDoubleFeedGoesOn picks the waiting error over the
    // stopping one.
    if (flags[1] & kSensorDoubleFeed)
      return window.byMirrorImage & kDoubleFeedGoesOn ? errDoubleFeedWait : errDoubleFeedStop;
    if (flags[1] & kSensorFoldedCorner) return errFoldedCornerWait;
  }
  return errOK;
}

// Sets *pdwAvailable to 0 to end the session, to 1 for manual feed, and otherwise to what
// WaitForDataBuffer reports.
LLDError CQRNFolvanixLLD::PrepareNextSheet(DWORD* pdwAvailable) {
  ResetSheetState();
  m_errDFDErrWait = errOK;
  // The front side's code wins; the back's is used only when the front saw none.
  const DWORD code = m_dwControlSheetFront ? m_dwControlSheetFront : m_dwControlSheetBack;
  const WindowDescriptor& front = SideWindow(0);
  const BYTE composition = front.byImgComposition;
  // A mode sheet ends the session when the front window is in another mode: 0x0205 (colour) with
  // composition 2 ends it, while 0x0205 with composition 5 lets the session go on.
  const bool endsSession = (code && (code & 0xFF) == kControlSeparation &&
                            (front.bySupportedFeatures_0x3E & kSeparationEndsSession)) ||
                           (IsBinaryCode(code) && composition > 1) || (code == 0x0105 && composition != 2) ||
                           (code == 0x0205 && composition != 5);
  if (endsSession) {
    *pdwAvailable = 0;
    return errOK;
  }
  if (m_bySessionManualFeed) {
    *pdwAvailable = 1;
    return errOK;
  }
  return WaitForDataBuffer(kDataBufferTimeout, pdwAvailable);
}

// Only sides, binary and colour kinds rewrite settings; separation and user sheets return at once.
void CQRNFolvanixLLD::ApplyControlSheet(int iSide) {
  const DWORD code = m_dwControlSheetFront ? m_dwControlSheetFront : m_dwControlSheetBack;
  const DWORD kind = code & 0xFF;
  const DWORD variant = code >> 8;
  if (kind != kControlSides && kind != kControlBinary && kind != kControlColour) return;
  const WindowDescriptor& window = SideWindow(iSide);

  MSXML6StoreBSTR store;
  {
    BSTR supported = m_Settings.GetSupported();
    if (!supported) return;
    const bool parsed = store.ParseXML(supported);
    ::SysFreeString(supported);
    if (!parsed) return;
  }
  if (kind == kControlSides) {
    // A nonzero variant asks for duplex and acts only when the session is not already two-sided.
    // Both image sources are marked set, and each back stream is set when its type matches the
    // front's set stream.
    if (variant != 0 && ScanSides() != 2) {
      SetOnEach(store, L"//Item[@Name=\"ImageSource\"]", L"IsSet", [](MSXML6StoreBSTR&) { return true; });
      std::wstring frontType;
      store.SeekRootNode();
      if (store.SetContext(
              L"//Item[@Name=\"ImageSource\"][@Type=\"Front\"]//Item[@Name=\"Stream\"][@IsSet=\"true\"]"))
        frontType = Attribute(store, L"Type");
      SetOnEach(store, L"//Item[@Name=\"ImageSource\"][@Type=\"Back\"]//Item[@Name=\"Stream\"]", L"IsSet",
                [&](MSXML6StoreBSTR& s) { return Attribute(s, L"Type") == frontType; });
    } else if (variant == 0 && ScanSides() != 0) {
      // A simplex request also sets the side being read back to the front.
      m_bBackSide = 0;
      SetOnEach(store, L"//Item[@Name=\"ImageSource\"]", L"IsSet",
                [](MSXML6StoreBSTR& s) { return Attribute(s, L"Type") == L"Front"; });
    }
  } else if (kind == kControlBinary) {
    const wchar_t* wanted = nullptr;
    bool unchanged = true;
    // `unchanged` holds when the window already uses the requested binary mode; then the document
    // is not edited.
    switch (code) {
      case 0x0003:
        wanted = L"Threshold";
        unchanged = window.byImgComposition == 0 && window.byAutoThresholdMode == 0;
        break;
      case 0x0103:
        wanted = L"Halftone";
        unchanged = window.byImgComposition == 1 && window.wHalfTonePattern == 2;
        break;
      case 0x0203:
        wanted = L"ErrorDiffusion";
        unchanged = window.byImgComposition == 1 && window.wHalfTonePattern == 4;
        break;
      case 0x0303:
        wanted = L"Dynamic";
        unchanged = window.byImgComposition == 0 && window.byAutoThresholdMode != 0;
        break;
      default:
        break;
    }
    if (wanted && !unchanged) {
      // Marks the Mono stream's reduction value whose text equals `wanted` as current, every other
      // value as not current.
      SetOnEach(store, L"//Item[@Name=\"Stream\"][@Type=\"Mono\"]//BitDepthReductions/Enum/Value",
                L"IsCurrent", [&](MSXML6StoreBSTR& s) {
                  CComBSTR text;
                  return s.GetString(text) && text.m_str && std::wstring(text.m_str) == wanted;
                });
      SelectStreamType(store, L"Mono");
    }
  } else {
    if (code == 0x0105 && window.byImgComposition != 2)
      SelectStreamType(store, L"Gray");
    else if (code == 0x0205 && window.byImgComposition != 5)
      SelectStreamType(store, L"Color");
  }
  // When serialising fails, the current settings stay as they were; the text stored here applies
  // from the next PrepareScan.
  CComBSTR text;
  if (!store.GetXML(text)) return;
  m_Settings.SetCurrent(text.m_str);
}
