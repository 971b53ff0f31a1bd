// The document panel: its refresh from the supported settings and the
// handlers that write the user's changes back.
// Divisions: refresh; handlers.
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolTip>
#include <algorithm>
#include <vector>

#include "RZScannerQTModule.h"
#include "SettingsBinding.h"
#include "log/FuncTrace.h"
#include "platform/numparse.h"
#include "ui_RZScannerQTModuleDocPanel.h"
#include "ui_RZScannerQTModuleImprPanel.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

// Keeps the scanner's document-handling panel, and the imprinter panel when present, in step with
// the supported-settings XML store, and writes the user's edits back to it. UpdateDocSettings
// first flushes queued slider writes and fetches the store. It then blocks the panel controls'
// signals for the whole refresh and runs the Refresh helpers, which read current Enum values,
// Range nodes and list items by XPath to set each control's state, enabled flag and tooltip. The
// double-feed result gates the sensitivity and sensor controls, and the patch-code result gates
// the search-direction and threshold controls. The handlers mark the chosen Enum values through
// EditSettings and MarkChoices, or queue slider values after a delay, and the double-feed and
// patch-code handlers rerun the refresh when m_pConnector is null.
const std::wstring kDfdSensor = L"/.//Item[@Name='Sensor'][@Type='DFD']";
const std::wstring kControlSheet = L"/.//Item[@Name='Sensor'][@Type='ControlSheet']";
const std::wstring kSeparationSheet = L"/.//Item[@Name='Sensor'][@Type='SeparationSheet']";
const std::wstring kPatchCode = L"/.//Item[@Name='Sensor'][@Type='PatchCode']";
// On the device side these Range nodes hold Minimum, Maximum and Step attributes plus the value as
// text, while the panel sliders count in steps rather than device units.
const std::wstring kDfdSensitivity = kDfdSensor + L"/Sensitivities/Range/Value";
const std::wstring kPatchThreshold = kPatchCode + L"/PatchCodeThreshold/Range/Value";
// Each path matches a node only when long-document mode is current and set to Off (or On), so
// NodeExists turns it into a yes/no test.
const wchar_t kLongLengthOff[] = L"/.//LongLengthEnabled/.//Value[@IsCurrent='true'][.='Off']";
const wchar_t kLongLengthOn[] = L"/.//LongLengthEnabled/.//Value[@IsCurrent='true'][.='On']";

// The delay of the document panel's sliders before their queue is sent.
constexpr int kSliderDelayMs = 500;

// Number of Value children of an Enum.
int ValueCount(MSXML6StoreSTL& store, const std::wstring& enumXPath) {
  // The refreshes treat a count of 1 as an Enum that offers a single choice, and lock its control.
  return CountChildNodes(store, enumXPath.c_str(), L"Value");
}

// A Range node's attributes and text as integers.
struct IntRange {
  // The step defaults to 1 so that a default-built range can still be divided by it.
  long minimum = 0, maximum = 0, step = 1, value = 0;
};
// kMissing means the node is absent, and kIncomplete means the node exists but an attribute or
// required text could not be read. Callers handle the two differently; the sensitivity refresh
// leaves the slider untouched on kIncomplete.
enum class RangeRead { kMissing, kIncomplete, kComplete };

// A step below 1 counts as 1: 0 would divide by zero, a negative one is no
// step at all.
RangeRead ReadIntRange(MSXML6StoreSTL& store, const std::wstring& node, IntRange& range,
                       bool needText = true) {
  // SetContext moves the store's context to the node, and the attribute and text reads that follow
  // are taken from it, so it must come first.
  if (!store.SetContext(node.c_str())) return RangeRead::kMissing;
  std::wstring minimum, maximum, step, text;
  if (!store.GetAttribute(L"Minimum", minimum) || !store.GetAttribute(L"Maximum", maximum) ||
      !store.GetAttribute(L"Step", step) || (needText && !store.GetString(text)))
    return RangeRead::kIncomplete;
  range.minimum = _wtol(minimum.c_str());
  range.maximum = _wtol(maximum.c_str());
  // For example a Step of "0" or "-5" becomes 1.
  range.step = std::max(1L, static_cast<long>(_wtol(step.c_str())));
  // With needText false the text is never read, so value is _wtol of an empty string, which is 0.
  // Callers that pass false use only the bounds and step.
  range.value = _wtol(text.c_str());
  return RangeRead::kComplete;
}

// An empty QString as toolTip clears any earlier tooltip on each widget.
void SetEnabledAndTip(std::initializer_list<QWidget*> widgets, bool enabled, const QString& toolTip) {
  for (QWidget* w : widgets) {
    w->setEnabled(enabled);
    w->setToolTip(toolTip);
  }
}

}  // namespace

// ---- Refresh ----------------------------------------------------------------------------

QString RZScannerQTModule::SelectToEnableHint(const QCheckBox* box) const {
  // Strips mnemonic ampersands and colons, so a box text such as "&Detect:" is quoted as "Detect".
  QString text = box->text();
  text.remove(QLatin1Char('&')).remove(QLatin1Char(':'));
  return tr("Select \"%1\" to enable this option").arg(text);
}

