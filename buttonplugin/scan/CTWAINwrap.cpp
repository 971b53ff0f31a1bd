// CTWAINwrap: the result map and the model's tone tables, the session's
// opening and closing, and the transfer from Start to Finish. Config is
// in ScanConfig.cpp.
// Divisions: tables; session; transfer.
#include "CTWAINwrap.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "platform/format.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/time.h"

namespace {

// ---- Tables -----------------------------------------------------------------------------

constexpr DWORD kTransferIdleLimitMs = 30000;  // no transfer within this much idle waiting: cancelled
// WaitForTransfer adds this step only for empty polls, so the limit counts sleeping time, not time
// spent handling messages.
constexpr DWORD kIdleStepMs = 10;

// MapTWAINResult: failures by condition code.
struct ConditionStatus {
  TW_UINT16 condition;
  DWORD status;
};
// Looked up only for TWRC_FAILURE; a condition not listed here, such as the session's own
// wrong-state answer, maps to QPHARDWARE_STATUS_FAIL.
constexpr ConditionStatus kFailureStatus[] = {
    {TWCC_NODS, QPHARDWARE_STATUS_OUT_OF_MEMORY},
    {TWCC_MAXCONNECTIONS, QPHARDWARE_STATUS_DRIVERBUSY},
    {TWCC_PAPERJAM, QPHARDWARE_STATUS_PAPERJAM},
    {TWCC_PAPERDOUBLEFEED, QPHARDWARE_STATUS_DOUBLE_FEED},
    {TWCC_CHECKDEVICEONLINE, QPHARDWARE_STATUS_NOTFOUND},
    {TWCC_INTERLOCK, QPHARDWARE_STATUS_LIDOPEN},
    {TWCC_NOMEDIA, QPHARDWARE_STATUS_ADF_EMPTY},
    {0x8000, QPHARDWARE_STATUS_DOCSKEW},  // the source's first own condition code
};

// The model's tone tables: each rises from 0 to 255 through its anchors,
// straight between them (rounded down, so that only the anchors' own
// inputs give 0 and 255 at the clips).
struct ToneCurve {
  int lastZero;   // last input giving 0
  int firstFull;  // first input giving 255
  int at32, at64, at128, at192;
};

// Each input in the segment (xs[i], xs[i+1]] is interpolated from that segment's ends; for red, x
// = 48 gives 79 + 61 x 16 / 32 = 109.
constexpr std::array<BYTE, 256> MakeToneTable(ToneCurve c) {
  const int xs[] = {c.lastZero, 32, 64, 128, 192, c.firstFull};
  const int ys[] = {0, c.at32, c.at64, c.at128, c.at192, 255};
  std::array<BYTE, 256> table{};
  for (int x = 0; x < 256; ++x) {
    // Inputs up to lastZero keep 0; every later input is either inside a segment or at or beyond
    // firstFull, where it is forced to 255.
    int y = x <= c.lastZero ? 0 : 255;
    for (int i = 0; i + 1 < 6; ++i)
      if (x > xs[i] && x <= xs[i + 1]) y = ys[i] + (ys[i + 1] - ys[i]) * (x - xs[i]) / (xs[i + 1] - xs[i]);
    table[x] = static_cast<BYTE>(x >= c.firstFull ? 255 : y);
  }
  return table;
}

constexpr auto kRedTone = MakeToneTable({10, 210, 79, 140, 205, 245});
constexpr auto kGreenTone = MakeToneTable({10, 204, 87, 147, 214, 249});
constexpr auto kBlueTone = MakeToneTable({8, 215, 92, 149, 214, 245});
constexpr auto kGreyTone = MakeToneTable({16, 228, 53, 115, 187, 234});

// Because static_assert evaluates this at compile time, anchors that make a table fall anywhere,
// or move its clip points, stop the build.
constexpr bool Holds(const std::array<BYTE, 256>& t, ToneCurve c) {
  for (int x = 1; x < 256; ++x)
    if (t[x] < t[x - 1]) return false;
  return t[c.lastZero] == 0 && t[c.lastZero + 1] > 0 && t[c.firstFull] == 255 && t[c.firstFull - 1] < 255 &&
         t[32] == c.at32 && t[64] == c.at64 && t[128] == c.at128 && t[192] == c.at192;
}
static_assert(Holds(kRedTone, {10, 210, 79, 140, 205, 245}) &&
              Holds(kGreenTone, {10, 204, 87, 147, 214, 249}) &&
              Holds(kBlueTone, {8, 215, 92, 149, 214, 245}) &&
              Holds(kGreyTone, {16, 228, 53, 115, 187, 234}));

}  // namespace

