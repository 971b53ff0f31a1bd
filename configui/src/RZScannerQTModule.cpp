// RZScannerQTModule's construction in its two modes (forms, fonts, the
// preview frame), the HAL hand-over, and its answers to the host.
// Divisions: construction; host interfaces.
#include "RZScannerQTModule.h"

#include <QComboBox>
#include <QDir>
#include <QFontDatabase>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPropertyAnimation>
#include <utility>

#include "CHWPropPageManager.h"
#include "ModuleUtils.h"
#include "QRNImprinterPreview.h"
#include "RZFrame.h"
#include "RZPanel.h"
#include "hal/QRNHAL.h"
#include "log/FuncTrace.h"
#include "platform/atl.h"
#include "platform/sysinfo.h"
#include "ui_RZScannerQTModuleConfigPanel.h"
#include "ui_RZScannerQTModuleDocPanel.h"
#include "ui_RZScannerQTModuleImprPanel.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

// The ID selector applies the borders and gradient only to the object named m_pPreviewFrame, so
// the preview label inside the frame does not inherit them.
constexpr char kPreviewFrameStyleSheet[] =
    "QFrame#m_pPreviewFrame {"
    " border-left: 1px solid qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgb(123, 125, 123),"
    " stop:0.98 rgb(123, 125, 123), stop:0.99 rgba(123, 125, 123, 128), stop:1 rgba(123, 125, 123, 0));"
    " border-top: 1px solid qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 rgb(123, 125, 123),"
    " stop:0.95 rgb(123, 125, 123), stop:0.97 rgba(123, 125, 123, 128), stop:1 rgba(123, 125, 123, 0));"
    " border-right: 2px solid qlineargradient(spread:pad, x1:0, y1:0, x2:1, y2:0, stop:0 rgba(0, 0, 0, 64),"
    " stop:1 rgba(0, 0, 0, 0));"
    " border-bottom: 2px solid qlineargradient(spread:pad, x1:0, y1:0, x2:0, y2:1, stop:0 rgba(0, 0, 0, 64),"
    " stop:1 rgba(0, 0, 0, 0));"
    " background-color: qlineargradient(spread:pad, x1:0, y1:0, x2:0.559, y2:1,"
    " stop:0 rgba(240, 240, 240, 255), stop:0.25 rgba(255, 255, 255, 255), stop:0.75 rgba(255, 255, 255, "
    "255),"
    " stop:1 rgba(247, 247, 247, 255));"
    " background-clip: content;"
    " padding-left: 1px;"
    " padding-top: 1px;"
    " padding-right: 0px;"
    " padding-bottom: 0px;"
    " }";

// Names as Qt's 8-bit calls see them; the fallback when the call fails.
QString NameOrDefault(BOOL ok, const wchar_t* name, const char* fallback) {
  // A failed call leaves nothing usable in the buffer, so the fixed name is used; otherwise the
  // name goes to UTF-8 and back into a QString.
  if (!ok) return QString::fromLatin1(fallback);
  return QString::fromUtf8(WideToAnsi(name).c_str());
}

