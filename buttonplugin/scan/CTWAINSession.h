// One conversation with the product's TWAIN data source, with the session
// as its own minimal source manager: it loads the source library, calls its
// DS_Entry with the plug-in's identity, hands it an entry-point record whose
// DSM_Entry leads back here, tracks the TWAIN state (2 to 7) and offers one
// typed operation per request.
//
// Every operation answers a packed result: 0 for success, else the source's
// return code in the low 16 bits and, for TWRC_FAILURE and TWRC_CHECKSTATUS,
// the condition code from DAT_STATUS in the high 16 bits. The session's own
// answers: 0xB0001 wrong state (or no loadable source), 0x10001 the source
// raised an exception or answered without a container, 0x20001 no memory,
// 0xA0001 a container or item type it does not handle.
//
// Threads: a session is used on the scan thread; the source may call
// DSM_Entry on any thread, which looks the session up in the session map
// under the map's lock, sets its last message and state and signals its
// event.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "CTWAINValue.h"
#include "platform/loader.h"
#include "platform/types.h"
#include "twain/Twain.h"

// Packed results the session makes itself.
constexpr TW_UINT32 TWAIN_RESULT(TW_UINT16 condition, TW_UINT16 returnCode) {
  return static_cast<TW_UINT32>(condition) << 16 | returnCode;
}
constexpr TW_UINT32 kTwainSeqError = TWAIN_RESULT(TWCC_SEQERROR, TWRC_FAILURE);              // 0xB0001
constexpr TW_UINT32 kTwainBummer = TWAIN_RESULT(TWCC_BUMMER, TWRC_FAILURE);                  // 0x10001
constexpr TW_UINT32 kTwainLowMemory = TWAIN_RESULT(TWCC_LOWMEMORY, TWRC_FAILURE);            // 0x20001
constexpr TW_UINT32 kTwainBadValue = TWAIN_RESULT(TWCC_BADVALUE, TWRC_FAILURE);              // 0xA0001
constexpr TW_UINT32 kTwainCapUnsupported = TWAIN_RESULT(TWCC_CAPUNSUPPORTED, TWRC_FAILURE);  // 0xD0001

// The source's own requests beyond the standard.
constexpr TW_UINT16 MSG_DS_IDENTITY = 0x8001;           // DG_CONTROL / DAT_IDENTITY, no origin
constexpr TW_UINT16 MSG_DS_SCANVALUE = 0x8002;          // DG_CONTROL / DAT_USERINTERFACE, value as pData
constexpr TW_UINT16 DAT_DS_EARLYEXTIMAGEINFO = 0x8001;  // DG_IMAGE, a TW_EXTIMAGEINFO before the transfer

// A capability's values as GetCapValues and GetFeederValues read them.
struct CTWAINValueList {
  std::vector<CTWAINValue> values;
  CTWAINValue current;
};

class CTWAINSession {
 public:
  CTWAINSession();
  ~CTWAINSession();
  CTWAINSession(const CTWAINSession&) = delete;
  CTWAINSession& operator=(const CTWAINSession&) = delete;

  bool HasEvent() const { return m_hEvent != nullptr; }
  int State() const { return m_state.load(); }
  TW_UINT16 LastMessage() const { return m_lastMessage.load(); }
  TW_UINT16 Unit() const { return m_unit; }
  TW_UINT32 InstanceId() const { return m_instanceId; }
  const TW_IDENTITY& SourceIdentity() const { return m_srcIdentity; }
  const TW_IMAGELAYOUT& ImageLayout() const { return m_imageLayout; }

