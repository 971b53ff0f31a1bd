// Frames of the device wire (see devwire.h).
#include "platform/devwire.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fvp::wire {
namespace {

void StoreLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t LoadLe16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// What each frame type may carry: its direction, its pipe and its payload.
struct TypeRule {
  FrameType type;
  Direction direction;
  bool anyPipe;          // pipe 1 or 2, else exactly `pipe`
  std::uint16_t pipe;    // 0: not examined
  std::uint32_t minLength;
  std::uint32_t maxLength;
};

constexpr TypeRule kRules[] = {
    {FrameType::kOut, Direction::kToDevice, false, kPipeOut, 0, kMaxTransfer},
    {FrameType::kInRequest, Direction::kToDevice, false, kPipeIn, 4, 4},
    {FrameType::kResetPipe, Direction::kToDevice, true, 0, 0, 0},
    {FrameType::kCancel, Direction::kToDevice, true, 0, 0, 0},
    {FrameType::kOutDone, Direction::kToHost, false, kPipeOut, 8, 8},
    {FrameType::kIn, Direction::kToHost, false, kPipeIn, 4, kMaxTransfer + 4},
    {FrameType::kResetDone, Direction::kToHost, true, 0, 4, 4},
};

}  // namespace

// The header fills bytes 0 through 15 in little-endian order: the magic (0..3), the type (4..5),
// the pipe (6..7), seq (8..11) and the payload length (12..15).
void EncodeHeader(const FrameHeader& header, std::uint8_t out[kHeaderSize]) {
  StoreLe32(out, kMagic);
  StoreLe16(out + 4, static_cast<std::uint16_t>(header.type));
  StoreLe16(out + 6, header.pipe);
  StoreLe32(out + 8, header.seq);
  StoreLe32(out + 12, header.length);
}

// The checks run in this order: magic, known type, direction, pipe, then length. `header` is
// written only when every check passes, and `why` may be null. The sequence number is copied
// without any check.
bool DecodeHeader(const std::uint8_t in[kHeaderSize], Direction direction, FrameHeader* header,
                  std::string* why) {
  auto fail = [&](const char* text) {
    if (why) *why = text;
    return false;
  };
  if (LoadLe32(in) != kMagic) return fail("bad magic");
  const std::uint16_t type = LoadLe16(in + 4);
  const TypeRule* rule = nullptr;
  for (const auto& r : kRules)
    if (static_cast<std::uint16_t>(r.type) == type) rule = &r;
  if (!rule) return fail("unknown frame type");
  if (rule->direction != direction) return fail("frame type sent the wrong way");
  const std::uint16_t pipe = LoadLe16(in + 6);
  // For reset, cancel and reset-done frames the pipe must be kPipeIn or kPipeOut. Every other type
  // must carry exactly the pipe its rule names.
  if (rule->anyPipe ? (pipe != kPipeIn && pipe != kPipeOut) : pipe != rule->pipe) return fail("bad pipe");
  const std::uint32_t length = LoadLe32(in + 12);
  // The bounds are inclusive. For example, a kIn frame needs at least its 4-byte status word and
  // at most kMaxTransfer bytes of data after that word.
  if (length < rule->minLength || length > rule->maxLength) return fail("bad payload length");
  header->type = rule->type;
  header->pipe = pipe;
  header->seq = LoadLe32(in + 8);
  header->length = length;
  return true;
}

std::vector<std::uint8_t> EncodeFrame(FrameType type, std::uint16_t pipe, std::uint32_t seq,
                                      const void* payload, std::size_t length) {
  // The length is stored on the wire as 32 bits. `payload` may be null only when `length` is 0,
  // because the copy is skipped in that case.
  std::vector<std::uint8_t> bytes(kHeaderSize + length);
  EncodeHeader({type, pipe, seq, static_cast<std::uint32_t>(length)}, bytes.data());
  if (length) std::memcpy(bytes.data() + kHeaderSize, payload, length);
  return bytes;
}

std::vector<std::uint8_t> EncodeWordFrame(FrameType type, std::uint16_t pipe, std::uint32_t seq,
                                          std::uint32_t word, const void* tail, std::size_t tailLength) {
  // The payload is the 32-bit word followed by the tail. With no tail the length is 4, which is
  // exactly what a kInRequest's rule allows.
  std::vector<std::uint8_t> bytes(kHeaderSize + 4 + tailLength);
  EncodeHeader({type, pipe, seq, static_cast<std::uint32_t>(4 + tailLength)}, bytes.data());
  StoreLe32(bytes.data() + kHeaderSize, word);
  if (tailLength) std::memcpy(bytes.data() + kHeaderSize + 4, tail, tailLength);
  return bytes;
}

// Returns room for `length` more bytes after the committed data, and the caller fills it and then
// calls Commit. Compacting moves the bytes, so a FrameView payload from Next stays valid only
// until the next Space or Feed.
std::uint8_t* FrameParser::Space(std::size_t length) {
  // Drop what was consumed before growing, so the buffer stays one frame big.
  if (m_offset) {
    std::memmove(m_buffer.get(), m_buffer.get() + m_offset, m_size - m_offset);
    m_size -= m_offset;
    m_offset = 0;
  }
  if (m_capacity - m_size < length) {
    // Growth at least doubles the buffer. For example, capacity 16 holding 16 bytes and asked for
    // 100 grows to max(116, 32) = 116.
    const std::size_t capacity = std::max(m_size + length, m_capacity * 2);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    if (m_size) std::memcpy(grown.get(), m_buffer.get(), m_size);
    m_buffer = std::move(grown);
    m_capacity = capacity;
  }
  return m_buffer.get() + m_size;
}