void RZScannerQTModule::UpdateUnits() {
  MSXML6StoreSTL store;
  // If the fetch fails, no unit is current or the unit is unrecognised, m_RulerUnits keeps its
  // previous value.
  if (!FetchSupportedSettings(store)) return;
  std::wstring units;
  if (!store.GetString(L"/.//UiUnits/Enum/Value[@IsCurrent='true']", units)) return;
  if (units == L"TWUN_INCHES")
    m_RulerUnits = RulerInches;
  else if (units == L"TWUN_CENTIMETERS")
    m_RulerUnits = RulerCentimeters;
  else if (units == L"TWUN_MILLIMETERS")
    m_RulerUnits = RulerMillimeters;
  else if (units == L"TWUN_PIXELS")
    m_RulerUnits = RulerPixels;
}

void RZScannerQTModule::UpdateDocSettings() {
  CFuncTraceHolder trace(BeginFuncTrace(this, L"RZScannerQTModule::UpdateDocSettings"));
  // Every Refresh helper below dereferences m_pDocPanel without checking it, so this guard covers
  // them all.
  if (m_pDocPanel == nullptr) return;
  // A slider change still queued would be shown as the old value for
  // good; while it cannot be sent, the controls keep what the user chose.
  if (!FlushPendingSettings()) return;
  MSXML6StoreSTL store;
  if (!FetchSupportedSettings(store)) return;
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  // The blockers live until the function returns, so every setChecked, setCurrentIndex and
  // setValue below stays silent and cannot trigger a write back.
  const std::vector<QSignalBlocker> blockers = BlockRefreshSignals();

  std::wstring wia;
  // WIA mode is on only when the current WIA value is exactly "TRUE". A missing WIA setting counts
  // as off.
  const bool wiaMode = CurrentEnumValue(store, L"/.//WIA/Enum", wia) && wia == L"TRUE";
  const QString hint = SelectToEnableHint(d.m_chkScnrDocDfd);
  // Double feed must be refreshed first because its on/off result enables or disables the
  // sensitivity slider and the sensor boxes.
  const bool dfdOn = RefreshDoubleFeed(store);
  RefreshDfdSensitivity(store, dfdOn, hint);
  d.m_lblScnrDocSensors->setEnabled(dfdOn);
  RefreshDfdSensors(store, dfdOn, hint);
  RefreshSkewDetection(store);
  RefreshStapledDocs(store);
  RefreshDocumentHandling(store);
  // In these combos row 0 stands for the sensor being off, and rows 1 onward follow the order of
  // the action list. This order must match the lists in the matching handlers.
  RefreshSensorAction(store, kControlSheet, d.m_cbxScnrDocControlSheetAction,
                      d.m_lblScnrDocControlSheetAction,
                      tr("Select the action to perform when a control sheet is detected"),
                      {L"IncludeContinue", L"ExcludeContinue"}, nullptr);
  RefreshSensorAction(store, kSeparationSheet, d.m_cbxScnrDocSeparationSheetAction,
                      d.m_lblScnrDocSeparationSheetAction,
                      tr("Select the action to perform when a file separation sheet is detected"),
                      {L"IncludeContinue", L"ExcludeContinue", L"IncludeStop", L"ExcludeStop"}, nullptr);
  // RefreshPatchCode returns true only when patch-code detection is allowed and on, and that
  // result gates the direction and threshold controls.
  RefreshPatchDetails(store, RefreshPatchCode(store));
  if (m_pImprPanel && (m_bHasPreImprinter || m_bHasPostImprinter)) RefreshImprinter(store);
  // Hiding comes last, so rows that the calls above have just refreshed still end up hidden in WIA
  // mode.
  if (wiaMode) HideWiaRows();
}

// A refresh never runs the change handlers.
std::vector<QSignalBlocker> RZScannerQTModule::BlockRefreshSignals() {
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  std::vector<QSignalBlocker> blockers;
  for (QObject* control : std::initializer_list<QObject*>{
           d.m_chkScnrDocDfd, d.m_chkScnrDocDfdSensorLeft, d.m_chkScnrDocDfdSensorCentre,
           d.m_chkScnrDocDfdSensorRight, d.m_cbxScnrDocSkewDetection, d.m_cbxScnrDocSpeed,
           d.m_chkScnrDocDetectStapledDocs, d.m_sldrScnrDocDfdSens, d.m_cbxScnrDocSeparationSheetAction,
           d.m_cbxScnrDocPatchCodesAction, d.m_cbxScnrDocSearchDirectionVertHoriz,
           d.m_cbxScnrDocSearchDirectionFwdBack, d.m_sldrScnrDocPatchCodesThreshold,
           d.m_cbxScnrDocControlSheetAction})
    blockers.emplace_back(control);
  if (m_pImprPanel) {
    Ui::RZScannerQTModuleImprPanel& p = *m_pImprPanel;
    for (QObject* control : std::initializer_list<QObject*>{
             p.m_chkScnrImprUse, p.m_cbxScnrImprType, p.m_cbxScnrImprPrintOrientation,
             p.m_edtScnrImprTemplate, p.m_chkScnrImprBold, p.m_btnScnrImprInsert, p.m_spnScnrImprCtWidth,
             p.m_spnScnrImprCtSeed, p.m_spnScnrImprCtIncrement, p.m_sldrScnrImprStartPos})
      blockers.emplace_back(control);
  }
  return blockers;
}