  TW_UINT32 OpenDSM(TW_UINT32 instanceId, const TW_IDENTITY& appIdentity);
  TW_UINT32 CloseDSM();
  // With a path: opens the source library there (state 3). Without: reopens
  // the remembered path in state 3, answers 0 when already open.
  TW_UINT32 OpenDS(const wchar_t* path);
  TW_UINT32 CloseDS();
  TW_UINT32 EnableDS(HANDLE* event);
  TW_UINT32 DisableDS();
  TW_UINT32 ProcessEvent(void* windowMessage, bool* isSourceMessage, TW_UINT16* message);
  TW_UINT32 SetupMemXfer(TW_SETUPMEMXFER* out);
  TW_UINT32 EndXfer(bool* more);
  TW_UINT32 ResetXfers();
  TW_UINT32 GetImageInfo(TW_IMAGEINFO* out);
  TW_UINT32 ImageMemXfer(TW_IMAGEMEMXFER* record);
  TW_UINT32 GetExtImageInfo(TW_EXTIMAGEINFO* record);
  TW_UINT32 GetEarlyExtImageInfo(TW_EXTIMAGEINFO* record);
  TW_UINT32 SetImageLayout(TW_FIX32 left, TW_FIX32 top, TW_FIX32 right, TW_FIX32 bottom, TW_UINT32 document,
                           TW_UINT32 page, TW_UINT32 frame);
  TW_UINT32 SetGrayResponse(const TW_ELEMENT8 (&elements)[256]);
  TW_UINT32 SetRGBResponse(const TW_ELEMENT8 (&elements)[256]);
  TW_UINT32 SendScanValue(TW_UINT32 value);
  TW_UINT32 ResetAllCaps();
  TW_UINT32 GetCapCurrent(TW_UINT16 cap, TW_UINT16* itemType, CTWAINValue* value);
  TW_UINT32 SetCapOneValue(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT16 conType, bool empty,
                           CTWAINValue value);
  TW_UINT32 SetCapString(TW_UINT16 cap, TW_UINT16 itemType, const char* text);
  TW_UINT32 GetCapValues(TW_UINT16 cap, CTWAINValueList* list, TW_UINT16* itemType);
  TW_UINT32 GetFeederValues(CTWAINValueList* list);
  TW_UINT32 GetStatusResult(TW_UINT16 returnCode);

  // The entry handed to the source; public for the entry-point record.
  static TW_UINT16 DSM_Entry(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32 DG, TW_UINT16 DAT,
                             TW_UINT16 MSG, TW_MEMREF pData);

 private:
  // One DS_Entry call with the application identity as origin; false when
  // the source raised an exception.
  bool Send(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, TW_UINT16* rc);
  // Send, then the packed result (0x10001 on an exception).
  TW_UINT32 Request(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);
  TW_UINT32 StatusResult(TW_UINT16 returnCode, bool anyState);
  bool StateIn(int low, int high) const {
    int s = m_state.load();
    return s >= low && s <= high;
  }
  TW_UINT32 SetResponse(TW_UINT16 dat, const TW_ELEMENT8 (&elements)[256]);
  TW_UINT32 LoadDataSource();
  void UnloadDataSource();
  void FreeLibraryAndEntry();
  // DAT_CAPABILITY with a container the source fills; the record holds the
  // handle it answered (null when none), which the caller frees.
  TW_UINT32 GetContainer(TW_UINT16 cap, TW_UINT16 msg, TW_CAPABILITY* record);
  TW_UINT32 OpenDSCapabilities();
  CTWAINValue ConvertFromSource(TW_UINT16 cap, TW_UINT16 itemType, CTWAINValue value) const;

  TW_UINT32 m_instanceId = 0;                      // key in the session map; Id of both identities once open
  void* m_hParent = nullptr;                       // hParent of the user-interface requests; always null
  HMODULE m_hDataSource = nullptr;                 // the source library, null when not loaded
  DSENTRYPROC m_pDSEntry = nullptr;                // its DS_Entry, null when not bound
  TW_IDENTITY m_appIdentity{};                     // given by the wrapper
  TW_IDENTITY m_srcIdentity{};                     // filled by the source
  std::wstring m_dataSourcePath;                   // the path of the last OpenDS
  std::atomic<int> m_state{2};                     // TWAIN state 2 to 7; DSM_Entry moves it to 6
  HANDLE m_hEvent = nullptr;                       // auto-reset; set by DSM_Entry
  std::atomic<TW_UINT16> m_lastMessage{MSG_NULL};  // what the source last sent through DSM_Entry
  TW_UINT16 m_unit = TWUN_INCHES;                  // ICAP_UNITS agreed at OpenDS
  TW_IMAGELAYOUT m_imageLayout{};                  // the last layout the source accepted
};

// The process's sessions by instance identifier. DSM_Entry reads it on the
// source's threads, the wrapper changes it on the scan thread: every access
// holds its lock, and a lookup never adds an entry.
class CTWAINSessionMap {
 public:
  static TW_UINT32 SmallestFreeId();
  static void Insert(TW_UINT32 id, CTWAINSession* session);
  static void Erase(TW_UINT32 id);
  static bool Contains(TW_UINT32 id);

 private:
  friend class CTWAINSession;
  static std::mutex& Lock();
  static std::vector<std::pair<TW_UINT32, CTWAINSession*>>& Entries();
};
