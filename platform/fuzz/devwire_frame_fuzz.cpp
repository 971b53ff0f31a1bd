// The device wire's frame parser on a stream a peer could send, fed in the
// pieces the input picks, in either direction: every frame it hands out
// lies inside what was fed and has a header that passes the checks, and
// once it failed it stays failed.
//
// Input: a flag byte (bit 0: frames to the host; bits 1-7 the piece size
// seed), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/devwire.h"

using namespace fvp::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Direction direction = (data[0] & 1) ? Direction::kToHost : Direction::kToDevice;
  const std::size_t piece = (data[0] >> 1) + 1;
  ++data;
  --size;

  FrameParser parser(direction);
  std::size_t fed = 0, taken = 0;
  bool failed = false;
  for (std::size_t offset = 0; offset < size;) {
    const std::size_t n = std::min(piece, size - offset);
    // Alternate between the two ways in: Feed, and Space/Commit.
    bool ok;
    if ((offset / piece) % 2 == 0) {
      ok = parser.Feed(data + offset, n);
    } else {
      std::uint8_t* room = parser.Space(n);
      std::memcpy(room, data + offset, n);
      ok = parser.Commit(n);
    }
    offset += n;
    fed += n;
    if (!ok || parser.Failed()) {
      if (parser.Why().empty()) std::abort();
      failed = true;
      break;
    }
    if (parser.Wanted() == 0) std::abort();
    FrameView frame;
    while (parser.Next(&frame)) {
      taken += kHeaderSize + frame.header.length;
      if (taken > fed || frame.header.length > kMaxTransfer + 4) std::abort();
      // The header must encode back to bytes that decode to itself.
      std::uint8_t bytes[kHeaderSize];
      EncodeHeader(frame.header, bytes);
      FrameHeader again;
      std::string why;
      if (!DecodeHeader(bytes, direction, &again, &why) || again.type != frame.header.type ||
          again.length != frame.header.length || again.seq != frame.header.seq)
        std::abort();
      if (frame.header.length) {
        volatile std::uint8_t sink = frame.payload[0] ^ frame.payload[frame.header.length - 1];
        (void)sink;
      }
    }
  }
  if (failed && parser.Feed(data, 0) && !parser.Failed()) std::abort();
  return 0;
}
