// The simulated engine's packet protocol and its basic commands (see engine.h).
//
// Divisions: packets and replies; the command table and its faults; a bulk-out
// transfer and its answer; basic commands.
#include "fvsim/engine.h"

#include <algorithm>
#include <cstring>

#include "fvsim/device_ids.h"
#include "wire.h"

namespace fvsim {
namespace {

// ---- Packets and replies --------------------------------------------------------------
constexpr std::size_t kCommandPacketSize = 24;
// A status packet carries the status in its last byte.
constexpr std::size_t kStatusPacketSize = 16;
// The CDB occupies 12 bytes starting at byte 12 of the 24-byte command packet.
constexpr std::size_t kCdbField = 12;

using wire::GetBe16;
using wire::GetBe32;
using wire::PutBe16;
using wire::PutBe32;

// Opcodes below 0x20 (6-byte CDBs) take their length from byte 4; others use 24 bits from bytes 6
// to 8, so bytes 00 10 00 give 4096.
std::uint32_t DefaultLength(const Bytes& cdb) {
  if (cdb[0] < 0x20) return cdb[4];
  return (std::uint32_t{cdb[6]} << 16) | (std::uint32_t{cdb[7]} << 8) | cdb[8];
}

// Conditions the engine reports about the packets themselves.
constexpr Sense kBadPacket{0x5, 0x1A, 0x00};      // parameter list length error
constexpr Sense kInvalidOpcode{0x5, 0x20, 0x00};  // invalid command operation code

}  // namespace

Bytes Sense::ToBytes() const {
  Bytes b(18, 0);
  b[0] = 0x70;
  // The key fills the low nibble and the flags the high one, so a flags value of 0x60 with key 0
  // gives 0x60; info goes in bytes 3 to 6 and the additional length is 10.
  b[2] = static_cast<std::uint8_t>((key & 0x0F) | (flags & 0xF0));
  PutBe32(&b[3], info);
  b[7] = 10;
  b[12] = asc;
  b[13] = ascq;
  return b;
}

CommandReply CommandReply::Good(Bytes data) {
  CommandReply r;
  r.dataIn = std::move(data);
  return r;
}

CommandReply CommandReply::Check(const Sense& sense, Bytes partialData) {
  CommandReply r;
  r.status = kStatusCheckCondition;
  r.sense = sense;
  // Partial data still goes into a data packet ahead of the check status when the command reads
  // data.
  r.dataIn = std::move(partialData);
  return r;
}

Bytes CommandPacket(const Bytes& cdb) {
  Bytes p(kCommandPacketSize, 0);
  // Total length 24, type 1, code 0x9000: the fields OnBulkOut checks before taking a command; a
  // longer CDB is cut to 12 bytes.
  PutBe32(&p[0], kCommandPacketSize);
  PutBe16(&p[4], 1);
  PutBe16(&p[6], 0x9000);
  std::memcpy(&p[12], cdb.data(), std::min(cdb.size(), kCdbField));
  return p;
}

namespace {
// An image block is copied once, into its packet, and never zero-filled.
Bytes DataPacketOf(const std::uint8_t* data, std::size_t n) {
  Bytes p;
  p.reserve(kDataHeaderSize + n);
  p.resize(kDataHeaderSize);
  // The header gives the packet's whole length (header plus `n`), type 2 and code 0xB000.
  PutBe32(&p[0], static_cast<std::uint32_t>(kDataHeaderSize + n));
  PutBe16(&p[4], 2);
  PutBe16(&p[6], 0xB000);
  p.insert(p.end(), data, data + n);
  return p;
}
// The data packet around the `n` bytes that follow the header's room in
// `room`: framed where they lie.
Bytes DataPacketInPlace(Bytes room, std::size_t n) {
  // The data already sits after the header's room; resizing cuts it to the `n` bytes the host
  // asked for, and the header bytes are zeroed first because the room may hold anything.
  room.resize(kDataHeaderSize + n);
  std::fill_n(room.begin(), kDataHeaderSize, 0);
  PutBe32(&room[0], static_cast<std::uint32_t>(kDataHeaderSize + n));
  PutBe16(&room[4], 2);
  PutBe16(&room[6], 0xB000);
  return room;
}
}  // namespace

Bytes DataPacket(const Bytes& data) { return DataPacketOf(data.data(), data.size()); }

Bytes StatusPacket(std::uint8_t status) {
  Bytes p(kStatusPacketSize, 0);
  PutBe32(&p[0], kStatusPacketSize);
  PutBe16(&p[4], 3);
  PutBe16(&p[6], 0xC000);
  p[15] = status;
  return p;
}

// ---- The command table and its faults -------------------------------------------------
ScannerEngine::ScannerEngine() {
  // None of these defaults has a length rule, so their lengths come from DefaultLength.
  m_commands[wire::kOpTestUnitReady] = {
      DataPhase::kNone, [](const CommandRequest&) { return CommandReply::Good(); }, {}};
  m_commands[wire::kOpRequestSense] = {
      DataPhase::kIn, [this](const CommandRequest& r) { return RequestSense(r); }, {}};
  m_commands[wire::kOpInquiry] = {DataPhase::kIn, [this](const CommandRequest& r) { return Inquiry(r); }, {}};
}

void ScannerEngine::AddCommand(std::uint8_t opcode, DataPhase phase, CommandHandler handler,
                               LengthRule length) {
  std::lock_guard guard(m_lock);
  // Replaces any entry already there for the opcode, including the built-in ones.
  m_commands[opcode] = {phase, std::move(handler), std::move(length)};
}

CommandHandler ScannerEngine::Handler(std::uint8_t opcode) const {
  std::lock_guard guard(m_lock);
  auto found = m_commands.find(opcode);
  // Returns a copy, or an empty handler, so a caller can keep the handler it is about to replace
  // and pass commands on to it.
  return found == m_commands.end() ? CommandHandler{} : found->second.handler;
}

void ScannerEngine::InjectFault(Fault fault, int count, int opcode) {
  std::lock_guard guard(m_lock);
  // An opcode below 0 matches every command.
  m_faults.push_back({fault, count, opcode});
}

void ScannerEngine::FailNext(std::uint8_t opcode, const Sense& sense) {
  std::lock_guard guard(m_lock);
  // One pending failure per opcode; a later call replaces it, and it is used up by the next
  // command with that opcode.
  m_failNext[opcode] = sense;
}

void ScannerEngine::ClearFaults() {
  std::lock_guard guard(m_lock);
  m_faults.clear();
  m_failNext.clear();
}

void ScannerEngine::OnConnect() {
  std::lock_guard guard(m_lock);
  // Drops any data phase still awaited, so the next bulk-out is read as a command.
  m_awaitingData = false;
}

std::vector<RecordedCommand> ScannerEngine::Record() const {
  std::lock_guard guard(m_lock);
  return m_record;
}

void ScannerEngine::ClearRecord() {
  std::lock_guard guard(m_lock);
  m_record.clear();
}

bool ScannerEngine::TakeFault(Fault fault, std::uint8_t opcode) {
  for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
    if (it->fault != fault || (it->opcode >= 0 && it->opcode != opcode)) continue;
    // The first matching fault in injection order is used; each use takes one from its count, and
    // the fault is erased once that reaches zero, so a count of 3 fires on three commands.
    if (--it->count <= 0) m_faults.erase(it);
    return true;
  }
  return false;
}

