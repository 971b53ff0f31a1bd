// Image reading: Read and its read loop, block by block, side by side, with
// the session's ends and its restarts.
//
// Divisions: the data wait; ending a session; Read and its phases; the read
// loop and its phases.
#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "core/CQRNFolvanixLLD.h"
#include "log/FuncTrace.h"
#include "log/Utils.h"
#include "platform/comutil.h"
#include "platform/handle.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace {

// Sense of "no medium": the feeder is empty, which is no failure of a wait.
bool IsNoMedium(const BYTE* sense) { return (sense[2] & 0x0F) == 3 && sense[12] == 0x3A && sense[13] == 0; }

}  // namespace

// ---- The data wait ------------------------------------------------------------------

LLDError CQRNFolvanixLLD::WaitForDataBuffer(DWORD dwTimeout, DWORD* pdwAvailable) {
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"WaitForDataBuffer Entered");
  if (DataLogOn(LOG_INFO)) _LogDataFmtInfo(L"WaitForDataBuffer Params: ");
  *pdwAvailable = 0;
  // The pauses dispatch this thread's messages while they wait on an event
  // that nothing sets.
  HANDLE never = nullptr;
  struct Closer {
    HANDLE& h;
    ~Closer() {
      if (h) ::CloseHandle(h);
    }
  } closer{never};
  const DWORD start = ::GetTickCount();
  for (;;) {
    DWORD filled = 0;
    BYTE window = 0;
    auto leave = [this](LONG result) {
      if (LogOn(LOG_INFO))
        _LogFmtInfo(result == errOK ? L"WaitForDataBuffer Exit. TRUE" : L"WaitForDataBuffer Exit. FALSE");
      return static_cast<LLDError>(result);
    };
    if (!m_FolvanixScanner.GetDataBufferStatus(filled, window)) {
      // No medium: the feeder is empty, which is no failure of the wait.
      return leave(IsNoMedium(m_FolvanixScanner.SenseCache()) ? errOK : FailedCommandError());
    }
    if (filled) {
      *pdwAvailable = filled;
      return leave(errOK);
    }
    if (::GetTickCount() - start > dwTimeout) return leave(errTimeout);
    if (!never) never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (never)
      WaitWithMessagePump(never, kDataBufferPoll);
    else
      ::Sleep(kDataBufferPoll);
  }
}

// ---- Ending a session ---------------------------------------------------------------

LLDError CQRNFolvanixLLD::EndSession(SessionEnd how, LONG code, DWORD* pdwBoundary) {
  *pdwBoundary = boundarySession;
  switch (how) {
    case SessionEnd::kLastSheet:  // no further sheet, or the image limit
      DrainKeyEvents();
      m_FolvanixScanner.SetWindow(nullptr);
      break;
    case SessionEnd::kReadFailed:
      DrainKeyEvents();
      m_ulStatus = statusLocked;
      break;
    case SessionEnd::kRestartFailed:  // before any block: no description either
      m_ulBoundary = boundarySession;
      DrainKeyEvents();
      m_ulStatus = statusLocked;
      m_FolvanixScanner.SetWindow(nullptr);
      break;
    case SessionEnd::kAborted:  // the device is released
      m_ulBoundary = boundarySession;
      DrainKeyEvents();
      m_ulStatus = code == errLampWarmingUp ? statusWarmingUp : statusLocked;
      SetCommandTimeout(m_dwCancelTimeout);
      m_FolvanixScanner.ReleaseUnit();
      break;
  }
  return static_cast<LLDError>(code);
}

LLDError CQRNFolvanixLLD::AbortRead(LONG code, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                                    DWORD* pdwBoundary) {
  *pstActualSizeOut = 0;
  if (*pstrMetaOut) {
    ::SysFreeString(*pstrMetaOut);
    *pstrMetaOut = nullptr;
  }
  return EndSession(SessionEnd::kAborted, code, pdwBoundary);
}

// ---- Read and its phases ----------------------------------------------------------

