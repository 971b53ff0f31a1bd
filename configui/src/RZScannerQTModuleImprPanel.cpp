// The imprinter panel: its part of the settings refresh, the template with
// its rules and token menu, the handlers that write the imprinter settings,
// and the floating preview of the imprint on the page.
// Divisions: units; refresh; template and token menu; imprinter settings; preview.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPropertyAnimation>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "ImprinterValidator.h"
#include "QRNImprinterPreview.h"
#include "RZFrame.h"
#include "RZScannerQTModule.h"
#include "SettingsBinding.h"
#include "platform/numparse.h"
#include "ui_RZScannerQTModuleImprPanel.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

// Keeps the imprinter panel in step with the scanner settings store and writes the user's edits
// back to it. RefreshImprinter picks the imprinter item, packs what every step needs into an
// ImprinterRefresh, and runs one refresh method per control group. Each method disables its
// controls and shows the not-available tool tip when its node is missing, and otherwise loads the
// range and value. The on_ handlers write single settings through EditSettings, MarkChoices or a
// queued start-position write, and redraw the preview when its button is checked. The template
// edit checks every change against character, token and length rules and falls back to
// m_strAcceptedTemplate, which the refresh and the edit handler share; the preview is a separate
// frame grown and shrunk from the preview button by a geometry animation.
const std::wstring kCurrentImprinter = L"/.//Item[@Name='Imprinter'][@IsSet='true']";
// An absolute path from the set imprinter; updateStartPos reads the Range here and queues the new
// value to it.
const std::wstring kStartPosition = kCurrentImprinter + L"/TopOffset/Range/Value";
// Checked in the template text handler; the insert button's tool tip states the same number as
// fixed text.
constexpr int kMaxTokens = 3;
// Bounds both the raw template length and the printed length that validateNumChars computes.
constexpr int kMaxTemplate = 72;
// Delay given to QueueSettingText when the slider handle is released after a drag.
constexpr int kStartPositionDelayMs = 500;
// Steps clamps to plus or minus this value, so maximum minus minimum is at most 2147483646, one
// below INT_MAX.
constexpr int kSliderLimit = INT_MAX / 2;  // slider ends, so that their span fits an int

// The token menu, in menu order. The first five entries are translated; the
// others show their sample.
struct TokenRow {
  // Inserted into the template as it stands and matched by TokenSample.
  const char* token;
  // With a sample, %1 takes the sample and the text is not translated; without one, the text goes
  // through tr().
  const char* entry;
  // Always passed through tr() and set as the menu action's tool tip.
  const char* toolTip;
  const char* sample;  // null: the sample depends on the module
};
// BuildTokenMenu adds actions in this order. TokenSample searches only the rows with a sample,
// because it matches the five rows without one before it reaches the table.
constexpr TokenRow kTokens[] = {
    {"{#_b}", QT_TRANSLATE_NOOP("RZScannerQTModule", "{#_b} - Counter padded with spaces"),
     QT_TRANSLATE_NOOP("RZScannerQTModule",
                       "The configured image counter in this batch scan, padded with spaces (e.g. Image  1)"),
     nullptr},
    {"{#0b}", QT_TRANSLATE_NOOP("RZScannerQTModule", "{#0b} - Counter padded with zeroes"),
     QT_TRANSLATE_NOOP(
         "RZScannerQTModule",
         "The configured image counter in this batch scan, padded with zeroes (e.g. Image 001)"),
     nullptr},
    {"{FN}", QT_TRANSLATE_NOOP("RZScannerQTModule", "{FN} - Scanner friendly name"),
     QT_TRANSLATE_NOOP("RZScannerQTModule", "Scanner friendly name (e.g. Brelt Folvanix 2650)"), nullptr},
    {"{User}", QT_TRANSLATE_NOOP("RZScannerQTModule", "{User} - User name"),
     QT_TRANSLATE_NOOP("RZScannerQTModule", "User name (e.g. Guest)"), nullptr},
    {"{Mach}", QT_TRANSLATE_NOOP("RZScannerQTModule", "{Mach} - Computer name"),
     QT_TRANSLATE_NOOP("RZScannerQTModule", "Computer name (e.g. Reception)"), nullptr},
    {"{YY/MM/DD}", "{YY/MM/DD} - %1",
     QT_TRANSLATE_NOOP("RZScannerQTModule", "2-digit year, then 2-digit month, then 2-digit day"),
     "97/08/23"},
    {"{YYYY/MM/DD}", "{YYYY/MM/DD} - %1",
     QT_TRANSLATE_NOOP("RZScannerQTModule", "4-digit year, then 2-digit month, then 2-digit day"),
     "1997/08/23"},
    {"{MM/DD/YY}", "{MM/DD/YY} - %1",
     QT_TRANSLATE_NOOP("RZScannerQTModule", "2-digit month, then 2-digit day, then 2-digit year"),
     "08/23/97"},
    {"{DD MMM., YYYY}", "{DD MMM., YYYY} - %1",
     QT_TRANSLATE_NOOP("RZScannerQTModule", "2-digit day, then abbreviated month, then 4-digit year"),
     "23 Aug., 1997"},
    {"{HH:mm}", "{HH:mm} - %1",
     QT_TRANSLATE_NOOP("RZScannerQTModule", "Hours and minutes (using 24-hour clock format)"), "14:37"},
    {"{HH:mm:ss}", "{HH:mm:ss} - %1",
     QT_TRANSLATE_NOOP("RZScannerQTModule", "Hours, minutes, and seconds (using 24-hour clock format)"),
     "14:37:56"},
};

// Calls `token` for every token of `text` (from a "{" to the next "}"; a
// second "{" inside belongs to it) and `plain` for every character outside
// one. Characters after a "{" that is never closed reach neither.
template <typename OnToken, typename OnPlain>
void ScanTemplate(const QString& text, OnToken token, OnPlain plain) {
  // Index of the '{' that opened the current token, or -1 while outside any token.
  qsizetype start = -1;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // Only a '{' seen outside a token opens one; a '{' inside a token matches no branch and stays
    // part of it.
    if (start < 0 && c == QLatin1Char('{')) {
      start = i;
    } else if (start >= 0 && c == QLatin1Char('}')) {
      // Example: in "A{FN}B", the '}' at index 4 with start 1 gives mid(1, 4), which is "{FN}".
      token(text.mid(start, i - start + 1));
      start = -1;
    } else if (start < 0) {
      plain(c);
    }
  }
}

