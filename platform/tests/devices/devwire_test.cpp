// Frames of the device wire: every header is checked, boundaries survive
// any split of the stream.
#include "platform/devwire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace wire = fvp::wire;

namespace {

// Builds a raw header of kHeaderSize bytes: the magic little-endian at offset 0, the type
// little-endian at 4, only the low byte of pipe at 6, a zero at 7, the fixed value 7 at 8 and the
// length at 12. Each case can therefore vary just the fields under test.
std::vector<std::uint8_t> Header(std::uint32_t magic, std::uint16_t type, std::uint16_t pipe, std::uint32_t length) {
  std::vector<std::uint8_t> h(wire::kHeaderSize);
  wire::StoreLe32(&h[0], magic);
  h[4] = static_cast<std::uint8_t>(type);
  h[5] = static_cast<std::uint8_t>(type >> 8);
  h[6] = static_cast<std::uint8_t>(pipe);
  h[7] = 0;
  wire::StoreLe32(&h[8], 7);
  wire::StoreLe32(&h[12], length);
  return h;
}

TEST(DevWire, HeadersAreCheckedBeforeUse) {
  struct Case {
    const char* what;
    std::uint32_t magic;
    std::uint16_t type, pipe;
    std::uint32_t length;
    wire::Direction direction;
    bool ok;
  };
  const auto toDev = wire::Direction::kToDevice, toHost = wire::Direction::kToHost;
  // Each row pairs a header with its direction and the verdict DecodeHeader must give. A zero
  // length passes for a bulk out but not for a read request, each type is tied to a direction and
  // a pipe, and kMaxTransfer + 1 is refused.
  const Case cases[] = {
      {"bulk out", wire::kMagic, 1, 2, 100, toDev, true},
      {"empty bulk out", wire::kMagic, 1, 2, 0, toDev, true},
      {"bad magic", 0x12345678, 1, 2, 100, toDev, false},
      {"unknown type", wire::kMagic, 9, 2, 0, toDev, false},
      {"answer sent to the device", wire::kMagic, 0x82, 1, 4, toDev, false},
      {"request sent to the host", wire::kMagic, 2, 1, 4, toHost, false},
      {"bulk out on the in pipe", wire::kMagic, 1, 1, 10, toDev, false},
      {"read request without length", wire::kMagic, 2, 1, 0, toDev, false},
      {"reset of pipe 3", wire::kMagic, 3, 3, 0, toDev, false},
      {"reset with payload", wire::kMagic, 3, 1, 4, toDev, false},
      {"oversized transfer", wire::kMagic, 1, 2, wire::kMaxTransfer + 1, toDev, false},
      {"data answer without status word", wire::kMagic, 0x82, 1, 3, toHost, false},
      {"data answer", wire::kMagic, 0x82, 1, 20, toHost, true},
      {"write answer of wrong size", wire::kMagic, 0x81, 2, 4, toHost, false},
  };
  for (const auto& c : cases) {
    auto bytes = Header(c.magic, c.type, c.pipe, c.length);
    wire::FrameHeader h;
    std::string why;
    // The reason string is printed only when the verdict differs, after the row's label.
    EXPECT_EQ(wire::DecodeHeader(bytes.data(), c.direction, &h, &why), c.ok) << c.what << ": " << why;
  }
}

TEST(DevWire, ParserKeepsBoundariesAcrossAnySplit) {
  std::vector<std::uint8_t> big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Three frames go back to back: a 100000-byte payload, an empty one, and a request carrying the
  // single word 512. A split can then fall inside a header, inside a payload or exactly on a frame
  // boundary.
  auto stream = wire::EncodeFrame(wire::FrameType::kOut, wire::kPipeOut, 1, big.data(), big.size());
  auto second = wire::EncodeFrame(wire::FrameType::kOut, wire::kPipeOut, 2, nullptr, 0);
  auto third = wire::EncodeWordFrame(wire::FrameType::kInRequest, wire::kPipeIn, 3, 512);
  stream.insert(stream.end(), second.begin(), second.end());
  stream.insert(stream.end(), third.begin(), third.end());

  // A 1-byte chunk splits every header, 5 never lines up with a word, 4096 cuts the big payload
  // many times, and stream.size() feeds the stream whole. Each size gets a fresh parser, and Next
  // is drained after every Feed.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    wire::FrameParser parser(wire::Direction::kToDevice);
    std::vector<wire::Frame> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      ASSERT_TRUE(parser.Feed(stream.data() + at, std::min(chunk, stream.size() - at)));
      wire::Frame f;
      while (parser.Next(&f)) frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(frames[0].payload, big);
    EXPECT_EQ(frames[1].header.seq, 2u);
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_EQ(wire::LoadLe32(frames[2].payload.data()), 512u);
  }
}

