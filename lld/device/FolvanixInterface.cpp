// The command transport: a command block, its data and its status as
// packets over the device file's two pipes, kept in step with the device
// (resync after a broken exchange), with the automatic REQUEST SENSE, the
// sense cache and the busy retries.
//
// Divisions: the device and the sense; the phases of an exchange; the
// answer of an exchange; DoSCSICommand and its phases; protocol log lines.
#include "device/FolvanixInterface.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "api/DeviceIds.h"
#include "api/LLDError.h"
#include "device/ByteOrder.h"
#include "device/CallGuard.h"
#include "device/SenseTable.h"
#include "platform/time.h"

namespace {

using lld::LoadBe16;
using lld::LoadBe32;
using lld::StoreBe16;
using lld::StoreBe32;

// All commands of all devices of the process pass this lock; the
// transport's own REQUEST SENSE takes it again on the same thread. It is
// never destroyed, so objects may come and go on any thread.
std::recursive_mutex& CommandLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}
std::atomic<int> g_instanceCount{0};

bool IsDataHeader(const BYTE* p) { return LoadBe16(p + 4) == 2 && LoadBe16(p + 6) == 0xB000; }
bool IsStatusHeader(const BYTE* p) { return LoadBe16(p + 4) == 3 && LoadBe16(p + 6) == 0xC000; }
bool IsStatusPacket(const BYTE* p) { return LoadBe32(p) == kStatusPacketSize && IsStatusHeader(p); }
// Whether the bytes where a packet begins (at least its first 8) start a
// packet the device sends; anything else is no answer at all.
bool IsPacketStart(const BYTE* p) { return IsDataHeader(p) || IsStatusHeader(p); }

std::wstring Hex(const BYTE* p, DWORD n) { return lld::FormatHexBytes(p, n); }

}  // namespace

// ---- The device and the sense -------------------------------------------------------

CFolvanixInterface::CFolvanixInterface() : CLogClient(L"Folvanix Device") {
  ++g_instanceCount;
  CommandLock();
  for (DWORD product : lld::kSupportedProductIds) m_SupportedDevices.emplace_back(lld::kVendorId, product);
}

CFolvanixInterface::~CFolvanixInterface() { --g_instanceCount; }

bool CFolvanixInterface::IsSupportedDevice(CUSBDevice* pDevice) {
  if (!pDevice) return false;
  return std::any_of(m_SupportedDevices.begin(), m_SupportedDevices.end(), [&](const auto& entry) {
    return entry.first == pDevice->GetVendorId() && entry.second == pDevice->GetProductId();
  });
}

bool CFolvanixInterface::IsSupportedScsiDevice(CDevice*) { return false; }

bool CFolvanixInterface::SetDevice(CDevice* pDevice) {
  auto* usb = dynamic_cast<CUSBDevice*>(pDevice);
  if (usb && IsSupportedDevice(usb)) {
    m_pDevice = usb;
  } else if (!IsSupportedScsiDevice(pDevice)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Attempt to set an incompatible device object failed.");
  }
  return m_pDevice != nullptr;
}

int CFolvanixInterface::GetDeviceEntry() const {
  if (!m_pDevice) return -1;
  for (std::size_t i = 0; i < m_SupportedDevices.size(); ++i)
    if (m_SupportedDevices[i].second == m_pDevice->GetProductId()) return static_cast<int>(i);
  return -1;
}

void CFolvanixInterface::SetTimeout(DWORD dwMilliseconds) {
  if (m_pDevice) m_pDevice->SetTimeout(dwMilliseconds);
}

void CFolvanixInterface::StoreSense(const lld::SenseId& condition) {
  auto& sense = *reinterpret_cast<SenseData*>(m_bySenseCache);
  sense = SenseData{};
  sense.ErrCode = 0x70;
  sense.SenseKey = condition.key;
  sense.SenseLen = 10;
  sense.SenseCode = condition.code;
  sense.SenseQualifier = condition.qualifier;
}

