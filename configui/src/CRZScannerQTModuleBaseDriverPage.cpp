// The driver options page (property page 1): the switches of the scanner's
// TWAIN data source and WIA driver and the default preset, kept in
// HWProps.ini, and the user's preset folder.
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <iterator>

#include "CRZScannerQTModuleBase.h"
#include "hal/QRNHAL.h"
#include "platform/shell.h"
#include "ui_DriversConfig.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

constexpr wchar_t kTwain[] = L"TWAIN";
constexpr wchar_t kDefaultProfile[] = L"_";
constexpr wchar_t kLastUsedProfile[] = L"@Last@used@";
// A preset is one settings document, some hundred kilobytes; anything far
// larger in the user's folder is not one.
constexpr qint64 kMaxPresetBytes = 4 * 1024 * 1024;

constexpr char kPresetPath[] =
    "/Scanner/DocumentSources/List/Item[@Name='DocumentSource']/ImageSources/List/Item[@Name='ImageSource']"
    "/Streams/List/Item[@Name='Stream']";

// The check boxes of the page with their keys, in the order they are read.
struct DriverSwitch {
  QCheckBox* Ui::DriversConfig::*box;
  const wchar_t* key;
};
constexpr DriverSwitch kSwitches[] = {
    {&Ui::DriversConfig::m_chkDriversDefaultWIAUI, L"DEFAULT_WIA_UI"},
    {&Ui::DriversConfig::m_chkDriversTWAINAutoXfer, L"TWAIN_AutoXfer"},
    {&Ui::DriversConfig::m_chkDriversTWAINAutoClose, L"TWAIN_AutoClose"},
    {&Ui::DriversConfig::m_chkDriversTWAINForceUILess, L"TWAIN_ForceUILess"},
    {&Ui::DriversConfig::m_chkDriversTWAINProfileOverrides, L"TWAIN_ProfileOverrides"},
    {&Ui::DriversConfig::m_chkDriversTWAINEndUserCompression, L"TWAIN_EndUserCompression"},
    {&Ui::DriversConfig::m_chkDriversTWAINRememberCompression, L"TWAIN_RememberCompression"},
    {&Ui::DriversConfig::m_chkDriversTWAINFailOpenNotPresent, L"TWAIN_FailOpenNotPresent"},
    {&Ui::DriversConfig::m_chkDriversTWAINUnsupportedErr, L"TWAIN_Seq_Unsupport"},
    {&Ui::DriversConfig::m_chkDriversLock, L"DriversSettingsLock"},
};
// The order they are saved in, which is the order of a new file's lines:
// the lock before the error-code switch.
constexpr size_t kSaveOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 8};
static_assert(std::size(kSaveOrder) == std::size(kSwitches));

// The user's data folder as Qt 4 named it (DataLocation): the local
// application data folder, then the application's organisation and name.
QString DataLocation() {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
    return QString();
  QString location = QString::fromWCharArray(folder);
  if (!QCoreApplication::organizationName().isEmpty())
    location += QLatin1Char('/') + QCoreApplication::organizationName();
  if (!QCoreApplication::applicationName().isEmpty())
    location += QLatin1Char('/') + QCoreApplication::applicationName();
  return location;
}

// The preset's name: its file name up to the last ".".
QString PresetName(const QString& fileName) {
  const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
  return dot < 0 ? fileName : fileName.left(dot);
}

}  // namespace

