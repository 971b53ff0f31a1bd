// Image reading: Read and its read loop, block by block, side by side, with
// the session's ends and its restarts.
#include <algorithm>
#include <memory>
#include <new>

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

LLDError CQRNFolvanixLLD::EndSessionDirect(LONG code, DWORD* pdwBoundary) {
  *pdwBoundary = boundarySession;
  m_ulBoundary = boundarySession;
  DrainKeyEvents();
  m_ulStatus = statusLocked;
  m_FolvanixScanner.SetWindow(nullptr);
  return static_cast<LLDError>(code);
}

LLDError CQRNFolvanixLLD::Read(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                               DWORD* pdwBoundary) {
  CFuncTraceHolder trace(BeginFuncTrace(this, L"Read"));
  INT result = errOK;
  if (trace) {
    trace->LogParams(L"pbyBufferOut = 0x%X, pstActualSizeOut = 0x%X, pstrMetaOut = 0x%X, pdwBoundary = 0x%X",
                     pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary);
    trace->SetResultInt(&result);
    trace->AddOutputParams(L"*pbyBufferOut = %d", pbyBufferOut, TRACE_BYTE, L"*pstActualSizeOut = %d",
                           pstActualSizeOut, TRACE_LONG, L"*pstrMetaOut = \r\n%s\r\n", pstrMetaOut, TRACE_PTR,
                           L"*pdwBoundary = %d", pdwBoundary, TRACE_LONG, nullptr);
  }
  *pstrMetaOut = nullptr;
  if (m_ulStatus < statusLocked) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Read failed because m_ulStatus is %d", m_ulStatus);
    return static_cast<LLDError>(result = errWrongSequence);
  }
  LLDError raised = errOK;
  try {
    if (m_ulBoundary == boundarySession) {
      m_dwImageCount = 1;
      m_dwPageNumber = 1;
      // A double feed that ended the last session is not this one's.
      m_errDFDErrWait = errOK;
      const LLDError prepared = PrepareScan();
      if (prepared != errOK) {
        if (LogOn(LOG_ERROR)) _LogFmtError(L"Read failed because PrepareScan() failed");
        throw prepared;
      }
      m_dwTotalFront = m_dwTotalBack = 0;
    }
    if (m_ulBoundary != boundaryBlock && m_ulBoundary != boundaryImage) {
      if (m_bErrorDeferred) {
        m_bErrorDeferred = 0;
        throw static_cast<LLDError>(m_errDeferred);
      }
      m_dwLinesFront = m_dwLinesBack = 0;
    }

    // Early ways out below deliver nothing and leave the boundary as it was.
    const SIZE_T capacity = *pstActualSizeOut;
    *pstActualSizeOut = 0;
    *pdwBoundary = m_ulBoundary;
    if (m_errDFDErrWait != errOK) {
      ResetSheetState();
      m_errDFDErrWait = errOK;
      if (!m_FolvanixScanner.Scan())
        return static_cast<LLDError>(result = EndSessionDirect(errRestartFailed, pdwBoundary));
      DWORD available = 0;
      if (m_bySessionManualFeed) {
        bool present = false;
        BYTE size = 0;
        if (!m_FolvanixScanner.ReadDocument(present, size)) {
          const LLDError err = FailedCommandError();
          return static_cast<LLDError>(result = err == errNoDocument ? errRestartFailed : err);
        }
        if (!present && WaitForDataBuffer(0, &available) != errOK && available == 0)
          return static_cast<LLDError>(result = errNoManualPaper);
      } else {
        const LLDError waited = WaitForDataBuffer(kDataBufferTimeout, &available);
        if (waited != errOK) return static_cast<LLDError>(result = EndSessionDirect(waited, pdwBoundary));
        if (available == 0)
          return static_cast<LLDError>(result = EndSessionDirect(errRestartFailed, pdwBoundary));
      }
    }

    if (m_ulBoundary == boundaryPage && !m_bPageCounted) {
      ++m_dwPageNumber;
      m_bPageCounted = true;
    }
    const int startSide = m_bBackSide;
    const bool compressed = SideWindow(startSide).byCompressionType != 0;
    *pstActualSizeOut = capacity;
    result = ReadScanData(pbyBufferOut, pstActualSizeOut, pstrMetaOut, pdwBoundary, compressed);
    m_ulBoundary = *pdwBoundary;

    // Also after a failed read: the lines, the description, a control
    // sheet's settings and the copy of the description follow the block
    // (the export layer hands out the result document instead).
    const int side = m_bBackSide;
    SelectSideGeometry(side);
    if (!compressed && m_dwBytesPerLine)
      SideLines(side) += static_cast<DWORD>(*pstActualSizeOut / m_dwBytesPerLine);
    if (!GenerateMetaData(static_cast<DWORD>(*pstActualSizeOut), m_ulBoundary != boundaryBlock, pstrMetaOut,
                          m_Settings.GetActiveSourceId().c_str(), side != 0)) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"Read failed because GenerateMetaData() failed");
      // A read that failed keeps its own reason.
      if (result != errOK) return static_cast<LLDError>(result);
      throw errDriverCrashed;
    }
    if (m_ulBoundary >= boundaryPage && (m_dwControlSheetFront || m_dwControlSheetBack))
      ApplyControlSheet(startSide);
    BSTR copy = ::SysAllocStringLen(*pstrMetaOut, ::SysStringLen(*pstrMetaOut));
    if (!copy) throw errOutOfMemory;
    ::SysFreeString(m_strLastMetaData);
    m_strLastMetaData = copy;
    return static_cast<LLDError>(result);
  } catch (LLDError x) {
    raised = x;
  } catch (const _com_error&) {
    raised = errOutOfMemory;
  } catch (const std::bad_alloc&) {
    raised = errOutOfMemory;
  }
  m_ulBoundary = boundarySession;
  DrainKeyEvents();
  *pstActualSizeOut = 0;
  m_ulStatus = raised == errLampWarmingUp ? statusWarmingUp : statusLocked;
  SetCommandTimeout(m_dwCancelTimeout);
  m_FolvanixScanner.ReleaseUnit();
  *pdwBoundary = boundarySession;
  if (*pstrMetaOut) {
    ::SysFreeString(*pstrMetaOut);
    *pstrMetaOut = nullptr;
  }
  return static_cast<LLDError>(result = raised);
}