// The I/O thread receives into the parser and asks it how much the frame
// still lacks, so a large answer arrives in few calls.
TEST(DevWire, ParserTakesBytesReceivedInPlace) {
  std::vector<std::uint8_t> block(300000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 13 + 1);
  auto stream = wire::EncodeWordFrame(wire::FrameType::kIn, wire::kPipeIn, 9, 0, block.data(), block.size());
  auto status = wire::EncodeWordFrame(wire::FrameType::kResetDone, 1, 10, 0);
  stream.insert(stream.end(), status.begin(), status.end());

  wire::FrameParser parser(wire::Direction::kToHost);
  EXPECT_EQ(parser.Wanted(), wire::kHeaderSize);
  std::size_t at = 0;
  // Clamps n to the bytes still unsent, copies them straight into the space the parser hands out,
  // then commits that many. This is why take(stream.size()) delivers exactly the remainder.
  auto take = [&](std::size_t n) {
    n = std::min(n, stream.size() - at);
    std::memcpy(parser.Space(n), stream.data() + at, n);
    at += n;
    return parser.Commit(n);
  };
  ASSERT_TRUE(take(10));
  EXPECT_EQ(parser.Wanted(), wire::kHeaderSize - 10);
  ASSERT_TRUE(take(70000));
  // After 10 + 70000 = 70010 bytes the parser wants only the rest of the first frame: its header,
  // the 4-byte word and the 300000-byte block, or kHeaderSize + 229994. Nothing of the second
  // frame is counted.
  EXPECT_EQ(parser.Wanted(), wire::kHeaderSize + 4 + block.size() - 70010);
  wire::FrameView view;
  EXPECT_FALSE(parser.Next(&view));
  ASSERT_TRUE(take(stream.size()));
  ASSERT_TRUE(parser.Next(&view));
  EXPECT_EQ(view.header.seq, 9u);
  ASSERT_EQ(view.header.length, 4 + block.size());
  // The payload starts with the 4-byte word, so the block is compared from offset 4.
  EXPECT_EQ(std::memcmp(view.payload + 4, block.data(), block.size()), 0);
  ASSERT_TRUE(parser.Next(&view));
  EXPECT_EQ(view.header.type, wire::FrameType::kResetDone);
  EXPECT_FALSE(parser.Next(&view));
}

TEST(DevWire, ParserFailsForGoodOnABadHeader) {
  wire::FrameParser parser(wire::Direction::kToHost);
  auto bad = Header(wire::kMagic, 0x82, 1, 2);  // data answer too short for its status word
  // Once a header is refused the parser stays failed. A well-formed frame fed afterwards is
  // rejected too, and Next yields nothing.
  EXPECT_FALSE(parser.Feed(bad.data(), bad.size()));
  EXPECT_TRUE(parser.Failed());
  auto good = wire::EncodeWordFrame(wire::FrameType::kResetDone, 1, 1, 0);
  EXPECT_FALSE(parser.Feed(good.data(), good.size()));
  wire::Frame f;
  EXPECT_FALSE(parser.Next(&f));
}

}  // namespace
