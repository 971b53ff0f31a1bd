// The scan-session state a driver object keeps from one Read to the next:
// a base of CQRNFolvanixLLD, so the scan path (lld/scan/*.cpp, member
// functions of that class) reads its members by their own names.
//
// Include as "scan/ScanState.h" (compiled into `lld_core`).
//
// Contract:
// - PrepareScan gives every member its starting value; Read keeps them up
//   to date; GenerateMetaData only reads them. One call at a time (the
//   export layer's busy mark).
// - A session works with what it was prepared with: the window records,
//   the document source's flags, the manual-feed and patch-code bytes and
//   the current-settings text are copied at PrepareScan. A control sheet
//   that stores new settings mid-session changes the next session, never
//   the reading or the description of the images still to come from the
//   device's present windows.
// - Each side keeps its own geometry (pixels and bytes per line, expected
//   size), so a duplex session whose sides scan different streams reads
//   and describes both correctly; m_dwPixelsPerLine and m_dwBytesPerLine
//   are those of the side being read.
#pragma once

#include <memory>

#include "platform/bstr.h"
#include "platform/types.h"
#include "scan/MetaForm.h"
#include "settings/SettingsRecords.h"
#include "xmlstore/MSXML6StoreBSTR.h"

// Largest block per Read.
constexpr DWORD kReadBlockSize = 0x400000;
constexpr DWORD kCompressedBlockSize = 0x400000;
// Readiness and data waits.
constexpr DWORD kScannerReadyTimeout = 40000;  // ms
constexpr DWORD kDataBufferTimeout = 40000;    // ms
constexpr DWORD kDataBufferPoll = 500;         // ms between two buffer-status polls
// The widest document, thousandths of an inch.
constexpr DWORD kWidestDocument = 11890;

// Bits of the window record the read path and the sheet ends test.
using win::kDoubleFeedDetection;
using win::kDoubleFeedGoesOn;
using win::kFoldedCornerDetection;
using win::kGammaSent;
using win::kLongDocument;
using win::kSeparationEndsSession;
using win::kSheetDetection;
// Sensor flags (byte 1 of GetSensorFlags' answer).
constexpr BYTE kSensorDoubleFeed = 0x02;
constexpr BYTE kSensorFoldedCorner = 0x04;

// Control-sheet kinds (low byte of the code).
constexpr DWORD kControlSeparation = 1;
constexpr DWORD kControlSides = 2;
constexpr DWORD kControlBinary = 3;
constexpr DWORD kControlUser = 4;
constexpr DWORD kControlColour = 5;

// Name of a control-sheet code in the metadata ("No" for an unknown code).
const wchar_t* ControlSheetName(DWORD dwCode);

class CScanState {
 protected:
  CScanState() = default;
  ~CScanState() { SysFreeString(m_strSessionSettings); }
  CScanState(const CScanState&) = delete;
  CScanState& operator=(const CScanState&) = delete;

  BYTE m_bBackSide = 0;                         // side being read: 0 front, 1 back
  DWORD m_dwLinesFront = 0, m_dwLinesBack = 0;  // lines of the current image delivered
  DWORD m_dwBytesFront = 0, m_dwBytesBack = 0;  // bytes of the current image read
  DWORD m_dwTotalFront = 0, m_dwTotalBack = 0;  // copies the metadata uses
  BYTE m_bFrontDone = 0, m_bBackDone = 0;
  BYTE m_bWaitForData = 1;
  BYTE m_bSwitchSide = 0;
  BYTE m_bErrorDeferred = 0;
  LONG m_errDeferred = 0;
  DWORD m_dwControlSheetFront = 0, m_dwControlSheetBack = 0;
  DWORD m_dwPatchCodeFront = 0, m_dwPatchCodeBack = 0;
  DWORD m_dwImageLimit = 0;                           // images after which the session ends; 0 none
  DWORD m_dwPixelsPerLine = 0, m_dwBytesPerLine = 0;  // of the side being read
  DWORD m_dwImageSizeFront = 0, m_dwImageSizeBack = 0;
  DWORD m_dwImageCount = 1;  // images ended in the session + 1
  DWORD m_dwPageNumber = 1;  // sheet being read, from 1
  DWORD m_dwReadBlockSize = kReadBlockSize;
  DWORD m_dwCompressedBlockSize = kCompressedBlockSize;

  // Per side (0 front, 1 back): the geometry the device reported.
  DWORD m_dwSidePixelsPerLine[2] = {};
  DWORD m_dwSideBytesPerLine[2] = {};
  // The sheet's page number was counted by a Read that began it; a retried
  // start of the same sheet must not count it again.
  bool m_bPageCounted = false;

  // What the session was prepared with.
  WindowDescriptor m_SessionWindows[2] = {};  // front, back (host order)
  DocumentSourceFlags m_SessionSource = {};
  BYTE m_bySessionManualFeed = 0;
  BYTE m_bySessionPatchPresent = 0;
  BSTR m_strSessionSettings = nullptr;  // current-settings text, owned
  // The same, parsed on the first block's metadata and kept for the
  // session, and the metadata's prepared form (the template's pieces and
  // each side's stream values): a block only fills in its numbers.
  std::unique_ptr<MSXML6StoreBSTR> m_pSessionSettingsStore;
  std::unique_ptr<lld::SessionMeta> m_pSessionMeta;
  // Drops what was made from the session's settings text.
  void ForgetSessionForms() {
    m_pSessionSettingsStore.reset();
    m_pSessionMeta.reset();
  }

  // Helpers over the session copies.
  BYTE ScanSides() const { return m_SessionSource.bySides; }
  const WindowDescriptor& SideWindow(int side) const { return m_SessionWindows[side ? 1 : 0]; }
  DWORD& SideBytes(int side) { return side ? m_dwBytesBack : m_dwBytesFront; }
  DWORD& SideLines(int side) { return side ? m_dwLinesBack : m_dwLinesFront; }
  BYTE& SideDone(int side) { return side ? m_bBackDone : m_bFrontDone; }
  DWORD& SideImageSize(int side) { return side ? m_dwImageSizeBack : m_dwImageSizeFront; }
  // Makes `side`'s geometry the current one.
  void SelectSideGeometry(int side) {
    m_dwPixelsPerLine = m_dwSidePixelsPerLine[side ? 1 : 0];
    m_dwBytesPerLine = m_dwSideBytesPerLine[side ? 1 : 0];
  }
  // Clears what a finished sheet leaves (both done flags, counters, waits).
  void ResetSheetState() {
    m_bFrontDone = m_bBackDone = 0;
    m_bWaitForData = 1;
    m_bSwitchSide = 0;
    m_bErrorDeferred = 0;
    m_errDeferred = 0;
    m_dwBytesFront = m_dwBytesBack = 0;
  }
};

// Bytes per line for a window's bits per pixel and the device's pixels.
inline DWORD BytesPerLineOf(BYTE byBitsPerPixel, DWORD dwPixels) {
  if (byBitsPerPixel == 1) return dwPixels / 8;
  if (byBitsPerPixel == 8) return dwPixels;
  return dwPixels * 3;
}