void CRZScannerQTModuleBase::BuildDriversPage() {
  m_pDriversConfig = new Ui::DriversConfig;
  m_pDriversConfig->setupUi(this);
  ConnectFormSlots(this);  // the base's slots: the module's are not there yet
  AdjustChildSizes(this);
  Ui::DriversConfig& ui = *m_pDriversConfig;
  if (!IsUserElevatedAdmin()) {
    const QString tip =
        IsUserInAdminGroup()
            ? QCoreApplication::translate(
                  "RZScannerQTModuleConfigPanel",
                  "This option can only be changed when the scanner properties windows "
                  "are opened from the Windows Control Panel.")
            : QCoreApplication::translate("RZScannerQTModuleConfigPanel",
                                          "You need administrative privileges to change this setting.");
    for (QWidget* control : std::initializer_list<QWidget*>{
             ui.m_chkDriversDefaultWIAUI, ui.m_chkDriversWIA1, ui.m_chkDriversTWAINAutoXfer,
             ui.m_chkDriversTWAINAutoClose, ui.m_chkDriversTWAINForceUILess,
             ui.m_chkDriversTWAINProfileOverrides, ui.m_chkDriversTWAINEndUserCompression,
             ui.m_chkDriversTWAINRememberCompression, ui.m_chkDriversTWAINFailOpenNotPresent,
             ui.m_chkDriversTWAINUnsupportedErr, ui.m_chkDriversLock, ui.m_cbxDriversProfile}) {
      control->setEnabled(false);
      control->setToolTip(tip);
    }
  }
  // Never offered; its stored value is carried through every save.
  ui.m_chkDriversTWAINFailOpenNotPresent->hide();
}

void CRZScannerQTModuleBase::LoadDriverSettings() {
  if (m_pDriversConfig == nullptr) return;
  Ui::DriversConfig& ui = *m_pDriversConfig;

  // Auto transfer needs a media sensor and a scanner that allows it.
  bool autoTransferShown = true;
  bool autoTransferEnabled = false;
  BSTR xml = nullptr;
  if (SendHALControl(QRNHAL_CC_GET_SUPPORTED, nullptr, &xml, nullptr, nullptr) == S_OK && xml != nullptr) {
    MSXML6StoreSTL store;
    if (store.ParseXML(xml) && store.SeekRootNode()) {
      if (!store.SetContext(L"//Item[@Name='Sensor' and @Type='Media']"))
        autoTransferShown = false;
      else if (store.SetContext(L"//AutoTransferDisabled/Enum/Value[.='On']"))
        autoTransferShown = false;
      else
        autoTransferEnabled = ui.m_chkDriversTWAINAutoXfer->isEnabled();
    }
  }
  ::SysFreeString(xml);
  ui.m_chkDriversTWAINAutoXfer->setVisible(autoTransferShown);
  ui.m_chkDriversTWAINAutoXfer->setEnabled(autoTransferShown && autoTransferEnabled);

  if (m_uVistaOrLater == 0) ui.m_chkDriversWIA1->hide();
  // Remembered before the box changes, so its slot asks nothing.
  m_uWIAEmulation = ReadIniInt(L"EMULATE_WIA_1_0", 0, kTwain) != 0 ? 1 : 0;
  ui.m_chkDriversWIA1->setChecked(m_uWIAEmulation != 0);
  for (const DriverSwitch& entry : kSwitches)
    (ui.*entry.box)->setChecked(ReadIniInt(entry.key, 0, kTwain) != 0);

  const QString profile = QString::fromStdWString(ReadIniString(L"DriversProfile", kLastUsedProfile, kTwain));
  ui.m_cbxDriversProfile->addItem(tr("Default settings"));
  ui.m_cbxDriversProfile->addItem(tr("Last used settings"));
  ui.m_cbxDriversProfile->setCurrentIndex(profile == QString::fromWCharArray(kDefaultProfile) ? 0 : 1);

  const QString folder = PresetFolder();
  if (folder.isEmpty()) return;
  QDir presets(folder);
  if (!presets.exists()) presets.mkpath(QStringLiteral("."));
  for (const QFileInfo& file : presets.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::NoSort)) {
    const QString fileName = file.fileName();
    // A name is written into the options file as one line: it must not
    // carry a line break of its own.
    if (fileName.contains(QLatin1Char('\r')) || fileName.contains(QLatin1Char('\n'))) continue;
    if (fileName.startsWith(QLatin1String("LastUsed"))) continue;
    if (!IsPresetFile(file.absoluteFilePath().toStdWString())) continue;
    const QString name = PresetName(fileName);
    ui.m_cbxDriversProfile->addItem(name);
    if (name == profile) ui.m_cbxDriversProfile->setCurrentIndex(ui.m_cbxDriversProfile->count() - 1);
  }
}