// Counts written bytes, clamped to the room Space gave. The header at the front is then checked,
// so a bad header fails as soon as its bytes are in, before any payload arrives. Once failed, the
// parser stays failed.
bool FrameParser::Commit(std::size_t length) {
  if (m_failed) return false;
  m_size += std::min(length, m_capacity - m_size);
  return CheckHead();
}

bool FrameParser::Feed(const void* data, std::size_t length) {
  if (m_failed) return false;
  if (length) std::memcpy(Space(length), data, length);
  return Commit(length);
}

// Tells how many bytes to read next: the rest of the header, then the rest of the frame, then a
// header's worth once a whole frame is buffered. For example, with 20 bytes held and a header
// length of 100, it returns kHeaderSize + 100 - 20.
std::size_t FrameParser::Wanted() const {
  const std::size_t have = m_size - m_offset;
  if (have < kHeaderSize) return kHeaderSize - have;
  const std::size_t frame = kHeaderSize + LoadLe32(m_buffer.get() + m_offset + 12);
  return frame > have ? frame - have : kHeaderSize;
}

bool FrameParser::CheckHead() {
  if (m_size - m_offset < kHeaderSize) return true;
  FrameHeader header;
  if (!DecodeHeader(m_buffer.get() + m_offset, m_direction, &header, &m_why)) {
    m_failed = true;
    return false;
  }
  return true;
}

bool FrameParser::Next(FrameView* frame) {
  if (m_failed || m_size - m_offset < kHeaderSize) return false;
  FrameHeader header;
  if (!DecodeHeader(m_buffer.get() + m_offset, m_direction, &header, &m_why)) {
    m_failed = true;
    return false;
  }
  // When the header is good but the payload is not all in yet, this returns false without marking
  // failure, so the caller feeds more bytes and calls again.
  if (m_size - m_offset - kHeaderSize < header.length) return false;
  frame->header = header;
  frame->payload = m_buffer.get() + m_offset + kHeaderSize;
  // Consuming a frame only advances the offset. The payload stays in place until Space compacts
  // the buffer.
  m_offset += kHeaderSize + header.length;
  CheckHead();  // a bad header behind a good frame fails the next call
  return true;
}

bool FrameParser::Next(Frame* frame) {
  FrameView view;
  if (!Next(&view)) return false;
  frame->header = view.header;
  // Copies the payload out of the buffer, so the Frame outlives later feeds.
  frame->payload.assign(view.payload, view.payload + view.header.length);
  return true;
}

bool SendAll(int fd, const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A return of 0 or
    // any error other than EINTR ends with false.
    const ssize_t n = ::send(fd, p, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendWordFrame(int fd, FrameType type, std::uint16_t pipe, std::uint32_t seq, std::uint32_t word,
                   const void* tail, std::size_t tailLength) {
  std::uint8_t head[kHeaderSize + 4];
  // The header and the word share one stack buffer, and the tail goes out as the second part of
  // the same sendmsg.
  EncodeHeader({type, pipe, seq, static_cast<std::uint32_t>(4 + tailLength)}, head);
  StoreLe32(head + kHeaderSize, word);
  return SendParts(fd, head, sizeof head, tail, tail ? tailLength : 0);
}

bool SendParts(int fd, const void* first, std::size_t firstLength, const void* second,
               std::size_t secondLength) {
  // With nothing to send, this returns true without a system call.
  if (firstLength + secondLength == 0) return true;
  iovec parts[2] = {{const_cast<void*>(first), firstLength}, {const_cast<void*>(second), secondLength}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  while (message.msg_iovlen) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Step over what went out, whole parts first.
    auto left = static_cast<std::size_t>(n);
    // For example, with parts of 20 and 100 bytes and a send of 50, the first part is stepped
    // over, leaving 30. The second part then starts 30 bytes in with 70 left. Empty parts are
    // stepped over at once.
    while (message.msg_iovlen && left >= message.msg_iov->iov_len) {
      left -= message.msg_iov->iov_len;
      ++message.msg_iov;
      --message.msg_iovlen;
    }
    if (message.msg_iovlen) {
      message.msg_iov->iov_base = static_cast<std::uint8_t*>(message.msg_iov->iov_base) + left;
      message.msg_iov->iov_len -= left;
    }
  }
  return true;
}

bool RecvAll(int fd, void* data, std::size_t length) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (length) {
    const ssize_t n = ::recv(fd, p, length, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the peer closed, which counts as failure just like an error.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool RecvFrame(int fd, Direction direction, Frame* frame, std::string* why) {
  std::uint8_t head[kHeaderSize];
  if (!RecvAll(fd, head, sizeof head)) {
    if (why) *why = "connection closed";
    return false;
  }
  // The header is judged before the payload is sized, so the resize below never exceeds the type's
  // maxLength. `frame->header` changes only if decoding succeeds.
  if (!DecodeHeader(head, direction, &frame->header, why)) return false;
  frame->payload.resize(frame->header.length);
  if (frame->header.length && !RecvAll(fd, frame->payload.data(), frame->header.length)) {
    if (why) *why = "connection closed inside a frame";
    return false;
  }
  return true;
}

}  // namespace fvp::wire