LLDError CQRNFolvanixLLD::Read(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                               DWORD* pdwBoundary) {
  lld::Call call(this, L"Read",
                 L"pbyBufferOut = 0x%X, pstActualSizeOut = 0x%X, pstrMetaOut = 0x%X, pdwBoundary = 0x%X",
                 pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
  if (call.Trace())
    call.Trace()->AddOutputParams(L"*pbyBufferOut = %d", pbyBufferOut, TRACE_BYTE, L"*pstActualSizeOut = %d",
                                  pstActualSizeOut, TRACE_LONG, L"*pstrMetaOut = \r\n%s\r\n", pstrMetaOut,
                                  TRACE_PTR, L"*pdwBoundary = %d", pdwBoundary, TRACE_LONG, nullptr);
  *pstrMetaOut = nullptr;
  if (!call.RequireStatus(m_ulStatus >= statusLocked, m_ulStatus)) return call.Result();
  try {
    return call.Return(ReadOneBlock(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary));
  } catch (const _com_error&) {
    return call.Return(AbortRead(errOutOfMemory, pstActualSizeOut, pstrMetaOut, pdwBoundary));
  } catch (const std::bad_alloc&) {
    return call.Return(AbortRead(errOutOfMemory, pstActualSizeOut, pstrMetaOut, pdwBoundary));
  }
}

LLDError CQRNFolvanixLLD::ReadOneBlock(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                                       DWORD* pdwBoundary) {
  if (const LLDError err = StartSessionOrSheet(); err != errOK)
    return AbortRead(err, pstActualSizeOut, pstrMetaOut, pdwBoundary);

  // Early ways out below deliver nothing and leave the boundary as it was.
  const SIZE_T capacity = *pstActualSizeOut;
  *pstActualSizeOut = 0;
  *pdwBoundary = m_ulBoundary;
  if (m_errDFDErrWait != errOK) {
    if (const std::optional<LLDError> ended = RestartAfterWait(pdwBoundary)) return *ended;
  }
  if (m_ulBoundary == boundaryPage && !m_bPageCounted) {
    ++m_dwPageNumber;
    m_bPageCounted = true;
  }
  const int startSide = m_bBackSide;
  const bool compressed = SideWindow(startSide).byCompressionType != 0;
  *pstActualSizeOut = capacity;
  const LLDError result = ReadScanData(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary, compressed);
  m_ulBoundary = *pdwBoundary;
  return FinishBlock(result, startSide, compressed, pstActualSizeOut, pstrMetaOut, pdwBoundary);
}

LLDError CQRNFolvanixLLD::StartSessionOrSheet() {
  if (m_ulBoundary == boundarySession) {
    m_dwImageCount = 1;
    m_dwPageNumber = 1;
    // A double feed that ended the last session is not this one's.
    m_errDFDErrWait = errOK;
    const LLDError prepared = PrepareScan();
    if (prepared != errOK) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"Read failed because PrepareScan() failed");
      return prepared;
    }
    m_dwTotalFront = m_dwTotalBack = 0;
  }
  if (m_ulBoundary != boundaryBlock && m_ulBoundary != boundaryImage) {
    // An error the last sheet held back is this call's.
    if (m_bErrorDeferred) {
      m_bErrorDeferred = 0;
      return static_cast<LLDError>(m_errDeferred);
    }
    m_dwLinesFront = m_dwLinesBack = 0;
  }
  return errOK;
}

std::optional<LLDError> CQRNFolvanixLLD::RestartAfterWait(DWORD* pdwBoundary) {
  ResetSheetState();
  m_errDFDErrWait = errOK;
  if (!m_FolvanixScanner.Scan()) return EndSession(SessionEnd::kRestartFailed, errRestartFailed, pdwBoundary);
  if (m_bySessionManualFeed) return CheckHandFedSheet();
  DWORD available = 0;
  const LLDError waited = WaitForDataBuffer(kDataBufferTimeout, &available);
  if (waited != errOK) return EndSession(SessionEnd::kRestartFailed, waited, pdwBoundary);
  if (available == 0) return EndSession(SessionEnd::kRestartFailed, errRestartFailed, pdwBoundary);
  return std::nullopt;
}

// A hand-fed sheet: whether paper lies in the feeder, or data came already.
// A value ends the call without ending the session (68: no paper yet).
std::optional<LLDError> CQRNFolvanixLLD::CheckHandFedSheet() {
  bool present = false;
  BYTE size = 0;
  if (!m_FolvanixScanner.ReadDocument(present, size)) {
    const LLDError err = FailedCommandError();
    return err == errNoDocument ? errRestartFailed : err;
  }
  DWORD available = 0;
  if (!present && WaitForDataBuffer(0, &available) != errOK && available == 0) return errNoManualPaper;
  return std::nullopt;
}

