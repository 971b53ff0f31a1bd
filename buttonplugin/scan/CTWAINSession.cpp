// CTWAINSession: the source library and its entry, containers read and
// written item by item, the TWAIN state, and one routine per request.
// Divisions: containers; session map; entry points handed to the source; session.
#include "CTWAINSession.h"

#include <algorithm>
#include <cstring>

#include "platform/handle.h"
#include "platform/heap.h"
#include "platform/sync.h"

namespace {

// ---- Containers -------------------------------------------------------------------------

constexpr std::size_t kContainerBlock = sizeof(TW_RANGE);  // 22 bytes: the largest one-item container
// Checked before each value is added in GetCapValues and against NumItems in GetFeederValues;
// going past it yields kTwainLowMemory, so a range from 0 to 100000 with step 1 is refused instead
// of building a vector of 100001 values.
constexpr std::size_t kMaxListedValues = 65536;            // a range that lists more is refused

// Length capabilities come from the source in its current unit. For FIX32 items, ConvertFromSource
// turns them into inches when read and SetCapOneValue turns inches back into the unit when
// written, so callers deal in inches.
bool IsLengthCap(TW_UINT16 cap) {
  return cap == ICAP_PHYSICALWIDTH || cap == ICAP_PHYSICALHEIGHT || cap == ICAP_MINIMUMHEIGHT ||
         cap == ICAP_MINIMUMWIDTH;
}

// Resolutions are per-unit quantities, so they convert the opposite way to lengths: reading uses
// FromInches and writing uses ToInches.
bool IsResolutionCap(TW_UINT16 cap) {
  return cap == ICAP_XRESOLUTION || cap == ICAP_YRESOLUTION || cap == ICAP_XNATIVERESOLUTION ||
         cap == ICAP_YNATIVERESOLUTION;
}

// Copies 1, 2 or 4 bytes into the low end of a zeroed 32-bit value, so the upper bytes are zero
// for narrow items; width must not exceed 4 or the copy overruns v.
std::uint32_t ReadRaw(const unsigned char* p, std::size_t width) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, width);  // little-endian: the low bytes
  return v;
}

// Keeps only the low `width` bytes of v, so a value too big for the item is cut: 300 written as a
// 1-byte item stores 44.
void WriteRaw(unsigned char* p, std::size_t width, std::uint32_t v) { std::memcpy(p, &v, width); }

// A CTWAINValue from a raw item; false for an item type the routines do not handle.
bool ValueFromItem(TW_UINT16 itemType, std::uint32_t raw, CTWAINValue* out) {
  // Each integer case narrows raw to the item's width and sign before widening, so a 1-byte INT8
  // item 0xFF becomes -1, while the same byte as UINT8 becomes 255.
  switch (itemType) {
    case TWTY_INT8:
      *out = CTWAINValue::Plain(static_cast<std::int8_t>(raw));
      return true;
    case TWTY_INT16:
      *out = CTWAINValue::Plain(static_cast<std::int16_t>(raw));
      return true;
    case TWTY_INT32:
      *out = CTWAINValue::Plain(static_cast<std::int32_t>(raw));
      return true;
    case TWTY_UINT8:
      *out = CTWAINValue::Plain(static_cast<std::uint8_t>(raw));
      return true;
    case TWTY_UINT16:
      *out = CTWAINValue::Plain(static_cast<std::uint16_t>(raw));
      return true;
    case TWTY_UINT32:
      *out = CTWAINValue::Plain(raw);
      return true;
    // Looks only at the low 16 bits, the width of a TW_BOOL, and turns any non-zero value into 1.
    case TWTY_BOOL:
      *out = CTWAINValue::Plain(static_cast<std::uint16_t>(raw) != 0 ? 1 : 0);
      return true;
    // Whole comes from the low 16 bits and Frac from the high 16, the order of TW_FIX32 in memory;
    // raw 0x80000001 gives Whole 1, Frac 0x8000, i.e. 1.5.
    case TWTY_FIX32: {
      TW_FIX32 fix{static_cast<TW_INT16>(raw & 0xFFFF), static_cast<TW_UINT16>(raw >> 16)};
      *out = CTWAINValue::FromFix32(fix);
      return true;
    }
    // String and other item types have no CTWAINValue form; callers turn false into
    // kTwainBadValue.
    default:
      return false;
  }
}

// The raw item for a value: integers rounded and cut to the item's width.
bool ItemFromValue(TW_UINT16 itemType, const CTWAINValue& value, std::uint32_t* raw) {
  // All integer widths share one conversion: the rounded integer is cast to 32 bits, and WriteRaw
  // later keeps only the item's low bytes.
  switch (itemType) {
    case TWTY_INT8:
    case TWTY_INT16:
    case TWTY_INT32:
    case TWTY_UINT8:
    case TWTY_UINT16:
    case TWTY_UINT32:
      *raw = static_cast<std::uint32_t>(value.ToInteger());
      return true;
    case TWTY_BOOL:
      *raw = value.Raw() != 0 ? 1 : 0;
      return true;
    // The inverse of the FIX32 case in ValueFromItem: Whole goes to the low half and Frac to the
    // high half, so a fixed value written and read back keeps its packing.
    case TWTY_FIX32: {
      TW_FIX32 fix = value.ToFix32();
      *raw = static_cast<std::uint16_t>(fix.Whole) | static_cast<std::uint32_t>(fix.Frac) << 16;
      return true;
    }
    default:
      return false;
  }
}

