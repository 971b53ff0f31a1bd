// fv2650scan's images as they are gathered: a device (or a driver) that
// sends more than an image's window holds is stopped, whatever it sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scan_common.h"

namespace {

std::string Meta(const std::string& format, const std::string& rest) {
  return "<Result><Address><Page>3</Page><Side>Back</Side></Address><Format>" + format + "</Format>" + rest +
         "</Result>";
}

TEST(ImageBound, IsTheWindowAndAQuarterTwiceThatForJpeg) {
  const struct {
    std::string meta;
    std::uint64_t bound;
  } cases[] = {
      // 1000 bytes a line, 2000 lines (the larger of the length and the estimate).
      {Meta("<Compression>None</Compression><BytesPerLine>1000</BytesPerLine>",
            "<ImageDimensions><Length>1500</Length></ImageDimensions><EstimateLength>2000</EstimateLength>"),
       2500000},
      {Meta("<Compression>JPG</Compression>", "<EstimateImageSize>1000000</EstimateImageSize>"), 2500000},
      // Values beyond a LONG are capped, so nothing wraps round to a small bound.
      {Meta("<Compression>JPG</Compression><BytesPerLine>18446744073709551615</BytesPerLine>",
            "<EstimateLength>4294967295</EstimateLength>"),
       2 * (0x7FFFFFFFull * 0x7FFFFFFF + 0x7FFFFFFFull * 0x7FFFFFFF / 4)},
      {Meta("<Compression>None</Compression>", ""), 0},  // no window
      {"not a document", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(fvscan::ImageBound(fvscan::Xml(c.meta)), c.bound) << c.meta;
}

TEST(AppendBlock, StopsAtTheBoundAndKeepsWhatCameBefore) {
  const fvscan::Xml meta(Meta("<BytesPerLine>100</BytesPerLine>", "<EstimateLength>8</EstimateLength>"));
  std::vector<BYTE> image;
  const std::vector<BYTE> block(600, 7);
  std::string error;
  ASSERT_TRUE(fvscan::AppendBlock(&image, block.data(), 400, meta, &error));
  ASSERT_TRUE(fvscan::AppendBlock(&image, block.data(), 600, meta, &error)) << "1000 bytes: the bound itself";
  ASSERT_TRUE(fvscan::AppendBlock(&image, nullptr, 0, meta, &error)) << "a boundary alone";
  EXPECT_FALSE(fvscan::AppendBlock(&image, block.data(), 1, meta, &error));
  EXPECT_EQ(error,
            "page 3 Back is larger than its window allows (more than 1000 bytes): the scanner sent too much");
  EXPECT_EQ(image.size(), 1000u);

  // The first block sizes the image once from its geometry (100 x 9 lines),
  // for both of the tool's paths.
  const fvscan::Xml sized(
      Meta("<BytesPerLine>100</BytesPerLine>", "<ImageDimensions><Length>9</Length></ImageDimensions>"));
  std::vector<BYTE> presized;
  ASSERT_TRUE(fvscan::AppendBlock(&presized, block.data(), 100, sized, &error));
  EXPECT_GE(presized.capacity(), 900u);

  const fvscan::Xml none(Meta("", ""));
  EXPECT_FALSE(fvscan::AppendBlock(&image, block.data(), 1, none, &error));
  EXPECT_EQ(error, "the metadata of page 3 Back names no image size");
}


// The document beside an image is its last block's with the whole image's
// address; everything else stays byte for byte.
TEST(ImageDocument, IsTheLastBlocksWithTheWholeImagesAddress) {
  auto block = [](int lineOffset, int lines, int byteOffset, int bytes, const std::string& end) {
    return "<Result>\n  <Address>\n    <Page>1</Page>\n    <LineOffset>" + std::to_string(lineOffset) +
           "</LineOffset>\n    <NumberOfLines>" + std::to_string(lines) + "</NumberOfLines>\n    <ByteOffset>" +
           std::to_string(byteOffset) + "</ByteOffset>\n    <NumberOfBytes>" + std::to_string(bytes) +
           "</NumberOfBytes>\n  </Address>\n  <ImageDimensions><Length>" + end + "</Length></ImageDimensions>\n</Result>";
  };
  fvscan::ImageDocument document;
  document.Add(fvscan::Xml(block(0, 981, 0, 4190832, "0")), 4190832);
  document.Add(fvscan::Xml(block(981, 669, 4190832, 2857968, "1650")), 2857968);
  EXPECT_EQ(document.Of(block(981, 669, 4190832, 2857968, "1650")), block(0, 1650, 0, 7048800, "1650"));
  // One block: its own document.
  fvscan::ImageDocument single;
  single.Add(fvscan::Xml(block(0, 10, 0, 100, "10")), 100);
  EXPECT_EQ(single.Of(block(0, 10, 0, 100, "10")), block(0, 10, 0, 100, "10"));

  // A JPEG stream counts no lines: the element stays away, the bytes add up.
  const std::string jpeg = "<Result><Address><LineOffset>500</LineOffset><ByteOffset>500</ByteOffset>"
                           "<NumberOfBytes>300</NumberOfBytes></Address></Result>";
  fvscan::ImageDocument stream;
  stream.Add(fvscan::Xml("<Result><Address><LineOffset>0</LineOffset><ByteOffset>0</ByteOffset>"
                         "<NumberOfBytes>500</NumberOfBytes></Address></Result>"),
             500);
  stream.Add(fvscan::Xml(jpeg), 300);
  EXPECT_EQ(stream.Of(jpeg), "<Result><Address><LineOffset>0</LineOffset><ByteOffset>0</ByteOffset>"
                             "<NumberOfBytes>800</NumberOfBytes></Address></Result>");
  // An element with attributes keeps them; an empty one is left alone.
  fvscan::ImageDocument odd;
  odd.Add(fvscan::Xml("<Result><Address><LineOffset>7</LineOffset></Address></Result>"), 1);
  EXPECT_EQ(odd.Of("<Result><Address><LineOffset a=\"1\">9</LineOffset><ByteOffset/></Address></Result>"),
            "<Result><Address><LineOffset a=\"1\">7</LineOffset><ByteOffset/></Address></Result>");
}

}  // namespace