void RZScannerQTModule::RefreshDfdSensitivity(MSXML6StoreSTL& store, bool dfdOn, const QString& hint) {
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  const QString cannotAdjust = tr("This option cannot be adjusted");
  const std::initializer_list<QWidget*> sensitivityLabels = {
      d.m_lblScnrDocDfdSensHdr, d.m_lblScnrDocDfdSensMin, d.m_lblScnrDocDfdSensMid, d.m_lblScnrDocDfdSensMax};
  IntRange range;
  // On kIncomplete nothing is changed, so the slider keeps its previous range, value and state.
  switch (ReadIntRange(store, kDfdSensitivity, range)) {
    case RangeRead::kMissing: {
      const QString notAvailable = tr("This option is not available with the current settings");
      SetEnabledAndTip({d.m_sldrScnrDocDfdSens}, false, notAvailable);
      SetEnabledAndTip(sensitivityLabels, false, notAvailable);
      break;
    }
    case RangeRead::kIncomplete:
      break;
    case RangeRead::kComplete: {
      // Worked example: Minimum 10, Maximum 90, Step 10 and value 50 give a slider range of 1..9
      // at position 5. A single and page step of 1 make each notch one device step.
      d.m_sldrScnrDocDfdSens->setRange(range.minimum / range.step, range.maximum / range.step);
      d.m_sldrScnrDocDfdSens->setSingleStep(1);
      d.m_sldrScnrDocDfdSens->setPageStep(1);
      d.m_sldrScnrDocDfdSens->setValue(range.value / range.step);
      // A range whose Minimum equals its Maximum has only one value. Slider and labels are then
      // disabled even with double feed on, and show the "cannot be adjusted" tip.
      const bool fixed = range.minimum == range.maximum;
      const bool on = dfdOn && !fixed;
      SetEnabledAndTip({d.m_sldrScnrDocDfdSens}, on,
                       fixed   ? cannotAdjust
                       : dfdOn ? tr("Fine-tune the sensitivity level for the double-feed sensor(s)")
                               : hint);
      SetEnabledAndTip(sensitivityLabels, on, fixed ? cannotAdjust : dfdOn ? QString() : hint);
      break;
    }
  }
}

// Each sensor box reflects its list item's IsSet attribute and is only enabled while double feed
// is on. Boxes whose item is missing are disabled but keep their checked state.
void RZScannerQTModule::RefreshDfdSensors(MSXML6StoreSTL& store, bool dfdOn, const QString& hint) {
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  const struct {
    QCheckBox* box;
    const wchar_t* id;
  } sensors[] = {{d.m_chkScnrDocDfdSensorLeft, L"DFDSensorLeft"},
                 {d.m_chkScnrDocDfdSensorCentre, L"DFDSensorCenter"},
                 {d.m_chkScnrDocDfdSensorRight, L"DFDSensorRight"}};
  for (const auto& sensor : sensors) {
    // The IDs here must match those that WriteDfdSensor writes; the centre sensor's ID is spelled
    // "DFDSensorCenter".
    const std::wstring item = kDfdSensor + L"/DFDsensors/List/Item[@ID='" + sensor.id + L"']";
    if (!store.SetContext(item.c_str())) {
      SetEnabledAndTip({sensor.box}, false, tr("This option is not available with the current settings"));
      continue;
    }
    std::wstring isSet;
    // A box is checked only when IsSet reads exactly "true"; a failed read unchecks it.
    sensor.box->setChecked(store.GetAttribute(L"IsSet", isSet) && isSet == L"true");
    SetEnabledAndTip({sensor.box}, dfdOn, dfdOn ? tr("At least one sensor must be enabled") : hint);
  }
}

void RZScannerQTModule::RefreshSkewDetection(MSXML6StoreSTL& store) {
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  // -1 is the fallback when no value is current. The value is used directly as the combo index,
  // and the handler writes the index back as the value, so combo row k stands for SkewMode value
  // k.
  const LONG skew = store.GetInt(L"/.//SkewMode/Enum/Value[@IsCurrent='true']", -1);
  if (skew < 0) {
    SetEnabledAndTip({d.m_cbxScnrDocSkewDetection, d.m_lblScnrDocSkewDetection}, false,
                     tr("This option is not available with the current settings"));
    return;
  }
  SetEnabledAndTip({d.m_cbxScnrDocSkewDetection}, true,
                   tr("Detect and stop causes the scanner to stop and wait for you to correct the problem "
                      "before continuing to scan.<br/>Detect and correct causes the scanner to attempt to "
                      "automatically correct the problem."));
  SetEnabledAndTip({d.m_lblScnrDocSkewDetection}, true, QString());
  d.m_cbxScnrDocSkewDetection->setCurrentIndex(skew);
}