// A locked container block and its size; unlocks and frees it at the end.
class LockedContainer {
 public:
  // Takes ownership of the handle even when locking fails, because the destructor frees it either
  // way; callers therefore must not free cap.hContainer themselves. A null handle leaves Data()
  // null and the size 0.
  explicit LockedContainer(TW_HANDLE h) : m_handle(h) {
    if (h) {
      m_data = static_cast<unsigned char*>(GlobalLock(h));
      // GlobalSize reports the block's real size, which bounds every read made through Holds and
      // Header.
      m_size = m_data ? GlobalSize(h) : 0;
    }
  }
  // Unlocks only when the lock succeeded, since m_data is null otherwise, and unlocks before
  // freeing.
  ~LockedContainer() {
    if (m_data) GlobalUnlock(m_handle);
    if (m_handle) GlobalFree(m_handle);
  }
  LockedContainer(const LockedContainer&) = delete;
  LockedContainer& operator=(const LockedContainer&) = delete;

  const unsigned char* Data() const { return m_data; }
  // True when `count` items of `width` bytes from `offset` lie inside the block.
  bool Holds(std::size_t offset, std::size_t count, std::size_t width) const {
    // Divides instead of multiplying count by width, so a huge NumItems cannot overflow the
    // product; a 30-byte block with offset 14 and width 4 allows up to (30-14)/4 = 4 items.
    return offset <= m_size && count <= (m_size - offset) / width;
  }
  template <typename T>
  bool Header(T* out) const {
    // Refuses blocks smaller than the fixed record, so the fields read from the header come from
    // inside the block.
    if (m_size < sizeof(T)) return false;
    std::memcpy(out, m_data, sizeof(T));
    return true;
  }

 private:
  TW_HANDLE m_handle;
  unsigned char* m_data = nullptr;
  std::size_t m_size = 0;
};

// Memory routines handed to a DS2 source through DAT_ENTRYPOINT; they use the global heap that
// LockedContainer frees from. A zero-size request returns null, and free, lock and unlock ignore
// null handles.
TW_HANDLE DSM_MemAllocate(TW_UINT32 size) { return size == 0 ? nullptr : GlobalAlloc(GHND, size); }
void DSM_MemFree(TW_HANDLE h) {
  if (h) GlobalFree(h);
}
TW_MEMREF DSM_MemLock(TW_HANDLE h) { return h ? GlobalLock(h) : nullptr; }
void DSM_MemUnlock(TW_HANDLE h) {
  if (h) GlobalUnlock(h);
}

// LoadDataSource copies this record into a local before MSG_SET, so the source gets writable
// memory while the template stays unchanged; its DSM_Entry is the routine the source calls to
// notify sessions.
TW_ENTRYPOINT kEntryPoints = {sizeof(TW_ENTRYPOINT), &CTWAINSession::DSM_Entry,
                              &DSM_MemAllocate,      &DSM_MemFree,
                              &DSM_MemLock,          &DSM_MemUnlock};

}  // namespace

// ---- Session map -----------------------------------------------------------------

std::mutex& CTWAINSessionMap::Lock() {
  // A function-local static is built on first use; the functions below take this mutex before
  // touching Entries().
  static std::mutex lock;
  return lock;
}

std::vector<std::pair<TW_UINT32, CTWAINSession*>>& CTWAINSessionMap::Entries() {
  static std::vector<std::pair<TW_UINT32, CTWAINSession*>> entries;
  return entries;
}

// Searches upward from 1, so with ids {1, 2, 4} taken it returns 3, and 0 is never returned. The
// lock is released on return, so the id stays free until Insert records it.
TW_UINT32 CTWAINSessionMap::SmallestFreeId() {
  std::lock_guard guard(Lock());
  for (TW_UINT32 id = 1;; ++id) {
    auto& e = Entries();
    if (std::none_of(e.begin(), e.end(), [id](const auto& p) { return p.first == id; })) return id;
  }
}

// An id already present gets its session pointer replaced rather than a second entry, so the walk
// in DSM_Entry finds at most one entry per id.
void CTWAINSessionMap::Insert(TW_UINT32 id, CTWAINSession* session) {
  std::lock_guard guard(Lock());
  auto& e = Entries();
  for (auto& p : e)
    if (p.first == id) {
      p.second = session;
      return;
    }
  e.emplace_back(id, session);
}

// Removes all entries with the id; an absent id leaves the map unchanged.
void CTWAINSessionMap::Erase(TW_UINT32 id) {
  std::lock_guard guard(Lock());
  auto& e = Entries();
  e.erase(std::remove_if(e.begin(), e.end(), [id](const auto& p) { return p.first == id; }), e.end());
}

bool CTWAINSessionMap::Contains(TW_UINT32 id) {
  std::lock_guard guard(Lock());
  auto& e = Entries();
  return std::any_of(e.begin(), e.end(), [id](const auto& p) { return p.first == id; });
}

// ---- Entry points handed to the source ---------------------------------------------

TW_UINT16 CTWAINSession::DSM_Entry(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32 /*DG*/, TW_UINT16 DAT,
                                   TW_UINT16 MSG, TW_MEMREF pData) {
  // Called by the source without a `this`, so it looks up the session registered under pDest->Id;
  // the data group argument is ignored.
  if (!pOrigin || !pDest) return TWRC_FAILURE;
  TW_UINT16 message = MSG;
  // With DAT_NULL the message is MSG itself; otherwise only MSG_INVOKE_CALLBACK on DAT_CALLBACK
  // with data is accepted, and the message is taken from the TW_CALLBACK record, copied out so
  // pData need not be aligned.
  if (DAT != DAT_NULL) {
    if (DAT != DAT_CALLBACK || MSG != MSG_INVOKE_CALLBACK || !pData) return TWRC_FAILURE;
    TW_CALLBACK callback;
    std::memcpy(&callback, pData, sizeof callback);
    message = static_cast<TW_UINT16>(callback.Message);
  }
  // The map lock keeps the entry list from changing during the walk and while the session's fields
  // are set.
  std::lock_guard guard(CTWAINSessionMap::Lock());
  for (auto& [id, session] : CTWAINSessionMap::Entries()) {
    if (id != pDest->Id || !session) continue;
    session->m_lastMessage = message;
    // Only an enabled source has a transfer to announce; a late message
    // after MSG_DISABLEDS must not undo the state the session went back to.
    int enabled = 5;
    // compare_exchange_strong moves the state only from 5 to 6; in any other state `enabled` is
    // overwritten and the state is left alone. The event is set for each message, so a waiter
    // reads m_lastMessage to learn which one came.
    if (message == MSG_XFERREADY) session->m_state.compare_exchange_strong(enabled, 6);
    SetEvent(session->m_hEvent);
    break;
  }
  // Success is returned even when no session has that id, so a message for an erased session is
  // dropped.
  return TWRC_SUCCESS;
}