LONG CFolvanixInterface::DecodeSense(const BYTE* pSense) {
  m_strLastError = L"ERR UNKNOWN";
  const auto* condition = lld::FindSenseCondition(pSense[2] & 0x0F, pSense[12], pSense[13]);
  if (!condition) return errUnknownCondition;
  m_strLastError = condition->text;
  return condition->error;
}

std::wstring CFolvanixInterface::GetLastError() {
  DecodeSense(m_bySenseCache);
  return m_strLastError;
}

// ---- The phases of an exchange ------------------------------------------------------

bool CFolvanixInterface::WholeAnswer(bool ok, DWORD dwLength) {
  if (!ok || m_dwDataReceived >= dwLength) return ok;
  if (LogOn(LOG_ERROR))
    _LogFmtError(L"The device answered %u of the %u bytes of the record", m_dwDataReceived, dwLength);
  StoreSense(lld::kSenseCannotConnect);
  m_byStatus = kStatusCheckCondition;
  return false;
}

void CFolvanixInterface::FailPhase(const wchar_t* line, bool readPipeFirst) {
  if (LogOn(LOG_ERROR)) _LogFmtError(line);
  const LONG first = readPipeFirst ? kReadDataPipe : kWriteDataPipe;
  const LONG second = readPipeFirst ? kWriteDataPipe : kReadDataPipe;
  m_pDevice->CancelPipeIo(first);
  m_pDevice->ResetPipe(first);
  m_pDevice->CancelPipeIo(second);
  m_pDevice->ResetPipe(second);
  DrainReadPipe();
}

// What a device still sends after an exchange broke off (a late answer,
// the rest of a packet) would be read as the next command's answer: it is
// read and dropped until the pipe stays quiet, for a bounded number of
// reads.
void CFolvanixInterface::DrainReadPipe() {
  const DWORD saved = m_pDevice->GetTimeout();
  m_pDevice->SetTimeout(kDrainTimeout);
  BYTE block[1024];
  DWORD dropped = 0;
  bool quiet = false;
  for (int reads = 0; reads < kDrainReads; ++reads) {
    const DWORD n = m_pDevice->Read(block, sizeof block, false);
    if (n == 0) {
      quiet = true;
      break;
    }
    dropped += n;
  }
  m_pDevice->SetTimeout(saved);
  if (dropped && LogOn(LOG_WARNING)) _LogFmtWarn(L"Dropped %u bytes the device sent out of turn", dropped);
  if (!quiet && LogOn(LOG_ERROR)) _LogFmtError(L"The device kept sending after %d reads", kDrainReads);
}

// Bytes behind a complete status packet belong to no exchange, and an
// exchange cut short leaves its answer behind: the pipes are brought back
// to a known state before the next command.
void CFolvanixInterface::Resync(DWORD dwExtra) {
  if (dwExtra && LogOn(LOG_WARNING))
    _LogFmtWarn(L"%u bytes follow the status packet; resetting the pipes", dwExtra);
  if (!dwExtra && LogOn(LOG_WARNING)) _LogFmtWarn(L"The last exchange did not end; resetting the pipes");
  m_pDevice->ResetPipe(kWriteDataPipe);
  m_pDevice->ResetPipe(kReadDataPipe);
  DrainReadPipe();
}

// ---- The answer of an exchange ------------------------------------------------------

CFolvanixInterface::AnswerReads::AnswerReads(CUSBDevice& device, CDevice::ReadQueue& queue)
    : m_device(device), m_queue(queue) {}

DWORD CFolvanixInterface::AnswerReads::Take(BYTE* dst, DWORD size, DWORD need) {
  if (m_leftSize == 0) return Next(dst, size);
  const DWORD n = std::min(size, m_leftSize);
  std::memmove(dst, m_left, n);
  m_left += n;
  m_leftSize -= n;
  // A read that filled its buffer may have left the rest of its transfer
  // with the device: the take goes on there, as one read of `size` would.
  if (m_leftSize == 0 && m_leftMayGoOn && n < need && n < size) return n + Next(dst + n, size - n);
  return n;
}

