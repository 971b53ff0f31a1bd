/*
 * Turns the selected Imprinter items of the settings store into ImprinterParams blocks.
 * ConvertImprinters finds the first selected TopBefore and BottomAfter items, and ConvertImprinter
 * reads each item's fields into its zeroed block. The item's template goes through ToWindows1252
 * and then ExpandImprinterTemplate. That function scans for brace tokens and writes literals,
 * names, counter and date/time escape sequences through ImprintText. ImprintText refuses any piece
 * that would pass 71 bytes. Computer and user names are fetched from the platform on each
 * expansion, and ImprinterStartPosition turns the top offset into head steps.
 */
#include "settings/Imprinter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/sysinfo.h"
#include "settings/CQRNScannerSettingsBase.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

// First byte of every device escape sequence the expansion writes; the token's code is the second.
constexpr BYTE kEscape = 0x1B;
constexpr ULONGLONG kCounterStartMax = 9999999;  // seven digits
constexpr DWORD kCounterStepMax = 9;             // one digit

// Characters of Windows-1252 at 0x80..0x9F; 0 where the code page maps the
// control character of the same number (it keeps those five as they are).
constexpr wchar_t kWindows1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                          0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Units below 0x80 and in 0xA0..0xFF map to their own byte. Units in the high table map to their
// index plus 0x80, where a 0 entry stands for the control unit of that same number. Everything
// else becomes '?'.
char Windows1252Char(wchar_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (size_t i = 0; i < std::size(kWindows1252High); ++i) {
    wchar_t mapped = kWindows1252High[i] ? kWindows1252High[i] : static_cast<wchar_t>(0x80 + i);
    if (c == mapped) return static_cast<char>(0x80 + i);
  }
  return '?';
}

enum class TokenKind { name, counter, escape };

// For a name token, code is the index into the names array (product, computer, user), not an
// escape byte.
struct Token {
  std::string_view text;
  TokenKind kind;
  BYTE code;  // second byte of the escape sequence
};

// Matched against the whole brace text, braces included, by exact comparison, so "{fn}" or "{ FN}"
// is copied as literal text.
constexpr Token kTokens[] = {
    {"{FN}", TokenKind::name, 0},
    {"{Mach}", TokenKind::name, 1},
    {"{User}", TokenKind::name, 2},
    {"{#_b}", TokenKind::counter, 0x00},
    {"{#0b}", TokenKind::counter, 0x01},
    {"{YY/MM/DD}", TokenKind::escape, 0x10},
    {"{YYYY/MM/DD}", TokenKind::escape, 0x11},
    {"{MM/DD/YY}", TokenKind::escape, 0x12},
    {"{DD MMM., YYYY}", TokenKind::escape, 0x13},
    {"{HH:mm}", TokenKind::escape, 0x20},
    {"{HH:mm:ss}", TokenKind::escape, 0x21},
};

// On success size comes back as the character count without terminator. A failure, including a
// name that does not fit the buffer, gives "MYCOMPUTER".
std::string ComputerName() {
  WCHAR buffer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = std::size(buffer);
  if (!GetComputerNameW(buffer, &size)) return "MYCOMPUTER";
  return ToWindows1252(std::wstring_view(buffer, size));
}

std::string UserName() {
  WCHAR buffer[257];
  DWORD size = std::size(buffer);
  // The size comes back with its terminator.
  if (!GetUserNameW(buffer, &size) || size == 0) return "USER";
  return ToWindows1252(std::wstring_view(buffer, size - 1));
}

// Each UTF-16 unit of the name, cut to its low byte.
std::string ProductName(std::wstring_view name) {
  // Only the low byte of each UTF-16 unit survives: U+0141 becomes 0x41. This is unlike
  // ToWindows1252, which would give '?'.
  std::u16string units = fvp::Utf16FromWide(name);
  std::string bytes(units.size(), '\0');
  std::transform(units.begin(), units.end(), bytes.begin(), [](char16_t u) { return static_cast<char>(u); });
  return bytes;
}

// The output of one expansion: writes succeed only while they fit.
class ImprintText {
 public:
  explicit ImprintText(BYTE* pbyText) : m_text(pbyText) {}
  size_t Length() const { return m_length; }

  // All or nothing: at length 65 a 10-byte counter sequence would reach 75, so nothing of it is
  // written and false ends the expansion.
  bool Put(std::string_view bytes) {
    if (m_length + bytes.size() > kImprinterExpandedMax) return false;
    std::memcpy(m_text + m_length, bytes.data(), bytes.size());
    m_length += bytes.size();
    return true;
  }