// ---- Session -------------------------------------------------------------------------

CTWAINSession::CTWAINSession() { m_hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr); }

CTWAINSession::~CTWAINSession() {
  if (m_hEvent) CloseHandle(m_hEvent);
}

// Returns false only when the source's entry throws; with no entry loaded it reports a completed
// call with TWRC_FAILURE, which callers treat as an ordinary failure. The catch keeps source
// exceptions out of the caller.
bool CTWAINSession::Send(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, TW_UINT16* rc) {
  if (!m_pDSEntry) {
    *rc = TWRC_FAILURE;
    return true;
  }
  try {
    *rc = m_pDSEntry(&m_appIdentity, dg, dat, msg, data);
    return true;
  } catch (...) {
    return false;
  }
}

TW_UINT32 CTWAINSession::Request(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  TW_UINT16 rc;
  // kTwainBummer marks a call that threw; any other code goes through the status lookup.
  if (!Send(dg, dat, msg, data, &rc)) return kTwainBummer;
  return GetStatusResult(rc);
}

TW_UINT32 CTWAINSession::GetStatusResult(TW_UINT16 returnCode) { return StatusResult(returnCode, false); }

// `anyState` asks the source even in state 3, where a failed MSG_OPENDS
// leaves the session: only the source can say why it did not open.
TW_UINT32 CTWAINSession::StatusResult(TW_UINT16 returnCode, bool anyState) {
  // Codes other than FAILURE and CHECKSTATUS pass through unchanged, which is how ImageMemXfer can
  // compare its result with TWRC_XFERDONE.
  if (returnCode != TWRC_FAILURE && returnCode != TWRC_CHECKSTATUS) return returnCode;
  // Below state 4 no source is open to ask, so the failure becomes a sequence error.
  if (!anyState && m_state < 4) return kTwainSeqError;
  TW_STATUS status{};
  TW_UINT16 rc;
  if (!Send(DG_CONTROL, DAT_STATUS, MSG_GET, &status, &rc)) return kTwainBummer;
  // When DAT_STATUS itself does not succeed, its own return code is returned instead of a
  // condition.
  if (rc != TWRC_SUCCESS) return rc;
  // A TWCC_SUCCESS condition turns the failure into 0.
  if (status.ConditionCode == TWCC_SUCCESS) return 0;
  // The result is built from both the condition code and the original return code.
  return TWAIN_RESULT(status.ConditionCode, returnCode);
}

// Moves from state 2 to 3 without loading anything. The instance id becomes the application
// identity's Id, and LoadDataSource later copies it into the source identity; the source handle,
// entry and Id are cleared so none from before is used.
TW_UINT32 CTWAINSession::OpenDSM(TW_UINT32 instanceId, const TW_IDENTITY& appIdentity) {
  if (m_state != 2) return kTwainSeqError;
  if (!m_hEvent) return kTwainLowMemory;
  m_instanceId = instanceId;
  m_appIdentity = appIdentity;
  m_appIdentity.Id = instanceId;
  m_hDataSource = nullptr;
  m_pDSEntry = nullptr;
  m_srcIdentity.Id = 0;
  m_state = 3;
  return 0;
}

TW_UINT32 CTWAINSession::CloseDSM() {
  m_appIdentity.Id = 0;
  // Drops to state 2 from any state 3 to 7 without sending anything to the source.
  if (!StateIn(3, 7)) return kTwainSeqError;
  m_state = 2;
  return 0;
}

// Clearing the entry makes a later Send report TWRC_FAILURE instead of calling into the freed
// library.
void CTWAINSession::FreeLibraryAndEntry() {
  if (m_hDataSource) FreeLibrary(m_hDataSource);
  m_hDataSource = nullptr;
  m_pDSEntry = nullptr;
}

// Needs m_hDataSource loaded. The identity request has a null origin because the source has no
// application identity yet; only a source with DF_DS2 gets the entry points. When DS_Entry is
// missing or DF_DS2 is absent, rc stays TWRC_SUCCESS and 0 comes back with the library freed, so
// callers must also test m_srcIdentity.Id.
TW_UINT32 CTWAINSession::LoadDataSource() {
  m_pDSEntry = reinterpret_cast<DSENTRYPROC>(GetProcAddress(m_hDataSource, "DS_Entry"));
  TW_UINT16 rc = TWRC_SUCCESS;
  if (m_pDSEntry) {
    try {
      rc = m_pDSEntry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_DS_IDENTITY, &m_srcIdentity);
      if (rc == TWRC_SUCCESS && (m_srcIdentity.SupportedGroups & DF_DS2) != 0) {
        TW_ENTRYPOINT entry = kEntryPoints;
        rc = m_pDSEntry(&m_appIdentity, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entry);
        if (rc == TWRC_SUCCESS) {
          m_srcIdentity.Id = m_appIdentity.Id;
          return 0;
        }
      }
    } catch (...) {
      rc = TWRC_FAILURE;
    }
  }
  m_srcIdentity.Id = 0;
  FreeLibraryAndEntry();
  return rc;
}