DWORD CFolvanixInterface::AnswerReads::Next(BYTE* dst, DWORD size) {
  if (!m_queue.HasNext()) {
    const DWORD got = m_device.Read(dst, size, false);
    m_leftMayGoOn = got == size;
    return got;
  }
  BYTE* const buffer = static_cast<BYTE*>(m_queue.NextBuffer());
  const DWORD room = m_queue.NextSize();
  const DWORD got = m_device.WaitQueuedRead(m_queue);
  const DWORD n = std::min(got, size);
  if (buffer != dst) std::memmove(dst, buffer, n);
  m_left = buffer + n;
  m_leftSize = got - n;
  m_leftMayGoOn = got == room;
  return n;
}

DWORD CFolvanixInterface::AnswerReads::Finish() {
  const DWORD extra = m_leftSize;
  m_leftSize = 0;
  return extra + (m_queue.HasNext() ? m_device.CancelQueuedReads(m_queue) : 0);
}

// A transfer that starts with no packet where a packet begins belongs to no
// exchange (a device that sent more than it was asked, after an earlier
// status): it is dropped to its end, so that it never stands in for this
// exchange's answer, and the packet is sought in the next transfer. False
// when there were too many of them, or too long a one.
bool CFolvanixInterface::DropStray(AnswerReads& answer, DWORD got, int& strays) {
  if (++strays > kMaxStrays) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"The device sent %d transfers that are no packets", strays);
    return false;
  }
  BYTE rest[kStatusReadSize];
  DWORD dropped = got;
  while (!answer.AtTransferEnd()) {
    const DWORD n = answer.Take(rest, sizeof rest);
    if (n == 0) break;
    dropped += n;
    if (dropped > kMaxStrayLength) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"A transfer that is no packet goes on past %u bytes", kMaxStrayLength);
      return false;
    }
  }
  if (LogOn(LOG_WARNING)) _LogFmtWarn(L"Dropped a transfer of %u bytes that is no packet", dropped);
  return true;
}

// `firstRead`: room of the first read (the whole packet when it goes to the
// packet buffer, else just the header). `got`: what that read brought,
// then what arrived in all, header included.
bool CFolvanixInterface::ReadDataHeader(AnswerReads& answer, BYTE* header, DWORD firstRead, DWORD want,
                                        DWORD& got, DWORD& packetLength) {
  for (int strays = 0;;) {
    if (got == 0) {
      FailPhase(L"Detected Read Data Phase failure", true);
      return false;
    }
    DWORD last = got;
    // A transfer shorter than the header: the rest of the header follows.
    while (got < kDataHeaderSize && got < want && last > 0) {
      last = answer.Take(header + got, std::min(want, firstRead) - got);
      got += last;
    }
    if (got < kDataHeaderSize || IsPacketStart(header) || !DropStray(answer, got, strays)) break;
    got = answer.Take(header, firstRead);
  }
  if (LogOn(LOG_INFO)) _LogFmtInfo(L"Actual bytes transferred = %d", got);
  // Whatever is not a data packet here (a status packet alone, another
  // exchange's bytes) means the device is not in the phase the host is.
  if (got < kDataHeaderSize || !IsDataHeader(header)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"The answer of %u bytes is no data packet", got);
    FailPhase(L"Detected Read Data Phase failure", true);
    return false;
  }
  packetLength = LoadBe32(header);
  // The device's length is checked before it steers anything.
  if (packetLength < kDataHeaderSize || packetLength > want) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"Data packet length %u outside %u..%u", packetLength, kDataHeaderSize, want);
    FailPhase(L"Detected Read Data Phase failure", true);
    return false;
  }
  return true;
}