 private:
  BYTE* m_text;
  size_t m_length = 0;
};

}  // namespace

// One byte per UTF-16 unit, so each half of a surrogate pair becomes its own '?'.
std::string ToWindows1252(std::wstring_view text) {
  std::string bytes(text.size(), '\0');
  std::transform(text.begin(), text.end(), bytes.begin(), Windows1252Char);
  return bytes;
}

bool ExpandImprinterTemplate(std::wstring_view strProductName, ULONGLONG ullCounterStart, DWORD dwCounterStep,
                             std::string_view strTemplate, BYTE* pbyText, BYTE* pbyLength) {
  // Checked before anything is cleared, so a refused template leaves pbyText and *pbyLength as the
  // caller had them.
  if (strTemplate.size() > kImprinterTemplateMax) return false;
  // All 72 bytes are cleared and Put stops at 71, so the last byte stays zero.
  std::memset(pbyText, 0, kImprinterTemplateMax);
  *pbyLength = 0;
  // Order matches the name tokens' codes 0, 1, 2.
  const std::string names[] = {ProductName(strProductName), ComputerName(), UserName()};

  // Clamped first, so the digits fill exactly their eight bytes.
  char digits[8];
  ULONGLONG ullStart = std::min(ullCounterStart, kCounterStartMax);
  // Fills digits[6] down to digits[0] from the clamped start, then the step goes in the last byte.
  // Start 1234 with step 3 gives "00012343".
  for (size_t i = 7; i-- > 0; ullStart /= 10) digits[i] = static_cast<char>('0' + ullStart % 10);
  digits[7] = static_cast<char>('0' + std::min(dwCounterStep, kCounterStepMax));

  ImprintText out(pbyText);
  // Writes one token; false when it does not fit.
  auto expand = [&](std::string_view token) {
    for (const Token& known : kTokens) {
      if (known.text != token) continue;
      switch (known.kind) {
        case TokenKind::name:
          return out.Put(names[known.code]);
        case TokenKind::counter: {
          std::string sequence = {static_cast<char>(kEscape), static_cast<char>(known.code)};
          sequence.append(digits, sizeof digits);
          return out.Put(sequence);
        }
        case TokenKind::escape: {
          const char sequence[2] = {static_cast<char>(kEscape), static_cast<char>(known.code)};
          return out.Put(std::string_view(sequence, 2));
        }
      }
    }
    // Unknown brace text is written as it stands, braces included.
    return out.Put(token);
  };

  // Inside a token only '}' matters: "{a{FN}" is one unknown token copied whole. A '}' outside
  // braces is a literal, and a '{' with no closing brace is dropped when the loop ends.
  size_t tokenStart = 0;
  bool bInToken = false;
  for (size_t i = 0; i < strTemplate.size(); ++i) {
    const char c = strTemplate[i];
    bool bFits = true;
    if (bInToken) {
      if (c == '}') {
        bInToken = false;
        bFits = expand(strTemplate.substr(tokenStart, i + 1 - tokenStart));
      }
    } else if (c == '{') {
      bInToken = true;
      tokenStart = i;
    } else {
      bFits = out.Put(std::string_view(&c, 1));
    }
    // The first piece that does not fit ends the scan; shorter later pieces are not tried.
    if (!bFits) break;
  }
  *pbyLength = static_cast<BYTE>(out.Length());
  return true;
}

// One inch at rotation 0 gives (25.4 − 10)/3.44 + 0.5 ≈ 4.98, so 4 steps. At rotation 90 it gives
// about 6.97, so 6. A NaN offset fails the `> 0` test and gives 0.
BYTE ImprinterStartPosition(double dTopOffset, LONG lRotation) {
  const double dStep = (lRotation == 0 || lRotation == 180) ? 3.44 : 2.38;
  const double dSteps = (dTopOffset * 25.4 - 10) / dStep + 0.5;
  if (!(dSteps > 0)) return 0;
  // Larger offsets would wrap past a byte: the head goes as far as it can.
  if (dSteps >= 255) return 255;
  return static_cast<BYTE>(dSteps);
}