// Qt 6 deletes a plug-in's instance when it unloads the file at exit, after
// the host's application has gone, when widgets can no longer be destroyed.
// Modules of the plug-in constructor go with the application instead.
QList<QPointer<QObject>>& PluginModules() {
  // A function-local static, created on first use and shared by every module of the plug-in
  // constructor.
  static QList<QPointer<QObject>> modules;
  return modules;
}
// Set once the post routine is registered, so each application registers it only once;
// DeletePluginModules clears it so a later application registers again.
bool g_bPluginModulesRoutine = false;
void DeletePluginModules() {
  g_bPluginModulesRoutine = false;
  // The list is swapped out empty before any delete, so the loop works on a copy no destructor can
  // touch; modules already destroyed appear as null pointers, and deleting null does nothing.
  for (const QPointer<QObject>& module : std::exchange(PluginModules(), {})) delete module.data();
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------

RZScannerQTModule::RZScannerQTModule() {
  SetLogFeature(L"Scanner Driver UI");
  // Entries of modules already destroyed are dropped before this one is added, so the list does
  // not grow with dead pointers.
  PluginModules().removeAll(nullptr);
  PluginModules().append(this);
  if (!g_bPluginModulesRoutine) {
    qAddPostRoutine(DeletePluginModules);
    g_bPluginModulesRoutine = true;
  }
  // Translators go in before any tr() or setupUi call, so the forms' texts and tooltips come out
  // translated.
  CHWPropPageManager::Instance().InstallTranslators();

  auto* configPanel = new RZPanel(this);
  m_pConfigPanel = new Ui::RZScannerQTModuleConfigPanel;
  m_pConfigPanel->setupUi(configPanel);
  m_pConfigTop = m_pConfigPanel->layoutWidget;
  auto* docPanel = new RZPanel(this);
  m_pDocPanel = new Ui::RZScannerQTModuleDocPanel;
  m_pDocPanel->setupUi(docPanel);
  m_pDocTop = m_pDocPanel->layoutWidget;
  auto* imprPanel = new RZPanel(this);
  m_pImprPanel = new Ui::RZScannerQTModuleImprPanel;
  m_pImprPanel->setupUi(imprPanel);
  m_pImprTop = m_pImprPanel->layoutWidget;
  // Runs after all three forms are set up, so every widget they create already exists.
  ConnectFormSlots(this);

  // InitVars also registers the fonts and shows a message box on failure; the later RegisterFonts
  // call only logs.
  InitVars();
  // Must follow the imprinter form's setupUi, since it takes that form's layoutWidget, and it
  // replaces the m_pImprTop set just above.
  ReplaceMainWidget();
  m_pConfigPanel->m_btnScnrCfgSleep->setToolTip(tr("Set scanner to low power now"));
  m_pConfigPanel->m_btnScnrCfgWake->setToolTip(tr("Wake scanner from low power now"));

  for (QComboBox* combo :
       {m_pDocPanel->m_cbxScnrDocSpeed, m_pDocPanel->m_cbxScnrDocSkewDetection,
        m_pDocPanel->m_cbxScnrDocPatchCodesAction, m_pDocPanel->m_cbxScnrDocSearchDirectionVertHoriz,
        m_pDocPanel->m_cbxScnrDocSearchDirectionFwdBack, m_pDocPanel->m_cbxScnrDocControlSheetAction,
        m_pDocPanel->m_cbxScnrDocSeparationSheetAction})
    FillComboItemData(combo);

  // Here a font that fails to load is only logged, and only when warning logging is on.
  RegisterFonts([this](const QString& file) {
    if (LogOn(LOG_WARNING)) _LogFmtWarn(L"Unable to load font \"%s\".", file.toStdWString().c_str());
  });
  m_pConfigPanel->m_btnScnrCfgAdfCtReset->hide();
  m_pConfigPanel->m_btnScnrCfgSleep->hide();
  m_pConfigPanel->m_btnScnrCfgWake->hide();
  BuildPreviewFrame();
  connect(m_pDocPanel->m_lnkScnrDocHelp, &QLabel::linkActivated, this,
          &RZScannerQTModule::slotOnLinkActivated);
  connect(m_pImprPanel->m_lnkScnrImprHelp, &QLabel::linkActivated, this,
          &RZScannerQTModule::slotOnLinkActivated);

  m_pConfigPanel->m_btnUpdateFirmware->hide();
  m_pConfigPanel->m_chkFW->hide();
  // Plug-in mode applies changes at once and polls nothing until pokeScanner names this product.
  m_bImmediateApply = true;
  m_bPollingOn = false;
  m_bRemindersDue = true;
}

RZScannerQTModule::RZScannerQTModule(QTPropSheetConnector* connector, QWidget* parent, void* userData,
                                     int page, PageChangedCallback callback)
    : CRZScannerQTModuleBase(connector, parent, userData, page, callback) {
  SetLogFeature(L"Scanner Driver UI");
  // Property-sheet mode defers applying and polls from the start; only page 0 builds a form,
  // directly on this widget.
  m_bImmediateApply = false;
  m_bPollingOn = true;
  m_bRemindersDue = true;
  if (page == 0) {
    m_pConfigPanel = new Ui::RZScannerQTModuleConfigPanel;
    m_pConfigPanel->setupUi(this);
    ConnectFormSlots(this);
    m_pConfigTop = m_pConfigPanel->layoutWidget;
    m_pConfigPanel->m_btnScnrCfgAdfCtReset->hide();
    m_pConfigPanel->m_btnScnrCfgSleep->setToolTip(tr("Set scanner to low power now"));
    m_pConfigPanel->m_btnScnrCfgWake->setToolTip(tr("Wake scanner from low power now"));
    AdjustChildSizes(this);
  }
  InitVars();
}

// The Ui structs are not QObjects and the geometry animation is created without a parent, so these
// deletes are what frees them.
RZScannerQTModule::~RZScannerQTModule() {
  delete m_pPreviewFrame;
  delete m_pGeometryAnimation;
  delete m_pConfigPanel;
  delete m_pDocPanel;
  delete m_pImprPanel;
}

template <typename OnFailure>
void RZScannerQTModule::RegisterFonts(OnFailure onFailure) {
  // Fonts come from the ":/fonts" resource folder; addApplicationFont returns -1 for a file Qt
  // cannot load, and the callback gets just the file name.
  const QDir fonts(QStringLiteral(":/fonts"));
  for (const QString& name : fonts.entryList(QDir::Files, QDir::Unsorted))
    if (QFontDatabase::addApplicationFont(fonts.filePath(name)) == -1) onFailure(name);
}

void RZScannerQTModule::InitVars() {
  CFuncTraceHolder trace(BeginFuncTrace(this, L"RZScannerQTModule::InitVars"));
  m_strModelName = QStringLiteral("FV2650");
  // The leading "&" makes the first letter of the tab name its keyboard mnemonic.
  m_strModelTabName = QStringLiteral("&") + m_strModelName;
  m_strImprinterTabName = tr("&Imprinter");
  m_strProductName = QStringLiteral("Brelt Folvanix 2650");
  m_strDeviceGuid.clear();

  // The stylesheet is "{", then each declaration after a run of 30 blanks, then 28 blanks and "}":
  // a bottom border, a horizontal gradient and an unrepeated connector image fixed at the top
  // left.
  const QString blocks(28, QLatin1Char(' '));
  const QString declarations(30, QLatin1Char(' '));
  m_strConnectorStyleSheet =
      QStringLiteral("{") + declarations + QStringLiteral("border-bottom: 2px solid #E67600;") +
      declarations + QStringLiteral("background-color:") + declarations +
      QStringLiteral("qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #EF7D2D,stop:1 #F8B029);") + declarations +
      QStringLiteral("background-image: url(:/images/QKConnector.png);") + declarations +
      QStringLiteral("background-repeat: no-repeat;") + declarations +
      QStringLiteral("background-position: top left;") + blocks + QStringLiteral("}");

  RegisterFonts([this](const QString& file) {
    QMessageBox box(
        QMessageBox::Warning, QStringLiteral("Error In Driver UI Module"),
        QStringLiteral("Unable to load font \"") + file + QStringLiteral("\" from the resources."),
        QMessageBox::Ok, this);
    box.exec();
  });
  m_strFontFileName = QStringLiteral("BreltSans-Bold.ttf");

  // Both imprinter flags stay false until setModule_Instance reads them from the scanner's
  // supported-features XML.
  m_bHasPreImprinter = false;
  m_bHasPostImprinter = false;
  m_RulerUnits = RulerInches;
  m_nCleanThreshold = 0;
  m_nReplaceThreshold = 0;
  m_uPreviewWidth = 10;
  m_uPreviewHeight = 10;
  m_dPageLength = 11.0;
  m_dPreviewScale = 1.0;

  // The size arguments are in-out; a name that does not fit makes the call fail, so the fallback
  // is used.
  wchar_t user[257] = {};
  DWORD userSize = 257;
  m_strUserName = NameOrDefault(::GetUserNameW(user, &userSize), user, "USER");
  wchar_t computer[16] = {};
  DWORD computerSize = 16;
  m_strComputerName = NameOrDefault(::GetComputerNameW(computer, &computerSize), computer, "MYCOMPUTER");
}

void RZScannerQTModule::ReplaceMainWidget() {
  QWidget* old = m_pImprPanel->layoutWidget;
  // The new panel takes the old widget's parent, flags, object name and geometry, so it sits
  // exactly where the form placed the old one.
  auto* panel = new RZPanel(old->parentWidget(), old->windowFlags());
  panel->setObjectName(old->objectName());
  panel->setGeometry(old->geometry());
  // setLayout takes the layout from the old widget and moves the widgets it
  // manages; anything else the old widget holds moves along with them.
  if (QLayout* layout = old->layout()) panel->setLayout(layout);
  // Direct children the layout did not manage are moved too, so deleting the old widget destroys
  // only the widget itself.
  for (QWidget* child : old->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    child->setParent(panel);
  delete old;
  // Both the form's pointer and m_pImprTop are updated, so all later code reaches the new panel.
  m_pImprPanel->layoutWidget = panel;
  m_pImprTop = panel;
  // The panel's shown, hidden and resized signals let the preview frame follow the imprinter page.
  connect(panel, &RZPanel::shown, this, &RZScannerQTModule::onPanelShown);
  connect(panel, &RZPanel::hidden, this, &RZScannerQTModule::onHideImprPreview);
  connect(panel, &RZPanel::resized, this, &RZScannerQTModule::onMoveImprPreview);
}

void RZScannerQTModule::BuildPreviewFrame() {
  // Tool and frameless flags make the frame a separate window without a title bar, kept above the
  // module's window.
  m_pPreviewFrame = new RZFrame(this, Qt::Tool | Qt::FramelessWindowHint);
  m_pPreviewFrame->setObjectName(QStringLiteral("m_pPreviewFrame"));
  m_pPreviewFrame->setStyleSheet(QString::fromLatin1(kPreviewFrameStyleSheet));
  auto* layout = new QGridLayout(m_pPreviewFrame);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSizeConstraint(QLayout::SetMaximumSize);
  // The animation drives the frame's geometry property but has no parent, hence the explicit
  // delete in the destructor.
  m_pGeometryAnimation = new QPropertyAnimation(m_pPreviewFrame, "geometry");

  // Created with the module as parent; addWidget below moves it into the frame's layout.
  m_pPreview = new QRNImprinterPreview(this);
  m_PreviewFont = QFont(QStringLiteral("Dotum"), 145);
  m_pPreview->setFont(m_PreviewFont);
  m_pPreview->setToolTip(tr(
      "This is approximately how the printed text will appear on the page. The horizontal position may move "
      "the printed text farther away from the page corner.<br/>The printed values for the template tokens "
      "will not match this preview."));
  layout->addWidget(m_pPreview, 0, 0);

  BuildTokenMenu();
}

// ---- Host interfaces --------------------------------------------------------------------

void RZScannerQTModule::setGuid(QString& guid) { CRZScannerQTModuleBase::setGuid(guid); }

QPixmap* RZScannerQTModule::getImage(unsigned index) const { return CRZScannerQTModuleBase::getImage(index); }

void RZScannerQTModule::setModule_Instance(IDispatch* instance) {
  // The pointers are compared as IUnknown by a plain upcast; for a new instance the new interface
  // is queried before the old one is released, and a null instance or a failed query leaves
  // m_ipHAL null.
  if (static_cast<IUnknown*>(instance) != static_cast<IUnknown*>(m_ipHAL)) {
    IQRNHAL* previous = m_ipHAL;
    m_ipHAL = nullptr;
    if (instance != nullptr) instance->QueryInterface(IID_IQRNHAL, reinterpret_cast<void**>(&m_ipHAL));
    if (previous != nullptr) previous->Release();
  }

  // The flags describe this HAL's scanner only.
  m_bHasPreImprinter = false;
  m_bHasPostImprinter = false;
  BSTR xml = nullptr;
  if (SendHALControl(QRNHAL_CC_GET_SUPPORTED, nullptr, &xml, nullptr, nullptr) == S_OK) {
    MSXML6StoreSTL store;
    if (store.ParseXML(xml) && store.SeekRootNode()) {
      std::wstring value;
      // Only the exact text "1" counts; value is cleared between reads so the first result cannot
      // carry into the second.
      m_bHasPreImprinter = store.GetString(L"/.//HardwareSettings/FrontPreImprinter", value) && value == L"1";
      value.clear();
      m_bHasPostImprinter =
          store.GetString(L"/.//HardwareSettings/BackPostImprinter", value) && value == L"1";
      if (m_pImprPanel) FillImprinterTypes();
    }
  }
  ::SysFreeString(xml);

  if (m_pConfigPanel != nullptr) {
    UpdateConfigSettings();
    GetScannerInfo(true);
    // UniqueConnection keeps a repeated hand-over from connecting the timer twice; start restarts
    // the one-second tick.
    connect(&m_StatusTimer, &QTimer::timeout, this, &RZScannerQTModule::slotTimerElapsed,
            Qt::UniqueConnection);
    m_StatusTimer.start(1000);
  }
  if (m_pDocPanel) UpdateDocSettings();
}

void RZScannerQTModule::notifyChanged() {
  GetScannerInfo(true);
  UpdateConfigSettings();
  // Units and document settings are refreshed here only in plug-in mode, where there is no
  // connector.
  if (m_pConnector == nullptr) {
    UpdateUnits();
    UpdateDocSettings();
  }
}

void RZScannerQTModule::InitControls() {
  if (HasAppsSettings()) UpdateAppsSettings();
  // The driver page is loaded only when it has been built.
  if (m_pDriversConfig != nullptr) LoadDriverSettings();
}

void RZScannerQTModule::pokeScanner(QString name) {
  // Polling turns on only for an exact match of the product name; nothing here turns it off.
  if (name == m_strProductName) m_bPollingOn = true;
}

QWidget* RZScannerQTModule::getAdvancedDFDUI() const {
  return m_pDocPanel ? m_pDocPanel->m_sldrScnrDocDfdSens : nullptr;
}

QWidget* RZScannerQTModule::getDocPanelUI(unsigned index) const {
  if (index == 0) return m_pDocPanel ? m_pDocTop : nullptr;
  // Index 1 is the imprinter page, offered only when its form exists and the scanner reported a
  // front or back imprinter; any other index gets null.
  if (index == 1 && m_pImprPanel && (m_bHasPreImprinter || m_bHasPostImprinter)) return m_pImprTop;
  return nullptr;
}

const QString& RZScannerQTModule::getDocPanelTabName(unsigned index) const {
  // Every index except 1 gets the model's tab name.
  return index == 1 ? m_strImprinterTabName : m_strModelTabName;
}

QWidget* RZScannerQTModule::getCfgPanelUI(unsigned index) const {
  return index == 0 && m_pConfigPanel ? m_pConfigTop : nullptr;
}

const QString& RZScannerQTModule::getCfgPanelTabName(unsigned) const { return m_strModelTabName; }