// ---- Session ----------------------------------------------------------------------------

CTWAINwrap::CTWAINwrap() : CLogClient(L"CTWAINwrap Interface") {}

// The qualified call runs this class's Uninitialize, so the session is closed and removed from the
// map before the members are destroyed.
CTWAINwrap::~CTWAINwrap() { CTWAINwrap::Uninitialize(nullptr); }

// ProductName is the family name followed by the decimal instance id, which gives each concurrent
// session its own name; snprintf keeps it within the field.
TW_IDENTITY CTWAINwrap::ApplicationIdentity(TW_UINT32 instanceId) {
  TW_IDENTITY id{};
  id.Id = instanceId;
  id.Version = {5, 1, TWLG_ENGLISH_USA, TWCY_USA, "5.1 QP4onTWAIN"};
  id.ProtocolMajor = 2;
  id.ProtocolMinor = 2;
  id.SupportedGroups = DF_APP2 | DG_IMAGE | DG_CONTROL;
  std::strcpy(id.Manufacturer, "Quendrale");
  std::strcpy(id.ProductFamily, "QP4onTWAIN");
  std::snprintf(id.ProductName, sizeof id.ProductName, "%s%u", "QP4onTWAIN",
                static_cast<unsigned>(instanceId));
  return id;
}

// The packed result is split back into return code and condition; TWRC_CHECKSTATUS and
// TWRC_XFERDONE count as success, and any return code not handled here becomes
// QPHARDWARE_STATUS_FAIL.
DWORD CTWAINwrap::MapTWAINResult(TW_UINT32 result) {
  const TW_UINT16 rc = static_cast<TW_UINT16>(result & 0xFFFF);
  const TW_UINT16 condition = static_cast<TW_UINT16>(result >> 16);
  if (rc == TWRC_SUCCESS || rc == TWRC_CHECKSTATUS || rc == TWRC_XFERDONE) return QPHARDWARE_STATUS_OK;
  if (rc == TWRC_CANCEL) return QPHARDWARE_STATUS_USERCANCEL;
  if (rc == TWRC_FAILURE)
    for (const ConditionStatus& c : kFailureStatus)
      if (c.condition == condition) return c.status;
  return QPHARDWARE_STATUS_FAIL;
}

bool CTWAINwrap::GetToneTable(int, _QPSCANINFO*, BYTE*, DWORD) { return false; }

// Only the low byte of type selects the table, so 0x0102 picks green; a buffer shorter than 256
// bytes is refused before the copy.
bool CTWAINwrapOver::GetToneTable(int type, _QPSCANINFO*, BYTE* buffer, DWORD length) {
  if (!buffer || length < 256) return false;
  const auto& table = (type & 0xFF) == 1   ? kRedTone
                      : (type & 0xFF) == 2 ? kGreenTone
                      : (type & 0xFF) == 3 ? kBlueTone
                                           : kGreyTone;
  std::memcpy(buffer, table.data(), table.size());
  return true;
}

