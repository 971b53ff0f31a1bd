// CFolvanixInterface: the command transport to one attached scanner. It
// wraps a command block into a command packet, moves the data phase, reads
// the status packet, fetches sense data after a check condition and
// repeats a command the device answers as busy (for at most the device's
// time-out), all of it behind one process-wide command lock. The engine's
// command set, standard and vendor, is methods of this class as well.
//
// Contract of the command methods:
// - Each returns true when the exchange succeeded (unless it says
//   otherwise); on false the reason is DecodeSense(SenseCache()). A command
//   refused without I/O leaves the sense cache as it was unless it says so.
// - Records are in host order on both sides of a call (FolvanixRecords.h,
//   settings/DeviceRecords.h); the methods convert copies to wire order,
//   so a caller's record is never changed by a data-out command.
// - Model-dependent lengths and behaviours follow the attached device's
//   entry in the supported-device table (GetDeviceEntry; entry 1 is this
//   product).
// - The power-off support answer is asked once per process and shared by
//   every object.
//
// Device answers are outside input: every packet length is checked before
// use, a data phase delivers exactly the bytes the device sent, and the
// residues and counts a device reports are bounded by the buffer they
// index.
//
// Divisions: packets and limits of the protocol; the command transport and the
// command set; the region.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/LLDTypes.h"
#include "device/CommandSet.h"
#include "device/SenseTable.h"
#include "device/USBDevice.h"
#include "device/WireRecords.h"
#include "log/LogClient.h"

// ---- Packets and limits of the protocol -----------------------------------------------
// Directions of the data phase.
using lld::kDirIn;
using lld::kDirNone;
using lld::kDirOut;

// Sizes of the packets and records of the protocol.
constexpr DWORD kCommandPacketSize = 24;
constexpr DWORD kDataHeaderSize = 12;
constexpr DWORD kStatusPacketSize = 16;
constexpr DWORD kSenseSize = sizeof(SenseData);
constexpr DWORD kInquirySize = sizeof(InquiryData);
constexpr DWORD kMaxCdbLength = 12;
constexpr DWORD kMinCdbLength = 6;  // the shortest command block
// The largest data phase one command may move: twice the largest image
// block, well inside what the device file carries in one transfer.
constexpr DWORD kMaxDataLength = 8u << 20;
// A status read asks for this much beyond the packet (one USB 2.0 bulk
// packet), so a device that sends more than a status packet is seen.
constexpr DWORD kStatusSlack = 512;
constexpr DWORD kStatusReadSize = kStatusPacketSize + kStatusSlack;
// Draining a pipe after a broken exchange: reads of this time-out until
// one finds nothing, at most this many.
constexpr DWORD kDrainTimeout = 50;  // ms
constexpr int kDrainReads = 64;
// Transfers that are no packets, dropped where a packet begins before the
// exchange counts as broken, and the most bytes one of them may have.
constexpr int kMaxStrays = 4;
constexpr DWORD kMaxStrayLength = 64u << 10;

// A data-in phase longer than this (an image block, a pass-through) is
// received straight into the caller's buffer, its one copy; shorter ones
// (the records) go through the packet buffer, so a failed command leaves
// the caller's record as it was.
constexpr DWORD kDirectReadLength = 1024;

// Status bytes.
constexpr BYTE kStatusGood = 0x00;
constexpr BYTE kStatusCheckCondition = 0x02;
constexpr BYTE kStatusBusy = 0x08;

// ---- The command transport and the command set ----------------------------------------
class CFolvanixInterface : public CLogClient {
 public:
  CFolvanixInterface();
  ~CFolvanixInterface() override;

  virtual bool IsSupportedDevice(CUSBDevice* pDevice);
  // Devices of the SCSI kind are never supported by this model.
  virtual bool IsSupportedScsiDevice(CDevice* pDevice);

  // Attaches a supported USB device; true when a device is attached after
  // the call (also one attached before).
  bool SetDevice(CDevice* pDevice);
  void SetTimeout(DWORD dwMilliseconds);

  // Runs one command. `direction` is kDirNone, kDirIn or kDirOut. True
  // when every phase completed and the status was not a check condition.
  bool DoSCSICommand(const BYTE* pCdb, DWORD dwCdbLength, BYTE* pBuffer, DWORD dwDataLength, int direction,
                     bool bAutoSense);