// Counts only closed tokens, so "{FN" counts 0 and "{a{b}" counts 1.
int TokenCount(const QString& text) {
  int count = 0;
  ScanTemplate(
      text, [&](const QString&) { ++count; }, [](QChar) {});
  return count;
}

// 10^digits - 1 without overflowing: at most INT_MAX.
int CounterLimit(int digits) {
  // Stops multiplying once limit passes INT_MAX. Digits 3 gives 1000 and returns 999, digits 10
  // reaches 10^10 and returns INT_MAX, and digits 0 or less returns 0.
  long long limit = 1;
  for (int i = 0; i < digits && limit <= INT_MAX; ++i) limit *= 10;
  return static_cast<int>(std::min<long long>(limit - 1, INT_MAX));
}

// Used where text parsed with _wtoi64 can lie outside a spin box's int range.
int ClampToInt(long long value) { return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX)); }

// A slider end or position in steps, rounded half away from zero, bounded.
int Steps(double value, double step) {
  // Example: value 2.5 with step 0.254 gives 9.84, which rounds to 10.
  const double steps = std::round(value / step);
  if (!(steps > -kSliderLimit)) return -kSliderLimit;  // also NaN
  if (steps > kSliderLimit) return kSliderLimit;
  return static_cast<int>(steps);
}

// Store values are in inches. Centimetres multiply by 2.54 and millimetres by 25.4; every other
// unit, pixels included, uses 1.
double UnitFactor(RulerUnits units) {
  return units == RulerCentimeters ? 2.54 : units == RulerMillimeters ? 25.4 : 1.0;
}

// QString::number always writes '.' whatever the locale, which matters because updateStartPos
// writes this text to the store.
QString Decimal1(double value) { return QString::number(value, 'f', 1); }

// A Range node's three attributes and text, parsed in the "C" locale.
struct DoubleRange {
  // Fields keep their zero defaults until a successful read replaces all four at once.
  double minimum = 0, maximum = 0, step = 0, value = 0;
};
// On any failed step it returns false and leaves range unchanged. When needText is false the
// node's text is not read, so the caller must not use range.value.
bool ReadDoubleRange(MSXML6StoreSTL& store, const std::wstring& node, DoubleRange& range, bool needText) {
  std::wstring minimum, maximum, step, text;
  if (!store.SetContext(node.c_str()) || !store.GetAttribute(L"Minimum", minimum) ||
      !store.GetAttribute(L"Maximum", maximum) || !store.GetAttribute(L"Step", step) ||
      (needText && !store.GetString(text)))
    return false;
  range = {ParseDoubleC(minimum.c_str()), ParseDoubleC(maximum.c_str()), ParseDoubleC(step.c_str()),
           ParseDoubleC(text.c_str())};
  return true;
}

}  // namespace

// ---- Units ------------------------------------------------------------------------

QString RZScannerQTModule::toString(RulerUnits units) const {
  // A value outside the four cases returns an empty string, and the "%1 %2" labels then end in a
  // bare space.
  switch (units) {
    case RulerInches:
      return tr("in");
    case RulerCentimeters:
      return tr("cm");
    case RulerMillimeters:
      return tr("mm");
    case RulerPixels:
      return tr("px");
  }
  return QString();
}

double RZScannerQTModule::toUnits(double inches, RulerUnits units) const {
  return inches * UnitFactor(units);
}

// The inverse of toUnits; for example, 5.08 cm gives 2.0 inches.
double RZScannerQTModule::toInches(double value, RulerUnits units) const { return value / UnitFactor(units); }

// ---- Refresh ----------------------------------------------------------------------

// What every part of the imprinter refresh reads.
struct RZScannerQTModule::ImprinterRefresh {
  // A reference, valid only for the one RefreshImprinter call that builds the struct.
  MSXML6StoreSTL& store;
  std::wstring item;     // the imprinter item chosen; the parts' paths are relative to it
  bool inUse;            // an imprinter is set
  QString notAvailable;  // the tool tip of a setting the scanner does not have
  QString hint;          // the tool tip of a control while no imprinter is in use
};

namespace {

// The controls that follow the use box.
std::vector<QWidget*> InUseControls(Ui::RZScannerQTModuleImprPanel& p) {
  // RefreshImprinterUse enables these together with the use box, and RefreshImprinterToolTips
  // gives them the hint, so a control added here gets both.
  return {p.m_lblScnrImprTemplate,
          p.m_edtScnrImprTemplate,
          p.m_chkScnrImprBold,
          p.m_btnScnrImprInsert,
          p.m_lblScnrImprType,
          p.m_cbxScnrImprType,
          p.m_lblScnrImprPrintOrientation,
          p.m_cbxScnrImprPrintOrientation,
          p.m_lblScnrImprCounters,
          p.m_lblScnrImprCtWidth,
          p.m_spnScnrImprCtWidth,
          p.m_lblScnrImprCtSeed,
          p.m_spnScnrImprCtSeed,
          p.m_lblScnrImprCtIncrement,
          p.m_spnScnrImprCtIncrement,
          p.m_seprScnrImprPreview,
          p.m_lblScnrImprStartPosHdr,
          p.m_lblScnrImprStartPosVal,
          p.m_lblScnrImprStartPosMin,
          p.m_sldrScnrImprStartPos,
          p.m_lblScnrImprStartPosMax,
          p.m_btnScnrImprPreview};
}

}  // namespace