DWORD CTWAINwrap::Initialize(_QPSCANINFO* pinfo, const wchar_t* dataSourcePath) {
  // A new job without the last one's end: that job ends first, so its
  // source is closed and the map never keeps a session that is gone.
  if (m_session) Uninitialize(pinfo);
  // The session enters the map only after every step below succeeds; each failure path resets
  // m_instanceId to 0, and the unique_ptr releases the half-opened session.
  m_instanceId = CTWAINSessionMap::SmallestFreeId();
  auto session = std::make_unique<CTWAINSession>();
  if (!session->HasEvent()) {
    m_instanceId = 0;
    return QPHARDWARE_STATUS_OUT_OF_MEMORY;
  }
  if (session->OpenDSM(m_instanceId, ApplicationIdentity(m_instanceId)) != 0) {
    m_instanceId = 0;
    return QPHARDWARE_STATUS_FAIL;
  }
  // A null path is passed on as an empty string.
  TW_UINT32 r = session->OpenDS(dataSourcePath ? dataSourcePath : L"");
  if (r != 0) {
    session->CloseDSM();
    m_instanceId = 0;
    // Only these two conditions get their own statuses; any other failure to open the source is
    // QPHARDWARE_STATUS_FAIL.
    if (r == TWAIN_RESULT(TWCC_MAXCONNECTIONS, TWRC_FAILURE)) return QPHARDWARE_STATUS_DRIVERBUSY;
    if (r == TWAIN_RESULT(TWCC_CHECKDEVICEONLINE, TWRC_FAILURE)) return QPHARDWARE_STATUS_NOTFOUND;
    return QPHARDWARE_STATUS_FAIL;
  }
  const TW_UINT16 feederCaps[] = {CAP_FEEDERENABLED, CAP_AUTOMATICSENSEMEDIUM};
  for (TW_UINT16 cap : feederCaps) {
    // Only an exception in the source aborts; an ordinary refusal, such as a source without a
    // feeder answering that the capability is unsupported, leaves the job open.
    if (session->SetCapOneValue(cap, TWTY_BOOL, TWON_ONEVALUE, false, CTWAINValue::Plain(1)) ==
        kTwainBummer) {
      session->CloseDS();
      session->CloseDSM();
      m_instanceId = 0;
      return QPHARDWARE_STATUS_FAIL;
    }
  }
  m_session = std::move(session);
  // The moved unique_ptr keeps the same object, so the pointer registered here stays valid until
  // Uninitialize erases it.
  CTWAINSessionMap::Insert(m_instanceId, m_session.get());
  return QPHARDWARE_STATUS_OK;
}

// The flags are cleared even without a session; a session that is not in the map is left alone,
// and the teardown below walks the states back down, with each result ignored.
DWORD CTWAINwrap::Uninitialize(_QPSCANINFO*) {
  m_transferActive = m_feederDone = m_morePending = false;
  if (m_instanceId == 0 || !m_session || !CTWAINSessionMap::Contains(m_instanceId))
    return QPHARDWARE_STATUS_OK;
  bool more;
  m_session->EndXfer(&more);
  m_session->ResetXfers();
  m_session->DisableDS();
  m_session->CloseDS();
  m_session->CloseDSM();
  CTWAINSessionMap::Erase(m_instanceId);  // no DSM_Entry reaches the session after this
  m_session.reset();
  m_instanceId = 0;
  return QPHARDWARE_STATUS_OK;
}

// m_session and its map entry stay in place, so a later Uninitialize still finds the session and
// erases it.
void CTWAINwrap::CloseSessionAfterFailure() {
  if (!m_session) return;
  m_session->CloseDS();
  m_session->CloseDSM();
}