  // Decodes the sense cache and returns its condition text.
  std::wstring GetLastError();
  // LLDError of 18 bytes of sense data; stores the condition text.
  LONG DecodeSense(const BYTE* pSense);
  // The text the last DecodeSense stored.
  const std::wstring& GetLastErrorText() const { return m_strLastError; }

  // ---- Standard commands ---------------------------------------------------
  bool TestUnitReady();
  bool RequestSense(BYTE* pSense);  // 18 bytes, InfoBytes in host order
  bool Inquiry(BYTE* pInquiry);     // 96 bytes; the first answer's revision is kept
  bool ReleaseUnit();
  bool Scan();  // starts scanning with the windows set
  // One piece of a firmware image at `dwOffset`.
  bool SendFirmware(const BYTE* pData, WORD wLength, DWORD dwOffset);
  // Sets one window; null clears the device's windows (no data phase).
  bool SetWindow(const WindowDescriptor* pWindow);
  bool ReadWindowInfo(WindowInfo* pInfo, bool bBackSide);
  // Reads up to `dwLength` image bytes. A read the device ends early with
  // the incorrect-length or end-of-medium sense counts as successful:
  // `dwBytesRead` is the length less the residue (never below 0),
  // `bEndOfPage` the end-of-medium bit, `bShortRead` the incorrect-length
  // bit. `byPage` is the caller's sequence number.
  bool ReadImageData(DWORD dwLength, BYTE* pBuffer, bool bBackSide, bool& bEndOfPage, DWORD& dwBytesRead,
                     bool& bShortRead, BYTE byPage);
  // `bPresent` and `bySize` (the size code) are set only on success.
  bool ReadDocument(bool& bPresent, BYTE& bySize);
  bool ReadSupportInfo(SupportInfo* pInfo);
  bool ReadPageInfo(BYTE byPage, bool bBackSide, BYTE* pRecord);    // 6 bytes as received
  bool ReadPageStatus(BYTE byPage, bool bBackSide, BYTE* pRecord);  // 2 bytes as received
  // One 256-entry table; `byChannel` one of kGammaMono..kGammaGray.
  bool SendGammaCorrData(const BYTE* pTable, BYTE byChannel, bool bBackSide);
  bool ObjectPositionLoad();
  bool ObjectPositionUnLoad();
  // On success: the filled byte count and the window of the buffer.
  bool GetDataBufferStatus(DWORD& dwFilled, BYTE& byWindow);

  // ---- Vendor commands -----------------------------------------------------
  bool GetVersion(BYTE* pRecord);  // 28 bytes as received; bytes 4-7 the version text
  bool GetCounter(TotalCounter* pCounter);
  // `byCleanRoller`: kClearRollerScanCount or kClearRollerScan.
  bool ClearWarning(BYTE byCleanRoller);
  bool SetWarningThresholds(DWORD dwClearRollerWarning, DWORD dwRollerWarning);
  bool SetTime(const DeviceTime* pTime);
  bool SetManualFeedTimeout(WORD wTimeout);
  // Sends the four parameter bytes and `byTextLength` (at most 72) bytes of
  // text; `bSelector` (the back imprinter) sets byte 1 of the block. A longer text is refused
  // without I/O (sense: invalid field in parameter list).
  bool SetImprinterParams(const ImprinterParams* pParams, BYTE byTextLength, bool bSelector);
  bool SetBarcodeParams(const BarcodeParams* pParams);
  bool Wakup_Sleep(bool bWake);
  // Fills the 12-byte record: byRemainAndNumEvents and byKeyData. On this
  // product the events are made from the button's state and hold time:
  // kKeyPress when it goes down, kKeyRelease after a short press,
  // kKeyLongPress (then kKeyRelease on the next call) after 1 to 4 s,
  // nothing after a longer hold.
  bool GetKeyEvent(KeyEvent* pEvent);
  // Entries 0 to 2 have no duplex LED: true with the LED off, nothing sent.
  bool GetDuplexLED(bool& bLedOn);
  // Entries 0 to 2: false without I/O, the sense cache untouched.
  bool SetIndicator(BYTE byValue);
  bool GetSensorFlags(BYTE* pRecord);    // 4 bytes as received
  bool SetLCDImage(const BYTE* pImage);  // 2560 bytes
  // Components are cut to their field (red and blue 31, green 63).
  bool SetColor(DWORD dwTextRed, DWORD dwTextGreen, DWORD dwTextBlue, DWORD dwBackRed, DWORD dwBackGreen,
                DWORD dwBackBlue);
  // On success the characters up to the first zero byte (at most 16).
  bool GetSN(std::wstring& strSerial);
  // Minutes. The power-off time is exchanged only where the model takes
  // it; both outputs are 0 on failure.
  bool GetSleepTime(WORD& wSleepTime, WORD& wPowerOffTime);
  bool SetSleepTime(WORD wSleepTime, WORD wPowerOffTime);
  // On failure the record is cleared.
  bool GetAllCounters(AllCounters* pCounters);
  // Whether the device takes a power-off time; asked once per process.
  bool GetPowerOffSupport();
  // Whether the first Inquiry's revision is newer than the model's
  // threshold; sends nothing.
  bool HasNewerFirmware();

