// Scan preparation: the readiness wait, the session's starting state, the
// background block and the parameters a session sends before SCAN.
#include <cstring>
#include <new>

#include "core/CQRNFolvanixLLD.h"
#include "log/FuncTrace.h"
#include "platform/time.h"
#include "settings/DeviceStoredValues.h"

namespace {

// Sent by SendParameters as the manual feed's time-out in every hand-fed session; it is the
// largest value a WORD holds.
constexpr WORD kManualFeedForever = 0xFFFF;

}  // namespace

// Polls the device until a unit-ready test and a window reset both succeed, the time runs out, or
// a command fails with a condition other than not-ready.
LLDError CQRNFolvanixLLD::WaitScannerReady(DWORD dwTimeout) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"WaitScannerReady Entered");
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"WaitScannerReady Params: dwTimeout= %d ms", dwTimeout);
  const DWORD start = ::GetTickCount();
  for (;;) {
    // Ready when both commands succeed; else the condition of the one that
    // failed decides.
    bool ready = m_FolvanixScanner.TestUnitReady();
    // A failed window reset counts as not ready and adds a 100 ms pause before the next poll.
    if (ready && !m_FolvanixScanner.SetWindow(nullptr)) {
      ready = false;
      ::Sleep(100);
    }
    // The DWORD subtraction gives the right elapsed time even when the tick count wraps around.
    // The time check comes before the result is looked at.
    if (::GetTickCount() - start > dwTimeout) return errTimeout;
    const LLDError err = ready ? errOK : FailedCommandError();
    // Only errNotReady polls again; success or any other condition is returned at once.
    if (err != errNotReady) return err;
  }
}

LLDError CQRNFolvanixLLD::PrepareScan() {
  lld::Call call(this, L"PrepareScan");
  // Preparation happens only at a session boundary; a call within a session does nothing.
  if (m_ulBoundary != boundarySession) return errOK;
  if (const LLDError e = CopySessionSettings(); e != errOK) return call.Return(e);
  if (const LLDError e = WaitScannerReady(kScannerReadyTimeout); e != errOK) return call.Return(e);
  m_FolvanixScanner.SetWindow(nullptr);
  // The background length is taken from the front's record only, and both halves of the buffer
  // have that length.
  const DWORD lineBytes = BackgroundLineBytes(m_SessionWindows[0]);
  delete[] m_pbyBackground;
  // The size is computed in size_t, so doubling a large DWORD line length cannot wrap before the
  // allocation.
  m_pbyBackground = new (std::nothrow) BYTE[2 * size_t{lineBytes}];
  if (!m_pbyBackground) {
    m_dwBackgroundSize = 0;
    if (LogOn(LOG_ERROR)) _LogFmtError(L"ReadBackground failed because malloc(%d) failed", 2 * lineBytes);
    return call.Return(errOutOfMemory);
  }
  // The front's background line fills the first lineBytes bytes and the back's fills the next
  // lineBytes.
  m_dwBackgroundSize = 2 * lineBytes;

  SupportInfo support{};
  if (!m_FolvanixScanner.ReadSupportInfo(&support)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"PrepareScan failed because ReadSupportInfo() failed");
    return call.Return(errDriverCrashed);
  }
  // The memcpy below copies sizeof support bytes, so the support record must be exactly as large
  // as the stored field.
  static_assert(sizeof support == DeviceStoredValues::kSupportInfoSize);
  UpdateDeviceStoredValues(
      [&](DeviceStoredValues& v) { std::memcpy(v.abySupportInfo, &support, sizeof support); });
  m_Settings.ApplyNvData();
  const BYTE features = support.bySupportedFeatures;
  // Each side's background byte is picked by that side's feature bit: index 1 when the device
  // reports the bit, else index 0.
  std::memset(m_pbyBackground, m_Settings.m_byFrontBackground[features & kFeatureFrontBackground ? 1 : 0],
              lineBytes);
  std::memset(m_pbyBackground + lineBytes,
              m_Settings.m_byBackBackground[features & kFeatureBackBackground ? 1 : 0], lineBytes);
  // The clock is sent only when an imprinter is configured on either side.
  if (m_Settings.m_byImprinterPresent[0] || m_Settings.m_byImprinterPresent[1]) SendClock();

  // Gamma tables go before the windows. The first error stops the sequence and is returned.
  for (const auto step : {&CQRNFolvanixLLD::SendGammaTables, &CQRNFolvanixLLD::SendWindows})
    if (const LLDError e = (this->*step)(); e != errOK) return call.Return(e);
  if (const LLDError e = SendParameters(features); e != errOK) return call.Return(e);

  // The first read of the session must wait for the device's buffer before it reads.
  m_bWaitForData = 1;
  bool present = false;
  BYTE size = 0;
  if (!m_FolvanixScanner.ReadDocument(present, size)) return call.Return(FailedCommandError());
  // Both a missing sheet and a refused SCAN are reported as errNoDocument.
  if (!present || !m_FolvanixScanner.Scan()) return call.Return(errNoDocument);
  // boundaryBlock marks the session as started, so later Reads skip this preparation.
  m_ulBoundary = boundaryBlock;
  return errOK;
}

