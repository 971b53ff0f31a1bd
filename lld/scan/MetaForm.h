// The prepared form of a session's metadata documents: the template's text
// around the elements a block writes, found once, and the values of each
// side's set stream, read once from the session's settings. A block then
// only fills in its own numbers.
//
// Include as "scan/MetaForm.h" (compiled into `lld_core`; built and used by
// lld/scan/MetaData.cpp).
//
// Contract:
// - What a preparation could not do is kept as the reasons it would have
//   logged, so every block logs them again and fails as the first did.
// - The texts are markup already: escaped as the XML store writes a text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace lld {

// The template's elements a block writes, in the order they are written
// (GammaApplied last, after the image end).
enum MetaField : int {
  kEstimateLength,
  kEstimateImageSize,
  kPage,
  kImage,
  kSide,
  kLineOffset,
  kNumberOfLines,
  kByteOffset,
  kNumberOfBytes,
  kScanMode,
  kBytesPerLine,
  kLength,
  kImageSize,
  kXRes,
  kYRes,
  kDocumentSource,
  kImageSource,
  kStream,
  kImageFromTheStream,
  kCompression,
  kPixels,
  kInterleave,
  kAlignment,
  kLineOrder,
  kPixelOrder,
  kPixelGender,
  kBitOrder,
  kBitsPerPixel,
  kWidth,
  kLeft,
  kTop,
  kGammaApplied,
  kMetaFieldCount
};

// The elements an image's end appends to the root.
enum MetaEnd : int { kControlSheet, kPatchCode, kErrorCode, kDescription, kPageWasBlank, kMetaEndCount };

// One element's markup: "<Name>" and "</Name>" around its text, and the
// whole element as the template has it.
struct MetaElement {
  std::wstring open, close, original;
};

// The template as literal text around its fields' elements.
struct MetaTemplate {
  struct Piece {
    std::wstring before;  // literal text, then the element of `field`
    MetaField field;
  };
  UINT resource = 0;                    // the resource it was made from
  std::optional<std::wstring> failure;  // why it could not be made
  std::vector<Piece> pieces;            // in document order
  std::wstring beforeEnd;               // after the last field, up to where an image end appends
  std::wstring tail;                    // the rest: the root's end tag
  std::array<std::optional<MetaElement>, kMetaFieldCount> fields;  // null: not in the template
  std::array<MetaElement, kMetaEndCount> ends;
};

// The values of one side's set stream.
struct MetaStream {
  std::wstring sourceId;                // the document source it was read for
  std::vector<std::wstring> notes;      // reasons logged before it goes on
  std::optional<std::wstring> failure;  // the reason it failed
  bool jpeg = false;
  // The stream's texts (IDs and format), as markup; null where none is
  // written (Interleave for single-channel pixels).
  std::array<std::optional<std::wstring>, kMetaFieldCount> markup;
  std::array<bool, kMetaFieldCount> unwritable{};  // a text XML cannot carry
};

// What a session's blocks share; made on its first block.
struct SessionMeta {
  std::optional<MetaTemplate> form;
  std::optional<MetaStream> sides[2];  // front, back
  // The last block's text and image end, kept for their capacity.
  std::wstring document, imageEnd;
};

}  // namespace lld