// While a transfer sequence runs, the answer comes from the last end of transfer; otherwise a
// disabled or unreadable feeder counts as a page, and only an enabled feeder reporting
// CAP_FEEDERLOADED false counts as empty.
DWORD CTWAINwrap::GetADFStatus() {
  if (m_transferActive) return m_morePending ? QPHARDWARE_STATUS_ADF_PAGE : QPHARDWARE_STATUS_ADF_EMPTY;
  if (m_feederDone) return QPHARDWARE_STATUS_ADF_EMPTY;
  if (!m_session) return QPHARDWARE_STATUS_FAIL;
  TW_UINT16 type = 0;
  CTWAINValue value;
  TW_UINT32 r = m_session->GetCapCurrent(CAP_FEEDERENABLED, &type, &value);
  if (r == kTwainBummer) return QPHARDWARE_STATUS_FAIL;
  if (r != 0 || type != TWTY_BOOL || value.Raw() == 0) return QPHARDWARE_STATUS_ADF_PAGE;
  r = m_session->GetCapCurrent(CAP_FEEDERLOADED, &type, &value);
  if (r == kTwainBummer) return QPHARDWARE_STATUS_FAIL;
  if (r != 0) return QPHARDWARE_STATUS_ADF_PAGE;
  return type == TWTY_BOOL && value.Raw() == 0 ? QPHARDWARE_STATUS_ADF_EMPTY : QPHARDWARE_STATUS_ADF_PAGE;
}

// ---- Transfer ---------------------------------------------------------------------------

// Pumps the thread's messages, handing each to the source, until the
// source announces a transfer; 30 s of idle waiting count as a cancel.
DWORD CTWAINwrap::WaitForTransfer(HANDLE event) {
  DWORD idle = 0;
  for (;;) {
    MSG msg;
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      Sleep(kIdleStepMs);
      idle += kIdleStepMs;
      if (idle > kTransferIdleLimitMs) return QPHARDWARE_STATUS_USERCANCEL;
    } else {
      if (msg.message == WM_QUIT) return QPHARDWARE_STATUS_OK;
      bool isSource = false;
      TW_UINT16 message = MSG_NULL;
      if (m_session->ProcessEvent(&msg, &isSource, &message) != 0) return QPHARDWARE_STATUS_OK;
      // Messages not meant for the source are dispatched normally, so the thread's own windows
      // keep working during the wait.
      if (!isSource) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      } else if (message == MSG_XFERREADY) {
        return QPHARDWARE_STATUS_OK;  // the source announced it through the event loop
      }
    }
    // A zero-timeout poll after every message or sleep; DSM_Entry signals the auto-reset event
    // from the source's threads, and a signal with any last message other than MSG_XFERREADY ends
    // the wait as a cancel.
    DWORD w = WaitForSingleObject(event, 0);
    if (w == WAIT_OBJECT_0)
      return m_session->LastMessage() == MSG_XFERREADY ? QPHARDWARE_STATUS_OK : QPHARDWARE_STATUS_USERCANCEL;
    if (w != WAIT_TIMEOUT) return QPHARDWARE_STATUS_USERCANCEL;
  }
}

// The local struct puts NumInfos before two TW_INFO entries, the layout of a TW_EXTIMAGEINFO with
// room for two; when the request fails, pinfo keeps its earlier page number and side.
void CTWAINwrap::ReadPageAddress(_QPSCANINFO* pinfo, bool early) {
  // Room for the two entries asked for.
  struct {
    TW_UINT32 NumInfos;
    TW_INFO Info[2];
  } ext{};
  ext.NumInfos = 2;
  ext.Info[0].InfoID = TWEI_PAGENUMBER;
  ext.Info[1].InfoID = TWEI_PAGESIDE;
  auto* record = reinterpret_cast<TW_EXTIMAGEINFO*>(&ext);
  TW_UINT32 r = early ? m_session->GetEarlyExtImageInfo(record) : m_session->GetExtImageInfo(record);
  if (r != 0) return;
  pinfo->PagesScanned = static_cast<LONG>(ext.Info[0].Item);
  pinfo->ActiveSide = (ext.Info[1].Item & 0xFFFF) == TWCS_BOTTOM ? 1 : 0;
}