// Stapled documents keep their enabled state while the setting exists.
void RZScannerQTModule::RefreshStapledDocs(MSXML6StoreSTL& store) {
  QCheckBox* box = m_pDocPanel->m_chkScnrDocDetectStapledDocs;
  std::wstring value;
  if (CurrentEnumValue(store, L"/.//StaplesDetect/Enum", value)) {
    // Any current value other than "On" unchecks the box.
    box->setCheckState(value == L"On" ? Qt::Checked : Qt::Unchecked);
    box->setToolTip(tr("Stop the scan if a stapled page is being scanned"));
  } else {
    SetEnabledAndTip({box}, false, tr("This option is not available with the current settings"));
  }
}

// The speed box: "Delicate" for fragile paper handling.
void RZScannerQTModule::RefreshDocumentHandling(MSXML6StoreSTL& store) {
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  std::wstring value;
  // The index is applied even when the setting is missing, so the combo then shows row 0. Row 0 is
  // Normal and row 1 is Fragile, the same mapping the speed handler writes.
  int speed = 0;
  if (CurrentEnumValue(store, L"/.//PaperHandling/Enum", value)) {
    speed = value == L"Fragile" ? 1 : 0;
    // The lock depends on how many choices the ScanSpeed IsEnabled Enum offers, not on the
    // PaperHandling Enum that supplies the value.
    if (ValueCount(store, L"/.//ScanSpeed/IsEnabled/Enum") == 1) {
      SetEnabledAndTip({d.m_cbxScnrDocSpeed, d.m_lblScnrDocSpeed}, false,
                       tr("This option cannot be changed"));
    } else {
      SetEnabledAndTip(
          {d.m_cbxScnrDocSpeed}, true,
          tr("Select the document type.<br/>\"Delicate\" will reduce the document feeder speed to "
             "protect fragile documents."));
      SetEnabledAndTip({d.m_lblScnrDocSpeed}, true, QString());
    }
  } else {
    SetEnabledAndTip({d.m_cbxScnrDocSpeed, d.m_lblScnrDocSpeed}, false,
                     tr("This option is not available with the current settings"));
  }
  d.m_cbxScnrDocSpeed->setCurrentIndex(speed);
}

// WIA has no patch codes or file separation: those rows go for good.
void RZScannerQTModule::HideWiaRows() {
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  for (QWidget* w : std::initializer_list<QWidget*>{
           d.m_lblScnrDocSeparationSheetAction, d.m_cbxScnrDocSeparationSheetAction,
           d.m_lblScnrDocPatchCodesAction, d.m_cbxScnrDocPatchCodesAction, d.m_lblScnrDocSearchDirection,
           d.m_cbxScnrDocSearchDirectionVertHoriz, d.m_cbxScnrDocSearchDirectionFwdBack,
           d.m_lblScnrDocPatchCodesThresholdHdr, d.m_lblScnrDocPatchCodesThresholdVal,
           d.m_pxmScnrDocPatchCodesThresholdMin, d.m_sldrScnrDocPatchCodesThreshold,
           d.m_pxmScnrDocPatchCodesThresholdMax})
    w->hide();
  // The right column's spacer shrinks to zero so the hidden rows leave no gap. The invalidate,
  // activate and update calls make the grid recompute its geometry at once.
  d.m_spcrScnrDocColumnRight->changeSize(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding);
  d.m_glytScnrDocColumnRight->invalidate();
  d.m_glytScnrDocColumnRight->activate();
  d.m_glytScnrDocColumnRight->update();
}

// Returns true only when double feed is current and "On", and false when the setting is missing.
// The box is editable only when long-document mode is current Off and the IsEnabled Enum offers
// more than one value.
bool RZScannerQTModule::RefreshDoubleFeed(MSXML6StoreSTL& store) {
  QCheckBox* box = m_pDocPanel->m_chkScnrDocDfd;
  const std::wstring isEnabled = kDfdSensor + L"/IsEnabled/Enum";
  std::wstring value;
  if (!CurrentEnumValue(store, isEnabled, value)) {
    SetEnabledAndTip({box}, false, tr("This option is not available with the current settings"));
    return false;
  }
  const bool dfdOn = value == L"On";
  box->setChecked(dfdOn);
  const bool longOff = NodeExists(store, kLongLengthOff);
  if (longOff && ValueCount(store, isEnabled) != 1) {
    SetEnabledAndTip({box}, true, tr("Detect when more than one item is being fed through at a single time"));
  } else {
    // If long-document mode is not current Off, including when that setting is missing, the tip
    // points at "Long document". Otherwise the single allowed value decides between "always on"
    // and "always off".
    SetEnabledAndTip({box}, false,
                     !longOff ? tr("Deselect \"Long document\" to enable this option")
                     : dfdOn  ? tr("This option is always turned on")
                              : tr("This option is always turned off"));
  }
  return dfdOn;
}