bool CFolvanixInterface::ReadDataPhase(AnswerReads& answer, BYTE* pBuffer, DWORD dwDataLength, bool direct,
                                       std::vector<BYTE>& packet, DWORD& statusHave) {
  const DWORD want = dwDataLength + kDataHeaderSize;
  BYTE* const head = direct ? m_byDataInHeader : packet.data();
  // Where the packet's bytes after the header go: the caller's buffer, or
  // on in the packet buffer.
  BYTE* const data = direct ? pBuffer : packet.data() + kDataHeaderSize;
  const DWORD firstRead = direct ? kDataHeaderSize : want;
  DWORD got = answer.Take(head, firstRead);
  DWORD packetLength = 0;
  if (!ReadDataHeader(answer, head, firstRead, want, got, packetLength)) return false;
  DWORD have = got - kDataHeaderSize;  // of the data and what follows it
  const DWORD dataLength = packetLength - kDataHeaderSize;
  for (DWORD last = 1; have < dataLength && last > 0;) {
    last = answer.Take(data + have, dwDataLength - have);
    have += last;
  }
  // A packet the device stopped sending half-way is no answer: what
  // arrived is not the record, and no status came behind it.
  if (have < dataLength) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"The data packet broke off after %u of %u bytes", have + kDataHeaderSize, packetLength);
    FailPhase(L"Detected Read Data Phase failure", true);
    return false;
  }
  const DWORD tail = have - dataLength;
  if (tail > kStatusPacketSize) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"%u bytes follow the data packet, more than a status packet", tail);
    FailPhase(L"Detected Read Data Phase failure", true);
    return false;
  }
  std::memcpy(m_byStatusPacket, data + dataLength, tail);
  statusHave = tail;
  m_dwDataReceived = std::min(dataLength, dwDataLength);
  return true;
}

bool CFolvanixInterface::ReadStatusPhase(AnswerReads& answer, BYTE* received, DWORD statusHave,
                                         DWORD& extra) {
  const DWORD remaining = kStatusPacketSize - statusHave;
  if (remaining > 0) {
    // Room beyond the status packet shows a device that sends more than
    // one: a transfer ends at its own length, so a status packet arrives
    // alone.
    DWORD got = answer.Take(received, remaining + kStatusSlack, remaining);
    for (int strays = 0; statusHave == 0 && got >= remaining && !IsPacketStart(received);) {
      if (!DropStray(answer, got, strays)) break;
      got = answer.Take(received, remaining + kStatusSlack, remaining);
    }
    if (got < remaining) {
      FailPhase(L"Detected Read Status Phase failure", true);
      return false;
    }
    // A data packet where the status belongs: the device had a data phase
    // the command did not announce.
    if (statusHave == 0 && IsDataHeader(received)) {
      if (LogOn(LOG_ERROR)) _LogFmtError(L"A data packet of %u bytes came in place of the status", got);
      FailPhase(L"Detected Read Status Phase failure", true);
      return false;
    }
    std::memcpy(m_byStatusPacket + statusHave, received, remaining);
    extra = got - remaining;
  }
  // Only a status packet gives the command's status: any other bytes' 15th
  // would read as a status the device never sent.
  if (!IsStatusPacket(m_byStatusPacket)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"The answer where the status belongs is no status packet");
    FailPhase(L"Detected Read Status Phase failure", true);
    return false;
  }
  return true;
}