// The first call of a sequence enables the source and waits; after Finish reports more pages,
// m_transferActive stays true and later calls go straight to the next page's image info.
DWORD CTWAINwrap::Start(_QPSCANINFO* pinfo) {
  if (!m_session || !pinfo) return QPHARDWARE_STATUS_FAIL;
  if (!m_transferActive) {
    if (m_session->SendScanValue(static_cast<TW_UINT32>(pinfo->ScanDirection)) == kTwainBummer) {
      CloseSessionAfterFailure();
      return QPHARDWARE_STATUS_FAIL;
    }
    m_transferActive = true;
    HANDLE event = nullptr;
    TW_UINT32 r = m_session->EnableDS(&event);
    DWORD status = MapTWAINResult(r);
    if (QPStatusFailed(status)) return status;
    // A nonzero but non-failing enable result, such as TWRC_CHECKSTATUS, skips the wait.
    if (r == 0) {
      status = WaitForTransfer(event);
      if (QPStatusFailed(status)) return status;
    }
    TW_SETUPMEMXFER setup;
    m_session->SetupMemXfer(&setup);
    m_transferActive = true;
  }
  TW_IMAGEINFO info;
  TW_UINT32 r = m_session->GetImageInfo(&info);
  DWORD status = MapTWAINResult(r);
  if (status == QPHARDWARE_STATUS_OK) {
    // Outside values: a negative or absurd size counts as a failure, never an overflow.
    const std::int64_t rowBytes = (static_cast<std::int64_t>(info.BitsPerPixel) * info.ImageWidth + 7) / 8;
    if (info.ImageWidth < 0 || info.ImageLength < 0 || info.BitsPerPixel <= 0 || rowBytes > 0x7FFFFFF0)
      return QPHARDWARE_STATUS_FAIL;
    pinfo->WidthPixels = info.ImageWidth;
    pinfo->Lines = info.ImageLength;
    pinfo->PixelBits = info.BitsPerPixel;
    pinfo->WidthBytes = static_cast<LONG>((rowBytes + 3) / 4 * 4);
    // Any other pixel type leaves DataType as it was.
    if (info.PixelType == TWPT_BW)
      pinfo->DataType = QPSCANMODE_BITONAL;
    else if (info.PixelType == TWPT_GRAY)
      pinfo->DataType = info.BitsPerPixel <= 8 ? QPSCANMODE_GREY : QPSCANMODE_GREY16;
    else if (info.PixelType == TWPT_RGB)
      pinfo->DataType = info.BitsPerPixel <= 24 ? QPSCANMODE_COLOR : QPSCANMODE_COLOR48;
  }
  pinfo->LinesScanned = 0;
  // On a duplex job after the first page the side flips first; the early page address below
  // overrides it when the source answers.
  if (pinfo->PagesScanned != 0 && pinfo->Duplex != 0) pinfo->ActiveSide = pinfo->ActiveSide ? 0 : 1;
  ReadPageAddress(pinfo, true);
  m_bytesDone = 0;
  // The size is taken from pinfo, so a failed GetImageInfo keeps the last page's size, and zero
  // lines make the first Read report the end.
  m_imageBytes = static_cast<std::uint64_t>(pinfo->Lines) * static_cast<std::uint64_t>(pinfo->WidthBytes);
  return status;
}

