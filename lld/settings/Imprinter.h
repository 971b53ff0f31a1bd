// The imprinters: the selected Imprinter items of the supported-settings
// document become ImprinterParams blocks, and their text template
// (ImprinterTemplate, the item's PrinterEscString) becomes the line the
// device prints, with its escape sequences for counters, dates and times.
//
// Include as "settings/Imprinter.h" (link `lld_settings`).
//
// ImprinterTemplate: at most 72 characters of Windows-1252 text, literal
// characters and tokens in braces, matched exactly (case-sensitive):
//   {FN}           product name       {Mach}       computer name
//   {User}         user name          {#_b}        counter: 1B 00 + 8 digits
//   {#0b}          counter with leading zeros: 1B 01 + 8 digits
//   {YY/MM/DD}     1B 10              {YYYY/MM/DD} 1B 11
//   {MM/DD/YY}     1B 12              {DD MMM., YYYY} 1B 13
//   {HH:mm}        1B 20              {HH:mm:ss}   1B 21
// A counter's digits are its start as seven decimal digits with leading
// zeros, then its step as one. The device fills in dates and times.
// Any other text in braces is copied as it stands; a template that ends
// inside braces drops that last token.
//
// Contract:
// - The expanded text is at most 71 bytes; the 72nd stays zero. Whatever
//   does not fit ends the expansion and what was written stays (a literal
//   needs length <= 70, a date or time <= 69, a counter <= 61, a name or a
//   copied token its own length more up to 71).
// - Counter digits never run past their token: a start above 9999999 is
//   written as 9999999 and a step above 9 as 9.
// - ConvertImprinters fails (false, logged) when a selected imprinter has
//   no PrinterEscString or its template is longer than 72 characters, so a
//   request with such a template is refused instead of printing nothing.
//   Other missing values are logged and leave their field 0. Imprinters
//   not selected get presence 0 and their block is left alone.
// - Names come from the platform at each expansion: GetComputerNameW into
//   16 characters ("MYCOMPUTER" when it does not fit or fails),
//   GetUserNameW into 257 ("USER" likewise); all text from outside goes
//   through ToWindows1252. {FN} is each UTF-16 unit of the product name cut
//   to its low byte.
// - A top offset whose step count passes 255 gives 255, not its low byte.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"
#include "settings/SettingsRecords.h"

class CQRNScannerSettingsBase;
class MSXML6StoreBSTR;

constexpr size_t kImprinterTemplateMax = 72;  // characters of a template
constexpr size_t kImprinterExpandedMax = 71;  // bytes of the expanded text

// Wide text in Windows-1252, one byte per character; a character the code
// page lacks becomes "?".
std::string ToWindows1252(std::wstring_view text);

// Expands `strTemplate` into the 72-byte `pbyText` (cleared first) and its
// length into `*pbyLength`. False, with both untouched, for a template over
// 72 characters; true otherwise, also when the text was cut.
bool ExpandImprinterTemplate(std::wstring_view strProductName, ULONGLONG ullCounterStart, DWORD dwCounterStep,
                             std::string_view strTemplate, BYTE* pbyText, BYTE* pbyLength);

// Builds the front (TopBefore) and back (BottomAfter) blocks from the first
// selected item of each ID anywhere in the store's document. The product
// name for {FN} is the settings object's.
bool ConvertImprinters(CQRNScannerSettingsBase& settings, MSXML6StoreBSTR& store, BYTE* pbyFrontPresent,
                       BYTE* pbyBackPresent, ImprinterParams* pFront, ImprinterParams* pBack);

// The vertical start position in steps of the print head for a top offset
// in inches: the offset in millimetres less 10, in steps of 3.44 mm
// (rotation 0 or 180) or 2.38 mm, rounded; 0 below, 255 above what a byte
// holds.
BYTE ImprinterStartPosition(double dTopOffset, LONG lRotation);