// The order of steps matters. The item path is built after SelectImprinterItem has set the store's
// context, and the width spin box is refreshed before the seed, whose maximum depends on it.
// RefreshPreviewPage sets m_dPageLength before RefreshStartPosition bounds the slider with it, and
// the tool tips come last, so they replace the tool tips that earlier steps set.
void RZScannerQTModule::RefreshImprinter(MSXML6StoreSTL& store) {
  Ui::RZScannerQTModuleImprPanel& p = *m_pImprPanel;
  // The hint is shown on the controls while no imprinter is in use.
  const QString hint = SelectToEnableHint(p.m_chkScnrImprUse);
  const bool inUse = SelectImprinterItem(store);
  const ImprinterRefresh r{store, BuildNodeXPath(store, false, true, true, true), inUse,
                           tr("This option is not available with the current settings"), hint};
  RefreshImprinterUse(r);
  RefreshImprinterOrientation(r);
  RefreshImprinterTemplate(r);
  RefreshImprinterBold(r);
  RefreshImprinterCounter(r, L"/CounterDigits/Range/Value", p.m_lblScnrImprCtWidth, p.m_spnScnrImprCtWidth,
                          tr("Input the number of digits or spaces to be used in the counting number string"),
                          false);
  RefreshImprinterCounter(r, L"/CounterStart/Range/Value", p.m_lblScnrImprCtSeed, p.m_spnScnrImprCtSeed,
                          tr("Input the number at which you want the count to start"), true);
  RefreshImprinterCounter(r, L"/CounterStep/Range/Value", p.m_lblScnrImprCtIncrement,
                          p.m_spnScnrImprCtIncrement,
                          tr("Input the number by which you want the count to increment"), false);
  RefreshPreviewPage(store);
  RefreshStartPosition(r);
  RefreshImprinterToolTips(r);
  if (p.m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
}

// Returns whether an imprinter item is set. When one is set, the store's context is left on it;
// otherwise it is left on the TopBefore item, or else on the first listed item.
bool RZScannerQTModule::SelectImprinterItem(MSXML6StoreSTL& store) {
  Ui::RZScannerQTModuleImprPanel& p = *m_pImprPanel;
  const bool inUse = store.SetContext(L"/.//Imprinters/List/Item[@IsSet='true']");
  if (inUse) {
    std::wstring type;
    store.GetAttribute(L"Type", type);
    // A stored type that the combo does not list leaves the current selection as it is.
    const int index = p.m_cbxScnrImprType->findData(QString::fromStdWString(type));
    if (index >= 0) p.m_cbxScnrImprType->setCurrentIndex(index);
    p.m_chkScnrImprUse->setEnabled(true);
  } else if (!store.SetContext(L"/.//Imprinters/List/Item[@Type='TopBefore']")) {
    store.SetContext(L"/.//Imprinters/List/Item");
  }
  return inUse;
}

void RZScannerQTModule::RefreshImprinterUse(const ImprinterRefresh& r) {
  Ui::RZScannerQTModuleImprPanel& p = *m_pImprPanel;
  // RefreshImprinterUse runs before the other steps, so a later step that finds its node missing
  // disables its controls again after this loop has enabled them.
  p.m_chkScnrImprUse->setChecked(r.inUse);
  p.m_chkScnrImprUse->setToolTip(
      tr("Print the text format template in this panel onto the pages being scanned"));
  for (QWidget* w : InUseControls(p)) w->setEnabled(r.inUse);
}

void RZScannerQTModule::RefreshImprinterOrientation(const ImprinterRefresh& r) {
  QComboBox* combo = m_pImprPanel->m_cbxScnrImprPrintOrientation;
  std::wstring value;
  if (CurrentEnumValue(r.store, r.item + L"/FontRotations/Enum", value)) {
    // The combo order is 90, 0, 270 and 180 degrees, the same order the orientation handler writes
    // and the preview table reads. Any value other than 0, 90 or 180 selects index 2.
    combo->setCurrentIndex(value == L"0" ? 1 : value == L"90" ? 0 : value == L"180" ? 3 : 2);
    combo->setToolTip(tr("Select the direction you want the text printed on the page"));
  } else {
    combo->setEnabled(false);
    combo->setToolTip(r.notAvailable);
  }
}

// Left alone while the user types.
void RZScannerQTModule::RefreshImprinterTemplate(const ImprinterRefresh& r) {
  QLineEdit* edit = m_pImprPanel->m_edtScnrImprTemplate;
  std::wstring text;
  if (!r.store.GetString((r.item + L"/PrinterEscString").c_str(), text)) {
    edit->setEnabled(false);
    edit->setToolTip(r.notAvailable);
  } else if (!edit->hasFocus()) {
    // Resets the baseline that the text handler restores when a later edit breaks a rule.
    m_strAcceptedTemplate = QString::fromStdWString(text);
    edit->setText(m_strAcceptedTemplate);
  }
}

void RZScannerQTModule::RefreshImprinterBold(const ImprinterRefresh& r) {
  QCheckBox* box = m_pImprPanel->m_chkScnrImprBold;
  std::wstring value;
  if (CurrentEnumValue(r.store, r.item + L"/FontType/Enum", value)) {
    // Any value other than "1" shows as not bold, matching the 1 and 0 pair the bold handler
    // writes.
    box->setChecked(value == L"1");
    box->setToolTip(r.inUse ? tr("Print the characters in bold") : r.hint);
  } else {
    box->setEnabled(false);
    box->setToolTip(r.notAvailable);
  }
}

// Fills one counter spin box from a Range node under the item. A missing node disables the label
// and the spin box. A focused spin box, or a missing attribute or text, leaves the control
// untouched, tool tip included. For the seed, the maximum is cut to the largest number the width
// allows; width 3 caps it at 999.
void RZScannerQTModule::RefreshImprinterCounter(const ImprinterRefresh& r, const wchar_t* node, QLabel* label,
                                                QSpinBox* spin, const QString& toolTip,
                                                bool limitedByDigits) {
  MSXML6StoreSTL& store = r.store;
  std::wstring minimum, maximum, step, current;
  if (!store.SetContext((r.item + node).c_str())) {
    for (QWidget* w : std::initializer_list<QWidget*>{label, spin}) {
      w->setEnabled(false);
      w->setToolTip(r.notAvailable);
    }
    return;
  }
  if (spin->hasFocus() || !store.GetAttribute(L"Minimum", minimum) ||
      !store.GetAttribute(L"Maximum", maximum) || !store.GetAttribute(L"Step", step) ||
      !store.GetString(current))
    return;
  // A Step below 1, or one that does not parse, counts as 1, so the divisions below never divide
  // by zero.
  const long long stride = std::max<long long>(1, _wtoi64(step.c_str()));
  long long top = _wtoi64(maximum.c_str());
  if (limitedByDigits)
    top = std::min<long long>(top, CounterLimit(m_pImprPanel->m_spnScnrImprCtWidth->value()));
  spin->setRange(ClampToInt(_wtoi64(minimum.c_str()) / stride), ClampToInt(top / stride));
  spin->setSingleStep(1);
  // ClampToInt keeps a stored value beyond int range from wrapping; QSpinBox then clamps it into
  // the range just set.
  spin->setValue(ClampToInt(_wtoi64(current.c_str())));
  label->setToolTip(r.inUse ? toolTip : r.hint);
  spin->setToolTip(r.inUse ? toolTip : r.hint);
}

// The page of the current frame, for the preview. A frame without a
// length or width keeps the geometry it had.
void RZScannerQTModule::RefreshPreviewPage(MSXML6StoreSTL& store) {
  const wchar_t kFrame[] =
      L"/.//ImageSources/List/Item[@IsSet='true']/Streams/List/Item[@IsSet='true']/Frame";
  std::wstring width, length;
  if (!store.GetString((std::wstring(kFrame) + L"/Width").c_str(), width) ||
      !store.GetString((std::wstring(kFrame) + L"/Length").c_str(), length))
    return;
  const long long frameWidth = _wtoi64(width.c_str());
  const long long frameLength = _wtoi64(length.c_str());
  // Sizes of zero or less, including text that does not parse, return here before any division.
  if (frameWidth <= 0 || frameLength <= 0) return;
  // Example: a frame 8500 wide and 11000 long gives scale 0.022 and width 187, which is under 350,
  // so the preview is 187 by 242 and m_dPageLength is 11.0.
  double scale = 242.0 / static_cast<double>(frameLength);
  long long pageWidth = std::llround(static_cast<double>(frameWidth) * scale);
  // Example: a frame 17000 wide and 11000 long would be 374 wide. The scale becomes 350/17000, and
  // the preview becomes 350 by 226.
  if (pageWidth > 350) {
    scale = 350.0 / static_cast<double>(frameWidth);
    pageWidth = std::llround(static_cast<double>(frameWidth) * scale);
  }
  m_dPreviewScale = scale;
  m_uPreviewWidth = static_cast<unsigned>(pageWidth);
  m_uPreviewHeight = static_cast<unsigned>(std::llround(static_cast<double>(frameLength) * scale));
  m_dPageLength = static_cast<double>(frameLength) / 1000.0;
  // The frame may not exist yet; the scale and size are kept for when it does.
  if (m_pPreviewFrame) m_pPreviewFrame->setMaximumWidth(static_cast<int>(m_uPreviewWidth));
}

// In display units, no further than the page.
void RZScannerQTModule::RefreshStartPosition(const ImprinterRefresh& r) {
  Ui::RZScannerQTModuleImprPanel& p = *m_pImprPanel;
  QSlider* slider = p.m_sldrScnrImprStartPos;
  const std::initializer_list<QWidget*> startControls = {
      slider, p.m_lblScnrImprStartPosHdr, p.m_lblScnrImprStartPosVal, p.m_lblScnrImprStartPosMin,
      p.m_lblScnrImprStartPosMax};
  DoubleRange range;
  // A missing node disables all five start controls. The enabling they get when the node is
  // present comes from RefreshImprinterUse.
  if (!NodeExists(r.store, r.item + L"/TopOffset/Range/Value")) {
    for (QWidget* w : startControls) {
      w->setEnabled(false);
      w->setToolTip(r.notAvailable);
    }
    return;
  }
  // A focused slider, or a Range without text, is left as it is.
  if (slider->hasFocus() || !ReadDoubleRange(r.store, r.item + L"/TopOffset/Range/Value", range, true))
    return;
  const double factor = UnitFactor(m_RulerUnits);
  const double low = range.minimum * factor;
  // The top end is the smaller of the page length and the stored Maximum, in the store's units,
  // converted to display units.
  const double high = std::min(m_dPageLength, range.maximum) * factor;
  const double step = range.step * factor;
  // A Step of zero or less falls back to one display unit, so Steps never divides by zero.
  m_dStartPositionStep = step > 0 ? step : 1.0;
  const double current = range.value * factor;
  // Example in centimetres, with Minimum 0, Maximum 14, Step 0.1 and page length 11: the step is
  // 0.254 and high is 27.94, so first is 0 and last is 110. A stored 12 gives 30.48, which is 120
  // steps, beyond the page, so the slider sits at 110.
  const int first = Steps(low, m_dStartPositionStep);
  const int last = Steps(high, m_dStartPositionStep);
  int position = Steps(current, m_dStartPositionStep);
  const bool beyondPage = position > last;
  if (beyondPage) position = last;
  slider->setRange(first, last);
  slider->setSingleStep(1);
  slider->setPageStep(1);
  slider->setValue(position);
  // One tick per twelfth of the range; for example, 110 steps give ticks every 9.
  slider->setTickInterval((last - first) / 12);
  // A stored position beyond the page is pulled back to its end, at once.
  if (beyondPage) on_m_sldrScnrImprStartPos_valueChanged(last, 1);
  const QString toolTip = r.inUse ? tr("Set the vertical position where you want printing to start.<br/>The "
                                       "horizontal position can "
                                       "only be set on the imprinter unit manually.")
                                  : r.hint;
  const QString unit = toString(m_RulerUnits);
  // Shows the position pulled back to the page end when the stored one lies beyond it.
  p.m_lblScnrImprStartPosVal->setText(QStringLiteral("%1 %2").arg(Decimal1(std::min(high, current)), unit));
  p.m_lblScnrImprStartPosMin->setText(QStringLiteral("%1 %2").arg(Decimal1(low), unit));
  p.m_lblScnrImprStartPosMax->setText(QStringLiteral("%1 %2").arg(Decimal1(high), unit));
  for (QWidget* w : startControls) w->setToolTip(toolTip);
}

// Runs after every other refresh step. Without an imprinter, each InUseControls member except the
// counters heading shows the hint. With one, the labels lose their tool tips and the edit, the
// buttons and the type combo get their own.
void RZScannerQTModule::RefreshImprinterToolTips(const ImprinterRefresh& r) {
  Ui::RZScannerQTModuleImprPanel& p = *m_pImprPanel;
  if (!r.inUse) {
    for (QWidget* w : InUseControls(p))
      if (w != p.m_lblScnrImprCounters) w->setToolTip(r.hint);
    return;
  }
  for (QWidget* w : std::initializer_list<QWidget*>{p.m_lblScnrImprTemplate, p.m_lblScnrImprType,
                                                    p.m_lblScnrImprPrintOrientation, p.m_lblScnrImprCtWidth,
                                                    p.m_lblScnrImprCtSeed, p.m_lblScnrImprCtIncrement,
                                                    p.m_lblScnrImprStartPosHdr, p.m_lblScnrImprStartPosVal,
                                                    p.m_lblScnrImprStartPosMin, p.m_lblScnrImprStartPosMax})
    w->setToolTip(QString());
  p.m_edtScnrImprTemplate->setToolTip(tr(
      "Input the text you want printed on the page.<br/>Please launch the software help file for a list of "
      "supported characters."));
  p.m_btnScnrImprInsert->setToolTip(
      tr("Select a token to be added to the text template box at the current cursor position.<br/>You can "
         "add up to 3 tokens."));
  p.m_btnScnrImprPreview->setToolTip(
      tr("View a preview of approximately how the printed text will appear on the page"));
  QString typeTip = tr("Select the type of imprinter you want to use.");
  // Built the same way as in FillImprinterTypes, so the two tool tips agree.
  if (m_bHasPreImprinter)
    typeTip += tr("<br/>The pre-imprinter prints on the front side of the page, before the scan.");
  if (m_bHasPostImprinter)
    typeTip += tr("<br/>The post-imprinter prints on the back side of the page, after the scan.");
  p.m_cbxScnrImprType->setToolTip(typeTip);
}

// ---- Template and token menu ------------------------------------------------------------

QString RZScannerQTModule::TokenSample(const QString& token, bool* known) const {
  // known reports whether the token matched; an unknown token comes back as its own text.
  if (known) *known = true;
  // Pads the seed to the width; for example, seed 7 with width 3 gives "  7" or "007". A seed
  // longer than the width is not cut.
  const auto counter = [this](QChar fill) {
    return QString::number(m_pImprPanel->m_spnScnrImprCtSeed->value())
        .rightJustified(m_pImprPanel->m_spnScnrImprCtWidth->value(), fill);
  };
  if (token == QLatin1String("{#_b}")) return counter(QLatin1Char(' '));
  if (token == QLatin1String("{#0b}")) return counter(QLatin1Char('0'));
  if (token == QLatin1String("{FN}")) return m_strProductName;
  if (token == QLatin1String("{User}")) return m_strUserName;
  if (token == QLatin1String("{Mach}")) return m_strComputerName;
  // The fixed sample from the table, for example "14:37" for {HH:mm}.
  for (const TokenRow& row : kTokens)
    if (row.sample && token == QLatin1String(row.token)) return QString::fromLatin1(row.sample);
  if (known) *known = false;
  return token;
}

// Example: "Scan {YY/MM/DD}" counts 5 plain characters plus the 8-character sample, 13 in all.
// Characters after a '{' that is never closed count only toward the raw length test.
bool RZScannerQTModule::validateNumChars(QString& text) const {
  if (text.size() > kMaxTemplate) return false;
  long long count = 0;
  ScanTemplate(
      text,
      [&](const QString& token) {
        // An unknown token prints as typed, so it counts its own length.
        bool known = false;
        const QString sample = TokenSample(token, &known);
        // A counter counts as many characters as it has digits.
        if (token == QLatin1String("{#_b}") || token == QLatin1String("{#0b}"))
          count += m_pImprPanel->m_spnScnrImprCtWidth->value();
        else
          count += known ? sample.size() : token.size();
      },
      [&](QChar) { ++count; });
  return count <= kMaxTemplate;
}

// Runs on every change of the text, including insert() from the token menu. It first strips
// characters the validator refuses, keeping the cursor at the same place among the kept ones. It
// then rejects the whole text for too many tokens or too many printed characters. Nothing is
// written to the store here; editingFinished does that.
void RZScannerQTModule::on_m_edtScnrImprTemplate_textChanged(const QString& text) {
  QLineEdit* edit = m_pImprPanel->m_edtScnrImprTemplate;
  // The tool tips below appear at the edit's top-left corner on screen.
  const QPoint where = edit->mapToGlobal(QPoint(0, 0));
  QString working = text;
  int cursor = edit->cursorPosition();

  ImprinterValidator validator;
  // validate may change its position argument, so it gets a copy and cursor keeps the value
  // computed below.
  int unused = cursor;
  if (validator.validate(working, unused) == QValidator::Invalid) {
    QString repaired;
    int refusedBeforeCursor = 0;
    for (qsizetype i = 0; i < working.size(); ++i) {
      if (ImprinterValidator::IsAccepted(working[i]))
        repaired += working[i];
      else if (i < cursor)
        ++refusedBeforeCursor;
    }
    // Example: "a`b" with the cursor at 3 drops one character before the cursor, leaving "ab" with
    // the cursor at 2.
    cursor -= refusedBeforeCursor;
    working = repaired;
    {
      // Blocked so that setting the repaired text does not run this handler again.
      const QSignalBlocker blocker(edit);
      edit->setText(working);
      edit->setCursorPosition(cursor);
    }
    QToolTip::showText(
        where, tr("The imprinter text may not contain the backtick (`) or non-printable ASCII characters"),
        edit);
  }

  // A text that breaks a rule goes back to the last one that kept them.
  if (TokenCount(working) > kMaxTokens) {
    working = m_strAcceptedTemplate;
    QToolTip::showText(where, tr("Maximum allowed tokens are %1").arg(kMaxTokens), edit);
  } else if (!validateNumChars(working)) {
    working = m_strAcceptedTemplate;
    QToolTip::showText(where, tr("The string cannot be longer than %1 characters").arg(kMaxTemplate), edit);
  }
  {
    const QSignalBlocker blocker(edit);
    // An unchanged text keeps the edit's own undo history.
    if (edit->text() != working) edit->setText(working);
    edit->setCursorPosition(cursor);
  }
  // The text kept here becomes the fallback for the next rejected edit.
  m_strAcceptedTemplate = working;
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
}

// Writes the edit's text to PrinterEscString of the set imprinter. When no imprinter is set,
// SetContext fails and the lambda returns false without writing.
void RZScannerQTModule::on_m_edtScnrImprTemplate_editingFinished() {
  const std::wstring text = m_pImprPanel->m_edtScnrImprTemplate->text().toStdWString();
  EditSettings([&](MSXML6StoreSTL& store) {
    return store.SetContext((kCurrentImprinter + L"/PrinterEscString").c_str()) &&
           store.SetString(text.c_str());
  });
}

// Must run before the insert button is used, because the press handler and AddActionToTokenMenu
// both use m_pTokenMenu, which is set first here. The menu is parented to this object.
void RZScannerQTModule::BuildTokenMenu() {
  m_pTokenMenu = new QMenu(this);
  for (const TokenRow& row : kTokens) {
    // A sample row fills %1 with its sample, giving for example "{HH:mm} - 14:37".
    const QString entry =
        row.sample ? QString::fromLatin1(row.entry).arg(QString::fromLatin1(row.sample)) : tr(row.entry);
    AddActionToTokenMenu(entry, QString::fromLatin1(row.token), tr(row.toolTip));
  }
  connect(m_pTokenMenu, &QMenu::aboutToShow, this, &RZScannerQTModule::onTokenMenuShown);
  connect(m_pTokenMenu, &QMenu::aboutToHide, this, &RZScannerQTModule::onTokenMenuDone);
  m_pImprPanel->m_btnScnrImprInsert->setMenu(m_pTokenMenu);
}

// The blocker keeps clearing and refilling the list from emitting currentIndexChanged. Each item's
// data is the store's Type value that SelectImprinterItem looks up.
void RZScannerQTModule::FillImprinterTypes() {
  QComboBox* types = m_pImprPanel->m_cbxScnrImprType;
  const QSignalBlocker blocker(types);
  types->clear();
  QString toolTip = tr("Select the type of imprinter you want to use.");
  if (m_bHasPreImprinter) {
    types->addItem(QIcon(), tr("Pre-imprinter"), QStringLiteral("TopBefore"));
    toolTip += tr("<br/>The pre-imprinter prints on the front side of the page, before the scan.");
  }
  if (m_bHasPostImprinter) {
    types->addItem(QIcon(), tr("Post-imprinter"), QStringLiteral("BottomAfter"));
    toolTip += tr("<br/>The post-imprinter prints on the back side of the page, after the scan.");
  }
  types->setToolTip(toolTip);
}

// The token travels in the action's data, and onAddToken reads it back from the sender.
void RZScannerQTModule::AddActionToTokenMenu(QString text, QString token, QString toolTip) {
  auto* action = new QAction(text, this);
  action->setData(token);
  action->setToolTip(toolTip);
  connect(action, &QAction::triggered, this, &RZScannerQTModule::onAddToken);
  m_pTokenMenu->addAction(action);
}

// exec blocks until the menu closes; the aboutToShow and aboutToHide slots keep the button drawn
// pressed meanwhile.
void RZScannerQTModule::on_m_btnScnrImprInsert_pressed() {
  QToolButton* button = m_pImprPanel->m_btnScnrImprInsert;
  m_pTokenMenu->exec(button->mapToGlobal(button->rect().bottomLeft()));
}

void RZScannerQTModule::onTokenMenuShown() {
  // Blocked so that changing the down state emits nothing from the button.
  const QSignalBlocker blocker(m_pImprPanel->m_btnScnrImprInsert);
  m_pImprPanel->m_btnScnrImprInsert->setDown(true);
}

void RZScannerQTModule::onTokenMenuDone() {
  const QSignalBlocker blocker(m_pImprPanel->m_btnScnrImprInsert);
  m_pImprPanel->m_btnScnrImprInsert->setDown(false);
}

void RZScannerQTModule::onAddToken() {
  m_pImprPanel->m_btnScnrImprInsert->setDown(false);
  // Does something only when reached through an action's triggered signal; otherwise the sender is
  // not an action.
  auto* action = qobject_cast<QAction*>(sender());
  if (action == nullptr) return;
  // insert replaces a selection and runs the template's checks.
  m_pImprPanel->m_edtScnrImprTemplate->insert(action->data().toString());
  // Stores the new template at once instead of waiting for the edit to lose focus.
  on_m_edtScnrImprTemplate_editingFinished();
}

// ---- Imprinter settings ---------------------------------------------------------------

void RZScannerQTModule::on_m_chkScnrImprUse_toggled(bool checked) {
  // Unchecking closes an open preview before the settings are written.
  if (!checked && m_pPreviewFrame && m_pPreviewFrame->isVisible()) onHideImprPreview();
  const QString type = m_pImprPanel->m_cbxScnrImprType->currentData().toString();
  const bool written = EditSettings([&](MSXML6StoreSTL& store) {
    const std::wstring items = L"/.//Imprinters/List/Item";
    if (checked) {
      // The imprinter the type box names, else the first there is.
      const std::wstring named = items + L"[@Type=" + XPathLiteral(type.toStdWString()) + L"]";
      // An empty type, or one not present in the store, falls back to the bare list path.
      return SetNodeAttribute(store, !type.isEmpty() && NodeExists(store, named) ? named : items, L"IsSet",
                              L"true");
    }
    // Unchecking clears IsSet on each listed item in turn. The result is that of the last write.
    if (!store.SetContext(items.c_str())) return false;
    bool ok = false;
    do {
      ok = store.SetAttribute(L"IsSet", L"false");
    } while (store.SeekNext());
    return ok;
  });
  // The document settings are updated only when the write succeeded and no connector is attached.
  if (written && m_pConnector == nullptr) UpdateDocSettings();
}

// Any type other than TopBefore counts as BottomAfter. The chosen type gets true and the other
// gets false.
void RZScannerQTModule::on_m_cbxScnrImprType_currentIndexChanged(int index) {
  const bool pre = m_pImprPanel->m_cbxScnrImprType->itemData(index).toString() == QLatin1String("TopBefore");
  const bool written = EditSettings([&](MSXML6StoreSTL& store) {
    return MarkChoices(store,
                       {{L"/.//Item[@Name='Imprinter'][@Type='TopBefore']", pre},
                        {L"/.//Item[@Name='Imprinter'][@Type='BottomAfter']", !pre}},
                       L"IsSet");
  });
  if (written && m_pConnector == nullptr) UpdateDocSettings();
}

// Bold maps to FontType value 1 and normal to 0, the pair RefreshImprinterBold reads back.
void RZScannerQTModule::on_m_chkScnrImprBold_toggled(bool checked) {
  EditSettings([&](MSXML6StoreSTL& store) {
    return MarkChoices(store, {{kCurrentImprinter + L"/FontType/Enum/Value[.='1']", checked},
                               {kCurrentImprinter + L"/FontType/Enum/Value[.='0']", !checked}});
  });
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
}

// Index order 90, 0, 270 and 180 matches RefreshImprinterOrientation and the preview's orientation
// table.
void RZScannerQTModule::on_m_cbxScnrImprPrintOrientation_currentIndexChanged(int index) {
  const std::wstring rotations = kCurrentImprinter + L"/FontRotations/Enum/Value";
  EditSettings([&](MSXML6StoreSTL& store) {
    return MarkChoices(store, {{rotations + L"[.='90']", index == 0},
                               {rotations + L"[.='0']", index == 1},
                               {rotations + L"[.='270']", index == 2},
                               {rotations + L"[.='180']", index == 3}});
  });
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
}

// Clamps to the node's current Minimum and Maximum before writing; 120 with Maximum 99 stores 99.
// A missing node or attribute writes nothing.
void RZScannerQTModule::WriteCounter(const wchar_t* node, int value) {
  EditSettings([&](MSXML6StoreSTL& store) {
    std::wstring minimum, maximum;
    if (!store.SetContext((kCurrentImprinter + node).c_str()) || !store.GetAttribute(L"Minimum", minimum) ||
        !store.GetAttribute(L"Maximum", maximum))
      return false;
    long long clamped = value;
    const long long low = _wtoi64(minimum.c_str()), high = _wtoi64(maximum.c_str());
    if (clamped < low)
      clamped = low;
    else if (clamped > high)
      clamped = high;
    return store.SetString(std::to_wstring(clamped).c_str());
  });
}

// Needs a QSpinBox as sender; when it is not reached through a spin box's signal, it does nothing.
void RZScannerQTModule::on_m_spnScnrImprCtWidth_editingFinished() {
  auto* spin = qobject_cast<QSpinBox*>(sender());
  if (spin == nullptr) return;
  WriteCounter(L"/CounterDigits/Range/Value", spin->value());
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
}

void RZScannerQTModule::on_m_spnScnrImprCtSeed_editingFinished() {
  WriteCounter(L"/CounterStart/Range/Value", m_pImprPanel->m_spnScnrImprCtSeed->value());
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
}

void RZScannerQTModule::on_m_spnScnrImprCtIncrement_editingFinished() {
  auto* spin = qobject_cast<QSpinBox*>(sender());
  if (spin == nullptr) return;
  WriteCounter(L"/CounterStep/Range/Value", spin->value());
}

// Example: the width drops from 4 to 2 with seed 150. The limit becomes 99, the seed moves to 99,
// and it is written once, because the blocker stops the seed's own valueChanged write.
void RZScannerQTModule::on_m_spnScnrImprCtWidth_valueChanged(int digits) {
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
  on_m_spnScnrImprCtWidth_editingFinished();
  // The start value may have no more digits than the counter.
  QSpinBox* seed = m_pImprPanel->m_spnScnrImprCtSeed;
  const int limit = CounterLimit(digits);
  if (seed->value() > limit) {
    {
      const QSignalBlocker blocker(seed);  // one write, just below
      seed->setValue(limit);
    }
    on_m_spnScnrImprCtSeed_editingFinished();
  }
  seed->setMaximum(limit);
}

// Each change is written at once; editingFinished writes the same value again when focus leaves.
void RZScannerQTModule::on_m_spnScnrImprCtSeed_valueChanged(int) {
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
  on_m_spnScnrImprCtSeed_editingFinished();
}

void RZScannerQTModule::on_m_spnScnrImprCtIncrement_valueChanged(int) {
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
  on_m_spnScnrImprCtIncrement_editingFinished();
}

// The label shows steps times step size; for example, 110 steps of 0.254 cm read "27.9 cm".
// delayMs goes on to the queued write, and the refresh passes 1.
void RZScannerQTModule::on_m_sldrScnrImprStartPos_valueChanged(int value, int delayMs) {
  QSlider* slider = m_pImprPanel->m_sldrScnrImprStartPos;
  m_pImprPanel->m_lblScnrImprStartPosVal->setText(
      QStringLiteral("%1 %2").arg(Decimal1(value * m_dStartPositionStep), toString(m_RulerUnits)));
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
  // While it is dragged, the release queues.
  if (!slider->isSliderDown()) updateStartPos(slider, delayMs);
}

// Writes the dragged position once the handle is let go.
void RZScannerQTModule::on_m_sldrScnrImprStartPos_sliderReleased() {
  if (auto* slider = qobject_cast<QSlider*>(sender())) updateStartPos(slider, kStartPositionDelayMs);
}

// Rereads the Range from a fresh settings fetch, recomputes the step, clamps the position into
// Minimum to Maximum in display units, and queues it in inches with one decimal. Example in
// centimetres with Step 0.1: slider 40 gives 10.16 cm, stored as "4.0". If the fetch or read
// fails, only the preview is redrawn.
void RZScannerQTModule::updateStartPos(QSlider* slider, int delayMs) {
  MSXML6StoreSTL store;
  DoubleRange range;
  if (FetchSupportedSettings(store) && ReadDoubleRange(store, kStartPosition, range, false)) {
    const double factor = UnitFactor(m_RulerUnits);
    const double step = range.step * factor;
    m_dStartPositionStep = step > 0 ? step : 1.0;
    double position = slider->value() * m_dStartPositionStep;
    if (position < range.minimum * factor)
      position = range.minimum * factor;
    else if (position > range.maximum * factor)
      position = range.maximum * factor;
    QueueSettingText(kStartPosition, Decimal1(toInches(position, m_RulerUnits)).toStdWString(), delayMs);
    m_pImprPanel->m_lblScnrImprStartPosVal->setText(
        QStringLiteral("%1 %2").arg(Decimal1(position), toString(m_RulerUnits)));
  }
  if (m_pImprPanel->m_btnScnrImprPreview->isChecked()) DrawImprinterPreview();
}

// ---- Preview ----------------------------------------------------------------------

void RZScannerQTModule::UpdatePreviewString() {
  // Text outside tokens is copied, tokens become their samples, unknown tokens stay as typed, and
  // characters after a '{' that is never closed are left out.
  m_strPreviewText.clear();
  ScanTemplate(
      m_pImprPanel->m_edtScnrImprTemplate->text(),
      [this](const QString& token) { m_strPreviewText += TokenSample(token); },
      [this](QChar c) { m_strPreviewText += c; });
}

void RZScannerQTModule::DrawImprinterPreview() {
  if (m_pPreview == nullptr || m_pImprPanel == nullptr) return;
  // Where the imprint starts along the page, as a part of its length; each
  // slider step counts as a tenth of an inch. The ends are moved in by a
  // nudge so the text stays on the page.
  const QSlider* slider = m_pImprPanel->m_sldrScnrImprStartPos;
  // Example: slider 30 on a page length of 11 gives 30 / 110, about 0.27 of the page.
  double part = m_dPageLength > 0 ? slider->value() / (m_dPageLength * 10.0) : 0.0;
  const long long span = static_cast<long long>(slider->maximum()) - slider->minimum();
  // The nudge is one slider step as a part of the span. With a span of 0 there is no nudge, and
  // part stays at 0.
  const double nudge = span > 0 ? 1.0 / static_cast<double>(span) : 0.0;
  if (part <= 0)
    part = nudge;
  else if (part >= 1)
    part = 1 - nudge;
  // Example: 0.27 of a preview 242 high gives an offset of about 66.
  m_pPreview->setOffset(m_uPreviewHeight * part);

  QFont font = m_pPreview->font();
  font.setWeight(m_pImprPanel->m_chkScnrImprBold->isChecked() ? QFont::Bold : QFont::Normal);
  // Scales m_PreviewFont by the preview scale, but never below 8 points.
  font.setPointSizeF(std::max(8.0, m_PreviewFont.pointSizeF() * m_dPreviewScale));
  m_pPreview->setFont(font);

  // Indexed by the orientation combo; each entry gives the preview's stacking, its rotation in
  // degrees and its endsAtOrigin flag.
  const struct {
    bool stacked;
    double rotation;
    bool endsAtOrigin;
  } kOrientations[] = {{false, 90, false}, {true, 0, false}, {false, 270, true}, {true, 180, true}};
  const int index = m_pImprPanel->m_cbxScnrImprPrintOrientation->currentIndex();
  // An index outside the table, for example -1 for an empty combo, uses the 90-degree entry.
  const auto& orientation = index >= 0 && index < 4 ? kOrientations[index] : kOrientations[0];
  m_pPreview->setIsStacked(orientation.stacked);
  m_pPreview->setRotation(orientation.rotation);
  m_pPreview->setEndsAtOrigin(orientation.endsAtOrigin);

  UpdatePreviewString();
  m_pPreview->setText(m_strPreviewText);
  // repaint draws at once instead of queuing an update.
  m_pPreview->repaint();
}

// Two pixels right of and below the preview button's bottom-right corner, in screen coordinates;
// both animations use it as the frame's top-left.
QPoint RZScannerQTModule::PreviewAnchor() const {
  const QToolButton* button = m_pImprPanel->m_btnScnrImprPreview;
  return button->mapToGlobal(QPoint(button->rect().right() + 2, button->rect().bottom() + 2));
}

// Grows the frame from the anchor over 250 ms and starts the timer that keeps it in place. A
// second check while the frame is visible does nothing.
void RZScannerQTModule::on_m_btnScnrImprPreview_toggled(bool checked) {
  if (m_pPreviewFrame == nullptr) return;
  if (!checked) {
    if (m_pPreviewFrame->isVisible()) onHideImprPreview();
    return;
  }
  if (m_pPreviewFrame->isVisible()) return;
  DrawImprinterPreview();
  // Removes the hide-on-finish link that onHideImprPreview adds, so this grow animation does not
  // hide the frame when it ends.
  disconnect(m_pGeometryAnimation, &QPropertyAnimation::finished, m_pPreviewFrame, &QWidget::hide);
  const QPoint anchor = PreviewAnchor();
  m_pGeometryAnimation->setDuration(250);
  m_pGeometryAnimation->setStartValue(QRect(anchor, QSize(0, 0)));
  m_pGeometryAnimation->setEndValue(QRect(anchor, PreviewPageSize()));
  m_pGeometryAnimation->start();
  m_pPreviewFrame->show();
  QTimer::singleShot(1000, this, &RZScannerQTModule::onPreviewTimer);
  m_pImprPanel->m_btnScnrImprPreview->setIcon(QIcon(QStringLiteral(":/images/magnifier--minus.png")));
}

// Shrinks the frame over 100 ms and hides it when the animation finishes. UniqueConnection stops
// repeated closes from adding duplicate connections.
void RZScannerQTModule::onHideImprPreview() {
  if (m_pPreviewFrame == nullptr || !m_pPreviewFrame->isVisible()) return;
  connect(m_pGeometryAnimation, &QPropertyAnimation::finished, m_pPreviewFrame, &QWidget::hide,
          Qt::UniqueConnection);
  const QPoint anchor = PreviewAnchor();
  m_pGeometryAnimation->setDuration(100);
  m_pGeometryAnimation->setStartValue(QRect(anchor, PreviewPageSize()));
  m_pGeometryAnimation->setEndValue(QRect(anchor, QSize(0, 0)));
  m_pGeometryAnimation->start();
  QToolButton* button = m_pImprPanel->m_btnScnrImprPreview;
  button->setIcon(QIcon(QStringLiteral(":/images/magnifier--plus.png")));
  const QSignalBlocker blocker(button);  // the window is closing already
  button->setChecked(false);
}

void RZScannerQTModule::onMoveImprPreview() {
  if (m_pPreviewFrame) m_pPreviewFrame->move(PreviewAnchor());
}

// Every 100 ms while the frame is visible, moves it back to the anchor and raises it. Once the
// frame is hidden, the chain of single-shot calls stops.
void RZScannerQTModule::onPreviewTimer() {
  if (m_pPreviewFrame == nullptr || !m_pPreviewFrame->isVisible()) return;
  if (m_pPreviewFrame->pos() != PreviewAnchor()) onMoveImprPreview();
  m_pPreviewFrame->raise();
  QTimer::singleShot(100, this, &RZScannerQTModule::onPreviewTimer);
}

// Walks up to the window that holds the panel. When that window stays on top, the preview frame
// gets the same flag so it can stay in front of it.
void RZScannerQTModule::onPanelShown() {
  if (m_pPreviewFrame == nullptr || m_pImprTop == nullptr) return;
  QWidget* window = m_pImprTop;
  while (!window->isWindow() && window->parentWidget() != nullptr) window = window->parentWidget();
  if (window->windowFlags().testFlag(Qt::WindowStaysOnTopHint))
    m_pPreviewFrame->setWindowFlags(m_pPreviewFrame->windowFlags() | Qt::WindowStaysOnTopHint);
}