// Every read of the answer is queued before the command goes out (the
// data packet's, in two parts when its data goes straight to the caller,
// and the status packet's), so the device answers each phase into a read
// already waiting. A data-out packet goes out with the status read queued.
// Reads the answer turned out not to need are cancelled at the end, and
// whatever they brought is bytes beyond the exchange.
bool CFolvanixInterface::RunPhases(const BYTE* pCdb, DWORD dwCdbLength, BYTE* pBuffer, DWORD dwDataLength,
                                   int direction, std::vector<BYTE>& packet) {
  const bool direct = direction == kDirIn && dwDataLength > kDirectReadLength;
  BYTE status[kStatusReadSize];
  CDevice::ReadQueue queue;  // ends before the buffers it reads into
  AnswerReads answer(*m_pDevice, queue);
  if (direction == kDirIn && direct) {
    queue.Add(m_byDataInHeader, kDataHeaderSize);
    queue.Add(pBuffer, dwDataLength);
  } else if (direction == kDirIn) {
    queue.Add(packet.data(), dwDataLength + kDataHeaderSize);
  }
  if (direction != kDirOut) queue.Add(status, kStatusReadSize);
  DWORD written = 0;
  if (direction == kDirOut)
    written = m_pDevice->Write(m_byCommandPacket, kCommandPacketSize, true);
  else
    written = m_pDevice->WriteBehindReads(m_byCommandPacket, kCommandPacketSize, true, queue);
  if (written != kCommandPacketSize) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"Detected Write Command Phase failure");
    m_pDevice->CancelPipeIo(kWriteDataPipe);
    return false;
  }
  DWORD statusHave = 0;
  if (direction == kDirIn && !ReadDataPhase(answer, pBuffer, dwDataLength, direct, packet, statusHave))
    return false;
  if (direction == kDirOut) {
    const DWORD length = dwDataLength + kDataHeaderSize;
    queue.Add(status, kStatusReadSize);
    written = m_pDevice->WriteBehindReads(packet.data(), length, false, queue);
    if (written == 0) {
      FailPhase(L"Detected Write Data Phase failure", false);
      return false;
    }
    if (LogOn(LOG_INFO)) _LogFmtInfo(L"Actual bytes transferred = %d", written);
  }
  DWORD extra = 0;
  if (!ReadStatusPhase(answer, status, statusHave, extra)) return false;
  extra += answer.Finish();
  if (extra) Resync(extra);
  return true;
}

// ---- DoSCSICommand and its phases ---------------------------------------------------

bool CFolvanixInterface::DoSCSICommand(const BYTE* pCdb, DWORD dwCdbLength, BYTE* pBuffer, DWORD dwDataLength,
                                       int direction, bool bAutoSense) {
  lld::CommandCall trace(*this, L"DoSCSICommand", lld::Trace::kEntryDot);
  std::lock_guard guard(CommandLock());
  bool result = false;
  if (!RefuseCommand(pCdb, dwCdbLength, dwDataLength, direction)) {
    if (DataLogOn(LOG_INFO)) DumpBefore(pCdb, dwCdbLength, pBuffer, dwDataLength, direction);
    if (!AnswerSenseFromCache(pCdb, dwCdbLength, pBuffer, dwDataLength, bAutoSense)) {
      if (direction != kDirNone && (!pBuffer || dwDataLength == 0)) {
        if (LogOn(LOG_WARNING))
          _LogFmtWarn(L"Detected no data condition and incorrect direction flag, correcting");
        direction = kDirNone;
      }
      if (direction == kDirNone) dwDataLength = 0;  // no data phase, whatever length was given
      // An exchange that an exception left half-way (no memory) may have
      // left its answer in the pipe.
      if (m_bExchangeOpen) Resync(0);
      result = RunUntilNotBusy(pCdb, dwCdbLength, pBuffer, dwDataLength, direction, bAutoSense);
    }
  }
  return trace.Return(result);
}

bool CFolvanixInterface::RefuseCommand(const BYTE* pCdb, DWORD dwCdbLength, DWORD dwDataLength,
                                       int direction) {
  if (!m_pDevice) {
    StoreSense(lld::kSenseCannotConnect);
    m_byStatus = kStatusCheckCondition;
    return true;
  }
  // The block field of the command packet holds 12 bytes.
  if (!pCdb || dwCdbLength == 0 || dwCdbLength > kMaxCdbLength) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"DoSCSICommand failed because the command block has %d bytes", dwCdbLength);
    StoreSense(lld::kSenseInvalidCdbField);
    m_byStatus = kStatusCheckCondition;
    return true;
  }
  if (direction != kDirNone && dwDataLength > kMaxDataLength) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(L"DoSCSICommand failed because the data phase has %u bytes", dwDataLength);
    StoreSense(lld::kSenseListLengthError);
    m_byStatus = kStatusCheckCondition;
    return true;
  }
  return false;
}

