// The configuration module: one widget that carries the configuration,
// document and imprinter panels for a Qt host (plug-in mode), or one page
// of a property sheet (property-page mode, page 0 or 1).
//
// Contract:
// - Plug-in mode: qt_plugin_instance makes one module with the plug-in
//   constructor. The host calls setGuid with the device's HAL_CLSID, then
//   setModule_Instance with its HAL object, takes the panels with
//   getCfgPanelUI(0), getDocPanelUI(0) and getDocPanelUI(1) under their tab
//   names, and lets the module poll with pokeScanner(getProductName()).
// - Property-page mode: the page manager makes the module inside the page's
//   host widget; there is no document or imprinter panel.
// - The module holds its own reference to the HAL and releases it when it
//   goes. Everything runs on the host's GUI thread.
// - Signals: moduleSettingsHaveChanged after every change the module wrote;
//   moduleSettingsHaveChangedCapability(module, 0x8086) after a colour
//   profile change; moduleSetCapability(module, 0x805B, index, XPath, "")
//   after a skew-detection change; invokeGlobalHelpTopic for a help link.
//
// One class, so no division markers: its private part keeps the order of
// its source files (module, configuration panel, document panel, imprinter
// panel), each group under its own comment.
#pragma once

#include <QFont>
#include <QPoint>
#include <QSignalBlocker>
#include <QSize>
#include <QString>
#include <QTimer>
#include <initializer_list>
#include <string>
#include <vector>

#include "CRZScannerQTModuleBase.h"

class MSXML6StoreSTL;
class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QPushButton;
class QSpinBox;
class QSlider;
class QPropertyAnimation;
class QGridLayout;
class RZFrame;
class RZPanel;
class QRNImprinterPreview;
namespace Ui {
class RZScannerQTModuleConfigPanel;
class RZScannerQTModuleDocPanel;
class RZScannerQTModuleImprPanel;
}  // namespace Ui

// Units of the imprinter ruler and the frame sizes (0: inches).
enum RulerUnits { RulerInches = 0, RulerCentimeters = 1, RulerMillimeters = 2, RulerPixels = 3 };

