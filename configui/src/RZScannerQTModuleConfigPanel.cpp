// The configuration panel of RZScannerQTModule: scanner information and the
// status poll, the maintenance actions, colour profiles, the firmware
// updater, ScanMinder and the help links.
// Divisions: scanner information; maintenance actions; colour profiles, firmware, ScanMinder, help.
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>

#include "ModuleUtils.h"
#include "RZScannerQTModule.h"
#include "hal/QRNHAL.h"
#include "log/FuncTrace.h"
#include "log/Utils.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "platform/sysinfo.h"
#include "ui_RZScannerQTModuleConfigPanel.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

// One firmware update at a time in the process, whichever module started it.
bool s_bFirmwareUpdateRunning = false;

// Both Set paths and both Default paths select the timeout's Range/Value node of a settings
// document: StoreTimeout writes the spin box's minutes as that node's text, while ResetTimeout
// reads its Default attribute.
const wchar_t kSleepValue[] = L"/.//HardwareSettings/SleepTimeout/Range/Value";
const wchar_t kOffValue[] = L"/.//HardwareSettings/OffTimeout/Range/Value";
const wchar_t kSleepDefault[] = L"//./HardwareSettings/SleepTimeout/Range/Value";
const wchar_t kOffDefault[] = L"//./HardwareSettings/OffTimeout/Range/Value";
// Any file in the profile folder whose name contains this text, in any case, becomes an item of
// the colour-correction combo.
const QString kColorProfileSuffix = QStringLiteral("ColorQA.xml");

QString Text(const std::wstring& text) { return QString::fromStdWString(text); }

// The part of a Windows path before its last backslash (or slash).
std::wstring FolderOf(const std::wstring& path) {
  // Both separators count, so "C:\Profiles\PrinterColorQA.xml" gives "C:\Profiles"; a name with
  // neither gives an empty folder.
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// True when the node at `path` has text.
bool Has(MSXML6StoreSTL& store, const wchar_t* path) {
  // Only the success of GetString matters; the text itself is dropped.
  std::wstring ignored;
  return store.GetString(path, ignored);
}

// A decimal counter read back from its label; text that is no number is 0.
long long CounterOf(const QLabel* label) {
  bool ok = false;
  // Text with separators or spaces, such as "12,345", fails toLongLong and reads as 0, which never
  // reaches a positive reminder threshold.
  const long long value = label->text().toLongLong(&ok);
  return ok ? value : 0;
}

}  // namespace

// ---- Scanner information ----------------------------------------------------------------

QString RZScannerQTModule::VersionText(const std::wstring& version) const {
  // The driver's text for a file it found no version in (no TWAIN data
  // source registered, say).
  return version == L"X, X, X, X" ? tr("Unknown") : Text(version);
}

bool RZScannerQTModule::IsFirmwareUpdateRunning() { return s_bFirmwareUpdateRunning; }

void RZScannerQTModule::ErrorBox(const QString& text) {
  // The box is modal, parented to the module, and blocks until the user clicks OK.
  QMessageBox::critical(this, tr("Error Occurred"), text, QMessageBox::Ok);
}

bool RZScannerQTModule::GetScannerInfo(bool bFull) {
  // Without a HAL or a configuration panel (page 1 has none) nothing is read and no control is
  // touched.
  if (m_ipHAL == nullptr || m_pConfigPanel == nullptr) return false;
  MSXML6StoreSTL supported;
  // A separate GET_SUPPORTED request; its store outlives the info parse so ShowOffTimeout can read
  // the range attributes from it.
  const bool haveOffRange = ReadPowerOffRange(supported);

  bool result = false;
  bool firmwareRowShown = false;
  std::wstring defaultFirmware, currentFirmware;
  BSTR info = nullptr;
  CComVariant in, out;
  // Called on the HAL directly rather than through SendHALControl; `info` receives the
  // scanner-information XML.
  const HRESULT hr = m_ipHAL->Control(QRNHAL_CC_INFO, nullptr, &info, &in, &out);
  MSXML6StoreSTL store;
  // A failed call, a null answer, or XML that does not parse skips every Show step, and the result
  // stays false.
  if (SUCCEEDED(hr) && info != nullptr && store.ParseXML(info) && store.SeekRootNode()) {
    // With bFull false (the status timer) only the counters are refreshed; serial, versions and
    // timeouts do not change while the scanner is connected.
    if (bFull) {
      std::wstring serial;
      if (store.GetString(L"/QRNScanner/SerialNumber", serial))
        m_pConfigPanel->m_lblScnrCfgSerNumVal->setText(Text(serial));
      firmwareRowShown = ShowFirmwareRow(store, defaultFirmware);
      ShowVersions(store, currentFirmware);
      ShowSleepTimeout(store);
      ShowOffTimeout(store, haveOffRange ? &supported : nullptr);
    }
    ShowCounters(store, bFull);
    result = true;
  }
  ::SysFreeString(info);

  // Runs before ApplyAdministratorRules so that, for a user who is not an elevated administrator,
  // the rules' tool tips replace the update button's tip.
  if (firmwareRowShown) EnableFirmwareUpdate(defaultFirmware, currentFirmware);
  // Runs even when the info request failed, with firmwareRowShown false, so the panel's privilege
  // rules hold on every refresh.
  ApplyAdministratorRules(firmwareRowShown);
  ShowScanMinder();
  return result;
}