// ---- A bulk-out transfer and its answer -----------------------------------------------
Reaction ScannerEngine::OnBulkOut(const std::uint8_t* data, std::size_t length) {
  std::lock_guard guard(m_lock);
  // The transfer after a data-out command is its data packet.
  if (m_awaitingData) {
    m_awaitingData = false;
    const Bytes cdb = m_pendingCdb;
    const CommandEntry* entry = &m_commands.at(cdb[0]);
    // A data-out packet must carry exactly what its header claims.
    if (length < kDataHeaderSize || GetBe32(data) != length || GetBe16(data + 4) != 2 ||
        GetBe16(data + 6) != 0xB000) {
      m_record.push_back({cdb, Bytes(data, data + length), kStatusCheckCondition});
      return Answer(entry, 0, CommandReply::Check(kBadPacket), cdb[0]);
    }
    // The handler gets the CDB's transfer length together with however much data actually came.
    return Execute(entry, cdb, m_pendingLength, Bytes(data + kDataHeaderSize, data + length));
  }

  // The data phase of a command already refused (or taking no data) is
  // taken in with that refusal; answering it would put a second status
  // packet ahead of the next command's answer.
  if (length >= kDataHeaderSize && GetBe32(data) == length && GetBe16(data + 4) == 2 &&
      GetBe16(data + 6) == 0xB000)
    return {};

  // Anything else must be a well-formed command packet; a malformed one is recorded with a zero
  // CDB and answered with status only.
  if (length != kCommandPacketSize || GetBe32(data) != kCommandPacketSize || GetBe16(data + 4) != 1 ||
      GetBe16(data + 6) != 0x9000) {
    m_record.push_back({Bytes(kCdbField, 0), Bytes(data, data + length), kStatusCheckCondition});
    return Answer(nullptr, 0, CommandReply::Check(kBadPacket), 0);
  }
  const Bytes cdb(data + 12, data + 12 + kCdbField);
  const std::uint8_t opcode = cdb[0];

  Reaction early;
  // At most one of these faults is taken per command, in this order; each one answers nothing.
  if (TakeFault(Fault::kStallOut, opcode))
    early.stallOut = true;
  else if (TakeFault(Fault::kResetConnection, opcode))
    early.resetConnection = true;
  else if (TakeFault(Fault::kStaleHandle, opcode))
    early.stale = true;
  if (early.stallOut || early.resetConnection || early.stale) return early;

  auto found = m_commands.find(opcode);
  // An unknown opcode gets a bare check status and sets invalid opcode as the sense, even when the
  // host expected data.
  if (found == m_commands.end()) {
    m_record.push_back({cdb, {}, kStatusCheckCondition});
    m_sense = kInvalidOpcode;
    Reaction r;
    r.inTransfers.push_back(StatusPacket(kStatusCheckCondition));
    return r;
  }
  const CommandEntry* entry = &found->second;
  const std::uint32_t transfer = entry->length ? entry->length(cdb) : DefaultLength(cdb);
  // A data-out command with a nonzero length waits for its data packet and answers nothing yet;
  // with length 0 it runs at once with no data.
  if (entry->phase == DataPhase::kOut && transfer > 0) {
    m_awaitingData = true;
    m_pendingCdb = cdb;
    m_pendingLength = transfer;
    return {};
  }
  return Execute(entry, cdb, transfer, {});
}