namespace {

// Any rotation not listed, including the −1 that marks a missing value, gets the same code as 90.
BYTE OrientationCode(LONG lRotation) {
  switch (lRotation) {
    case 0:
      return 2;
    case 90:
      return 0;
    case 180:
      return 3;
    case 270:
      return 1;
    default:
      return 0;
  }
}

// Fills one block from the Imprinter item at the store's context. False
// only when its template is missing or refused.
bool ConvertImprinter(CQRNScannerSettingsBase& settings, MSXML6StoreBSTR& store, ImprinterParams& block) {
  auto logError = [&settings](const wchar_t* message) {
    if (settings.LogOn(LOG_ERROR)) settings._LogFmtError(L"%s", message);
  };
  // Zeroed first, so every field whose value is missing stays 0.
  std::memset(&block, 0, sizeof block);

  LONG lRotation = store.GetInt(L"FontRotations/Enum/Value[@IsCurrent=\"true\"]", -1);
  if (lRotation < 0) logError(L"ConvertXmlToSettings cannot find FontRotations");
  block.byOrientation = OrientationCode(lRotation);

  LONG lFont = store.GetInt(L"FontType/Enum/Value[@IsCurrent=\"true\"]", -1);
  if (lFont < 0) logError(L"ConvertXmlToSettings cannot find FontType");
  block.byFontAtr = lFont == 0 ? 0x10 : 0;

  LONG lDigits = store.GetInt(L"CounterDigits/Range/Value", -1);
  if (lDigits < 0)
    logError(L"ConvertXmlToSettings cannot find CounterDigits");
  else
    block.byCounterDigit = static_cast<BYTE>(lDigits);

  double dOffset = 0;
  CComBSTR bstrOffset;
  if (store.GetString(L"TopOffset/Range/Value", bstrOffset))
    dOffset = CQRNScannerSettingsBase::ParseDoubleC(bstrOffset.m_str ? bstrOffset.m_str : L"");
  else
    logError(L"ConvertXmlToSettings failed to find current TopOffset");
  // A missing rotation (−1) takes the 2.38 mm step, as 90 and 270 do.
  block.byStartPosition = ImprinterStartPosition(dOffset, lRotation);

  LONG lStart = store.GetInt(L"CounterStart/Range/Value", -1);
  if (lStart < 0) logError(L"ConvertXmlToSettings cannot find CounterStart");
  LONG lStep = store.GetInt(L"CounterStep/Range/Value", -1);
  if (lStep < 0) logError(L"ConvertXmlToSettings cannot find CounterStep");

  CComBSTR bstrTemplate;
  if (!store.GetString(L"PrinterEscString", bstrTemplate)) {
    logError(L"ConvertXmlToSettings failed to find current PrinterEscString");
    return false;
  }
  // The limit is checked on the converted bytes, one per UTF-16 unit of the template.
  const std::string strTemplate =
      ToWindows1252(std::wstring_view(bstrTemplate.m_str ? bstrTemplate.m_str : L"", bstrTemplate.Length()));
  // A missing or negative start or step is passed as 0. The expanded length is written into the
  // first reserved byte of the block.
  if (!ExpandImprinterTemplate(settings.m_strProductName, static_cast<ULONGLONG>(std::max<LONG>(lStart, 0)),
                               static_cast<DWORD>(std::max<LONG>(lStep, 0)), strTemplate, block.byText,
                               &block.byReserved_0x04[0])) {
    if (settings.LogOn(LOG_ERROR))
      settings._LogFmtError(
          L"ConvertXmlToSettings failed because PrinterEscString has %d characters, more than %d",
          static_cast<INT>(strTemplate.size()), static_cast<INT>(kImprinterTemplateMax));
    return false;
  }
  return true;
}

}  // namespace

bool ConvertImprinters(CQRNScannerSettingsBase& settings, MSXML6StoreBSTR& store, BYTE* pbyFrontPresent,
                       BYTE* pbyBackPresent, ImprinterParams* pFront, ImprinterParams* pBack) {
  struct Side {
    const wchar_t* path;
    BYTE* pbyPresent;
    ImprinterParams* pBlock;
  };
  const Side sides[] = {
      {L".//Item[@Name=\"Imprinter\"][@ID=\"TopBefore\"][@IsSet=\"true\"]", pbyFrontPresent, pFront},
      {L".//Item[@Name=\"Imprinter\"][@ID=\"BottomAfter\"][@IsSet=\"true\"]", pbyBackPresent, pBack},
  };
  bool bResult = true;
  for (const Side& side : sides) {
    // Back to the root for each side, so the second search does not run relative to the first
    // side's item.
    store.SeekRootNode();
    *side.pbyPresent = 0;
    // No selected item: presence stays 0 and the caller's block is not touched.
    if (!store.SetContext(side.path)) continue;
    *side.pbyPresent = 1;
    // Either imprinter without a usable template fails the whole request.
    if (!ConvertImprinter(settings, store, *side.pBlock)) bResult = false;
  }
  return bResult;
}