// The power-off range the driver offers this scanner, with `supported`'s
// context on it.
bool RZScannerQTModule::ReadPowerOffRange(MSXML6StoreSTL& supported) {
  BSTR xml = nullptr;
  bool have = false;
  // Only an exact S_OK counts; `have` is true only when parse, seek and the context move to the
  // off-timeout Range/Value node all succeed.
  if (SendHALControl(QRNHAL_CC_GET_SUPPORTED, nullptr, &xml, nullptr, nullptr) == S_OK && xml != nullptr)
    have = supported.ParseXML(xml) && supported.SeekRootNode() && supported.SetContext(kOffValue);
  ::SysFreeString(xml);
  return have;
}

bool RZScannerQTModule::ShowFirmwareRow(MSXML6StoreSTL& store, std::wstring& defaultFirmware) {
  Ui::RZScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  // A scanner that does not report the node leaves the row as it was; only an explicit 0 hides it.
  if (!Has(store, L"/QRNScanner/CanUpdateFirmware")) return false;
  if (store.GetInt(L"/QRNScanner/CanUpdateFirmware", 0) == 0) {
    ui.m_btnUpdateFirmware->hide();
    ui.m_chkFW->hide();
    return false;
  }
  ui.m_btnUpdateFirmware->show();
  ui.m_chkFW->show();
  // Signals are blocked so that showing the stored answer does not run on_m_chkFW_stateChanged and
  // write it back or mark the page modified.
  ui.m_chkFW->blockSignals(true);
  ui.m_chkFW->setChecked(isAsking());
  ui.m_chkFW->blockSignals(false);
  ui.m_chkFW->setToolTip(
      tr("Check the scanner's firmware version against the version included with the scanner "
         "driver.<br/>When the scanner is connected to the computer and this option is selected, or "
         "when a different scanner of the same model is connected, a notification will show in "
         "indicating that the firmware version is out of date.<br/>Deselect this option to stop being "
         "notified of the different version if you do not want to update the firmware."));
  // If the node is missing, defaultFirmware stays empty, and EnableFirmwareUpdate then does not
  // enable the button.
  store.GetString(L"/QRNScanner/DefaultFirmwareVersion", defaultFirmware);
  return true;
}

void RZScannerQTModule::ShowVersions(MSXML6StoreSTL& store, std::wstring& currentFirmware) {
  Ui::RZScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  std::wstring text;
  // The raw firmware text is kept for EnableFirmwareUpdate's comparison; unlike the driver and
  // TWAIN versions, it is shown without the "Unknown" mapping.
  if (store.GetString(L"/QRNScanner/FirmwareVersion", currentFirmware))
    ui.m_lblScnrCfgFwVersionVal->setText(Text(currentFirmware));
  if (store.GetString(L"/QRNScanner/DriverVersion", text))
    ui.m_lblScnrCfgDrvVersionVal->setText(VersionText(text));
  if (store.GetString(L"/QRNScanner/TWAINDSVersion", text))
    ui.m_lblScnrCfgTwainVersionVal->setText(VersionText(text));
}

void RZScannerQTModule::ShowSleepTimeout(MSXML6StoreSTL& store) {
  Ui::RZScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  const bool hasSleep = Has(store, L"/QRNScanner/PowerSaveTimeout");
  // 15 is GetInt's fallback when the node's text cannot be read as a number.
  if (hasSleep) ui.m_spnScnrCfgPwrSave->setValue(store.GetInt(L"/QRNScanner/PowerSaveTimeout", 15));
  for (QWidget* w : std::initializer_list<QWidget*>{ui.m_lblScnrCfgPwrSave, ui.m_spnScnrCfgPwrSave,
                                                    ui.m_btnScnrCfgTimeoutSet, ui.m_btnScnrCfgTimeoutReset})
    w->setEnabled(hasSleep);
  ui.m_spnScnrCfgPwrSave->setToolTip(
      hasSleep ? tr("Input the number of minutes you want the scanner to wait before it goes into sleep mode")
               : tr("This value cannot be adjusted"));
  ui.m_btnScnrCfgTimeoutSet->setToolTip(hasSleep ? tr("Save any changes in the sleep mode field")
                                                 : tr("This value cannot be set"));
  ui.m_btnScnrCfgTimeoutReset->setToolTip(hasSleep ? tr("Reset to the default sleep mode timeout")
                                                   : tr("This value cannot be reset"));
}