int CRZScannerQTModuleBase::SaveDriverSettings() {
  if (m_nPageIndex != 1 || m_pDriversConfig == nullptr) return 1;
  Ui::DriversConfig& ui = *m_pDriversConfig;
  const int emulation = ui.m_chkDriversWIA1->checkState() == Qt::Checked && m_uVistaOrLater != 0 ? 1 : 0;
  WriteIniInt(L"EMULATE_WIA_1_0", emulation, kTwain);
  for (const size_t index : kSaveOrder) {
    const DriverSwitch& entry = kSwitches[index];
    WriteIniInt(entry.key, (ui.*entry.box)->checkState() == Qt::Checked ? 1 : 0, kTwain);
  }

  const QString profile = ui.m_cbxDriversProfile->currentText();
  std::wstring stored = profile.toStdWString();
  if (profile == tr("Default settings"))
    stored = kDefaultProfile;
  else if (profile == tr("Last used settings"))
    stored = kLastUsedProfile;
  WriteIniString(L"DriversProfile", stored, kTwain);

  if (m_uVistaOrLater != 0 && static_cast<unsigned>(emulation) != m_uWIAEmulation)
    QMessageBox::information(this, tr("Attention!"), tr("Power cycle the scanner and click OK."),
                             QMessageBox::Ok, QMessageBox::Ok);
  return 1;
}

bool CRZScannerQTModuleBase::IsPresetFile(std::wstring path) {
  const QFileInfo file(QString::fromStdWString(path));
  if (!file.isFile() || file.size() > kMaxPresetBytes) return false;
  // The store refuses document type declarations and loads nothing else.
  MSXML6StoreSTL store;
  return store.LoadXMLFile(path.c_str()) &&
         store.SetContext(QString::fromLatin1(kPresetPath).toStdWString().c_str());
}

QString CRZScannerQTModuleBase::PresetFolder() {
  // Without a device key there is no model, and so no preset of it.
  if (m_strHalModel.empty()) return QString();
  const QString location = DataLocation();
  if (location.isEmpty()) return QString();
  return location + QStringLiteral("/Quendrale/TWAIN/") + QString::fromStdWString(m_strHalModel);
}

void CRZScannerQTModuleBase::on_m_chkDriversWIA1_stateChanged(int state) {
  const unsigned wanted = state == Qt::Checked ? 1 : 0;
  if (wanted == m_uWIAEmulation) return;
  const QMessageBox::StandardButton answer = QMessageBox::information(
      this, tr("Attention!"), tr("This will change WIA driver behaviour. Do you want to continue?"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer == QMessageBox::No) {
    // Back as it was; the slot runs again and finds nothing to ask.
    m_pDriversConfig->m_chkDriversWIA1->setChecked(state == 0);
    return;
  }
  MarkPageModified();
}

void CRZScannerQTModuleBase::on_m_chkDriversDefaultWIAUI_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_chkDriversTWAINAutoXfer_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_chkDriversTWAINAutoClose_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_chkDriversTWAINForceUILess_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_chkDriversTWAINProfileOverrides_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_chkDriversTWAINEndUserCompression_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_chkDriversTWAINRememberCompression_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_chkDriversTWAINFailOpenNotPresent_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_chkDriversTWAINUnsupportedErr_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_chkDriversLock_stateChanged(int) { MarkPageModified(); }
void CRZScannerQTModuleBase::on_m_cbxDriversProfile_currentIndexChanged(int) { MarkPageModified(); }
