// Merging a client's settings request into the settings model
// (CQRNScannerSettingsBase::SetCurrent), and the number rules of its Range
// check.
//
// Include as "settings/SettingsMerge.h" (link `lld_settings`).
//
// Contract of SetCurrent(request):
// - The request is a settings document, whole or in part, rooted at
//   Scanner. Each Enum, List, Range, Frame, Gamma/EightBit,
//   Matrix/TwelveBitMatrix and PrinterEscString of it (in that order of
//   sections, each in document order) is found in the supported document by
//   its node path; nodes the supported document lacks are skipped.
// - Module settings of the request (an element carrying ModuleID, and all
//   it holds) are skipped: their node paths are those of the driver's own
//   settings, so sending back a whole supported document unchanged must not
//   overwrite the driver's values with the module's.
// - Result (an LLDError value): errOK when every value was taken as sent;
//   errValueAdjusted when the request was applied with at least one value
//   replaced by an allowed one; errInvalidXml when the request does not
//   parse, an Enum or List of it is malformed, or an ID of it holds a double
//   quote (IDs become XPath string literals); errInvalidXmlValue when a
//   gamma table or matrix does not parse; errDriverCrashed when the
//   supported document lacks what a check needs, or the write-back or the
//   rebuild of the current document failed.
// - Only errOK and errValueAdjusted change anything: checks and writes go
//   to a copy of the supported document, which replaces it only together
//   with a successful rebuild (CommitSupported). Any other result leaves the
//   supported and current documents, the device records and the stored
//   sleep and power-off times exactly as they were.
// - The sleep and power-off times of the merged document go to
//   SetSleepTimeout/SetOffTimeout only with errOK: an adjusted request is
//   sent back to its client, and nothing of it reaches the device until it
//   is accepted as sent, so the stored times keep telling what the device
//   has.
// - After a successful merge the supported document holds no module
//   settings until the next Reset.
#pragma once

#include <string>

#include "platform/types.h"

namespace settings_merge {

// A Range number in millionths.
struct RangeNumber {
  // Rounded to the nearest millionth (halves away from zero); saturated at
  // the 64-bit limits, which "inf" and "-inf" also give. 0 when the text
  // does not begin with a number ("abc", "nan", "0x1F" reads as 0).
  INT64 millionths = 0;
  // The whole text is a plain decimal number: blanks around, an optional
  // sign, digits with at most one ".", nothing else. Only such a text can
  // be stored as sent; any other one is replaced (exponents included, which
  // integer readers of the document would misread).
  bool plain = false;
};

// Reads a Range text in the "C" locale, exactly (no binary rounding).
RangeNumber ReadRangeNumber(const wchar_t* text);

// The text an adjusted Range value is written as: with a whole minimum and
// a whole step the whole part ("%I64d"); else fixed point with the larger of
// the step's decimals and the decimals of the minimum's fraction (a whole
// minimum counting as 6), at least one, the value rounded down to them.
std::wstring FormatRangeValue(INT64 value, INT64 minimum, INT64 step);

// The value a Range takes for `value`: itself when it lies in [minimum,
// maximum] on the grid minimum + k * step (a step of 0 or less has no
// grid); else minimum when below, maximum when above, or the grid point
// below it.
INT64 AllowedRangeValue(INT64 value, INT64 minimum, INT64 maximum, INT64 step);

}  // namespace settings_merge
