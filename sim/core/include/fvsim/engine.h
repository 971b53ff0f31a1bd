// The simulated scanner engine: the device side of the packet protocol,
// without any I/O. The endpoint (scanner.h) feeds it the host's bulk-out
// transfers and sends the bulk-in transfers it answers with.
//
// Protocol, device side: a 24-byte command packet (u32 24, u16 1, u16
// 0x9000, u32 0, the 12-byte command block field), for data-out commands
// then one data-out packet (u32 n + 12, u16 2, u16 0xB000, u32 0, data);
// the answer is, for data-in commands, one data-in packet (same header, at
// most the requested data) and then a 16-byte status packet whose byte 15
// is the status (0 good, 2 check condition, 8 busy). A data-in command
// always gets its data packet, empty when the command fails, so the host
// finds the status behind it. After a check condition the engine keeps
// the sense data for REQUEST SENSE, which hands it over and clears it.
//
// Commands are a table by operation code; tests and later layers add
// their own (AddCommand). Every command received is recorded.
//
// Thread safety: every public call takes the engine's lock; handlers run
// under it and must not call back into the engine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fvsim {

using Bytes = std::vector<std::uint8_t>;

// Fixed-format sense data (18 bytes on the wire).
struct Sense {
  std::uint8_t key = 0;    // low four bits of byte 2
  std::uint8_t asc = 0;    // byte 12
  std::uint8_t ascq = 0;   // byte 13
  std::uint8_t flags = 0;  // high bits of byte 2: 0x20 incorrect length, 0x40 end of medium
  std::uint32_t info = 0;  // bytes 3 to 6, big-endian: the residue of a short read
  Bytes ToBytes() const;
};

// The header in front of a data packet's data.
constexpr std::size_t kDataHeaderSize = 12;

constexpr std::uint8_t kStatusGood = 0;
constexpr std::uint8_t kStatusCheckCondition = 2;
constexpr std::uint8_t kStatusBusy = 8;

enum class DataPhase { kNone, kIn, kOut };

struct CommandRequest {
  Bytes cdb;             // the 12-byte command block field
  std::uint32_t length;  // transfer length the block asks for
  Bytes dataOut;         // data-out commands: the data received
};

struct CommandReply {
  std::uint8_t status = kStatusGood;
  Bytes dataIn;  // data-in commands, after `headroom`; cut to the requested length
  // Bytes at the front of dataIn that are no data: room a handler of large
  // answers leaves for the data packet's header (kDataHeaderSize), so the
  // engine frames its data where it lies instead of copying it again.
  std::size_t headroom = 0;
  Sense sense;  // kept for REQUEST SENSE when status is a check condition
  const std::uint8_t* Data() const { return dataIn.data() + std::min(headroom, dataIn.size()); }
  std::size_t DataSize() const { return dataIn.size() - std::min(headroom, dataIn.size()); }
  static CommandReply Good(Bytes data = {});
  static CommandReply Check(const Sense& sense, Bytes partialData = {});
};

using CommandHandler = std::function<CommandReply(const CommandRequest&)>;
// Transfer length of a command block; by default byte 4 for 6-byte
// blocks (operation codes below 0x20), else bytes 6 to 8.
using LengthRule = std::function<std::uint32_t(const Bytes& cdb)>;

struct RecordedCommand {
  Bytes cdb;      // 12 bytes
  Bytes dataOut;  // data-out commands
  std::uint8_t status = 0;
  std::uint8_t opcode() const { return cdb.empty() ? 0 : cdb[0]; }
};

// Transport faults on demand; each applies to the next commands received.
enum class Fault {
  kSplitData,        // the data-in packet arrives in two transfers
  kJoinStatus,       // the data-in packet and the status packet in one transfer
  kBusy,             // status 8 without executing
  kNoAnswer,         // the command is swallowed: no data, no status
  kStallOut,         // the command packet is refused with a stall of pipe 2
  kStallIn,          // the first bulk-in transfer of the answer stalls pipe 1
  kResetConnection,  // the connection is dropped when the command arrives
  kStaleHandle,      // the connection answers every transfer "stale" (error 5) from now on
  kShortHeader,      // the data-in packet claims a length below its header
  kOverlongTail,     // 20 bytes of junk follow the status packet in the same transfer
  kLengthTooLong,    // the data-in packet claims more data than was asked for
  kCutData,          // the device stops half-way through the data-in packet: the
                     // rest of it and the status never come (the command counts
                     // as executed: a read's data is gone from the device)
  kSplitHeader,      // the data-in packet's first transfer ends inside its header
                     // (its first 5 bytes), the rest follows in a second
  kStrayTransfer,    // a transfer of 20 junk bytes follows the status packet
};

// What the endpoint does with one bulk-out transfer.
struct Reaction {
  std::vector<Bytes> inTransfers;  // bulk-in transfers to queue, in order
  bool stallOut = false;           // refuse this transfer: pipe 2 halts
  bool stallIn = false;            // pipe 1 halts before the transfers are sent
  bool resetConnection = false;    // drop the connection, answer nothing
  bool stale = false;              // from now on answer every transfer "stale"
};

class ScannerEngine {
 public:
  ScannerEngine();

  // Adds or replaces the command of `opcode`.
  void AddCommand(std::uint8_t opcode, DataPhase phase, CommandHandler handler, LengthRule length = {});
  // The handler of `opcode` now in the table (empty when there is none), so
  // a layer that takes over some forms of a command can pass the rest on.
  CommandHandler Handler(std::uint8_t opcode) const;
  // The next `count` commands (of `opcode`, or of any with -1) meet the fault.
  void InjectFault(Fault fault, int count = 1, int opcode = -1);
  // The next command of `opcode` ends in a check condition with `sense`.
  void FailNext(std::uint8_t opcode, const Sense& sense);
  void ClearFaults();

  Reaction OnBulkOut(const std::uint8_t* data, std::size_t length);
  // A new host connection or a reset of pipe 2: a command that waits for
  // its data is forgotten.
  void OnConnect();

  std::vector<RecordedCommand> Record() const;
  void ClearRecord();

 private:
  struct CommandEntry {
    DataPhase phase;
    CommandHandler handler;
    LengthRule length;
  };
  struct PlannedFault {
    Fault fault;
    int count;
    int opcode;
  };

  bool TakeFault(Fault fault, std::uint8_t opcode);
  Reaction Execute(const CommandEntry* entry, const Bytes& cdb, std::uint32_t length, Bytes dataOut);
  Reaction Answer(const CommandEntry* entry, std::uint32_t length, CommandReply reply, std::uint8_t opcode);
  CommandReply RequestSense(const CommandRequest& request);
  CommandReply Inquiry(const CommandRequest& request);

  mutable std::mutex m_lock;
  std::map<std::uint8_t, CommandEntry> m_commands;
  std::vector<PlannedFault> m_faults;
  std::map<std::uint8_t, Sense> m_failNext;
  Sense m_sense;                // of the last check condition, for REQUEST SENSE
  bool m_awaitingData = false;  // a data-out command waits for its data packet
  Bytes m_pendingCdb;
  std::uint32_t m_pendingLength = 0;
  std::vector<RecordedCommand> m_record;
};

// Packet helpers shared with the tests.
Bytes CommandPacket(const Bytes& cdb);
Bytes DataPacket(const Bytes& data);
Bytes StatusPacket(std::uint8_t status);
// The 96-byte Inquiry answer of the model with a firmware revision.
Bytes InquiryAnswer(const std::string& revision);

}  // namespace fvsim