// REQUEST SENSE right after the transport fetched the sense itself is
// answered from the cache (and reads as false, as the command it explains).
bool CFolvanixInterface::AnswerSenseFromCache(const BYTE* pCdb, DWORD dwCdbLength, BYTE* pBuffer,
                                              DWORD dwDataLength, bool bAutoSense) {
  if (m_bSenseInProgress || m_byStatus != kStatusCheckCondition || !bAutoSense ||
      pCdb[0] != lld::kOpRequestSense)
    return false;
  BYTE copy[kSenseSize];
  std::memcpy(copy, m_bySenseCache, kSenseSize);
  lld::ToWire(copy, kSenseDataFields);
  const DWORD n = std::min(kSenseSize, dwDataLength);
  if (pBuffer && n) std::memcpy(pBuffer, copy, n);
  if (DataLogOn(LOG_INFO) && pBuffer) DumpReceived(pCdb, dwCdbLength, copy, n);
  m_byStatus = kStatusGood;
  return true;
}

void CFolvanixInterface::PreparePackets(const BYTE* pCdb, DWORD dwCdbLength, const BYTE* pBuffer,
                                        DWORD dwDataLength, int direction) {
  std::memset(m_byCommandPacket, 0, sizeof m_byCommandPacket);
  std::memset(m_byStatusPacket, 0, sizeof m_byStatusPacket);
  std::memset(m_byDataOutHeader, 0, sizeof m_byDataOutHeader);
  StoreBe32(m_byCommandPacket, kCommandPacketSize);
  StoreBe16(m_byCommandPacket + 4, 1);
  StoreBe16(m_byCommandPacket + 6, 0x9000);
  std::memcpy(m_byCommandPacket + 12, pCdb, dwCdbLength);
  if (!m_bSenseInProgress) std::memset(m_bySenseCache, 0, sizeof m_bySenseCache);
  m_dwDataReceived = 0;
  // The automatic REQUEST SENSE reuses the buffer: by then this command's
  // data has reached the caller.
  const bool staged = direction == kDirOut || dwDataLength <= kDirectReadLength;
  if (dwDataLength && staged && m_packet.size() < dwDataLength + kDataHeaderSize)
    m_packet.resize(dwDataLength + kDataHeaderSize);
  if (direction == kDirOut) {
    StoreBe32(m_byDataOutHeader, dwDataLength + kDataHeaderSize);
    StoreBe16(m_byDataOutHeader + 4, 2);
    StoreBe16(m_byDataOutHeader + 6, 0xB000);
    std::memcpy(m_packet.data(), m_byDataOutHeader, kDataHeaderSize);
    std::memcpy(m_packet.data() + kDataHeaderSize, pBuffer, dwDataLength);
  }
}