  // Forgets the process-wide power-off support answer (tests only).
  static void ResetProcessAnswers();

  // ---- Outcome of the last command -------------------------------------------
  BYTE GetStatusByte() const { return m_byStatus; }
  BYTE* SenseCache() { return m_bySenseCache; }  // InfoBytes in host order
  // Sense the transport stores itself (the device never sent it).
  void StoreSense(const lld::SenseId& condition);
  // `ok` unless the device sent fewer than `dwLength` data bytes: then
  // false, with the sense of a broken exchange (a record needs them all).
  bool WholeAnswer(bool ok, DWORD dwLength);
  // Data bytes the device sent in the last data-in phase (at most the
  // data length asked for); what was copied to the caller's buffer.
  DWORD GetDataReceived() const { return m_dwDataReceived; }
  const BYTE* CommandPacket() const { return m_byCommandPacket; }
  CUSBDevice* GetDevice() const { return m_pDevice; }
  // Index of the attached device's entry in the supported-device table, or -1.
  int GetDeviceEntry() const;
  const std::string& GetFirmwareRevision() const { return m_strFirmwareRevision; }

 protected:
  bool m_bSenseInProgress = false;  // the transport's own REQUEST SENSE runs
  bool m_bExchangeOpen = false;     // phases started and not yet ended
  BYTE m_byCommandPacket[kCommandPacketSize] = {};
  BYTE m_byStatusPacket[kStatusPacketSize] = {};
  std::wstring m_strLastError;  // text of the last decoded condition
  BYTE m_byDataOutHeader[kDataHeaderSize] = {};
  BYTE m_byDataInHeader[kDataHeaderSize] = {};  // of a data-in packet read straight into the caller's buffer
  BYTE m_bySenseCache[kSenseSize] = {};         // from the last automatic REQUEST SENSE
  BYTE m_byStatus = 0;                          // status of the last command
  CUSBDevice* m_pDevice = nullptr;              // not owned
  std::vector<std::pair<DWORD, DWORD>> m_SupportedDevices;  // (vendor, product)
  bool m_bKeyPressed = false;
  bool m_bLongPress = false;
  std::string m_strFirmwareRevision;  // four characters of the first Inquiry
  ULONGLONG m_ullKeyPressTime = 0;    // GetTickCount64 when the button went down
  DWORD m_dwDataReceived = 0;

 private:
  // Holds the packet of a data-out phase or of a short data-in phase. Kept
  // between commands so that large ones do not allocate and fault in a
  // fresh buffer each; it grows to the largest such command and is never
  // read beyond the bytes a phase received.
  std::vector<BYTE> m_packet;