// Combo index 0 is used when the sensor is off, when no action is current, or when the action is
// not in the list; otherwise the index is the action's 1-based position. For example, with the
// four separation actions and "IncludeStop" current, the index is 3. The optional enabled output
// receives the IsEnabled value, or stays empty when that setting is missing.
void RZScannerQTModule::RefreshSensorAction(MSXML6StoreSTL& store, const std::wstring& sensor,
                                            QComboBox* combo, QLabel* label, const QString& toolTip,
                                            std::initializer_list<const wchar_t*> actions,
                                            std::wstring* enabled) {
  const std::wstring isEnabled = sensor + L"/IsEnabled/Enum";
  const std::wstring action = sensor + L"/Action/Enum";
  std::wstring on;
  int index = 0;
  if (CurrentEnumValue(store, isEnabled, on)) {
    SetEnabledAndTip({combo, label}, true, toolTip);
    std::wstring current;
    if (on == L"On" && CurrentEnumValue(store, action, current)) {
      int i = 1;
      for (const wchar_t* name : actions) {
        // No break: the whole list is scanned, so the last name that matches wins.
        if (current == name) index = i;
        ++i;
      }
    }
    // The controls are locked when on/off cannot change and either the sensor is Off or only one
    // action exists.
    if (ValueCount(store, isEnabled) == 1 && (on == L"Off" || ValueCount(store, action) == 1))
      SetEnabledAndTip({combo, label}, false, tr("This option cannot be changed"));
  } else {
    SetEnabledAndTip({combo, label}, false, tr("This option is not available with the current settings"));
  }
  combo->setCurrentIndex(index);
  if (enabled) *enabled = on;
}

bool RZScannerQTModule::RefreshPatchCode(MSXML6StoreSTL& store) {
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  const wchar_t kControlOff[] =
      L"/.//Sensors/List/Item[@Type=\"ControlSheet\"]/IsEnabled/Enum/Value[@IsCurrent='true'][.='Off']";
  const wchar_t kSeparationOff[] =
      L"/.//Sensors/List/Item[@Type=\"SeparationSheet\"]/IsEnabled/Enum/Value[@IsCurrent='true'][.='Off']";
  const wchar_t kControlOn[] =
      L"/.//Sensors/List/Item[@Type=\"ControlSheet\"]/IsEnabled/Enum/Value[@IsCurrent='true'][.='On']";
  const wchar_t kSeparationOn[] =
      L"/.//Sensors/List/Item[@Type=\"SeparationSheet\"]/IsEnabled/Enum/Value[@IsCurrent='true'][.='On']";
  // Patch codes share the device's sheet detection with the two sheets and
  // are not read on long documents.
  const bool allowed = NodeExists(store, kLongLengthOff) && NodeExists(store, kControlOff) &&
                       NodeExists(store, kSeparationOff);
  if (allowed) {
    std::wstring on;
    RefreshSensorAction(store, kPatchCode, d.m_cbxScnrDocPatchCodesAction, d.m_lblScnrDocPatchCodesAction,
                        tr("Select the action to perform when a patch code is detected"),
                        {L"IncludeContinue", L"ExcludeContinue"}, &on);
    return on == L"On";
  }
  QString toolTip = tr("This option is not available with the current settings");
  // Later checks replace earlier tips, so when several conflicting options are on, the file
  // separation message wins, then control sheet, then long document.
  if (NodeExists(store, kLongLengthOn)) toolTip = tr("Deselect \"Long document\" to enable this option");
  if (NodeExists(store, kControlOn)) toolTip = tr("Deselect \"Control sheet\" to enable this option");
  if (NodeExists(store, kSeparationOn)) toolTip = tr("Deselect \"File separation\" to enable this option");
  // The combo is reset to row 0 (off) while patch codes cannot be used.
  d.m_cbxScnrDocPatchCodesAction->setCurrentIndex(0);
  SetEnabledAndTip({d.m_cbxScnrDocPatchCodesAction, d.m_lblScnrDocPatchCodesAction}, false, toolTip);
  return false;
}