// The session works with a copy of what the settings give now; the
// session's counters start afresh.
LLDError CQRNFolvanixLLD::CopySessionSettings() {
  const WindowDescriptor* pWindows = m_Settings.GetWindowDescription();
  if (!pWindows || !m_Settings.GetCurrent()) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"PrepareScan failed because the settings are not converted");
    return errDriverCrashed;
  }
  // The new copy is allocated before the old one is freed, so a failed allocation leaves the
  // previous session's settings in place.
  BSTR settings = ::SysAllocString(m_Settings.GetCurrent());
  if (!settings) return errOutOfMemory;
  ::SysFreeString(m_strSessionSettings);
  m_strSessionSettings = settings;
  ForgetSessionForms();
  m_SessionWindows[0] = pWindows[0];
  m_SessionWindows[1] = pWindows[1];
  m_SessionSource = m_Settings.m_SourceFlags[m_Settings.m_bSecondSourceActive ? 1 : 0];
  m_bySessionManualFeed = m_Settings.m_byManualFeed;
  m_bySessionPatchPresent = m_Settings.m_byBarcodePresent;

  m_dwLinesFront = m_dwLinesBack = 0;
  m_dwControlSheetFront = m_dwControlSheetBack = 0;
  m_dwPatchCodeFront = m_dwPatchCodeBack = 0;
  // 0 means no limit. A one-sheet scan allows 1 image when only the front is scanned and 2
  // otherwise; EndImage ends the session once the image count passes this limit.
  m_dwImageLimit = m_SessionWindows[0].byContinuScanningPage != win::kOneSheet ? 0 : ScanSides() == 0 ? 1 : 2;
  m_bBackSide = 0;
  m_dwTotalFront = m_dwTotalBack = 0;
  ResetSheetState();
  // Marks the first page as already counted, so ReadOneBlock does not increment the page number
  // again for it.
  m_bPageCounted = true;
  return errOK;
}

// One line of the widest document at the front's resolution and
// composition: whole bytes of 1-bit data.
DWORD CQRNFolvanixLLD::BackgroundLineBytes(const WindowDescriptor& front) {
  // Dividing first truncates to whole bytes of 1-bit data. For instance, if the quotient is 300,
  // pixels is 2400: 7200 bytes in colour, 300 in line art, and 2400 otherwise.
  const DWORD pixels = (DWORD{front.wXRes} * kWidestDocument / 8000) * 8;
  if (front.byImgComposition == win::kColour) return pixels * 3;
  if (front.byImgComposition == win::kLineArt) return pixels / 8;
  return pixels;
}

// The local time, for the imprinters' date and time tokens.
void CQRNFolvanixLLD::SendClock() {
  SYSTEMTIME now{};
  ::GetLocalTime(&now);
  DeviceTime time{};
  // The year is stored as years since 1900, which must stay below 256 to fit the byte.
  time.byYear = static_cast<BYTE>(now.wYear - 1900);
  time.byMonth = static_cast<BYTE>(now.wMonth);
  time.byDay = static_cast<BYTE>(now.wDay);
  time.byHour = static_cast<BYTE>(now.wHour);
  time.byMinute = static_cast<BYTE>(now.wMinute);
  time.bySecond = static_cast<BYTE>(now.wSecond);
  m_FolvanixScanner.SetTime(&time);  // the imprinted date is no reason to stop
}