// Also after a failed read: the lines, the description, a control sheet's
// settings and the copy of the description follow the block (the export
// layer hands out the result document instead).
LLDError CQRNFolvanixLLD::FinishBlock(LLDError result, int startSide, bool bCompressed,
                                      SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut, DWORD* pdwBoundary) {
  const int side = m_bBackSide;
  SelectSideGeometry(side);
  if (!bCompressed && m_dwBytesPerLine)
    SideLines(side) += static_cast<DWORD>(*pstActualSizeOut / m_dwBytesPerLine);
  if (!GenerateMetaData(static_cast<DWORD>(*pstActualSizeOut), m_ulBoundary != boundaryBlock, pstrMetaOut,
                        m_Settings.GetActiveSourceId().c_str(), side != 0)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Read failed because GenerateMetaData() failed");
    // A read that failed keeps its own reason.
    if (result != errOK) return result;
    return AbortRead(errDriverCrashed, pstActualSizeOut, pstrMetaOut, pdwBoundary);
  }
  if (m_ulBoundary >= boundaryPage && (m_dwControlSheetFront || m_dwControlSheetBack))
    ApplyControlSheet(startSide);
  BSTR copy = ::SysAllocStringLen(*pstrMetaOut, ::SysStringLen(*pstrMetaOut));
  if (!copy) return AbortRead(errOutOfMemory, pstActualSizeOut, pstrMetaOut, pdwBoundary);
  ::SysFreeString(m_strLastMetaData);
  m_strLastMetaData = copy;
  return result;
}

// ---- The read loop and its phases -------------------------------------------------

// What one call of the read loop works with.
struct CQRNFolvanixLLD::ReadCall {
  DWORD request;  // the caller's capacity (its low 32 bits)
  bool compressed;
  bool frontOnly;
  bool backOnly;
  DWORD* pdwBoundary;
  BYTE* out;         // where the next block goes
  SIZE_T* outSize;   // where its size goes
  SIZE_T discarded;  // the staging block's sizes, which the caller never sees
  // The back-only scan's staging block: the rest of a front image that is
  // read and thrown away after the back image is complete.
  std::unique_ptr<BYTE[]> staging;
  DWORD stagingSize = 0;
};

LLDError CQRNFolvanixLLD::ReadScanData(PBYTE pbyBuffer, SIZE_T* pstSize, BSTR* /*pstrMeta*/,
                                       DWORD* pdwBoundary, bool bCompressed) {
  ReadCall c{static_cast<DWORD>(*pstSize),
             bCompressed,
             ScanSides() == 0,
             ScanSides() == 1,
             pdwBoundary,
             pbyBuffer,
             pstSize,
             0};
  *c.outSize = 0;
  for (;;) {
    if (m_bWaitForData) {
      if (const std::optional<LLDError> ended = WaitForSideData(c)) return *ended;
    }
    const int side = m_bBackSide;
    if (const std::optional<LLDError> ended = BeginSideBlock(c, side)) return *ended;
    DWORD block = std::min(c.staging ? c.stagingSize : c.request,
                           c.compressed ? m_dwCompressedBlockSize : m_dwReadBlockSize);
    if (!c.compressed) block -= block % m_dwBytesPerLine;  // whole lines
    if (block == 0) {
      // A buffer below one line cannot take a block; a larger one may.
      if (LogOn(LOG_ERROR)) _LogFmtError(L"Read failed because the buffer holds less than one line");
      return errInvalidParameter;
    }

    const DWORD pageNumber = c.frontOnly ? m_dwPageNumber - 1 : (m_dwPageNumber - 1) / 2;
    bool end = false, shortRead = false;
    DWORD n = 0;
    const bool ok = m_FolvanixScanner.ReadImageData(block, c.out, side == 1, end, n, shortRead,
                                                    static_cast<BYTE>(pageNumber));
    m_bWaitForData = shortRead ? 1 : 0;
    if (ok && n > m_FolvanixScanner.GetDataReceived()) {
      // The answer broke off: the read counts bytes that never came.
      if (LogOn(LOG_ERROR))
        _LogFmtError(L"Read failed because %u of %u bytes arrived", m_FolvanixScanner.GetDataReceived(), n);
      return EndSession(SessionEnd::kReadFailed, errCannotConnect, pdwBoundary);
    }
    if (!ok) {
      LLDError ended = errOK;
      switch (AfterFailedRead(c, side, &ended)) {
        case LoopStep::kAgain:
          continue;
        case LoopStep::kReturn:
          return ended;
        case LoopStep::kDone:
          break;
      }
      break;
    }

    const int other = side ^ 1;
    m_ulStatus = statusScanning;
    *c.outSize = n;
    SideBytes(side) += n;
    // A read after the image's end brings nothing and must not reopen it.
    if (end) SideDone(side) = 1;
    m_dwTotalFront = m_dwBytesFront;
    m_dwTotalBack = m_dwBytesBack;
    if (!c.frontOnly && (m_bWaitForData || end) && !SideDone(other)) m_bSwitchSide = 1;
    if (m_bWaitForData && n == 0 && !end) continue;

    LONG result = errOK;
    bool sideStillOpen = false;  // a two-sided sheet with a side still open: the call ends here
    if (!end) {
      *pdwBoundary = boundaryBlock;
    } else if (const std::optional<LLDError> ended = EndImage(c, side, n, &result, &sideStillOpen)) {
      return *ended;
    }
    if (c.backOnly && !sideStillOpen) {
      const LoopStep step = BackOnlyStep(c, side);
      if (step == LoopStep::kAgain) continue;
      if (step == LoopStep::kReturn) return errOutOfMemory;
    }
    if (result != errOK) return EndSession(SessionEnd::kReadFailed, result, pdwBoundary);
    break;
  }
  m_ulStatus = *pdwBoundary == boundarySession ? statusLocked : statusScanning;
  return errOK;
}

