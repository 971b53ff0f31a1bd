// The device wire: how a still-image device file reaches the process that
// serves the device (the simulator, or later a hardware backend), over a
// Unix domain stream socket.
//
// Contract: the socket carries frames, each a 16-byte little-endian header
// followed by its payload. Every bulk transfer is one frame, so a transfer
// keeps its boundary however the stream splits it (a short transfer ends a
// read exactly as on USB, and a transfer larger than a socket buffer still
// arrives as one). Reset and cancel travel as frames of their own.
//
//   host -> device
//     kOut        pipe 2, seq, payload: the bytes of one bulk-out transfer
//     kInRequest  pipe 1, seq, payload: u32 the most bytes the host takes
//     kResetPipe  pipe, seq, no payload: clear a stall on the pipe
//     kCancel     pipe, seq, no payload: forget the transfer `seq` of the
//                 pipe (seq 0: every transfer of the pipe)
//   device -> host
//     kOutDone    seq, payload: u32 status, u32 bytes taken
//     kIn         seq, payload: u32 status, then the data (at most the
//                 requested length)
//     kResetDone  seq, payload: u32 status
//
// A device answers each transfer at most once; an answer for a transfer
// the host no longer waits for (cancelled) is dropped by the host. Every
// header is checked before its payload is read (magic, known type, pipe,
// payload length against the type and kMaxTransfer); a peer that sends a
// bad frame is disconnected, never trusted further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fvp::wire {

constexpr std::uint32_t kMagic = 0x57445646;  // "FVDW"
constexpr std::size_t kHeaderSize = 16;
// Largest payload a frame may carry; far above any transfer of the device
// protocol, low enough that a bad length cannot exhaust memory.
constexpr std::uint32_t kMaxTransfer = 16u << 20;

constexpr std::uint16_t kPipeIn = 1;   // bulk in, "read data" pipe
constexpr std::uint16_t kPipeOut = 2;  // bulk out, "write data" pipe

enum class FrameType : std::uint16_t {
  kOut = 1,
  kInRequest = 2,
  kResetPipe = 3,
  kCancel = 4,
  kOutDone = 0x81,
  kIn = 0x82,
  kResetDone = 0x83,
};

// Outcome of a transfer as the device reports it.
enum class TransferStatus : std::uint32_t {
  kOk = 0,
  kStall = 1,  // the pipe is halted until reset (ERROR_GEN_FAILURE)
  kStale = 2,  // the device was re-enumerated; this handle is stale (ERROR_ACCESS_DENIED)
};

struct FrameHeader {
  FrameType type = FrameType::kOut;
  std::uint16_t pipe = 0;
  std::uint32_t seq = 0;
  std::uint32_t length = 0;  // payload bytes
};

struct Frame {
  FrameHeader header;
  std::vector<std::uint8_t> payload;
};

// A frame inside a parser's buffer: `header.length` bytes at `payload`,
// valid until the parser is fed again.
struct FrameView {
  FrameHeader header;
  const std::uint8_t* payload = nullptr;
};

// Direction a frame may travel in.
enum class Direction { kToDevice, kToHost };

void EncodeHeader(const FrameHeader& header, std::uint8_t out[kHeaderSize]);
// Checks and decodes a header; on failure `why` says what was wrong.
bool DecodeHeader(const std::uint8_t in[kHeaderSize], Direction direction, FrameHeader* header,
                  std::string* why);

// A whole frame as bytes: header then payload.
std::vector<std::uint8_t> EncodeFrame(FrameType type, std::uint16_t pipe, std::uint32_t seq,
                                      const void* payload, std::size_t length);
// Frames whose payload starts with a u32 (status, or the requested length).
std::vector<std::uint8_t> EncodeWordFrame(FrameType type, std::uint16_t pipe, std::uint32_t seq,
                                          std::uint32_t word, const void* tail = nullptr,
                                          std::size_t tailLength = 0);

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void StoreLe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// Incremental reader: feed it the bytes as the stream delivers them, take
// whole frames out. Once a bad header was seen it stays failed.
class FrameParser {
 public:
  explicit FrameParser(Direction direction) : m_direction(direction) {}

  // Appends received bytes; false when they completed a bad header.
  bool Feed(const void* data, std::size_t length);
  // Room for at least `length` more bytes at the end of the buffer, so a
  // socket can be read straight into it; Commit then appends what came.
  // Both invalidate the views Next gave.
  std::uint8_t* Space(std::size_t length);
  bool Commit(std::size_t length);
  // What the frame being received still lacks (at least a header's worth).
  std::size_t Wanted() const;
  // The next whole frame, without copying its payload; false when none is
  // complete yet.
  bool Next(FrameView* frame);
  // The same, copied out.
  bool Next(Frame* frame);
  bool Failed() const { return m_failed; }
  const std::string& Why() const { return m_why; }

 private:
  bool CheckHead();

  Direction m_direction;
  // Bytes [m_offset, m_size) are unconsumed. Not a vector: growing it must
  // not zero-fill what the socket is about to overwrite.
  std::unique_ptr<std::uint8_t[]> m_buffer;
  std::size_t m_capacity = 0;
  std::size_t m_size = 0;
  std::size_t m_offset = 0;
  bool m_failed = false;
  std::string m_why;
};

// Blocking helpers for stream sockets: the whole buffer or failure (peer
// closed, error). Both retry on EINTR; SendAll never raises SIGPIPE.
bool SendAll(int fd, const void* data, std::size_t length);
bool RecvAll(int fd, void* data, std::size_t length);
// Sends two buffers one after the other, with as few calls as the socket
// allows (frames gathered from several places go out together).
bool SendParts(int fd, const void* first, std::size_t firstLength, const void* second,
               std::size_t secondLength);
// Sends the frame EncodeWordFrame builds, straight from `tail`: image-sized
// answers are not copied into a frame first.
bool SendWordFrame(int fd, FrameType type, std::uint16_t pipe, std::uint32_t seq, std::uint32_t word,
                   const void* tail = nullptr, std::size_t tailLength = 0);
// Reads one frame; false on end of stream, error or a bad frame (`why`).
bool RecvFrame(int fd, Direction direction, Frame* frame, std::string* why);

}  // namespace fvp::wire