class FV2650CFG_EXPORT RZScannerQTModule : public CRZScannerQTModuleBase,
                                           public IOrvModuleDocPanel,
                                           public IOrvModuleCfgPanel {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "com.quendrale.QtPoC.IOrvModule/1.1")
  Q_INTERFACES(IOrvModuleDocPanel IOrvModuleCfgPanel)

 public:
  // The plug-in constructor: all three panels, no parent.
  RZScannerQTModule();
  // The property-page constructor: page 0 carries the configuration panel
  // on the module itself, page 1 the driver options.
  RZScannerQTModule(QTPropSheetConnector* connector, QWidget* parent, void* userData, int page,
                    PageChangedCallback callback);
  ~RZScannerQTModule() override;

  void UpdateAppsSettings() override {}

  // IOrvModuleBase
  void setGuid(QString& guid) override;
  void setModule_Instance(IDispatch* instance) override;
  QPixmap* getImage(unsigned index) const override;
  void notifyChanged() override;
  // IOrvModuleScanner
  void pokeScanner(QString name) override;
  QWidget* getAdvancedDFDUI() const override;
  // IOrvModuleDocPanel
  QWidget* getDocPanelUI(unsigned index) const override;
  const QString& getDocPanelTabName(unsigned index) const override;
  // IOrvModuleCfgPanel
  QWidget* getCfgPanelUI(unsigned index) const override;
  const QString& getCfgPanelTabName(unsigned index) const override;

  // Loads the page's stored settings (property pages).
  void InitControls();
  // Applies a property page's pending changes; 1 always.
  int ApplyChanges();

  // Shows the scanner's document settings on the document panel (and the
  // imprinter panel): values, ranges, enabled states and tool tips, from a
  // freshly fetched supported-settings document. Signals stay blocked.
  void UpdateDocSettings();
  // Takes the display unit of lengths from the settings (UiUnits).
  void UpdateUnits();

  // Imprinter template: the length rule (at most 72 characters, also with
  // every token replaced by its sample).
  bool validateNumChars(QString& text) const;
  // The preview's text (the template with its tokens' samples), its layout
  // on the page and its painting.
  void UpdatePreviewString();
  void DrawImprinterPreview();
  // Units of the start position: the name ("in", "cm", "mm", "px") and the
  // conversions from and to inches (pixels stay inches).
  QString toString(RulerUnits units) const;
  double toUnits(double inches, RulerUnits units) const;
  double toInches(double value, RulerUnits units) const;

  // What the tests look at.
  RulerUnits Units() const { return m_RulerUnits; }
  const QString& PreviewText() const { return m_strPreviewText; }
  QRNImprinterPreview* PreviewWidget() const { return m_pPreview; }
  QMenu* TokenMenu() const { return m_pTokenMenu; }
  QSize PreviewPageSize() const {
    return QSize(static_cast<int>(m_uPreviewWidth), static_cast<int>(m_uPreviewHeight));
  }
  double PreviewScale() const { return m_dPreviewScale; }
  double PageLength() const { return m_dPageLength; }
  bool HasPreImprinter() const { return m_bHasPreImprinter; }
  bool HasPostImprinter() const { return m_bHasPostImprinter; }
  bool IsPollingOn() const { return m_bPollingOn; }
  bool IsImmediateApply() const { return m_bImmediateApply; }
  RZFrame* PreviewFrame() const { return m_pPreviewFrame; }
  QPropertyAnimation* PreviewAnimation() const { return m_pGeometryAnimation; }
  const QString& SampleUserName() const { return m_strUserName; }
  const QString& SampleComputerName() const { return m_strComputerName; }

 Q_SIGNALS:
  void moduleSettingsHaveChanged(QObject* module) override;
  void moduleSettingsHaveChangedCapability(QObject* module, int nCapability);
  void moduleSetCapability(QObject* module, int nCapability, DWORD dwValue, QString strXMLPath,
                           QString strVal);
  void invokeGlobalHelpTopic(QString& strTopic, QString& strSubtopic) override;

 protected Q_SLOTS:
  // The configuration panel (connected by name).
  void on_m_btnScnrCfgRollerCleanCtReset_clicked(bool checked = false);
  void on_m_btnScnrCfgRollerReplaceCtReset_clicked(bool checked = false);
  void on_m_btnScnrCfgAdfCtReset_clicked(bool checked = false);
  void on_m_btnScnrCfgTimeoutSet_clicked(bool checked = false);
  void on_m_btnScnrCfgTimeoutReset_clicked(bool checked = false);
  void on_m_btnScnrCfgOffTimeoutSet_clicked(bool checked = false);
  void on_m_btnScnrCfgOffTimeoutReset_clicked(bool checked = false);
  void on_m_btnScnrCfgSleep_clicked(bool checked = false);
  void on_m_btnScnrCfgWake_clicked(bool checked = false);
  void on_m_chkScnrCfgWarning_toggled(bool checked);
  // Shared by the panels.
  void slotOnLinkActivated(QString link);
  void slotTimerElapsed();
  void on_m_btnScnrCfgLaunchScanMinder_clicked();
  void on_m_btnUpdateFirmware_clicked(bool checked = false);
  void on_m_chkFW_stateChanged(int state);
  void on_m_cbxScnrCfgColorCorrection_currentIndexChanged(int index);

  // The document panel (connected by name).
  void on_m_chkScnrDocDfd_toggled(bool value);
  void on_m_sldrScnrDocDfdSens_sliderReleased();
  void on_m_sldrScnrDocDfdSens_valueChanged(int value);
  void on_m_chkScnrDocDfdSensorLeft_toggled(bool _bChecked = false);
  void on_m_chkScnrDocDfdSensorCentre_toggled(bool _bChecked = false);
  void on_m_chkScnrDocDfdSensorRight_toggled(bool _bChecked = false);
  void on_m_cbxScnrDocSkewDetection_currentIndexChanged(int _nIndex);
  void on_m_cbxScnrDocControlSheetAction_currentIndexChanged(int _nIndex);
  void on_m_cbxScnrDocSeparationSheetAction_currentIndexChanged(int _nIndex);
  void on_m_cbxScnrDocPatchCodesAction_currentIndexChanged(int _nIndex);
  void on_m_chkScnrDocDetectStapledDocs_toggled(bool _bChecked = false);
  void on_m_cbxScnrDocSearchDirectionVertHoriz_currentIndexChanged(int _nIndex);
  void on_m_cbxScnrDocSearchDirectionFwdBack_currentIndexChanged(int _nIndex);
  void on_m_sldrScnrDocPatchCodesThreshold_valueChanged(int _nValue);
  void on_m_sldrScnrDocPatchCodesThreshold_sliderReleased();
  void on_m_cbxScnrDocSpeed_currentIndexChanged(int _nIndex);

  // The imprinter panel (connected by name), its token menu and preview.
  void on_m_chkScnrImprUse_toggled(bool checked = false);
  void on_m_cbxScnrImprType_currentIndexChanged(int index);
  void on_m_cbxScnrImprPrintOrientation_currentIndexChanged(int index);
  void on_m_edtScnrImprTemplate_textChanged(const QString& text);
  void on_m_edtScnrImprTemplate_editingFinished();
  void on_m_chkScnrImprBold_toggled(bool checked = false);
  void on_m_btnScnrImprInsert_pressed();
  void on_m_spnScnrImprCtWidth_valueChanged(int digits);
  void on_m_spnScnrImprCtWidth_editingFinished();
  void on_m_spnScnrImprCtSeed_valueChanged(int value);
  void on_m_spnScnrImprCtSeed_editingFinished();
  void on_m_spnScnrImprCtIncrement_editingFinished();
  void on_m_spnScnrImprCtIncrement_valueChanged(int value);
  void on_m_sldrScnrImprStartPos_valueChanged(int value) {
    on_m_sldrScnrImprStartPos_valueChanged(value, 500);
  }
  void on_m_sldrScnrImprStartPos_sliderReleased();
  void onAddToken();
  void onTokenMenuShown();
  void onTokenMenuDone();
  void on_m_btnScnrImprPreview_toggled(bool checked = false);
  void onPanelShown();
  void onHideImprPreview();
  void onMoveImprPreview();
  void onPreviewTimer();

 public:
  // Fills the configuration panel from the scanner's information; bFull
  // also reads what does not change while the scanner is connected.
  bool GetScannerInfo(bool bFull);
  // True when the scanner must not be polled now (no HAL, warming up,
  // scanning, or any answer but S_OK).
  bool ScannerBusy();
  // The reminder option and the colour-correction list.
  void UpdateConfigSettings();
  QString GetBreltScanMinderExecutable();
  bool IsBreltScanMinderInstalled();
  // While the firmware updater runs (in any module of the process) the
  // panels leave the device alone.
  static bool IsFirmwareUpdateRunning();

 private:
  // Takes the scanner for one device action (own process, 5000 ms); false
  // after telling the user why not.
  bool LockForAction();
  void Lamp(bool bOn);
  void ResetButton(std::wstring strCounter, unsigned long dwValue);
  // The Set buttons: the spin box's minutes into the current settings'
  // node, sent back whole. The Reset buttons: the node's Default into the
  // spin box, then the row's Set.
  HRESULT StoreTimeout(const wchar_t* xpath, QSpinBox* spinBox);
  void SetTimeout(const wchar_t* xpath, QSpinBox* spinBox, QPushButton* button, bool plainBusyBox);
  void ResetTimeout(const wchar_t* defaultXPath, QSpinBox* spinBox, QPushButton* button,
                    void (RZScannerQTModule::*setSlot)(bool));
  void ErrorBox(const QString& text);
  // A file version from the scanner information, "Unknown" for the driver's
  // placeholder.
  QString VersionText(const std::wstring& version) const;
  // The steps of GetScannerInfo; the Show steps read the scanner's
  // information in `store`.
  bool ReadPowerOffRange(MSXML6StoreSTL& supported);
  // The firmware row when the scanner can update, and its default version;
  // true when the row is shown.
  bool ShowFirmwareRow(MSXML6StoreSTL& store, std::wstring& defaultFirmware);
  void ShowVersions(MSXML6StoreSTL& store, std::wstring& currentFirmware);
  void ShowSleepTimeout(MSXML6StoreSTL& store);
  // `offRange`: the driver's power-off range, when it offers one.
  void ShowOffTimeout(MSXML6StoreSTL& store, MSXML6StoreSTL* offRange);
  void ShowCounters(MSXML6StoreSTL& store, bool bFull);
  void EnableFirmwareUpdate(const std::wstring& defaultFirmware, const std::wstring& currentFirmware);
  void ShowScanMinder();
  // The administrator rules of the panel's controls.
  void ApplyAdministratorRules(bool firmwareRowShown);

  // Document panel: the parts of UpdateDocSettings, each reading `store`;
  // `hint` is the tool tip of a control while double-feed detection is off.
  std::vector<QSignalBlocker> BlockRefreshSignals();
  void RefreshDfdSensitivity(MSXML6StoreSTL& store, bool dfdOn, const QString& hint);
  void RefreshDfdSensors(MSXML6StoreSTL& store, bool dfdOn, const QString& hint);
  void RefreshSkewDetection(MSXML6StoreSTL& store);
  void RefreshStapledDocs(MSXML6StoreSTL& store);
  void RefreshDocumentHandling(MSXML6StoreSTL& store);
  void HideWiaRows();
  // Returns whether double-feed detection is on.
  bool RefreshDoubleFeed(MSXML6StoreSTL& store);
  // The sensor's action combo and its label; the sensor's current IsEnabled
  // value in `enabled` (empty when it has none).
  void RefreshSensorAction(MSXML6StoreSTL& store, const std::wstring& sensor, QComboBox* combo, QLabel* label,
                           const QString& toolTip, std::initializer_list<const wchar_t*> actions,
                           std::wstring* enabled);
  // Returns whether patch-code detection is on.
  bool RefreshPatchCode(MSXML6StoreSTL& store);
  void RefreshPatchDetails(MSXML6StoreSTL& store, bool patchOn);
  // "Select "<box's text>" to enable this option".
  QString SelectToEnableHint(const QCheckBox* box) const;
  // The immediate edit of a sensor's action combo: IsEnabled, and the
  // chosen action when `index` > 0.
  bool WriteSensorAction(const std::wstring& sensor, int index,
                         std::initializer_list<const wchar_t*> actions);
  // A DFD sensor box: the last one checked stays checked.
  void WriteDfdSensor(QCheckBox* box, const wchar_t* sensorId);
  // A deferred slider: its position in the Range node's units, clamped,
  // queued for the settings timer.
  void QueueSliderRange(const QSlider* slider, const std::wstring& node, bool needText);

  // The start position's value label and, unless it is being dragged, its
  // queued change after `delayMs`. Not a slot: a two-argument slot of that
  // name would match no signal when slots are connected by name.
  void on_m_sldrScnrImprStartPos_valueChanged(int value, int delayMs);

  // Imprinter panel: section of UpdateDocSettings for a scanner with an
  // imprinter, one part per control group.
  void RefreshImprinter(MSXML6StoreSTL& store);
  struct ImprinterRefresh;
  // Sets the store's context to the imprinter in use, else the one before
  // the scan, else the first; true when one is in use.
  bool SelectImprinterItem(MSXML6StoreSTL& store);
  void RefreshImprinterUse(const ImprinterRefresh& r);
  void RefreshImprinterOrientation(const ImprinterRefresh& r);
  void RefreshImprinterTemplate(const ImprinterRefresh& r);
  void RefreshImprinterBold(const ImprinterRefresh& r);
  // A counter's spin box from its Range node; the start no longer than the
  // digits allow when `limitedByDigits`.
  void RefreshImprinterCounter(const ImprinterRefresh& r, const wchar_t* node, QLabel* label, QSpinBox* spin,
                               const QString& toolTip, bool limitedByDigits);
  // The preview's page size and scale from the current frame.
  void RefreshPreviewPage(MSXML6StoreSTL& store);
  void RefreshStartPosition(const ImprinterRefresh& r);
  void RefreshImprinterToolTips(const ImprinterRefresh& r);
  void AddActionToTokenMenu(QString text, QString token, QString toolTip);
  // The token menu behind the tokens button.
  void BuildTokenMenu();
  // The type box: the imprinters this scanner has, with their Type as data.
  void FillImprinterTypes();
  // The sample a token stands for in the length rule and the preview; the
  // token itself when it is none of the table's. `known` tells which.
  QString TokenSample(const QString& token, bool* known = nullptr) const;
  // The start position queued in inches, and the value label.
  void updateStartPos(QSlider* slider, int delayMs);
  // A counter's node text: `value` clamped to the node's limits.
  void WriteCounter(const wchar_t* node, int value);
  // Where the preview window opens: below and right of the preview button.
  QPoint PreviewAnchor() const;

  void InitVars();
  // Puts an RZPanel in the place of the imprinter form's top widget.
  void ReplaceMainWidget();
  // The floating frame of the imprinter preview and its animation.
  void BuildPreviewFrame();
  // Registers every font of ":/fonts"; a failure is reported by `onFailure`.
  template <typename OnFailure>
  static void RegisterFonts(OnFailure onFailure);

  // The three forms, each set up on its own panel in plug-in mode; on a
  // property page only the configuration form, set up on the module itself.
  Ui::RZScannerQTModuleConfigPanel* m_pConfigPanel = nullptr;
  Ui::RZScannerQTModuleDocPanel* m_pDocPanel = nullptr;
  Ui::RZScannerQTModuleImprPanel* m_pImprPanel = nullptr;
  QWidget* m_pConfigTop = nullptr;  // the forms' top widgets (layoutWidget; the
  QWidget* m_pDocTop = nullptr;     // imprinter's is the RZPanel put in its place)
  QWidget* m_pImprTop = nullptr;

  QString m_strImprinterTabName;  // tr("&Imprinter")
  QString m_strUserName;          // samples of the {User} and {Mach} tokens
  QString m_strComputerName;
  QString m_strPreviewText;
  QString m_strAcceptedTemplate;  // the template's last text that kept the rules
  QRNImprinterPreview* m_pPreview = nullptr;
  bool m_bHasPreImprinter = false;  // read from the supported settings
  bool m_bHasPostImprinter = false;
  QTimer m_StatusTimer;  // 1000 ms while a configuration panel exists
  RulerUnits m_RulerUnits = RulerInches;
  bool m_bImmediateApply = true;  // plug-in mode writes at once; pages wait for Apply
  bool m_bNotAskingChanged = false;  // page 0: the firmware question was answered
  bool m_bPollingOn = false;      // the status timer does its work
  bool m_bRemindersDue = true;    // the roller reminder is still to come
  int m_nCleanThreshold = 0;      // ClearRollerScanWarning
  int m_nReplaceThreshold = 0;    // RollerScanWarning
  unsigned m_uPreviewWidth = 10;
  unsigned m_uPreviewHeight = 10;
  double m_dPreviewScale = 1.0;
  double m_dPageLength = 11.0;        // inches
  double m_dStartPositionStep = 1.0;  // one slider step in display units
  QMenu* m_pTokenMenu = nullptr;
  RZFrame* m_pPreviewFrame = nullptr;
  QFont m_PreviewFont;
  QPropertyAnimation* m_pGeometryAnimation = nullptr;
};