void RZScannerQTModule::ShowOffTimeout(MSXML6StoreSTL& store, MSXML6StoreSTL* offRange) {
  Ui::RZScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  const std::initializer_list<QWidget*> offWidgets{ui.m_lblScnrCfgPwrOff, ui.m_spnScnrCfgPwrOff,
                                                   ui.m_btnScnrCfgOffTimeoutSet,
                                                   ui.m_btnScnrCfgOffTimeoutReset};
  // No PowerOffTimeout node: the whole row is hidden rather than disabled.
  if (!Has(store, L"/QRNScanner/PowerOffTimeout")) {
    for (QWidget* w : offWidgets) w->hide();
  } else if (IsPowerOffDisabled()) {
    // QSpinBox clamps setValue to its range, so the minimum is lowered first; otherwise a range
    // starting above 0 would not show 0.
    ui.m_spnScnrCfgPwrOff->setMinimum(0);
    ui.m_spnScnrCfgPwrOff->setValue(0);
    for (QWidget* w : offWidgets) w->setEnabled(false);
    ui.m_spnScnrCfgPwrOff->setToolTip(tr("This value cannot be adjusted"));
    ui.m_btnScnrCfgOffTimeoutSet->setToolTip(tr("This value cannot be set"));
    ui.m_btnScnrCfgOffTimeoutReset->setToolTip(tr("This value cannot be reset"));
  } else {
    if (offRange) {
      // The attributes come from the supported store, whose context ReadPowerOffRange left on the
      // Range/Value node; 0, 60 and 1 apply when an attribute is missing.
      ui.m_spnScnrCfgPwrOff->setRange(offRange->GetAttributeInt(L"Minimum", 0),
                                      offRange->GetAttributeInt(L"Maximum", 60));
      ui.m_spnScnrCfgPwrOff->setSingleStep(offRange->GetAttributeInt(L"Step", 1));
    }
    // Set after the range, so the value is clamped to the driver's limits, not to the form's.
    ui.m_spnScnrCfgPwrOff->setValue(store.GetInt(L"/QRNScanner/PowerOffTimeout", 0));
    for (QWidget* w : offWidgets) w->setEnabled(true);
    ui.m_spnScnrCfgPwrOff->setToolTip(
        tr("Input the number of minutes you want the scanner to wait before it turns itself off"));
    ui.m_btnScnrCfgOffTimeoutSet->setToolTip(tr("Save any changes in the power off field"));
    ui.m_btnScnrCfgOffTimeoutReset->setToolTip(tr("Reset to the default power off timeout"));
  }
}

// The counters and the roller thresholds, the backgrounds, and (`bFull`)
// the memory.
void RZScannerQTModule::ShowCounters(MSXML6StoreSTL& store, bool bFull) {
  Ui::RZScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  ui.m_lblScnrCfgRollerCleanCtVal->setText(
      QString::number(store.GetInt(L"/QRNScanner/ClearRollerScanCount", 0)));
  ui.m_lblScnrCfgRollerReplaceCtVal->setText(
      QString::number(store.GetInt(L"/QRNScanner/RollerScanCount", 0)));
  ui.m_lblScnrCfgAdfCtVal->setText(QString::number(store.GetInt(L"/QRNScanner/ADFCount", 0)));
  // A threshold is replaced only when the node is present; otherwise the last value read is kept
  // for slotTimerElapsed.
  if (Has(store, L"/QRNScanner/ClearRollerScanWarning"))
    m_nCleanThreshold = store.GetInt(L"/QRNScanner/ClearRollerScanWarning", 0);
  if (Has(store, L"/QRNScanner/RollerScanWarning"))
    m_nReplaceThreshold = store.GetInt(L"/QRNScanner/RollerScanWarning", 0);
  // 1 reads as black; any other value, including a missing node (0), reads as white.
  ui.m_lblScnrCfgFrontBgColorVal->setText(store.GetInt(L"/QRNScanner/FrontBackground", 0) == 1 ? tr("Black")
                                                                                               : tr("White"));
  ui.m_lblScnrCfgBackBgColorVal->setText(store.GetInt(L"/QRNScanner/BackBackground", 0) == 1 ? tr("Black")
                                                                                             : tr("White"));
  if (bFull)
    ui.m_lblScnrCfgScannerMemoryVal->setText(tr("%1 MB").arg(store.GetInt(L"/QRNScanner/ScannerMemory", 0)));
}

// Only an administrator updates, and only an out-of-date firmware.
void RZScannerQTModule::EnableFirmwareUpdate(const std::wstring& defaultFirmware,
                                             const std::wstring& currentFirmware) {
  QPushButton* button = m_pConfigPanel->m_btnUpdateFirmware;
  // Three conditions: a known default version, a current version whose text differs from it, and
  // an elevated administrator. For example, default "2.10" against current "2.08" enables the
  // button.
  if (!defaultFirmware.empty() && defaultFirmware != currentFirmware && IsUserElevatedAdmin()) {
    button->setEnabled(true);
    button->setToolTip(
        tr("If the scanner's firmware version is out of date, click this button to update the scanner"));
  } else {
    // The else branch only clears the tip; the button keeps whatever enabled state it had.
    button->setToolTip(QString());
  }
}

void RZScannerQTModule::ShowScanMinder() {
  QPushButton* button = m_pConfigPanel->m_btnScnrCfgLaunchScanMinder;
  if (IsBreltScanMinderInstalled()) {
    button->setEnabled(true);
    button->setToolTip(tr("Open the Brelt Scan Minder to adjust the maintenance reminder thresholds"));
  } else {
    button->setEnabled(false);
    button->setToolTip(tr("Install the Brelt Scan Minder to enable this option"));
  }
}

