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

}  // namespace
