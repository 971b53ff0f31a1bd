// Case folding of names: a table of ranges, walked by one function.
#include "registry/fold.h"

#include <algorithm>
#include <array>

#include "platform/codec.h"

namespace fvp::registry {
namespace {

// How a range of lower-case characters maps to upper case.
enum class Rule : unsigned char {
  kOffset,   // upper = lower + delta, for every character of the range
  kEvenOdd,  // pairs (upper, lower) at even/odd code points
  kOddEven,  // pairs (upper, lower) at odd/even code points
};

struct Range {
  char32_t first;  // first lower-case character of the range
  char32_t last;   // last one
  Rule rule;
  int delta;  // for kOffset
};

// Sorted by `first`; ranges do not overlap.
constexpr std::array kRanges{
    Range{0x0061, 0x007A, Rule::kOffset, -32},   // a-z
    Range{0x00E0, 0x00F6, Rule::kOffset, -32},   // à-ö
    Range{0x00F8, 0x00FE, Rule::kOffset, -32},   // ø-þ
    Range{0x00FF, 0x00FF, Rule::kOffset, 0x79},  // ÿ -> Ÿ
    Range{0x0101, 0x012F, Rule::kEvenOdd, 0},    // Latin Extended-A (ı and İ are not a pair)
    Range{0x0133, 0x0137, Rule::kEvenOdd, 0},
    Range{0x013A, 0x0148, Rule::kOddEven, 0},
    Range{0x014B, 0x0177, Rule::kEvenOdd, 0},
    Range{0x017A, 0x017E, Rule::kOddEven, 0},
    Range{0x03AC, 0x03AC, Rule::kOffset, -38},   // ά
    Range{0x03AD, 0x03AF, Rule::kOffset, -37},   // έ-ί
    Range{0x03B1, 0x03C1, Rule::kOffset, -32},   // α-ρ
    Range{0x03C2, 0x03C2, Rule::kOffset, -31},   // final ς -> Σ
    Range{0x03C3, 0x03CB, Rule::kOffset, -32},   // σ-ϋ
    Range{0x03CC, 0x03CC, Rule::kOffset, -64},   // ό
    Range{0x03CD, 0x03CE, Rule::kOffset, -63},   // ύ-ώ
    Range{0x0430, 0x044F, Rule::kOffset, -32},   // а-я
    Range{0x0450, 0x045F, Rule::kOffset, -80},   // ѐ-џ
    Range{0x0461, 0x0481, Rule::kEvenOdd, 0},
    Range{0x048B, 0x04BF, Rule::kEvenOdd, 0},
    Range{0x04C2, 0x04CE, Rule::kOddEven, 0},
    Range{0x04CF, 0x04CF, Rule::kOffset, -15},   // ӏ -> Ӏ
    Range{0x04D1, 0x052F, Rule::kEvenOdd, 0},
    Range{0x0561, 0x0586, Rule::kOffset, -48},   // Armenian
    Range{0x1E01, 0x1E95, Rule::kEvenOdd, 0},    // Latin Extended Additional
    Range{0x1EA1, 0x1EFF, Rule::kEvenOdd, 0},
    Range{0xFF41, 0xFF5A, Rule::kOffset, -32},   // full-width a-z
};

}  // namespace

char32_t FoldChar(char32_t c) {
  auto it = std::upper_bound(kRanges.begin(), kRanges.end(), c,
                             [](char32_t value, const Range& r) { return value < r.first; });
  if (it == kRanges.begin()) return c;
  const Range& r = *(it - 1);
  if (c > r.last) return c;
  switch (r.rule) {
    case Rule::kOffset: return static_cast<char32_t>(static_cast<int>(c) + r.delta);
    case Rule::kEvenOdd: return (c % 2 == 1) ? c - 1 : c;
    case Rule::kOddEven: return (c % 2 == 0) ? c - 1 : c;
  }
  return c;
}

std::string FoldName(std::wstring_view name) {
  std::wstring folded(name);
  for (auto& ch : folded) ch = static_cast<wchar_t>(FoldChar(static_cast<char32_t>(ch)));
  return Utf8FromWide(folded);
}

}  // namespace fvp::registry