void RZScannerQTModule::ApplyAdministratorRules(bool firmwareRowShown) {
  Ui::RZScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  // An elevated administrator keeps every control enabled and gets the descriptive tips.
  if (IsUserElevatedAdmin()) {
    ui.m_cbxScnrCfgColorCorrection->setToolTip(tr(
        "Select the optimization style for color correction\n\"Printer\" will optimize the image for "
        "duplicating on a printer\n\"Monitor\" will optimize the image for displaying on a monitor\n  Note: "
        "images optimized for a monitor, when printed, will not match the original scanned item"));
    ui.m_btnScnrCfgAdfCtReset->setToolTip(tr("Reset the total number of pages scanned back to 0"));
    ui.m_btnScnrCfgRollerCleanCtReset->setToolTip(
        tr("Reset the scan count back to 0 after the rollers have been cleaned"));
    ui.m_btnScnrCfgRollerReplaceCtReset->setToolTip(
        tr("Reset the scan count back to 0 after the rollers have been replaced"));
    ui.m_chkScnrCfgWarning->setToolTip(
        tr("Display a notification when it is time to clean or replace the rollers"));
    return;
  }
  // The update button is not in this list; EnableFirmwareUpdate already enables it only for an
  // elevated administrator.
  for (QWidget* w :
       std::initializer_list<QWidget*>{ui.m_btnScnrCfgRollerCleanCtReset, ui.m_btnScnrCfgRollerReplaceCtReset,
                                       ui.m_btnScnrCfgAdfCtReset, ui.m_chkScnrCfgWarning, ui.m_chkFW,
                                       ui.m_cbxScnrCfgColorCorrection, ui.m_lblScnrCfgColorCorrection})
    w->setEnabled(false);
  const std::initializer_list<QWidget*> counters{ui.m_btnScnrCfgAdfCtReset, ui.m_btnScnrCfgRollerCleanCtReset,
                                                 ui.m_btnScnrCfgRollerReplaceCtReset};
  // A member of the administrators group without elevation is told where the option can be
  // changed; any other user is told that privileges are needed.
  if (IsUserInAdminGroup()) {
    const QString controlPanel =
        tr("This option can only be changed when the scanner properties windows are opened from the Windows "
           "Control Panel.");
    for (QWidget* w : counters) w->setToolTip(controlPanel);
    ui.m_lblScnrCfgColorCorrection->setToolTip(controlPanel);
    ui.m_cbxScnrCfgColorCorrection->setToolTip(controlPanel);
    ui.m_chkScnrCfgWarning->setToolTip(controlPanel);
    if (firmwareRowShown) {
      ui.m_btnUpdateFirmware->setToolTip(controlPanel);
      ui.m_chkFW->setToolTip(controlPanel);
    }
  } else {
    for (QWidget* w : counters) w->setToolTip(tr("You need administrative privileges to reset this counter"));
    ui.m_chkScnrCfgWarning->setToolTip(tr("You need administrative privileges to adjust this value"));
    if (firmwareRowShown) {
      const QString firmware = tr("You need administrative privileges to update scanner firmware");
      ui.m_btnUpdateFirmware->setToolTip(firmware);
      ui.m_chkFW->setToolTip(firmware);
    }
  }
}

bool RZScannerQTModule::ScannerBusy() {
  if (m_ipHAL == nullptr) return true;
  CComVariant in, out;
  // Preset so that, if the driver leaves `out` untouched, the status reads as 0.
  out.vt = VT_I4;
  out.lVal = 0;
  BSTR xml = nullptr;
  const HRESULT hr = m_ipHAL->Control(QRNHAL_CC_STATUS, nullptr, &xml, &in, &out);
  ::SysFreeString(xml);
  if (FAILED(hr)) {
    if (LogOn(LOG_ERROR))
      _LogFmtError(
          L"RZScannerQTModule::ScannerBusy calling m_ipHAL->Control(QRNHAL_CC_STATUS) exception 0x%08X",
          static_cast<unsigned>(hr));
    return true;
  }
  // The driver may return the status as either a signed or an unsigned 32-bit value; both are read
  // into one LONG.
  const LONG status = out.vt == VT_UI4 ? static_cast<LONG>(out.ulVal) : out.lVal;
  // Success codes other than S_OK also count as busy, as does any status above 2; for example,
  // S_OK with status 3 skips this poll.
  return hr != S_OK || status > 2;
}