// The front's tables, then the back's (also when only the front is
// scanned), each chosen by that side's own record.
LLDError CQRNFolvanixLLD::SendGammaTables() {
  for (int side = 0; side < 2; ++side) {
    const WindowDescriptor& window = m_SessionWindows[side];
    // A side is skipped unless its own record asks for sent gamma tables.
    if (window.byGammaCorrection != kGammaSent) continue;
    BYTE *red = nullptr, *green = nullptr, *blue = nullptr;
    WORD size = 0;
    m_Settings.GetGammaTable(&red, &green, &blue, &size, side == 0, window.byImgComposition);
    struct {
      const BYTE* table;
      BYTE channel;
    } tables[3] = {};
    int count = 0;
    // 1-bit and 8-bit data get one table and 24-bit data gets three; any other depth sends none.
    if (window.byBitsPerPixel == 1) {
      tables[count++] = {red, kGammaMono};
    } else if (window.byBitsPerPixel == 8) {
      tables[count++] = {red, kGammaGray};
    } else if (window.byBitsPerPixel == 24) {
      tables[count++] = {red, kGammaRed};
      tables[count++] = {green, kGammaGreen};
      tables[count++] = {blue, kGammaBlue};
    }
    for (int i = 0; i < count; ++i) {
      // A missing table stops the loop; channels sent before it stay sent.
      if (!tables[i].table) return errDriverCrashed;
      if (!m_FolvanixScanner.SendGammaCorrData(tables[i].table, tables[i].channel, side == 1))
        return FailedCommandError();
    }
  }
  return errOK;
}

// Each side gets its own record, so a back side that scans another stream
// than the front is read and described as it is; the device answers each
// window's geometry.
LLDError CQRNFolvanixLLD::SendWindows() {
  WindowDescriptor front = m_SessionWindows[0];
  front.byWindowIdentifier = win::kFrontWindow;
  WindowInfo info{};
  if (!m_FolvanixScanner.SetWindow(&front) || !m_FolvanixScanner.ReadWindowInfo(&info, false))
    return FailedCommandError();
  // Both sides start with the front's geometry, so a front-only scan still has valid back values.
  m_dwSidePixelsPerLine[0] = m_dwSidePixelsPerLine[1] = info.dwWidth;
  m_dwSideBytesPerLine[0] = m_dwSideBytesPerLine[1] = BytesPerLineOf(front.byBitsPerPixel, info.dwWidth);
  m_dwImageSizeFront = m_dwImageSizeBack = m_dwSideBytesPerLine[0] * info.dwLines;
  if (ScanSides() != 0) {
    WindowDescriptor back = m_SessionWindows[1];
    back.byWindowIdentifier = win::kBackWindow;
    // Only the back's stored record keeps its window identifier.
    m_SessionWindows[1] = back;
    if (!m_FolvanixScanner.SetWindow(&back) || !m_FolvanixScanner.ReadWindowInfo(&info, true))
      return FailedCommandError();
    m_dwSidePixelsPerLine[1] = info.dwWidth;
    m_dwSideBytesPerLine[1] = BytesPerLineOf(back.byBitsPerPixel, info.dwWidth);
    m_dwImageSizeBack = m_dwSideBytesPerLine[1] * info.dwLines;
  }
  // The current geometry is the front's, because the first block read is the front's.
  SelectSideGeometry(0);
  return errOK;
}

// Imprinters the device has, patch codes and the manual feed's time-out.
LLDError CQRNFolvanixLLD::SendParameters(BYTE features) {
  for (int side = 0; side < 2; ++side) {
    // The front checks the pre-imprinter feature bit and the back checks the post-imprinter bit.
    // Parameters are sent only when the imprinter is configured and the device reports it.
    const BYTE bit = side == 0 ? kFeatureFrontPreImprinter : kFeatureBackPostImprinter;
    if (!m_Settings.m_byImprinterPresent[side] || !(features & bit)) continue;
    const ImprinterParams& params = m_Settings.m_Imprinters[side];
    if (!m_FolvanixScanner.SetImprinterParams(&params, params.byReserved_0x04[0], side == 1))
      return FailedCommandError();
  }
  if (m_bySessionPatchPresent) {
    // The device call gets a pointer to a copy, so it cannot alter the settings' own record.
    BarcodeParams copy = m_Settings.m_BarcodeParams;
    if (!m_FolvanixScanner.SetBarcodeParams(&copy)) return FailedCommandError();
  }
  if (m_bySessionManualFeed && !m_FolvanixScanner.SetManualFeedTimeout(kManualFeedForever))
    return FailedCommandError();
  return errOK;
}