DWORD CTWAINwrap::Read(_QPSCANINFO* pinfo, BYTE* buffer, DWORD size, DWORD* statusOut, bool* end) {
  if (end) *end = false;
  if (m_bytesDone >= m_imageBytes) {
    if (end) *end = true;
    return 0;
  }
  DWORD status = QPHARDWARE_STATUS_FAIL;
  TW_IMAGEMEMXFER xfer{};
  TW_UINT32 r = TWAIN_RESULT(TWCC_BADVALUE, TWRC_FAILURE);
  const DWORD stride = pinfo && pinfo->WidthBytes > 0 ? static_cast<DWORD>(pinfo->WidthBytes) : 0;
  if (m_session && stride > 0 && buffer) {
    xfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    // Only whole rows are requested: a size of 10000 with a stride of 5104 asks for 5104 bytes,
    // and a size below one stride asks for 0.
    xfer.Memory.Length = size / stride * stride;
    xfer.Memory.TheMem = buffer;
    r = m_session->ImageMemXfer(&xfer);
    status = MapTWAINResult(r);
  }
  DWORD written = 0;
  if (!QPStatusFailed(status)) {
    // The source's count is outside input: never beyond what it was given.
    // Copied out first: std::min binds references, and the record's 2-byte
    // packing leaves these fields misaligned.
    const DWORD reported = xfer.BytesWritten, given = xfer.Memory.Length;
    written = std::min(reported, given);
    m_bytesDone += written;
    // Unless the compression's low 16 bits are 1, each whole row written has bytes 0 and 2 of
    // every 24-bit pixel swapped, or the first and third 16-bit samples of every 48-bit pixel.
    if ((pinfo->Compression & 0xFFFF) != 1) {
      const DWORD rows = written / stride;
      for (DWORD row = 0; row < rows; ++row) {
        BYTE* p = buffer + static_cast<std::size_t>(row) * stride;
        if (pinfo->PixelBits == 24) {
          for (DWORD g = 0; g < stride / 3; ++g) std::swap(p[3 * g], p[3 * g + 2]);
        } else if (pinfo->PixelBits == 48) {
          for (DWORD g = 0; g < stride / 6; ++g) {
            std::swap(p[6 * g], p[6 * g + 4]);
            std::swap(p[6 * g + 1], p[6 * g + 5]);
          }
        }
      }
    }
    pinfo->LinesScanned = static_cast<LONG>(m_bytesDone / stride);
    // TWRC_XFERDONE carries no condition bits, so the packed result equals it; setting m_bytesDone
    // to m_imageBytes makes the next Read report the end.
    if (r == TWRC_XFERDONE) {
      m_bytesDone = m_imageBytes;
      if (end) *end = true;
      ReadPageAddress(pinfo, false);
    }
  }
  // Finish reads this to decide whether the feeder is finished.
  m_lastReadStatus = status;
  if (statusOut) *statusOut = status;
  return written;
}

// The scan value is sent again only when ScanDirection is above 100; an exception in the source
// closes the session.
DWORD CTWAINwrap::Finish(_QPSCANINFO* pinfo) {
  if (!m_session) return QPHARDWARE_STATUS_FAIL;
  if (pinfo && pinfo->ScanDirection > 100 &&
      m_session->SendScanValue(static_cast<TW_UINT32>(pinfo->ScanDirection)) == kTwainBummer) {
    CloseSessionAfterFailure();
    return QPHARDWARE_STATUS_FAIL;
  }
  bool more = false;
  DWORD status = MapTWAINResult(m_session->EndXfer(&more));
  m_morePending = more;
  // With more pages pending the source stays enabled for the next Start; otherwise the sequence
  // ends, and the feeder counts as finished only when both this end of transfer and the last Read
  // succeeded.
  if (more && status == QPHARDWARE_STATUS_OK) return status;
  m_transferActive = false;
  if (status == QPHARDWARE_STATUS_OK && m_lastReadStatus == 0) m_feederDone = true;
  m_session->DisableDS();
  return status;
}

// Results are ignored; m_feederDone stays true until Uninitialize clears it, so GetADFStatus
// reports an empty feeder in the meantime.
DWORD CTWAINwrap::Cancel() {
  if (m_session) {
    bool more;
    m_session->EndXfer(&more);
    m_session->ResetXfers();
    m_session->DisableDS();
  }
  m_transferActive = false;
  m_morePending = false;
  m_feederDone = true;
  return QPHARDWARE_STATUS_OK;
}
