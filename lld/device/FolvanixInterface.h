// CFolvanixInterface: the command transport to one attached scanner. It
// wraps a command block into a command packet, moves the data phase, reads
// the status packet, fetches sense data after a check condition and
// repeats a command the device answers as busy (for at most the device's
// time-out), all of it behind one process-wide command lock. The commands
// themselves are methods of this class as well (the basic ones here; the
// rest of the command set joins them).
//
// Device answers are outside input: every packet length is checked before
// use, and a data phase delivers exactly the bytes the device sent.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "api/LLDTypes.h"
#include "device/USBDevice.h"
#include "log/LogClient.h"

// Directions of the data phase.
constexpr int kDirNone = 0;
constexpr int kDirIn = 1;
constexpr int kDirOut = 2;

// Sizes of the packets and records of the protocol.
constexpr DWORD kCommandPacketSize = 24;
constexpr DWORD kDataHeaderSize = 12;
constexpr DWORD kStatusPacketSize = 16;
constexpr DWORD kSenseSize = 18;
constexpr DWORD kInquirySize = 96;
constexpr DWORD kMaxCdbLength = 12;

// Status bytes.
constexpr BYTE kStatusGood = 0x00;
constexpr BYTE kStatusCheckCondition = 0x02;
constexpr BYTE kStatusBusy = 0x08;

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

  // ---- Commands ------------------------------------------------------------
  bool TestUnitReady();
  bool RequestSense(BYTE* pSense);  // 18 bytes, InfoBytes in host order
  bool Inquiry(BYTE* pInquiry);     // 96 bytes

  // ---- Outcome of the last command -------------------------------------------
  BYTE GetStatusByte() const { return m_byStatus; }
  BYTE* SenseCache() { return m_bySenseCache; }  // InfoBytes in host order
  // Data bytes the device sent in the last data-in phase (at most the
  // data length asked for); what was copied to the caller's buffer.
  DWORD GetDataReceived() const { return m_dwDataReceived; }
  const BYTE* CommandPacket() const { return m_byCommandPacket; }
  CUSBDevice* GetDevice() const { return m_pDevice; }
  // Index of the attached device's entry in the supported-device table, or -1.
  int GetDeviceEntry() const;
  const std::string& GetFirmwareRevision() const { return m_strFirmwareRevision; }

 protected:
  bool m_bSenseInProgress = false;       // the transport's own REQUEST SENSE runs
  BYTE m_byCommandPacket[kCommandPacketSize] = {};
  BYTE m_byStatusPacket[kStatusPacketSize] = {};
  std::wstring m_strLastError;           // text of the last decoded condition
  BYTE m_byDataOutHeader[kDataHeaderSize] = {};
  BYTE m_bySenseCache[kSenseSize] = {};  // from the last automatic REQUEST SENSE
  BYTE m_byStatus = 0;                   // status of the last command
  CUSBDevice* m_pDevice = nullptr;       // not owned
  std::vector<std::pair<DWORD, DWORD>> m_SupportedDevices;  // (vendor, product)
  bool m_bKeyPressed = false;
  bool m_bLongPress = false;
  std::string m_strFirmwareRevision;     // four characters of the first Inquiry
  ULONGLONG m_ullKeyPressTime = 0;
  DWORD m_dwDataReceived = 0;

 private:
  // One exchange of packets; false when a phase failed.
  bool RunPhases(const BYTE* pCdb, DWORD dwCdbLength, BYTE* pBuffer, DWORD dwDataLength, int direction,
                 std::vector<BYTE>& packet);
  bool ReadDataPhase(DWORD dwDataLength, std::vector<BYTE>& packet, DWORD& statusHave);
  void FailPhase(const wchar_t* line, bool readPipeFirst);
  void DumpBefore(const BYTE* pCdb, DWORD dwCdbLength, const BYTE* pBuffer, DWORD dwDataLength, int direction);
  void DumpReceived(const BYTE* pCdb, DWORD dwCdbLength, const BYTE* pData, DWORD dwDataLength);
};