  // DoSCSICommand's phases: a request refused before anything is sent, the
  // sense answered from the cache, the packets built, the exchange repeated
  // while the device is busy, the sense fetched after a failure.
  bool RefuseCommand(const BYTE* pCdb, DWORD dwCdbLength, DWORD dwDataLength, int direction);
  bool AnswerSenseFromCache(const BYTE* pCdb, DWORD dwCdbLength, BYTE* pBuffer, DWORD dwDataLength,
                            bool bAutoSense);
  void PreparePackets(const BYTE* pCdb, DWORD dwCdbLength, const BYTE* pBuffer, DWORD dwDataLength,
                      int direction);
  bool RunUntilNotBusy(const BYTE* pCdb, DWORD dwCdbLength, BYTE* pBuffer, DWORD dwDataLength, int direction,
                       bool bAutoSense);
  void FetchSense(bool phasesOk, bool bAutoSense);
  // One exchange of packets; false when a phase failed.
  bool RunPhases(const BYTE* pCdb, DWORD dwCdbLength, BYTE* pBuffer, DWORD dwDataLength, int direction,
                 std::vector<BYTE>& packet);
  // The bytes of one exchange's answer as the device sends them: the
  // queued reads in order, then reads of their own. A queued read lands in
  // its own buffer; where its bytes belong elsewhere (the device cut its
  // transfers otherwise than the reads expected) they are moved there and
  // the rest kept for the next take, so no byte is lost, taken twice or
  // left in the wrong buffer.
  class AnswerReads {
   public:
    AnswerReads(CUSBDevice& device, CDevice::ReadQueue& queue);
    // The next bytes of the answer, at most `size`, into `dst`: what one
    // read of `size` would bring. Bytes a full read left with the device
    // are fetched until `need` are there.
    DWORD Take(BYTE* dst, DWORD size, DWORD need = 1);
    // Ends the reads no longer needed; the bytes that came beyond the
    // exchange (kept, or brought by those reads before they ended).
    DWORD Finish();
    // The last take ended where its transfer ended (its read did not fill
    // its buffer, and all of it was taken).
    bool AtTransferEnd() const { return m_leftSize == 0 && !m_leftMayGoOn; }

   private:
    DWORD Next(BYTE* dst, DWORD size);
    CUSBDevice& m_device;
    CDevice::ReadQueue& m_queue;
    BYTE* m_left = nullptr;  // bytes of a queued read not taken yet
    DWORD m_leftSize = 0;
    bool m_leftMayGoOn = false;  // the last read filled its buffer
  };
  // Drops a transfer that is no packet (`got` bytes of it taken); counts
  // it in `strays`.
  bool DropStray(AnswerReads& answer, DWORD got, int& strays);
  // The data packet: into `packet`, or its data straight into `pBuffer`
  // (`direct`); what follows the packet in the same transfer (at most a
  // status packet) goes to the status packet, `statusHave` its length.
  bool ReadDataPhase(AnswerReads& answer, BYTE* pBuffer, DWORD dwDataLength, bool direct,
                     std::vector<BYTE>& packet, DWORD& statusHave);
  // The data packet's header, of which the first take brought `got` bytes:
  // true when it is one and its length fits.
  bool ReadDataHeader(AnswerReads& answer, BYTE* header, DWORD firstRead, DWORD want, DWORD& got,
                      DWORD& packetLength);
  // Takes the rest of the status packet (`statusHave` bytes of it came with
  // the data) through `received` (kStatusReadSize bytes); `extra` the bytes
  // that followed it in the same take.
  bool ReadStatusPhase(AnswerReads& answer, BYTE* received, DWORD statusHave, DWORD& extra);
  // Cancels and resets both pipes (`readPipeFirst`: pipe 1 first), then
  // drains what the device still sends.
  void FailPhase(const wchar_t* line, bool readPipeFirst);
  void DrainReadPipe();
  // Pipes reset and drained: after `dwExtra` bytes behind a complete
  // exchange, or (0) after one that never ended.
  void Resync(DWORD dwExtra);
  void DumpBefore(const BYTE* pCdb, DWORD dwCdbLength, const BYTE* pBuffer, DWORD dwDataLength,
                  int direction);
  void DumpReceived(const BYTE* pCdb, DWORD dwCdbLength, const BYTE* pData, DWORD dwDataLength);

  // Running an entry of the command table (FolvanixCommands.cpp).
  // Builds the block, sends a wire copy of a record (data out) or reads one
  // and turns it into host order (data in), dumps it; no trace lines.
  bool Exchange(const lld::Operation& op, void* pRecord, const lld::CommandArgs& args = {});
  // Exchange between the entry's trace lines.
  bool Run(const lld::Operation& op, void* pRecord, const lld::CommandArgs& args = {});
  void DumpRecord(const lld::Operation& op, const void* record);
  DWORD SleepTimeLength();
  bool KeyEventFromButton(KeyEvent* pEvent);
  bool KeyEventFromQueue(KeyEvent* pEvent);
  std::vector<BYTE> m_recordCopy;  // the wire form of a record being sent
};

// ---- The region -----------------------------------------------------------------------
// Whether the system's default locale lies in North America (geographical
// locations 39, 166 and 244, also when the query fails). Sends nothing.
bool IsNorthAmericanRegion();