Reaction ScannerEngine::Execute(const CommandEntry* entry, const Bytes& cdb, std::uint32_t length,
                                Bytes dataOut) {
  const std::uint8_t opcode = cdb[0];
  // The command is recorded with status 0xFF and nothing is sent; the handler does not run.
  if (TakeFault(Fault::kNoAnswer, opcode)) {
    m_record.push_back({cdb, std::move(dataOut), 0xFF});
    return {};
  }
  CommandReply reply;
  // A busy fault takes precedence over FailNext and the handler, and neither of them runs.
  if (TakeFault(Fault::kBusy, opcode)) {
    reply.status = kStatusBusy;
  } else if (auto failing = m_failNext.find(opcode); failing != m_failNext.end()) {
    reply = CommandReply::Check(failing->second);
    m_failNext.erase(failing);
  } else {
    // The handler runs with the engine's lock held, which is why device handlers take their own
    // locks inside it.
    reply = entry->handler(CommandRequest{cdb, length, dataOut});
  }
  m_record.push_back({cdb, std::move(dataOut), reply.status});
  return Answer(entry, length, std::move(reply), opcode);
}

Reaction ScannerEngine::Answer(const CommandEntry* entry, std::uint32_t length, CommandReply reply,
                               std::uint8_t opcode) {
  // A check condition sets the sense for the next REQUEST SENSE; other statuses leave the previous
  // sense unchanged.
  if (reply.status == kStatusCheckCondition) m_sense = reply.sense;
  Reaction r;
  r.stallIn = TakeFault(Fault::kStallIn, opcode);
  const Bytes status = StatusPacket(reply.status);
  // Status alone when there is no command, no data-in phase or a zero allocation.
  if (!entry || entry->phase != DataPhase::kIn || length == 0) {
    r.inTransfers.push_back(status);
    if (TakeFault(Fault::kOverlongTail, opcode)) r.inTransfers.back().resize(kStatusPacketSize + 20, 0xEE);
    if (TakeFault(Fault::kStrayTransfer, opcode)) r.inTransfers.emplace_back(20, 0xEE);
    return r;
  }
  // At most the allocation: a 96-byte reply to a 36-byte request sends 36. A busy reply sends an
  // empty data packet.
  const std::size_t n = reply.status == kStatusBusy ? 0 : std::min<std::size_t>(reply.DataSize(), length);
  // A reply built with header room is framed in place rather than copied.
  Bytes packet = reply.headroom == kDataHeaderSize ? DataPacketInPlace(std::move(reply.dataIn), n)
                                                   : DataPacketOf(reply.Data(), n);
  if (TakeFault(Fault::kShortHeader, opcode)) PutBe32(&packet[0], 8);
  if (TakeFault(Fault::kLengthTooLong, opcode)) PutBe32(&packet[0], length + kDataHeaderSize + 64);
  // The packet is cut to half its data and no status is sent.
  if (TakeFault(Fault::kCutData, opcode)) {
    packet.resize(kDataHeaderSize + n / 2);
    r.inTransfers.push_back(std::move(packet));
    return r;
  }

  const bool join = TakeFault(Fault::kJoinStatus, opcode);
  const bool splitHeader = TakeFault(Fault::kSplitHeader, opcode);
  // A pending split-data fault is only checked when no header split was taken, and it needs at
  // least 2 data bytes.
  const bool split =
      splitHeader || (TakeFault(Fault::kSplitData, opcode) && packet.size() > kDataHeaderSize + 1);
  if (split) {
    constexpr std::size_t kInsideHeader = 5;
    const std::size_t half =
        splitHeader ? kInsideHeader : kDataHeaderSize + (packet.size() - kDataHeaderSize) / 2;
    r.inTransfers.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(half));
    r.inTransfers.emplace_back(packet.begin() + static_cast<std::ptrdiff_t>(half), packet.end());
  } else {
    r.inTransfers.push_back(std::move(packet));
  }
  // Joining appends the status to the last data transfer instead of sending it separately.
  if (join) {
    r.inTransfers.back().insert(r.inTransfers.back().end(), status.begin(), status.end());
  } else {
    r.inTransfers.push_back(status);
  }
  if (TakeFault(Fault::kOverlongTail, opcode))
    r.inTransfers.back().insert(r.inTransfers.back().end(), 20, 0xEE);
  if (TakeFault(Fault::kStrayTransfer, opcode)) r.inTransfers.emplace_back(20, 0xEE);
  return r;
}

// ---- Basic commands -------------------------------------------------------------------
CommandReply ScannerEngine::RequestSense(const CommandRequest&) {
  Bytes sense = m_sense.ToBytes();
  // The sense is reported once and then reset.
  m_sense = Sense{};
  return CommandReply::Good(std::move(sense));
}

Bytes InquiryAnswer(const std::string& revision) {
  Bytes answer(96, 0);
  answer[0] = 0x06;  // processor-type peripheral: a scanner
  answer[2] = 0x02;
  answer[3] = 0x02;
  // Byte 4 gives the 91 bytes that follow it; a revision shorter than 4 characters leaves zeros.
  answer[4] = 96 - 5;
  std::memcpy(&answer[8], kInquiryVendor, 8);
  std::memcpy(&answer[16], kInquiryProduct, 16);
  std::memcpy(&answer[32], revision.data(), std::min<std::size_t>(4, revision.size()));
  return answer;
}

CommandReply ScannerEngine::Inquiry(const CommandRequest&) {
  // The engine's own inquiry uses the fixed revision; the simulated device replaces this entry
  // with its own.
  return CommandReply::Good(InquiryAnswer(kFirmwareRevision));
}

}  // namespace fvsim