LLDError CQRNFolvanixLLD::ReadScanData(PBYTE pbyBuffer, SIZE_T* pstSize, BSTR* /*pstrMeta*/,
                                       DWORD* pdwBoundary, bool bCompressed) {
  // The back-only scan's staging block: the rest of a front image that is
  // read and thrown away after the back image is complete.
  std::unique_ptr<BYTE[]> staging;
  DWORD stagingSize = 0;
  BYTE* out = pbyBuffer;
  SIZE_T discarded = 0;
  SIZE_T* outSize = pstSize;

  auto endSession = [&](LONG code) {
    *pdwBoundary = boundarySession;
    DrainKeyEvents();
    m_ulStatus = statusLocked;
    return static_cast<LLDError>(code);
  };
  // The largest block of the caller's buffer (or of the staging block) for
  // the side being read: whole lines of uncompressed data.
  const DWORD request = static_cast<DWORD>(*pstSize);
  auto blockFor = [&]() -> DWORD {
    const DWORD room = staging ? stagingSize : request;
    DWORD block = std::min(room, bCompressed ? m_dwCompressedBlockSize : m_dwReadBlockSize);
    if (!bCompressed && m_dwBytesPerLine) block -= block % m_dwBytesPerLine;
    return block;
  };
  const bool frontOnly = ScanSides() == 0;
  const bool backOnly = ScanSides() == 1;
  *outSize = 0;

  for (;;) {
    if (m_bWaitForData) {
      if (m_ulBoundary != boundaryBlock && m_ulBoundary != boundaryImage) {
        m_dwControlSheetFront = m_dwControlSheetBack = 0;
        m_dwPatchCodeFront = m_dwPatchCodeBack = 0;
        if (m_bySessionManualFeed) {
          bool present = false;
          BYTE size = 0;
          if (!m_FolvanixScanner.ReadDocument(present, size)) {
            const LLDError err = FailedCommandError();
            return static_cast<LLDError>(err == errNoDocument ? errRestartFailed : err);
          }
          DWORD available = 0;
          if (!present && WaitForDataBuffer(0, &available) != errOK && available == 0)
            return static_cast<LLDError>(errNoManualPaper);
        }
      }
      if (m_bSwitchSide) {
        m_bSwitchSide = 0;
        m_bBackSide ^= 1;
      }
      DWORD available = 0;
      const LLDError waited = WaitForDataBuffer(kDataBufferTimeout, &available);
      if (waited != errOK) return endSession(waited);
      if (available == 0) return endSession(errNoDocument);
    }

    const int side = m_bBackSide;
    const int other = side ^ 1;
    const WindowDescriptor& window = SideWindow(side);
    if (SideBytes(side) == 0) {
      WindowInfo info{};
      if (!m_FolvanixScanner.ReadWindowInfo(&info, side == 1)) return FailedCommandError();
      m_dwSidePixelsPerLine[side] = info.dwWidth;
      m_dwSideBytesPerLine[side] = BytesPerLineOf(window.byBitsPerPixel, info.dwWidth);
      SideImageSize(side) = m_dwSideBytesPerLine[side] * info.dwLines;
    }
    SelectSideGeometry(side);
    if (!bCompressed && m_dwBytesPerLine == 0) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"Read failed because the device reports no pixels per line");
      return endSession(errDriverCrashed);
    }
    const DWORD block = blockFor();
    if (block == 0) {
      // A buffer below one line cannot take a block; a larger one may.
      if (LogOn(LOG_ERROR)) _LogFmtError(L"Read failed because the buffer holds less than one line");
      return errInvalidParameter;
    }

    const DWORD pageNumber = frontOnly ? m_dwPageNumber - 1 : (m_dwPageNumber - 1) / 2;
    bool end = false, shortRead = false;
    DWORD n = 0;
    const bool ok = m_FolvanixScanner.ReadImageData(block, out, side == 1, end, n, shortRead,
                                                    static_cast<BYTE>(pageNumber));
    m_bWaitForData = shortRead ? 1 : 0;
    if (ok && n > m_FolvanixScanner.GetDataReceived()) {
      // The answer broke off: the read counts bytes that never came.
      if (LogOn(LOG_ERROR))
        _LogFmtError(L"Read failed because %u of %u bytes arrived", m_FolvanixScanner.GetDataReceived(), n);
      return endSession(errCannotConnect);
    }
    if (!ok) {
      const LLDError readError = FailedCommandError();
      if (frontOnly) return endSession(readError);
      BYTE sense[kSenseSize] = {};
      if (!m_FolvanixScanner.RequestSense(sense) || !(sense[2] & (kSenseIncorrectLength | kSenseEndOfMedium)))
        return endSession(readError);
      if (!bCompressed) {
        if (m_bFrontDone && m_dwBytesBack >= m_dwBytesFront) m_bBackDone = 1;
        if (m_bBackDone && m_dwBytesFront >= m_dwBytesBack) m_bFrontDone = 1;
      }
      if (sense[2] & kSenseIncorrectLength) {
        m_bWaitForData = 1;
        m_bSwitchSide = 1;
      }
      if (!(sense[2] & kSenseEndOfMedium)) continue;
      SideDone(side) = 1;
      const bool both = m_bFrontDone && m_bBackDone;
      *pdwBoundary = both ? boundaryPage : boundaryImage;
      if (both) m_bPageCounted = false;
      *outSize = 0;
      if (!both) {
        m_bWaitForData = 1;
        m_bSwitchSide = 1;
      }
      break;
    }

    m_ulStatus = statusScanning;
    *outSize = n;
    SideBytes(side) += n;
    // A read after the image's end brings nothing and must not reopen it.
    if (end) SideDone(side) = 1;
    m_dwTotalFront = m_dwBytesFront;
    m_dwTotalBack = m_dwBytesBack;
    if (!frontOnly && (m_bWaitForData || end) && !SideDone(other)) m_bSwitchSide = 1;
    if (m_bWaitForData && n == 0 && !end) continue;

    LONG result = errOK;
    bool toEnd = false;  // a two-sided sheet with a side still open: the call ends here
    if (!end) {
      *pdwBoundary = boundaryBlock;
    } else {
      // The image is cut to its expected size; the counters follow, so
      // the description gives the bytes the caller got.
      const DWORD expected = SideImageSize(side);
      if (SideBytes(side) > expected && SideBytes(side) - expected <= n) {
        const DWORD excess = SideBytes(side) - expected;
        *outSize = n - excess;
        SideBytes(side) -= excess;
        m_dwTotalFront = m_dwBytesFront;
        m_dwTotalBack = m_dwBytesBack;
      }
      const bool sheetDone = m_bFrontDone && (frontOnly || m_bBackDone);
      *pdwBoundary = sheetDone ? boundaryPage : boundaryImage;
      if (sheetDone) m_bPageCounted = false;

      LONG rc = OnImageEnd();
      bool nextSheet = true;
      const bool doubleFeedOn = window.bySupportedFeatures_0x38 & 0x10;
      const bool foldedCornerOn = window.byMirrorImage & 0x10;
      const bool both = m_bFrontDone && m_bBackDone;
      if (!frontOnly && !both &&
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
        return endSession(rc);
      }
      if (m_dwImageLimit && m_dwImageLimit < m_dwImageCount) {
        nextSheet = false;
        *pdwBoundary = boundarySession;
        DrainKeyEvents();
        m_FolvanixScanner.SetWindow(nullptr);
      }
      if (sheetDone) {
        if (nextSheet) {
          DWORD available = 0;
          const LLDError next = PrepareNextSheet(&available);
          if (next == errOK && available == 0) {
            *pdwBoundary = boundarySession;
            DrainKeyEvents();
            m_FolvanixScanner.SetWindow(nullptr);
          } else if (next == errNoDocument) {
            m_bWaitForData = 1;
            result = errNoDocument;
          } else if (next != errOK) {
            m_errDeferred = next;
            m_bErrorDeferred = 1;
          }
        } else {
          m_bWaitForData = 1;
        }
      } else if (!backOnly) {
        toEnd = true;
      }
    }

    if (backOnly && !toEnd) {
      if (side == 0 && (*pdwBoundary == boundaryBlock || *pdwBoundary == boundaryImage)) {
        // Front data of a back-only scan is read and dropped.
        m_ulBoundary = *pdwBoundary;
        *outSize = 0;
        continue;
      }
      if (side == 1 && m_bBackDone && !m_bFrontDone) {
        if (!staging) {
          const DWORD frontLine = m_dwSideBytesPerLine[0];
          stagingSize = bCompressed ? m_dwCompressedBlockSize : m_dwReadBlockSize;
          if (!bCompressed && frontLine) stagingSize -= stagingSize % frontLine;
          staging.reset(new (std::nothrow) BYTE[stagingSize]);
          if (!staging) return errOutOfMemory;
          out = staging.get();
          outSize = &discarded;
        }
        m_bSwitchSide = 1;
        m_bWaitForData = 1;
        m_ulBoundary = *pdwBoundary;
        continue;
      }
      m_bBackSide = 1;
    }
    if (result != errOK) return endSession(result);
    break;
  }
  m_ulStatus = *pdwBoundary == boundarySession ? statusLocked : statusScanning;
  return errOK;
}