// Before a read that must wait for the device's buffer: a new sheet's codes
// are cleared and a hand-fed sheet awaited, the side turned when due, the
// data awaited. A value ends the call with it.
std::optional<LLDError> CQRNFolvanixLLD::WaitForSideData(ReadCall& c) {
  if (m_ulBoundary != boundaryBlock && m_ulBoundary != boundaryImage) {
    m_dwControlSheetFront = m_dwControlSheetBack = 0;
    m_dwPatchCodeFront = m_dwPatchCodeBack = 0;
    if (m_bySessionManualFeed) {
      if (const std::optional<LLDError> ended = CheckHandFedSheet()) return ended;
    }
  }
  if (m_bSwitchSide) {
    m_bSwitchSide = 0;
    m_bBackSide ^= 1;
  }
  DWORD available = 0;
  const LLDError waited = WaitForDataBuffer(kDataBufferTimeout, &available);
  if (waited != errOK) return EndSession(SessionEnd::kReadFailed, waited, c.pdwBoundary);
  if (available == 0) return EndSession(SessionEnd::kReadFailed, errNoDocument, c.pdwBoundary);
  return std::nullopt;
}

// The side's geometry, asked of the device at its image's first block.
std::optional<LLDError> CQRNFolvanixLLD::BeginSideBlock(ReadCall& c, int side) {
  if (SideBytes(side) == 0) {
    WindowInfo info{};
    if (!m_FolvanixScanner.ReadWindowInfo(&info, side == 1)) return FailedCommandError();
    m_dwSidePixelsPerLine[side] = info.dwWidth;
    m_dwSideBytesPerLine[side] = BytesPerLineOf(SideWindow(side).byBitsPerPixel, info.dwWidth);
    SideImageSize(side) = m_dwSideBytesPerLine[side] * info.dwLines;
  }
  SelectSideGeometry(side);
  if (!c.compressed && m_dwBytesPerLine == 0) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Read failed because the device reports no pixels per line");
    return EndSession(SessionEnd::kReadFailed, errDriverCrashed, c.pdwBoundary);
  }
  return std::nullopt;
}

// A read that failed: on a two-sided or back-only scan its sense may say
// that a side's image ended or that the other side is due.
CQRNFolvanixLLD::LoopStep CQRNFolvanixLLD::AfterFailedRead(ReadCall& c, int side, LLDError* pEnded) {
  const LLDError readError = FailedCommandError();
  if (c.frontOnly) {
    *pEnded = EndSession(SessionEnd::kReadFailed, readError, c.pdwBoundary);
    return LoopStep::kReturn;
  }
  BYTE sense[kSenseSize] = {};
  if (!m_FolvanixScanner.RequestSense(sense) || !(sense[2] & (kSenseIncorrectLength | kSenseEndOfMedium))) {
    *pEnded = EndSession(SessionEnd::kReadFailed, readError, c.pdwBoundary);
    return LoopStep::kReturn;
  }
  if (!c.compressed) {
    if (m_bFrontDone && m_dwBytesBack >= m_dwBytesFront) m_bBackDone = 1;
    if (m_bBackDone && m_dwBytesFront >= m_dwBytesBack) m_bFrontDone = 1;
  }
  if (sense[2] & kSenseIncorrectLength) {
    m_bWaitForData = 1;
    m_bSwitchSide = 1;
  }
  if (!(sense[2] & kSenseEndOfMedium)) return LoopStep::kAgain;
  SideDone(side) = 1;
  const bool both = m_bFrontDone && m_bBackDone;
  *c.pdwBoundary = both ? boundaryPage : boundaryImage;
  if (both) m_bPageCounted = false;
  *c.outSize = 0;
  if (!both) {
    m_bWaitForData = 1;
    m_bSwitchSide = 1;
  }
  return LoopStep::kDone;
}