void RZScannerQTModule::RefreshPatchDetails(MSXML6StoreSTL& store, bool patchOn) {
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  const QString notAvailable = tr("This option is not available with the current settings");
  const QString cannotChange = tr("This option cannot be changed");
  const QString hint = tr("Select a patch code action to enable this option");

  // Search direction.
  const std::wstring direction = kPatchCode + L"/PatchDirection/Enum";
  const std::wstring search = kPatchCode + L"/PatchSearch/Enum";
  std::wstring d1, s1;
  // Both Enums must have a current value, or the whole search-direction row is disabled.
  if (CurrentEnumValue(store, direction, d1) && CurrentEnumValue(store, search, s1)) {
    SetEnabledAndTip({d.m_lblScnrDocSearchDirection}, patchOn, patchOn ? QString() : hint);
    // Any value other than "Horizontal" or "Forward" maps to row 1. Row 1 is what the handlers
    // write as "Vertical" and "Reverse".
    d.m_cbxScnrDocSearchDirectionVertHoriz->setCurrentIndex(d1 == L"Horizontal" ? 0 : 1);
    d.m_cbxScnrDocSearchDirectionFwdBack->setCurrentIndex(s1 == L"Forward" ? 0 : 1);
    // An Enum with a single value locks its combo even while patch codes are on.
    if (ValueCount(store, direction) == 1) {
      SetEnabledAndTip({d.m_cbxScnrDocSearchDirectionVertHoriz}, false, cannotChange);
    } else {
      SetEnabledAndTip({d.m_cbxScnrDocSearchDirectionVertHoriz}, patchOn,
                       patchOn ? tr("Select the expected orientation of the patch code relative to the feed "
                                    "direction of the scanned item")
                               : hint);
    }
    if (ValueCount(store, search) == 1) {
      SetEnabledAndTip({d.m_cbxScnrDocSearchDirectionFwdBack}, false, cannotChange);
    } else {
      SetEnabledAndTip({d.m_cbxScnrDocSearchDirectionFwdBack}, patchOn,
                       patchOn
                           ? tr("Select the direction to read the detected patch code, relative to left or "
                                "top edge of the scanned item.<br/>The relative edge depends on the selected "
                                "patch code orientation.")
                           : hint);
    }
    // The label's tooltip was set above; it is disabled only when neither combo can be used, for
    // example when both Enums offer a single value.
    if (!d.m_cbxScnrDocSearchDirectionVertHoriz->isEnabled() &&
        !d.m_cbxScnrDocSearchDirectionFwdBack->isEnabled())
      d.m_lblScnrDocSearchDirection->setEnabled(false);
  } else {
    SetEnabledAndTip({d.m_lblScnrDocSearchDirection, d.m_cbxScnrDocSearchDirectionVertHoriz,
                      d.m_cbxScnrDocSearchDirectionFwdBack},
                     false, notAvailable);
  }

  // Threshold; left alone while the user is at it.
  QSlider* slider = d.m_sldrScnrDocPatchCodesThreshold;
  const std::initializer_list<QWidget*> companions = {
      d.m_lblScnrDocPatchCodesThresholdHdr, d.m_lblScnrDocPatchCodesThresholdVal,
      d.m_pxmScnrDocPatchCodesThresholdMin, d.m_pxmScnrDocPatchCodesThresholdMax};
  if (!NodeExists(store, kPatchThreshold)) {
    SetEnabledAndTip({slider}, false, notAvailable);
    SetEnabledAndTip(companions, false, notAvailable);
    return;
  }
  IntRange range;
  // The threshold needs its text value, so a node without text leaves slider and companions as
  // they were.
  if (slider->hasFocus() || ReadIntRange(store, kPatchThreshold, range) != RangeRead::kComplete) return;
  slider->setRange(range.minimum / range.step, range.maximum / range.step);
  slider->setSingleStep(1);
  slider->setPageStep(1);
  slider->setValue(range.value / range.step);
  // The value label shows the device value itself, not the slider's step count.
  d.m_lblScnrDocPatchCodesThresholdVal->setText(QStringLiteral("%1").arg(range.value));
  const bool fixed = range.minimum == range.maximum;
  const bool on = patchOn && !fixed;
  SetEnabledAndTip({slider}, on,
                   fixed ? tr("This option cannot be adjusted")
                   : patchOn
                       ? tr("Adjust the midpoint gray level for deciding what is black and what is white "
                            "on the patch code sheet.<br/>Lower this value if your patch code appears on "
                            "a darker background. Raise this value if your patch code appears on a "
                            "lighter background.")
                       : hint);
  SetEnabledAndTip(companions, on, fixed ? tr("This option cannot be adjusted") : patchOn ? QString() : hint);
}

// ---- Handlers ----------------------------------------------------------------------

void RZScannerQTModule::on_m_chkScnrDocDfd_toggled(bool value) {
  const bool written = EditSettings([&](MSXML6StoreSTL& store) {
    // Exactly one of On and Off is marked current, following the new checked state.
    return MarkChoices(store, {{kDfdSensor + L"/IsEnabled/Enum/Value[.='On']", value},
                               {kDfdSensor + L"/IsEnabled/Enum/Value[.='Off']", !value}});
  });
  // Double feed gates the sensitivity and sensor controls, so a successful write reruns the
  // refresh. The refresh's signal blockers keep it from calling this handler again.
  if (written && m_pConnector == nullptr) UpdateDocSettings();
}