void RZScannerQTModule::slotTimerElapsed() {
  // The updater owns the device until it has ended.
  if (!m_bPollingOn || IsFirmwareUpdateRunning() || ScannerBusy()) return;
  // Refreshes the counter labels that CounterOf reads below.
  GetScannerInfo(false);
  if (!m_bRemindersDue || !m_pConfigPanel->m_chkScnrCfgWarning->isChecked()) return;

  // A threshold of 0 or less sets no reminder.
  QString title, text;
  // Replacement is checked before cleaning, so at most one box appears per tick. For example,
  // threshold 100000 and the label "100250" give the replacement box even if the cleaning count is
  // also due.
  if (m_nReplaceThreshold > 0 &&
      CounterOf(m_pConfigPanel->m_lblScnrCfgRollerReplaceCtVal) >= m_nReplaceThreshold) {
    title = tr("The rollers need to be replaced");
    text =
        tr("After you have replaced the rollers, click the reset button next to the \"Replaced\" counter to "
           "reset the roller scan count back to 0. This message will no longer be displayed after you click "
           "the reset button.");
  } else if (m_nCleanThreshold > 0 &&
             CounterOf(m_pConfigPanel->m_lblScnrCfgRollerCleanCtVal) >= m_nCleanThreshold) {
    title = tr("The rollers need to be cleaned");
    text =
        tr("After you have cleaned the rollers, click the reset button next to the \"Cleaned\" counter to "
           "reset the roller scan count back to 0. This message will no longer be displayed after you click "
           "the reset button.");
  } else {
    return;
  }
  // The box has no parent and is not modal, so polling goes on while it is open; WA_DeleteOnClose
  // frees it when the user closes it.
  auto* box = new QMessageBox(QMessageBox::Information, title, text);
  box->setObjectName(QStringLiteral("m_msgRollerReminder"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowFlags(Qt::WindowTitleHint | Qt::WindowStaysOnTopHint);
  box->setModal(false);
  box->show();
  // While this flag stays false, later ticks show no reminder even while a count stays over its
  // threshold.
  m_bRemindersDue = false;
}

void RZScannerQTModule::on_m_chkScnrCfgWarning_toggled(bool checked) {
  if (m_bImmediateApply) {
    // Written to the "TWAIN" section at once; the change is signalled only when the write
    // succeeds.
    if (WriteIniInt(L"MaintenanceWarning", checked ? 1 : 0, L"TWAIN")) Q_EMIT moduleSettingsHaveChanged(this);
    return;
  }
  // A property page defers the write to ApplyChanges.
  MarkPageModified();
}

int RZScannerQTModule::ApplyChanges() {
  // A page with no pending change writes nothing; 1 is returned on every path.
  if (m_uModified == 0) return 1;
  if (m_nPageIndex == 0) {
    if (m_pConfigPanel != nullptr) {
      WriteIniInt(L"MaintenanceWarning", m_pConfigPanel->m_chkScnrCfgWarning->isChecked() ? 1 : 0, L"TWAIN");
      // The firmware answer is written only when the box was toggled on this page: unchecked
      // stores 2 (do not ask), checked stores 0.
      if (m_bNotAskingChanged) setNotAsking(m_pConfigPanel->m_chkFW->isChecked() ? 0 : 2);
    }
  } else {
    // Page 1 carries the driver options rather than the configuration panel.
    SaveDriverSettings();
  }
  return 1;
}

// ---- Maintenance actions -------------------------------------------------------------

bool RZScannerQTModule::LockForAction() {
  // Returns false with no message while the updater runs, so device buttons do nothing during an
  // update.
  if (IsFirmwareUpdateRunning()) return false;
  if (m_ipHAL == nullptr) {
    ErrorBox(tr("No connection with device"));
    return false;
  }
  LONG status = 0;
  // The lock is taken for this process with a 5000 ms wait; each caller that gets true must call
  // UnlockScanner after its Control request.
  const HRESULT lock = m_ipHAL->LockScanner(static_cast<LONG>(::GetCurrentProcessId()), &status, 5000);
  if (lock == QRNHAL_S_SCANNER_BUSY)
    ErrorBox(tr("The scanner is in use by another application."));
  else if (lock != S_OK)
    ErrorBox(tr("No connection with device"));
  // Busy and other failures have already been reported; only S_OK hands the scanner to the caller.
  return lock == S_OK;
}

void RZScannerQTModule::Lamp(bool bOn) {
  if (!LockForAction()) return;
  LONG status = 0;
  // The lamp item is addressed by its ID; the VARIANT value is 1 for on and 0 for off.
  CComBSTR item(L"//Item[@ID='Lamp1']");
  CComVariant value(static_cast<ULONG>(bOn ? 1 : 0)), out;
  BSTR xml = nullptr;
  const HRESULT hr = m_ipHAL->Control(QRNHAL_CC_CONTROL, item, &xml, &value, &out);
  ::SysFreeString(xml);
  // Unlocked whatever the Control result was, so a failed request does not leave the scanner
  // locked.
  const HRESULT unlock = m_ipHAL->UnlockScanner(&status);
  if (hr != S_OK || FAILED(unlock)) ErrorBox(tr("No connection with device"));
}

void RZScannerQTModule::ResetButton(std::wstring strCounter, unsigned long dwValue) {
  if (!LockForAction()) return;
  LONG status = 0;
  // The counter name is appended to "/QRNScanner/", for example "/QRNScanner/RollerScanCount".
  CComBSTR counter((L"/QRNScanner/" + strCounter).c_str());
  CComVariant value(static_cast<ULONG>(dwValue)), out;
  BSTR xml = nullptr;
  const HRESULT hr = m_ipHAL->Control(QRNHAL_CC_RESET_SCANNER_COUNTER, counter, &xml, &value, &out);
  ::SysFreeString(xml);
  const HRESULT unlock = m_ipHAL->UnlockScanner(&status);
  // On failure the panel is not refreshed and no change is signalled.
  if (unlock != S_OK || hr != S_OK) return ErrorBox(tr("No connection with device"));
  // A full refresh, so the counter label shows the value the scanner now reports.
  GetScannerInfo(true);
  Q_EMIT moduleSettingsHaveChanged(this);
}

void RZScannerQTModule::on_m_btnScnrCfgSleep_clicked(bool) {
  Lamp(false);
  // m_bPollingOn is cleared even if the lamp request failed; the status timer then skips its work
  // until Wake sets it again.
  m_bPollingOn = false;
}

void RZScannerQTModule::on_m_btnScnrCfgWake_clicked(bool) {
  Lamp(true);
  m_bPollingOn = true;
}

void RZScannerQTModule::on_m_btnScnrCfgRollerCleanCtReset_clicked(bool) {
  ResetButton(L"ClearRollerScanCount", 0);
}

void RZScannerQTModule::on_m_btnScnrCfgRollerReplaceCtReset_clicked(bool) {
  ResetButton(L"RollerScanCount", 0);
}

void RZScannerQTModule::on_m_btnScnrCfgAdfCtReset_clicked(bool) { ResetButton(L"ADFSimplexCount", 0); }

HRESULT RZScannerQTModule::StoreTimeout(const wchar_t* xpath, QSpinBox* spinBox) {
  BSTR current = nullptr;
  // The whole current-settings document is fetched, edited in one node, and sent back whole.
  HRESULT hr = SendHALControl(QRNHAL_CC_GET_CURRENT, nullptr, &current, nullptr, nullptr);
  if (hr != S_OK) {
    ::SysFreeString(current);
    return hr;
  }
  MSXML6StoreSTL store;
  const bool parsed = current != nullptr && store.ParseXML(current);
  ::SysFreeString(current);
  bool ok = false;
  // The spin box's text without prefix or suffix; text that is no number is stored as 0 minutes.
  // For example, "15" writes the node text "15".
  const unsigned minutes = spinBox->cleanText().toUInt(&ok);
  std::wstring document;
  if (!parsed || !store.SeekRootNode() || !store.SetContext(xpath) ||
      !store.SetString(std::to_wstring(ok ? minutes : 0u).c_str()) || !store.GetXML(document))
    return 1;
  CComBSTR request(document.c_str());
  BSTR answer = nullptr;
  hr = SendHALControl(QRNHAL_CC_SET_CURRENT, request, &answer, nullptr, nullptr);
  ::SysFreeString(answer);
  return hr;
}

void RZScannerQTModule::SetTimeout(const wchar_t* xpath, QSpinBox* spinBox, QPushButton* button,
                                   bool plainBusyBox) {
  if (IsFirmwareUpdateRunning()) return;
  if (m_ipHAL == nullptr) return ErrorBox(tr("No connection with device"));
  // The Set button stays disabled for the whole round trip and is re-enabled on every path that
  // reaches the end.
  button->setEnabled(false);
  const HRESULT outcome = StoreTimeout(xpath, spinBox);
  if (outcome == QRNHAL_S_SCANNER_BUSY) {
    // The off-timeout row uses the plain error box; the sleep row puts the busy text in a separate
    // dialog's informative text.
    if (plainBusyBox) {
      ErrorBox(tr("The scanner is in use by another application."));
    } else {
      QMessageBox box(QMessageBox::Critical, tr("Error Occurred"), QString(), QMessageBox::Ok, this);
      box.setInformativeText(tr("The scanner is in use by another application."));
      box.setDefaultButton(QMessageBox::Ok);
      box.raise();
      box.exec();
    }
  } else if (outcome != S_OK) {
    ErrorBox(tr("No connection with device"));
  } else {
    GetScannerInfo(true);
    // Only what reached the scanner counts as a change.
    Q_EMIT moduleSettingsHaveChanged(this);
  }
  button->setEnabled(true);
}

void RZScannerQTModule::ResetTimeout(const wchar_t* defaultXPath, QSpinBox* spinBox, QPushButton* button,
                                     void (RZScannerQTModule::*setSlot)(bool)) {
  if (IsFirmwareUpdateRunning()) return;
  if (m_ipHAL == nullptr) return ErrorBox(tr("No connection with device"));
  button->setEnabled(false);
  // -1 stands for no default found; any non-negative Default attribute is used.
  LONG defaultMinutes = -1;
  BSTR current = nullptr;
  if (SendHALControl(QRNHAL_CC_GET_CURRENT, nullptr, &current, nullptr, nullptr) == S_OK &&
      current != nullptr) {
    MSXML6StoreSTL store;
    if (store.ParseXML(current) && store.SeekRootNode() && store.SetContext(defaultXPath))
      defaultMinutes = store.GetAttributeInt(L"Default", -1);
  }
  ::SysFreeString(current);
  if (defaultMinutes >= 0) {
    // For example, Default="15" puts 15 in the spin box, and the Set slot then writes 15 to the
    // scanner.
    spinBox->setValue(defaultMinutes);
    // As if the row's Set button had been clicked; it reports the change.
    (this->*setSlot)(false);
  } else {
    ErrorBox(tr("No connection with device"));
  }
  button->setEnabled(true);
}

void RZScannerQTModule::on_m_btnScnrCfgTimeoutSet_clicked(bool) {
  SetTimeout(kSleepValue, m_pConfigPanel->m_spnScnrCfgPwrSave, m_pConfigPanel->m_btnScnrCfgTimeoutSet, false);
}

void RZScannerQTModule::on_m_btnScnrCfgOffTimeoutSet_clicked(bool) {
  SetTimeout(kOffValue, m_pConfigPanel->m_spnScnrCfgPwrOff, m_pConfigPanel->m_btnScnrCfgOffTimeoutSet, true);
}

void RZScannerQTModule::on_m_btnScnrCfgTimeoutReset_clicked(bool) {
  ResetTimeout(kSleepDefault, m_pConfigPanel->m_spnScnrCfgPwrSave, m_pConfigPanel->m_btnScnrCfgTimeoutReset,
               &RZScannerQTModule::on_m_btnScnrCfgTimeoutSet_clicked);
}

void RZScannerQTModule::on_m_btnScnrCfgOffTimeoutReset_clicked(bool) {
  ResetTimeout(kOffDefault, m_pConfigPanel->m_spnScnrCfgPwrOff, m_pConfigPanel->m_btnScnrCfgOffTimeoutReset,
               &RZScannerQTModule::on_m_btnScnrCfgOffTimeoutSet_clicked);
}

// ---- Colour profiles, firmware, ScanMinder, help --------------------------------------------

void RZScannerQTModule::UpdateConfigSettings() {
  if (m_pConfigPanel == nullptr) return;
  Ui::RZScannerQTModuleConfigPanel& ui = *m_pConfigPanel;
  // A missing value reads as 1, so the reminder is on by default.
  const int warning = ReadIniInt(L"MaintenanceWarning", 1, L"TWAIN");
  // The blockers stop the fill below from running the toggled and index-changed slots, which would
  // write the reminder and COLOR_QA back.
  const QSignalBlocker blockWarning(ui.m_chkScnrCfgWarning);
  const QSignalBlocker blockProfiles(ui.m_cbxScnrCfgColorCorrection);
  ui.m_chkScnrCfgWarning->setChecked(warning == 1);

  std::wstring wanted = ReadDeviceKeyString(L"COLOR_QA");
  // Without a stored choice, the plain "ColorQA.xml" profile is the one to select.
  if (wanted.empty()) wanted = L"ColorQA.xml";
  std::wstring folder = m_strModelDataDir;
  // A stored full path picks both folder and file. For example, "C:\Profiles\PrinterColorQA.xml"
  // gives the folder "C:\Profiles" and the name "PrinterColorQA.xml"; a bare name keeps the
  // model-data folder.
  if (wanted.find(L'\\') != std::wstring::npos) {
    folder = FolderOf(wanted);
    wanted = wanted.substr(wanted.find_last_of(L'\\') + 1);
  }
  ui.m_cbxScnrCfgColorCorrection->clear();
  // With no folder the combo stays empty.
  if (folder.empty()) return;
  const QString folderPath = QString::fromUtf8(fvp::NativePath(folder).c_str());
  const QString wantedName = QString::fromUtf8(WideToAnsi(wanted).c_str());
  QDir dir(folderPath);
  // A missing profile folder is created, leaving an empty list.
  if (!dir.exists()) dir.mkpath(QStringLiteral("."));
  int current = -1;
  for (const QString& name : dir.entryList(QDir::Files | QDir::NoSymLinks, QDir::NoSort)) {
    // The suffix may appear anywhere in the name, in any case: "PrinterColorQA.xml" matches at 7,
    // so its text is "Printer".
    const qsizetype at = name.indexOf(kColorProfileSuffix, 0, Qt::CaseInsensitive);
    if (at < 0) continue;
    // A file named exactly like the suffix (any case) is shown as "Default"; the item data always
    // keeps the full file name for the slot.
    const QString text =
        name.size() == kColorProfileSuffix.size() ? QStringLiteral("Default") : name.left(at);
    ui.m_cbxScnrCfgColorCorrection->addItem(
        QCoreApplication::translate("RZScannerQTModuleConfigPanel", text.toUtf8().constData()), name);
    // The name is compared without case; if several files match, the last one wins.
    if (name.compare(wantedName, Qt::CaseInsensitive) == 0) current = ui.m_cbxScnrCfgColorCorrection->count() - 1;
  }
  // The first item added became current by itself: a profile that is not
  // in the folder selects none.
  ui.m_cbxScnrCfgColorCorrection->setCurrentIndex(current);
}

void RZScannerQTModule::on_m_cbxScnrCfgColorCorrection_currentIndexChanged(int index) {
  // -1 comes from an emptied or unselected combo and writes nothing.
  if (index < 0) return;
  const std::wstring file =
      m_pConfigPanel->m_cbxScnrCfgColorCorrection->itemData(index).toString().toStdWString();
  const std::wstring current = ReadDeviceKeyString(L"COLOR_QA");
  const size_t slash = current.find_last_of(L'\\');
  // The stored value's folder is kept. For example, "C:\P\ColorQA.xml" with "PrinterColorQA.xml"
  // chosen becomes "C:\P\PrinterColorQA.xml"; a bare stored name is replaced by the bare file
  // name.
  WriteDeviceKeyString(L"COLOR_QA", slash == std::wstring::npos ? file : current.substr(0, slash + 1) + file);
  // 32902 is the 0x8086 named in the class contract for a colour profile change.
  Q_EMIT moduleSettingsHaveChangedCapability(this, 32902);
}

void RZScannerQTModule::on_m_btnUpdateFirmware_clicked(bool) {
  if (s_bFirmwareUpdateRunning || m_ipHAL == nullptr) return;
  // Set before the launch so that every module in the process sees the update as running for its
  // whole duration.
  s_bFirmwareUpdateRunning = true;
  std::wstring commonFiles;
  GetMakerCommonFilesDir(commonFiles);
  // The updater's registry name is appended to the maker's common-files folder.
  const std::wstring program = commonFiles + ReadDeviceKeyString(L"FIRMWARE_UPDATER");
  const std::wstring device = ReadDeviceKeyString(L"SymbolicName");
  // The QPointer becomes null if the button is deleted during the wait, so it is tested before
  // being enabled again.
  QPointer<QPushButton> button = m_pConfigPanel->m_btnUpdateFirmware;
  button->setEnabled(false);
  // The updater writes to the device: the button, the status poll and the
  // device actions wait until it has ended, however long it takes.
  const int result = StartProcessAndWait(program, FolderOf(program), device, 0, -1);
  // Only a non-zero result re-enables the button; after a 0 result it stays disabled.
  if (result != 0 && button) button->setEnabled(true);
  s_bFirmwareUpdateRunning = false;
}

// The user's answer, for this scanner model: 0 asks, 2 does not. Plug-in
// mode stores it at once, as it does the reminder option; a property page
// on Apply, and only when the box was changed, so that a value of the
// updater's own is not replaced by what the box showed.
void RZScannerQTModule::on_m_chkFW_stateChanged(int state) {
  if (m_bImmediateApply) {
    setNotAsking(state == Qt::Unchecked ? 2 : 0);
    return;
  }
  m_bNotAskingChanged = true;
  MarkPageModified();
}

QString RZScannerQTModule::GetBreltScanMinderExecutable() {
  std::wstring folder;
  // An empty path means the maker's ScanMinder folder was not found, and the caller then treats
  // the tool as not installed.
  if (!GetMakerProgramFilesX86Dir(L"ScanMinder", folder)) return QString();
  return QString::fromStdWString(folder + L"ScanMinder.exe");
}

bool RZScannerQTModule::IsBreltScanMinderInstalled() {
  const QString program = GetBreltScanMinderExecutable();
  if (program.isEmpty()) return false;
  // Programs carry no extension here.
  QString path = QString::fromUtf8(fvp::NativePath(program.toStdWString()).c_str());
  // When the ".exe" path does not exist, the name without its last four characters is tried:
  // ".../ScanMinder.exe" becomes ".../ScanMinder".
  if (!QFileInfo::exists(path) && path.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) path.chop(4);
  return QFileInfo(path).isFile();
}

void RZScannerQTModule::on_m_btnScnrCfgLaunchScanMinder_clicked() {
  const std::wstring program = GetBreltScanMinderExecutable().toStdWString();
  // Checked again at click time, since the tool can be removed after the panel was shown.
  if (program.empty() || !IsBreltScanMinderInstalled()) return;
  // The tool starts in its own folder with no arguments; 0 is the wait passed here.
  StartProcessAndWait(program, FolderOf(program), L"", 0, 0);
}

void RZScannerQTModule::slotOnLinkActivated(QString link) {
  CFuncTraceHolder trace(BeginFuncTrace(this, L"slotOnLinkActivated"));
  if (trace) trace->LogParams(L"link = %s", link.toStdWString().c_str());
  // Both known links use the same help file and differ only in the subtopic.
  QString topic = QStringLiteral("Scanner_Help_CSH.htm");
  QString subtopic;
  if (link == QLatin1String("panel_doc_scnr_help")) {
    subtopic = QStringLiteral("docset_scanner_panel");
  } else if (link == QLatin1String("panel_impr_scnr_help")) {
    subtopic = QStringLiteral("imprinter");
  } else {
    // Any other link is logged and dropped without a help request.
    if (LogOn(LOG_WARNING))
      _LogFmtWarn(L"There is no handler implemented for the link \"%s\".", link.toStdWString().c_str());
    return;
  }
  // Both arguments are passed by reference, as the signal's signature requires.
  Q_EMIT invokeGlobalHelpTopic(topic, subtopic);
}