// Sends MSG_CLOSEDS only while an entry is loaded, then frees the library; the state is left
// unchanged.
void CTWAINSession::UnloadDataSource() {
  if (m_pDSEntry) {
    TW_UINT16 rc;
    Send(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_srcIdentity, &rc);
  }
  FreeLibraryAndEntry();
}

TW_UINT32 CTWAINSession::OpenDS(const wchar_t* path) {
  // With a path, the path is remembered and state 3 is required; with null, the remembered path is
  // opened again, and a session already past state 3 returns 0 at once.
  if (path) {
    m_dataSourcePath = path;
    if (m_state != 3) return kTwainSeqError;
  } else {
    if (m_state < 3) return kTwainSeqError;
    if (m_state > 3) return 0;
  }
  // An empty path and a failed load both report kTwainSeqError.
  m_hDataSource = m_dataSourcePath.empty() ? nullptr : LoadLibraryW(m_dataSourcePath.c_str());
  if (!m_hDataSource) return kTwainSeqError;
  m_srcIdentity.Id = 0;
  if (LoadDataSource() != 0 || m_srcIdentity.Id == 0) return kTwainSeqError;

  TW_UINT16 rc;
  if (!Send(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &m_srcIdentity, &rc)) {
    UnloadDataSource();
    return kTwainBummer;
  }
  // anyState is needed because the session is still in state 3 at this point.
  if (rc == TWRC_FAILURE || rc == TWRC_CHECKSTATUS) {
    // A failure whose status names no condition is still a failure: the
    // source is not open.
    TW_UINT32 result = StatusResult(rc, true);
    UnloadDataSource();
    return result != 0 ? result : rc;
  }
  // The state must be 4 before OpenDSCapabilities, because SetCapOneValue and GetCapCurrent refuse
  // lower states.
  m_state = 4;
  return OpenDSCapabilities();
}

// Each non-zero result closes the source through closeWith, so OpenDS ends either in state 4 with
// native transfer and a non-pixel unit, or back in state 3. m_unit is written only on success.
TW_UINT32 CTWAINSession::OpenDSCapabilities() {
  auto closeWith = [this](TW_UINT32 result) {
    CloseDS();
    return result;
  };
  TW_UINT16 type = 0;
  CTWAINValue value;

  // Turning indicators off is optional: a source without CAP_INDICATORS is accepted, but one that
  // accepts the set must read back FALSE.
  TW_UINT32 r = SetCapOneValue(CAP_INDICATORS, TWTY_BOOL, TWON_ONEVALUE, false, CTWAINValue::Plain(0));
  if (r == 0) {
    r = GetCapCurrent(CAP_INDICATORS, &type, &value);
    if (r != 0) return closeWith(r);
    if (type != TWTY_BOOL || value.Raw() != 0) return closeWith(kTwainBummer);
  } else if (r != kTwainCapUnsupported) {
    return closeWith(r);
  }

  // Native transfer is required; a source that refuses it or reads back another mechanism fails
  // the open.
  r = SetCapOneValue(ICAP_XFERMECH, TWTY_UINT16, TWON_ONEVALUE, false, CTWAINValue::Plain(TWSX_NATIVE));
  if (r != 0) return closeWith(r);
  r = GetCapCurrent(ICAP_XFERMECH, &type, &value);
  if (r != 0) return closeWith(r);
  if (type != TWTY_UINT16 || value.Raw() != TWSX_NATIVE) return closeWith(kTwainBummer);

  // Inches come first; if refused, the first listed unit other than pixels is set, so the list
  // {pixels, centimetres} picks centimetres. The unit read back becomes m_unit, used by every
  // FIX32 length and resolution conversion.
  r = SetCapOneValue(ICAP_UNITS, TWTY_UINT16, TWON_ONEVALUE, false, CTWAINValue::Plain(TWUN_INCHES));
  // kTwainBummer means the source threw, so no fallback is tried.
  if (r == kTwainBummer) return closeWith(r);
  if (r != 0) {
    CTWAINValueList units;
    r = GetCapValues(ICAP_UNITS, &units, &type);
    if (r != 0) return closeWith(r);
    auto unit = std::find_if(units.values.begin(), units.values.end(),
                             [](const CTWAINValue& v) { return v.Raw() != TWUN_PIXELS; });
    if (unit == units.values.end()) return closeWith(kTwainBadValue);
    r = SetCapOneValue(ICAP_UNITS, TWTY_UINT16, TWON_ONEVALUE, false, *unit);
    if (r != 0) return closeWith(r);
  }
  r = GetCapCurrent(ICAP_UNITS, &type, &value);
  if (r != 0) return closeWith(r);
  if (type != TWTY_UINT16 || value.Raw() == TWUN_PIXELS) return closeWith(kTwainBummer);
  m_unit = static_cast<TW_UINT16>(value.Raw());
  return 0;
}

// State 3 is set before MSG_CLOSEDS and its result is ignored, so the session counts as closed
// even if the source fails the request.
TW_UINT32 CTWAINSession::CloseDS() {
  if (!StateIn(4, 7)) return kTwainSeqError;
  m_state = 3;
  TW_UINT16 rc;
  Send(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &m_srcIdentity, &rc);
  FreeLibraryAndEntry();
  return 0;
}