// Rereads the range from a fresh fetch and turns the slider position back into device units by
// multiplying by the step. Nothing is queued if the fetch or the range read fails. The value is
// queued with kSliderDelayMs so quick successive moves can be sent together.
void RZScannerQTModule::QueueSliderRange(const QSlider* slider, const std::wstring& node, bool needText) {
  MSXML6StoreSTL store;
  IntRange range;
  if (!FetchSupportedSettings(store) || ReadIntRange(store, node, range, needText) != RangeRead::kComplete)
    return;
  // The 64-bit product cannot overflow int times long. For example, slider 5 with step 10 gives
  // 50.
  long long value = static_cast<long long>(slider->value()) * range.step;
  // Clamping keeps a product past a bound inside the range. For example, Minimum 5, Maximum 95,
  // Step 10 and slider 10 give 100, which becomes 95.
  if (value < range.minimum)
    value = range.minimum;
  else if (value > range.maximum)
    value = range.maximum;
  QueueSettingText(node, std::to_wstring(value), kSliderDelayMs);
}

void RZScannerQTModule::on_m_sldrScnrDocDfdSens_sliderReleased() {
  QueueSliderRange(m_pDocPanel->m_sldrScnrDocDfdSens, kDfdSensitivity, false);
}

void RZScannerQTModule::on_m_sldrScnrDocDfdSens_valueChanged(int) {
  // While it is dragged, the release writes.
  if (!m_pDocPanel->m_sldrScnrDocDfdSens->isSliderDown()) on_m_sldrScnrDocDfdSens_sliderReleased();
}

// Keeps at least one sensor set. If the box just changed would leave no other box checked, it is
// rechecked silently and a tooltip explains why, and IsSet is written as true. For example, with
// only Left checked, unchecking Left rechecks it and writes true for DFDSensorLeft.
void RZScannerQTModule::WriteDfdSensor(QCheckBox* box, const wchar_t* sensorId) {
  Ui::RZScannerQTModuleDocPanel& d = *m_pDocPanel;
  int othersChecked = 0;
  for (QCheckBox* other :
       {d.m_chkScnrDocDfdSensorLeft, d.m_chkScnrDocDfdSensorCentre, d.m_chkScnrDocDfdSensorRight})
    if (other != box && other->isChecked()) ++othersChecked;
  bool checked = box->isChecked();
  if (othersChecked == 0) {
    {
      // The blocker keeps the silent recheck from firing the toggled handler, which would call
      // this method again.
      const QSignalBlocker blocker(box);
      box->setChecked(true);
    }
    QToolTip::showText(
        box->mapToGlobal(QPoint(0, 0)),
        tr("You must have at least one sensor checked when double-feed detection is turned on"), box);
    checked = true;
  }
  EditSettings([&](MSXML6StoreSTL& store) {
    // Here the choice is written to the item's IsSet attribute rather than to IsCurrent.
    return MarkChoices(store, {{kDfdSensor + L"/DFDsensors/List/Item[@ID='" + sensorId + L"']", checked}},
                       L"IsSet");
  });
}

void RZScannerQTModule::on_m_chkScnrDocDfdSensorLeft_toggled(bool) {
  WriteDfdSensor(m_pDocPanel->m_chkScnrDocDfdSensorLeft, L"DFDSensorLeft");
}

void RZScannerQTModule::on_m_chkScnrDocDfdSensorCentre_toggled(bool) {
  WriteDfdSensor(m_pDocPanel->m_chkScnrDocDfdSensorCentre, L"DFDSensorCenter");
}

void RZScannerQTModule::on_m_chkScnrDocDfdSensorRight_toggled(bool) {
  WriteDfdSensor(m_pDocPanel->m_chkScnrDocDfdSensorRight, L"DFDSensorRight");
}

void RZScannerQTModule::on_m_cbxScnrDocSkewDetection_currentIndexChanged(int) {
  const int index = m_pDocPanel->m_cbxScnrDocSkewDetection->currentIndex();
  MSXML6StoreSTL store;
  if (!FetchSupportedSettings(store)) return;
  // A value the scanner lacks is skipped; the others are still written.
  bool ok = true;
  // Values 0..2 are visited, and each node matching a value is marked through the SeekNext loop:
  // the chosen index true, the rest false. Once a SetAttribute fails, ok stays false and the
  // short-circuit skips later SetAttribute calls, so nothing is sent.
  for (int k = 0; k < 3; ++k) {
    const std::wstring xpath = L"/.//SkewMode/Enum/Value[.='" + std::to_wstring(k) + L"']";
    if (!store.SetContext(xpath.c_str())) continue;
    do {
      ok = ok && store.SetAttribute(L"IsCurrent", k == index ? L"true" : L"false");
    } while (store.SeekNext());
  }
  if (!ok || !SendSettings(store)) return;
  // The path is left empty when the SkewMode node cannot be found after sending.
  const std::wstring path =
      store.SetContext(L"/.//SkewMode") ? BuildNodeXPath(store, false, true, true, true) : std::wstring();
  emit moduleSetCapability(this, 32859, static_cast<DWORD>(index), QString::fromStdWString(path), QString());
}