// The block that ended the side's image: its size cut to the image, the
// image's end asked of the device, the sheet's end and the session's.
// `*pResult` is the call's result when the session goes on; a value ends
// the call with it.
std::optional<LLDError> CQRNFolvanixLLD::EndImage(ReadCall& c, int side, DWORD n, LONG* pResult,
                                                  bool* pSideStillOpen) {
  // The image is cut to its expected size; the counters follow, so the
  // description gives the bytes the caller got.
  const DWORD expected = SideImageSize(side);
  if (SideBytes(side) > expected && SideBytes(side) - expected <= n) {
    const DWORD excess = SideBytes(side) - expected;
    *c.outSize = n - excess;
    SideBytes(side) -= excess;
    m_dwTotalFront = m_dwBytesFront;
    m_dwTotalBack = m_dwBytesBack;
  }
  const bool sheetDone = m_bFrontDone && (c.frontOnly || m_bBackDone);
  *c.pdwBoundary = sheetDone ? boundaryPage : boundaryImage;
  if (sheetDone) m_bPageCounted = false;

  const WindowDescriptor& window = SideWindow(side);
  LONG rc = OnImageEnd();
  bool nextSheet = true;
  const bool doubleFeedOn = window.bySupportedFeatures_0x38 & kDoubleFeedDetection;
  const bool foldedCornerOn = window.byMirrorImage & kFoldedCornerDetection;
  const bool both = m_bFrontDone && m_bBackDone;
  // A condition of one side waits for the other side's image.
  if (!c.frontOnly && !both &&
      (((rc == errDoubleFeedStop || rc == errDoubleFeedWait) && doubleFeedOn) ||
       ((rc == errFoldedCornerStop || rc == errFoldedCornerWait) && foldedCornerOn))) {
    m_errDeferred = rc;
    m_bErrorDeferred = 1;
    rc = errOK;
  }
  if (m_bErrorDeferred && both) {
    rc = m_errDeferred;
    m_bErrorDeferred = 0;
  }
  if (rc == errDoubleFeedWait || rc == errFoldedCornerWait) {
    m_errDFDErrWait = rc;
    rc = errOK;
    nextSheet = false;
  } else if (rc != errOK) {
    m_bWaitForData = 1;
    return EndSession(SessionEnd::kReadFailed, rc, c.pdwBoundary);
  }
  if (m_dwImageLimit && m_dwImageLimit < m_dwImageCount) {
    nextSheet = false;
    EndSession(SessionEnd::kLastSheet, errOK, c.pdwBoundary);
  }
  if (!sheetDone) {
    *pSideStillOpen = !c.backOnly;
    return std::nullopt;
  }
  if (!nextSheet) {
    m_bWaitForData = 1;
    return std::nullopt;
  }
  DWORD available = 0;
  const LLDError next = PrepareNextSheet(&available);
  if (next == errOK && available == 0) {
    EndSession(SessionEnd::kLastSheet, errOK, c.pdwBoundary);
  } else if (next == errNoDocument) {
    m_bWaitForData = 1;
    *pResult = errNoDocument;
  } else if (next != errOK) {
    // The next Read reports it; this sheet is whole.
    m_errDeferred = next;
    m_bErrorDeferred = 1;
  }
  return std::nullopt;
}

// Back-only scans: the front data is read and dropped; once the back image
// is whole, the rest of the front goes into the staging block.
CQRNFolvanixLLD::LoopStep CQRNFolvanixLLD::BackOnlyStep(ReadCall& c, int side) {
  if (side == 0 && (*c.pdwBoundary == boundaryBlock || *c.pdwBoundary == boundaryImage)) {
    m_ulBoundary = *c.pdwBoundary;
    *c.outSize = 0;
    return LoopStep::kAgain;
  }
  if (side == 1 && m_bBackDone && !m_bFrontDone) {
    if (!c.staging) {
      const DWORD frontLine = m_dwSideBytesPerLine[0];
      c.stagingSize = c.compressed ? m_dwCompressedBlockSize : m_dwReadBlockSize;
      if (!c.compressed && frontLine) c.stagingSize -= c.stagingSize % frontLine;
      c.staging.reset(new (std::nothrow) BYTE[c.stagingSize]);
      if (!c.staging) return LoopStep::kReturn;  // no memory
      c.out = c.staging.get();
      c.outSize = &c.discarded;
    }
    m_bSwitchSide = 1;
    m_bWaitForData = 1;
    m_ulBoundary = *c.pdwBoundary;
    return LoopStep::kAgain;
  }
  m_bBackSide = 1;
  return LoopStep::kDone;
}