// The event is reset and m_lastMessage cleared so a message from an earlier enable is not read as
// new. State 5 is set before MSG_ENABLEDS because the source may send MSG_XFERREADY during the
// call, and DSM_Entry advances only from 5. ShowUI and ModalUI are both false.
TW_UINT32 CTWAINSession::EnableDS(HANDLE* event) {
  if (m_state != 4) return kTwainSeqError;
  ResetEvent(m_hEvent);
  m_lastMessage = MSG_NULL;
  if (event) *event = m_hEvent;
  m_state = 5;
  TW_USERINTERFACE ui{FALSE, FALSE, m_hParent};
  TW_UINT16 rc;
  if (!Send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui, &rc)) {
    m_state = 4;
    return kTwainBummer;
  }
  // The state returns to 4 before the status lookup, which state 4 still allows.
  if (rc == TWRC_FAILURE || rc == TWRC_CHECKSTATUS) m_state = 4;
  return GetStatusResult(rc);
}

TW_UINT32 CTWAINSession::DisableDS() {
  if (!StateIn(5, 7)) return kTwainSeqError;
  // State 4 is set before the request, so a late MSG_XFERREADY cannot move it to 6 and a failed
  // disable still leaves the session at 4.
  m_state = 4;
  TW_USERINTERFACE ui{FALSE, FALSE, m_hParent};
  return Request(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
}

// The outputs are cleared first so each return leaves them defined; TWRC_NOTDSEVENT means the
// window message was not the source's and gives 0 with isSourceMessage false.
TW_UINT32 CTWAINSession::ProcessEvent(void* windowMessage, bool* isSourceMessage, TW_UINT16* message) {
  if (isSourceMessage) *isSourceMessage = false;
  if (message) *message = MSG_NULL;
  if (!StateIn(5, 7)) return kTwainSeqError;
  TW_EVENT event{windowMessage, MSG_NULL};
  TW_UINT16 rc;
  if (!Send(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event, &rc)) return kTwainBummer;
  if (rc == TWRC_NOTDSEVENT) return 0;
  if (rc == TWRC_FAILURE || rc == TWRC_CHECKSTATUS) return GetStatusResult(rc);
  if (message) *message = event.TWMessage;
  if (isSourceMessage) *isSourceMessage = true;
  // The same move to state 6 that DSM_Entry makes for callback sources.
  if (event.TWMessage == MSG_XFERREADY) m_state = 6;
  return 0;
}

TW_UINT32 CTWAINSession::SetupMemXfer(TW_SETUPMEMXFER* out) {
  *out = {};
  if (!StateIn(4, 6)) return kTwainSeqError;
  return Request(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, out);
}

// State 6 is set before the request and kept on failure. When the source reports no pending
// transfers the session goes back to 5; otherwise it stays at 6 and *more is set.
TW_UINT32 CTWAINSession::EndXfer(bool* more) {
  if (more) *more = false;
  if (!StateIn(5, 7)) return kTwainSeqError;
  m_state = 6;
  TW_PENDINGXFERS pending{};
  TW_UINT32 r = Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
  if (r == 0) {
    if (pending.Count == 0)
      m_state = 5;
    else if (more)
      *more = true;
  }
  return r;
}

TW_UINT32 CTWAINSession::ResetXfers() {
  if (!StateIn(5, 7)) return kTwainSeqError;
  // Drops to state 5 whatever the source answers.
  m_state = 5;
  TW_PENDINGXFERS pending{};
  return Request(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
}

TW_UINT32 CTWAINSession::GetImageInfo(TW_IMAGEINFO* out) {
  *out = {};
  if (!StateIn(6, 7)) return kTwainSeqError;
  return Request(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, out);
}

// TWRC_XFERDONE passes through StatusResult unchanged and moves the session to state 7, where
// GetExtImageInfo is allowed; other results leave the state as it was.
TW_UINT32 CTWAINSession::ImageMemXfer(TW_IMAGEMEMXFER* record) {
  if (!StateIn(6, 7)) return kTwainSeqError;
  TW_UINT32 r = Request(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, record);
  if (r == TWRC_XFERDONE) m_state = 7;
  return r;
}

TW_UINT32 CTWAINSession::GetExtImageInfo(TW_EXTIMAGEINFO* record) {
  if (m_state != 7) return kTwainSeqError;
  return Request(DG_IMAGE, DAT_EXTIMAGEINFO, MSG_GET, record);
}

TW_UINT32 CTWAINSession::GetEarlyExtImageInfo(TW_EXTIMAGEINFO* record) {
  if (!StateIn(6, 7)) return kTwainSeqError;
  return Request(DG_IMAGE, DAT_DS_EARLYEXTIMAGEINFO, MSG_GET, record);
}

// Each edge is converted from inches by FromInches with m_unit, the conversion SetCapOneValue
// applies to length capabilities; the layout is remembered only when the source accepts it.
TW_UINT32 CTWAINSession::SetImageLayout(TW_FIX32 left, TW_FIX32 top, TW_FIX32 right, TW_FIX32 bottom,
                                        TW_UINT32 document, TW_UINT32 page, TW_UINT32 frame) {
  if (m_state != 4) return kTwainSeqError;
  auto edge = [this](TW_FIX32 inches) {
    return FromInches(CTWAINValue::FromFix32(inches), m_unit).ToFix32();
  };
  TW_IMAGELAYOUT layout{};
  layout.Frame = {edge(left), edge(top), edge(right), edge(bottom)};
  layout.DocumentNumber = document;
  layout.PageNumber = page;
  layout.FrameNumber = frame;
  TW_UINT32 r = Request(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
  if (r == 0) m_imageLayout = layout;
  return r;
}

TW_UINT32 CTWAINSession::SetResponse(TW_UINT16 dat, const TW_ELEMENT8 (&elements)[256]) {
  if (m_state != 4) return kTwainSeqError;
  TW_ELEMENT8 copy[256];  // the source gets memory it may write
  std::memcpy(copy, elements, sizeof copy);
  return Request(DG_IMAGE, dat, MSG_SET, copy);
}

TW_UINT32 CTWAINSession::SetGrayResponse(const TW_ELEMENT8 (&elements)[256]) {
  return SetResponse(DAT_GRAYRESPONSE, elements);
}

TW_UINT32 CTWAINSession::SetRGBResponse(const TW_ELEMENT8 (&elements)[256]) {
  return SetResponse(DAT_RGBRESPONSE, elements);
}

// The value travels in the pData pointer itself rather than in memory it points to.
TW_UINT32 CTWAINSession::SendScanValue(TW_UINT32 value) {
  if (!StateIn(4, 7)) return kTwainSeqError;
  return Request(DG_CONTROL, DAT_USERINTERFACE, MSG_DS_SCANVALUE,
                 reinterpret_cast<TW_MEMREF>(static_cast<std::uintptr_t>(value)));
}

TW_UINT32 CTWAINSession::ResetAllCaps() {
  if (m_state != 4) return kTwainSeqError;
  // CAP_SUPPORTEDCAPS with an empty enumeration is the record sent with MSG_RESETALL; only allowed
  // in state 4.
  TW_CAPABILITY cap{CAP_SUPPORTEDCAPS, TWON_ENUMERATION, nullptr};
  return Request(DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL, &cap);
}

// Asks for any container type and leaves the source's handle in cap; callers wrap it in
// LockedContainer before checking the result, so it is freed on every path. A success with no
// handle gives kTwainBummer.
TW_UINT32 CTWAINSession::GetContainer(TW_UINT16 capId, TW_UINT16 msg, TW_CAPABILITY* cap) {
  *cap = {capId, TWON_DONTCARE16, nullptr};
  TW_UINT16 rc;
  if (!Send(DG_CONTROL, DAT_CAPABILITY, msg, cap, &rc)) return kTwainBummer;
  TW_UINT32 r = GetStatusResult(rc);
  if (r != 0) return r;
  if (!cap->hContainer) return kTwainBummer;
  return 0;
}

CTWAINValue CTWAINSession::ConvertFromSource(TW_UINT16 cap, TW_UINT16 itemType, CTWAINValue value) const {
  // Only FIX32 items convert; a UINT16 resolution, for example, stays in the source's unit.
  if (itemType != TWTY_FIX32) return value;
  if (IsLengthCap(cap)) return ToInches(value, m_unit);
  if (IsResolutionCap(cap)) return FromInches(value, m_unit);
  return value;
}

// Gives one value whatever the container: the ONEVALUE item, an array's first item, the
// enumeration's current item or the range's CurrentValue. *itemType is set even when the item type
// then turns out unsupported.
TW_UINT32 CTWAINSession::GetCapCurrent(TW_UINT16 capId, TW_UINT16* itemType, CTWAINValue* value) {
  if (m_state < 4) return kTwainSeqError;
  TW_CAPABILITY cap;
  TW_UINT32 r = GetContainer(capId, MSG_GETCURRENT, &cap);
  LockedContainer container(cap.hContainer);  // freed on every path
  if (r != 0) return r;
  if (!container.Data()) return kTwainLowMemory;

  TW_UINT16 type = 0;
  std::uint32_t raw = 0;
  switch (cap.ConType) {
    case TWON_ONEVALUE: {
      TW_ONEVALUE one;
      if (!container.Header(&one)) return kTwainBadValue;
      type = one.ItemType;
      // For ONEVALUE and RANGE, Header has already shown the whole record fits, and the item lies
      // inside it.
      raw = ReadRaw(container.Data() + offsetof(TW_ONEVALUE, Item), TwainItemSize(type));
      break;
    }
    case TWON_ARRAY: {
      TW_ARRAY array;
      if (!container.Header(&array)) return kTwainBadValue;
      type = array.ItemType;
      const std::size_t width = TwainItemSize(type);
      // Empty arrays and item types past FIX32 are refused, and the first item must lie inside the
      // block.
      if (array.NumItems == 0 || type > TWTY_FIX32 ||
          !container.Holds(offsetof(TW_ARRAY, ItemList), 1, width))
        return kTwainBadValue;
      raw = ReadRaw(container.Data() + offsetof(TW_ARRAY, ItemList), width);
      break;
    }
    case TWON_ENUMERATION: {
      TW_ENUMERATION e;
      if (!container.Header(&e)) return kTwainBadValue;
      type = e.ItemType;
      const std::size_t width = TwainItemSize(type);
      // The items up to and including CurrentIndex must fit: CurrentIndex 2 with 2-byte items
      // needs 6 bytes after ItemList.
      if (e.NumItems == 0 || e.CurrentIndex >= e.NumItems || type > TWTY_FIX32 ||
          !container.Holds(offsetof(TW_ENUMERATION, ItemList), std::size_t{e.CurrentIndex} + 1, width))
        return kTwainBadValue;
      raw = ReadRaw(container.Data() + offsetof(TW_ENUMERATION, ItemList) + e.CurrentIndex * width, width);
      break;
    }
    case TWON_RANGE: {
      TW_RANGE range;
      if (!container.Header(&range)) return kTwainBadValue;
      type = range.ItemType;
      raw = ReadRaw(container.Data() + offsetof(TW_RANGE, CurrentValue), TwainItemSize(type));
      break;
    }
    default:
      return kTwainBadValue;
  }
  if (itemType) *itemType = type;
  CTWAINValue v;
  if (!ValueFromItem(type, raw, &v)) return kTwainBadValue;
  *value = ConvertFromSource(capId, type, v);
  return 0;
}

// FIX32 lengths arrive in inches and resolutions per inch; both are converted to m_unit before
// packing. Types other than TWON_ARRAY use the ONEVALUE layout, and `empty` writes an array with
// NumItems 0 while still filling the item bytes.
TW_UINT32 CTWAINSession::SetCapOneValue(TW_UINT16 capId, TW_UINT16 itemType, TW_UINT16 conType, bool empty,
                                        CTWAINValue value) {
  if (m_state != 4) return kTwainSeqError;
  if (itemType == TWTY_FIX32) {
    if (IsLengthCap(capId)) value = FromInches(value, m_unit);
    if (IsResolutionCap(capId)) value = ToInches(value, m_unit);
  }
  std::uint32_t raw;
  if (!ItemFromValue(itemType, value, &raw)) return kTwainBadValue;
  // GHND zero-fills the block, so bytes past the written item are 0; the block is freed after the
  // request whatever the source returned.
  HGLOBAL block = GlobalAlloc(GHND, kContainerBlock);
  if (!block) return kTwainLowMemory;
  auto* data = static_cast<unsigned char*>(GlobalLock(block));
  if (!data) {
    GlobalFree(block);
    return kTwainLowMemory;
  }
  // ItemType is the first field of both TW_ONEVALUE and TW_ARRAY, so offset 0 serves either
  // layout.
  std::memcpy(data, &itemType, sizeof itemType);
  if (conType == TWON_ARRAY) {
    const TW_UINT32 count = empty ? 0 : 1;
    std::memcpy(data + offsetof(TW_ARRAY, NumItems), &count, sizeof count);
    WriteRaw(data + offsetof(TW_ARRAY, ItemList), TwainItemSize(itemType), raw);
  } else {
    WriteRaw(data + offsetof(TW_ONEVALUE, Item), TwainItemSize(itemType), raw);
  }
  GlobalUnlock(block);
  TW_CAPABILITY cap{capId, conType, block};
  TW_UINT32 r = Request(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
  GlobalFree(block);
  return r;
}

// The block is length+3 bytes: 2 for ItemType, then the text and zeros from GHND. For TWTY_STR32
// and "ABC", 35 bytes hold ItemType in bytes 0–1, "ABC" in 2–4 and zeros after. Longer text is
// refused before allocating.
TW_UINT32 CTWAINSession::SetCapString(TW_UINT16 capId, TW_UINT16 itemType, const char* text) {
  if (m_state != 4) return kTwainSeqError;
  std::size_t length;
  switch (itemType) {
    case TWTY_STR32:
      length = 32;
      break;
    case TWTY_STR64:
      length = 64;
      break;
    case TWTY_STR128:
      length = 128;
      break;
    case TWTY_STR255:
      length = 255;
      break;
    default:
      return kTwainBadValue;
  }
  const std::size_t textLength = text ? std::strlen(text) : 0;
  if (textLength > length) return kTwainSeqError;
  HGLOBAL block = GlobalAlloc(GHND, length + 3);
  if (!block) return kTwainLowMemory;
  auto* data = static_cast<unsigned char*>(GlobalLock(block));
  if (!data) {
    GlobalFree(block);
    return kTwainLowMemory;
  }
  std::memcpy(data, &itemType, sizeof itemType);
  if (textLength) std::memcpy(data + sizeof itemType, text, textLength);
  GlobalUnlock(block);
  TW_CAPABILITY cap{capId, TWON_ONEVALUE, block};
  TW_UINT32 r = Request(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
  GlobalFree(block);
  return r;
}

TW_UINT32 CTWAINSession::GetCapValues(TW_UINT16 capId, CTWAINValueList* list, TW_UINT16* itemType) {
  if (m_state < 4) return kTwainSeqError;
  *list = {};
  TW_CAPABILITY cap;
  TW_UINT32 r = GetContainer(capId, MSG_GET, &cap);
  LockedContainer container(cap.hContainer);
  if (r != 0) return r;
  if (!container.Data()) return kTwainLowMemory;

  // When the limit is reached the list is cleared and kTwainLowMemory returned, rather than
  // handing back a cut-off list.
  auto append = [&](TW_UINT16 type, std::uint32_t raw) {
    CTWAINValue v;
    if (!ValueFromItem(type, raw, &v)) return kTwainBadValue;
    if (list->values.size() >= kMaxListedValues) {
      *list = {};
      return kTwainLowMemory;
    }
    list->values.push_back(ConvertFromSource(capId, type, v));
    return TW_UINT32{0};
  };
  TW_UINT16 type = 0;
  switch (cap.ConType) {
    case TWON_ARRAY:
    case TWON_ENUMERATION: {
      const bool isArray = cap.ConType == TWON_ARRAY;
      // An array header is copied into a TW_ENUMERATION so both share one loop; CurrentIndex stays
      // 0 for arrays and is not used for them.
      TW_ENUMERATION e{};
      if (isArray) {
        TW_ARRAY a;
        if (!container.Header(&a)) return kTwainBadValue;
        e.ItemType = a.ItemType;
        e.NumItems = a.NumItems;
      } else if (!container.Header(&e)) {
        return kTwainBadValue;
      }
      type = e.ItemType;
      // A count of 0xFFFFFFFF is reported as out of memory before the size check.
      if (e.NumItems == 0xFFFFFFFF) return kTwainLowMemory;
      if (e.NumItems == 0) return kTwainBadValue;
      const std::size_t offset = isArray ? offsetof(TW_ARRAY, ItemList) : offsetof(TW_ENUMERATION, ItemList);
      const std::size_t width = TwainItemSize(type);
      if (!container.Holds(offset, e.NumItems, width)) return kTwainBadValue;
      for (TW_UINT32 i = 0; i < e.NumItems; ++i)
        if (TW_UINT32 failed = append(type, ReadRaw(container.Data() + offset + i * width, width)))
          return failed;
      // Arrays leave `current` unset, and so does an enumeration whose CurrentIndex is out of
      // range, instead of failing.
      if (!isArray && e.CurrentIndex < e.NumItems) list->current = list->values[e.CurrentIndex];
      break;
    }
    case TWON_ONEVALUE: {
      TW_ONEVALUE one;
      if (!container.Header(&one)) return kTwainBadValue;
      type = one.ItemType;
      if (TW_UINT32 failed =
              append(type, ReadRaw(container.Data() + offsetof(TW_ONEVALUE, Item), TwainItemSize(type))))
        return failed;
      list->current = list->values.front();
      break;
    }
    case TWON_RANGE: {
      TW_RANGE range;
      if (!container.Header(&range)) return kTwainBadValue;
      type = range.ItemType;
      CTWAINValue low, high, step, current;
      const std::size_t width = TwainItemSize(type);
      auto item = [&](TW_UINT32 field, CTWAINValue* out) {
        std::uint32_t raw = 0;
        // Takes the low `width` bytes of the 32-bit field: a UINT16 range field 0x00010064 yields
        // 100.
        std::memcpy(&raw, &field, width);
        return ValueFromItem(type, raw, out);
      };
      if (!item(range.MinValue, &low) || !item(range.MaxValue, &high) || !item(range.StepSize, &step) ||
          !item(range.CurrentValue, &current))
        return kTwainBadValue;
      // A positive step is required or the loop would not end; low 75, high 600, step 75 lists 75,
      // 150, … 600, eight values.
      if (current < low || current > high || step.Raw() <= 0) return kTwainBadValue;
      for (std::int64_t v = low.Raw(); v <= high.Raw(); v += step.Raw()) {
        // Built with low's fixed flag, so a FIX32 range keeps fixed values.
        CTWAINValue value(v, low.IsFixed());
        if (list->values.size() >= kMaxListedValues) {
          *list = {};
          return kTwainLowMemory;
        }
        list->values.push_back(ConvertFromSource(capId, type, value));
      }
      list->current = ConvertFromSource(capId, type, current);
      break;
    }
    default:
      return kTwainBadValue;
  }
  if (itemType) *itemType = type;
  return 0;
}

// CAP_FEEDERENABLED is read apart from GetCapValues and accepts only BOOL items: an enumeration is
// read directly, while a ONEVALUE names only the present setting, so the other one is probed.
TW_UINT32 CTWAINSession::GetFeederValues(CTWAINValueList* list) {
  if (m_state < 4) return kTwainSeqError;
  *list = {};
  TW_CAPABILITY cap;
  TW_UINT32 r = GetContainer(CAP_FEEDERENABLED, MSG_GET, &cap);
  TW_INT16 oneValue = -1;  // the ONEVALUE's item, probed after the container is freed
  {
    LockedContainer container(cap.hContainer);
    if (r != 0) return r;
    if (!container.Data()) return kTwainLowMemory;
    if (cap.ConType == TWON_ENUMERATION) {
      TW_ENUMERATION e;
      if (!container.Header(&e)) return kTwainBadValue;
      if (e.NumItems == 0) return kTwainBadValue;
      if (e.NumItems == 0xFFFFFFFF) return kTwainLowMemory;
      if (e.ItemType != TWTY_BOOL) return kTwainBadValue;
      // Width 2 is the size of a TW_BOOL.
      if (!container.Holds(offsetof(TW_ENUMERATION, ItemList), e.NumItems, 2)) return kTwainBadValue;
      // The limit is checked before reading here, unlike GetCapValues, which checks while adding.
      if (e.NumItems > kMaxListedValues) return kTwainLowMemory;
      for (TW_UINT32 i = 0; i < e.NumItems; ++i)
        list->values.push_back(CTWAINValue::Plain(
            ReadRaw(container.Data() + offsetof(TW_ENUMERATION, ItemList) + i * 2, 2) ? 1 : 0));
      if (e.CurrentIndex < e.NumItems) list->current = list->values[e.CurrentIndex];
      return 0;
    }
    if (cap.ConType != TWON_ONEVALUE) return kTwainBadValue;
    TW_ONEVALUE one;
    if (!container.Header(&one) || one.ItemType != TWTY_BOOL) return kTwainBadValue;
    oneValue = ReadRaw(container.Data() + offsetof(TW_ONEVALUE, Item), 2) ? 1 : 0;
  }
  // The block scope has ended, so the container is already freed before the probe sends new
  // capability requests.
  const CTWAINValue v = CTWAINValue::Plain(oneValue);
  list->values.push_back(v);
  list->current = v;
  // The source names one value only: try the other one and put it back. A
  // probe the source fails outright fails the request.
  auto fatal = [](TW_UINT32 result) { return result == 1 || result == kTwainBummer; };
  // If the source reports 1, the probe sets 0 and reads it back; reading 0 makes the list {1, 0}
  // with current 1, then 1 is restored. Only 1 or kTwainBummer fail the call; SetCapOneValue needs
  // state 4, so in states 5 to 7 its kTwainSeqError is ignored and the list keeps one value.
  const CTWAINValue other = CTWAINValue::Plain(oneValue ? 0 : 1);
  TW_UINT32 p = SetCapOneValue(CAP_FEEDERENABLED, TWTY_BOOL, TWON_ONEVALUE, false, other);
  if (fatal(p)) return kTwainBummer;
  TW_UINT16 type = 0;
  CTWAINValue readBack;
  p = GetCapCurrent(CAP_FEEDERENABLED, &type, &readBack);
  if (fatal(p)) return kTwainBummer;
  // A read-back equal to v means the source kept its setting, so nothing is added; a failed
  // read-back adds nothing either.
  if (p == 0 && !(readBack == v)) list->values.push_back(readBack);
  // The original value is set again even when the probe did not take effect.
  p = SetCapOneValue(CAP_FEEDERENABLED, TWTY_BOOL, TWON_ONEVALUE, false, v);
  if (fatal(p)) return kTwainBummer;
  return 0;
}