// Index 0 turns the sensor Off; any other index turns it On. A positive index also marks the
// action at that 1-based position current and every other listed action not current; for example,
// index 2 with the separation list selects "ExcludeContinue". The lambda returns false at the
// first MarkChoices that fails.
bool RZScannerQTModule::WriteSensorAction(const std::wstring& sensor, int index,
                                          std::initializer_list<const wchar_t*> actions) {
  return EditSettings([&](MSXML6StoreSTL& store) {
    if (!MarkChoices(store, {{sensor + L"/IsEnabled/Enum/Value[.='On']", index != 0},
                             {sensor + L"/IsEnabled/Enum/Value[.='Off']", index == 0}}))
      return false;
    // "None" keeps the stored action.
    if (index <= 0) return true;
    int i = 1;
    for (const wchar_t* action : actions) {
      if (!MarkChoices(store, {{sensor + L"/Action/Enum/Value[.='" + action + L"']", index == i}}))
        return false;
      ++i;
    }
    return true;
  });
}

void RZScannerQTModule::on_m_cbxScnrDocControlSheetAction_currentIndexChanged(int _nIndex) {
  WriteSensorAction(kControlSheet, _nIndex, {L"IncludeContinue", L"ExcludeContinue"});
}

void RZScannerQTModule::on_m_cbxScnrDocSeparationSheetAction_currentIndexChanged(int _nIndex) {
  WriteSensorAction(kSeparationSheet, _nIndex,
                    {L"IncludeContinue", L"ExcludeContinue", L"IncludeStop", L"ExcludeStop"});
}

void RZScannerQTModule::on_m_cbxScnrDocPatchCodesAction_currentIndexChanged(int _nIndex) {
  // The patch-code action gates the search-direction and threshold controls, so a successful write
  // reruns the refresh when m_pConnector is null.
  if (WriteSensorAction(kPatchCode, _nIndex, {L"IncludeContinue", L"ExcludeContinue"}) &&
      m_pConnector == nullptr)
    UpdateDocSettings();
}

void RZScannerQTModule::on_m_chkScnrDocDetectStapledDocs_toggled(bool _bChecked) {
  EditSettings([&](MSXML6StoreSTL& store) {
    return MarkChoices(store, {{L"/.//StaplesDetect/Enum/Value[.='On']", _bChecked},
                               {L"/.//StaplesDetect/Enum/Value[.='Off']", !_bChecked}});
  });
}

void RZScannerQTModule::on_m_cbxScnrDocSearchDirectionVertHoriz_currentIndexChanged(int _nIndex) {
  EditSettings([&](MSXML6StoreSTL& store) {
    // Row 0 writes "Horizontal" and row 1 writes "Vertical", the mapping RefreshPatchDetails reads
    // back.
    return MarkChoices(store, {{kPatchCode + L"/PatchDirection/Enum/Value[.='Horizontal']", _nIndex == 0},
                               {kPatchCode + L"/PatchDirection/Enum/Value[.='Vertical']", _nIndex == 1}});
  });
}

void RZScannerQTModule::on_m_cbxScnrDocSearchDirectionFwdBack_currentIndexChanged(int _nIndex) {
  EditSettings([&](MSXML6StoreSTL& store) {
    return MarkChoices(store, {{kPatchCode + L"/PatchSearch/Enum/Value[.='Forward']", _nIndex == 0},
                               {kPatchCode + L"/PatchSearch/Enum/Value[.='Reverse']", _nIndex == 1}});
  });
}

void RZScannerQTModule::on_m_sldrScnrDocPatchCodesThreshold_valueChanged(int _nValue) {
  // The label follows every change, including during a drag, but shows the slider's step count.
  m_pDocPanel->m_lblScnrDocPatchCodesThresholdVal->setText(QStringLiteral("%1").arg(_nValue));
  if (!m_pDocPanel->m_sldrScnrDocPatchCodesThreshold->isSliderDown())
    on_m_sldrScnrDocPatchCodesThreshold_sliderReleased();
}

void RZScannerQTModule::on_m_sldrScnrDocPatchCodesThreshold_sliderReleased() {
  QSlider* slider = m_pDocPanel->m_sldrScnrDocPatchCodesThreshold;
  m_pDocPanel->m_lblScnrDocPatchCodesThresholdVal->setText(QStringLiteral("%1").arg(slider->value()));
  // The threshold range is read with its text required, as in RefreshPatchDetails.
  QueueSliderRange(slider, kPatchThreshold, true);
}

void RZScannerQTModule::on_m_cbxScnrDocSpeed_currentIndexChanged(int _nIndex) {
  EditSettings([&](MSXML6StoreSTL& store) {
    // Row 0 writes "Normal" and row 1 writes "Fragile", the mapping RefreshDocumentHandling reads
    // back.
    return MarkChoices(store, {{L"/.//PaperHandling/Enum/Value[.='Normal']", _nIndex == 0},
                               {L"/.//PaperHandling/Enum/Value[.='Fragile']", _nIndex == 1}});
  });
}