// Exchanges the command until the device is no longer busy, for as long as
// the device time-out at most.
bool CFolvanixInterface::RunUntilNotBusy(const BYTE* pCdb, DWORD dwCdbLength, BYTE* pBuffer,
                                         DWORD dwDataLength, int direction, bool bAutoSense) {
  const DWORD started = GetTickCount();
  for (;;) {
    PreparePackets(pCdb, dwCdbLength, pBuffer, dwDataLength, direction);
    m_bExchangeOpen = true;
    const bool phasesOk = RunPhases(pCdb, dwCdbLength, pBuffer, dwDataLength, direction, m_packet);
    m_bExchangeOpen = false;
    m_byStatus = m_byStatusPacket[15];
    // Exactly the bytes the device sent reach the caller, also for a short
    // read that ends in a check condition.
    if (phasesOk && direction == kDirIn && m_dwDataReceived) {
      if (dwDataLength <= kDirectReadLength) std::memcpy(pBuffer, m_packet.data() + kDataHeaderSize, m_dwDataReceived);
      if (DataLogOn(LOG_INFO)) DumpReceived(pCdb, dwCdbLength, pBuffer, m_dwDataReceived);
    }
    if (m_byStatus == kStatusCheckCondition || !phasesOk) {
      FetchSense(phasesOk, bAutoSense);
      return false;
    }
    if (LogOn(LOG_INFO)) _LogFmtInfo(L"Status Byte: %02X", m_byStatus);
    if (m_byStatus != kStatusBusy) return true;
    // A device that stays busy must not hold the command lock for ever.
    if (GetTickCount() - started >= m_pDevice->GetTimeout()) {
      if (LogOn(LOG_ERROR))
        _LogFmtError(L"DoSCSICommand failed because the scanner stayed busy for %d ms",
                     m_pDevice->GetTimeout());
      StoreSense(lld::kSenseCannotConnect);
      return false;
    }
    if (LogOn(LOG_WARNING)) _LogFmtWarn(L"Scanner busy - trying again...");
    Sleep(10);
  }
}

// After a check condition or a broken exchange: the sense the device gives
// (automatic REQUEST SENSE), and never a success in its place.
void CFolvanixInterface::FetchSense(bool phasesOk, bool bAutoSense) {
  if (LogOn(LOG_WARNING)) _LogFmtWarn(L"Received a check condition status byte.");
  if (bAutoSense && !m_bSenseInProgress) {
    const DWORD dataReceived = m_dwDataReceived;  // the command's, not the sense's
    m_bSenseInProgress = true;
    const bool senseOk = RequestSense(m_bySenseCache);
    // An exchange that broke off never reads as success, even when the
    // device has no sense to give: it is reported as unreachable.
    if ((!senseOk || !phasesOk) && DecodeSense(m_bySenseCache) == errOK) StoreSense(lld::kSenseCannotConnect);
    m_bSenseInProgress = false;
    m_byStatus = kStatusCheckCondition;
    m_dwDataReceived = dataReceived;
  }
  if (DecodeSense(m_bySenseCache) != 1 && LogOn(LOG_ERROR))
    _LogFmtError(L"Calling GetLastError(): %s", GetLastError().c_str());
}

// ---- Protocol log lines -------------------------------------------------------------

void CFolvanixInterface::DumpBefore(const BYTE* pCdb, DWORD dwCdbLength, const BYTE* pBuffer,
                                    DWORD dwDataLength, int direction) {
  std::wstring text = L"Before Sending Command:\n";
  text += direction == kDirIn ? L"(Read Data)\n" : direction == kDirOut ? L"(Write Data)\n" : L"(No Data)\n";
  text += L"Cmd [" + std::to_wstring(dwCdbLength) + L"]: " + Hex(pCdb, dwCdbLength) + L"\n";
  if (direction == kDirOut && pBuffer && dwDataLength)
    text += L"Data [" + std::to_wstring(dwDataLength) + L"]:" + Hex(pBuffer, dwDataLength) + L"\n";
  _LogDataFmtInfo(L"%s", text.c_str());
}

void CFolvanixInterface::DumpReceived(const BYTE* pCdb, DWORD dwCdbLength, const BYTE* pData,
                                      DWORD dwDataLength) {
  std::wstring text = L"After Sending Command:\n(Read Data)\n";
  text += L"Cmd [" + std::to_wstring(dwCdbLength) + L"]: " + Hex(pCdb, dwCdbLength) + L"\n";
  text += L"Data [" + std::to_wstring(dwDataLength) + L"]: " + Hex(pData, dwDataLength);
  _LogDataFmtInfo(L"%s", text.c_str());
}
