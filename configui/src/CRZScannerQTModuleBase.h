// The module base of the configuration plug-in: the host interfaces the
// base answers, the HAL gate every panel sends its control codes through,
// the device key of the scanner, the per-user NotAsking value shared with
// the firmware updater, and the administrator tests.
//
// Contract:
// - One object per module; everything runs on the host's GUI thread.
// - setGuid names the device by its HAL_CLSID and refreshes every value
//   read from its device key (key path, FriendlyName, HAL_MODEL, model data
//   folder) together: a GUID that matches no key leaves them all empty, so
//   nothing is ever read from or written to another device's key.
// - SendHALControl never throws; without a HAL it answers E_NOINTERFACE.
//   Success codes (12, 170) come back as they are: compare with S_OK.
// - NotAsking lives under the device's base friendly name; with no device
//   key known isAsking answers true and setNotAsking stores nothing.
// - Settings are changed by read, modify and write of the whole supported
//   settings document, fetched afresh for every change (nothing is cached):
//   EditSettings at once, or queued changes (QueueSettingText) that the
//   single-shot settings timer sends as one document. A write the scanner
//   took is announced with moduleSettingsHaveChanged; a refused one is only
//   logged. Changes still queued when the module goes are sent then.
#pragma once

#include <QList>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>

#include "configui/HWPropPage.h"
#include "configui/IOrvModule.h"
#include "log/LogClient.h"
#include "platform/bstr.h"
#include "platform/types.h"
#include "platform/variant.h"

struct IQRNHAL;
class MSXML6StoreSTL;
class QComboBox;
class QTPropSheetConnector;  // the property-sheet host's object; only tested for null
namespace Ui {
class DriversConfig;
}

// One queued change of the settings timer: the node, the attribute (empty
// for the node's text) and the value.
struct PendingSettingChange {
  QString strXPath;
  QString strAttribute;
  QString strValue;
};

// Exported whole: a host may derive from or link against the module.
#define FV2650CFG_EXPORT __attribute__((visibility("default")))

class FV2650CFG_EXPORT CRZScannerQTModuleBase : public QWidget,
                                                public IOrvModuleBase,
                                                public IOrvModuleScanner,
                                                public CLogClient {
  Q_OBJECT
  Q_INTERFACES(IOrvModuleBase IOrvModuleScanner)

 public:
  // Plug-in mode: no parent; the settings timer queues the panels' changes.
  CRZScannerQTModuleBase();
  // Property page `page` inside `parent` (the page's host widget); page 1
  // carries the driver options.
  CRZScannerQTModuleBase(QTPropSheetConnector* connector, QWidget* parent, void* userData, int page,
                         PageChangedCallback callback);
  ~CRZScannerQTModuleBase() override;

  virtual bool HasAppsSettings() { return false; }
  virtual std::wstring GetFileVersionString(std::wstring path);
  virtual BOOL IsUserElevatedAdmin();
  virtual BOOL IsUserInAdminGroup();
  virtual HRESULT SendHALControl(long lControlCode, BSTR strXMLIn, BSTR* pstrXMLOut, VARIANT* pvBufIn,
                                 VARIANT* pvBufOut);
  virtual bool isAsking();
  virtual void setNotAsking(int value);
  virtual void UpdateAppsSettings() {}

  // IOrvModuleBase (setModule_Instance, notifyChanged and the two signals
  // are the module's).
  void setGuid(QString& guid) override;
  int getModuleType() override { return 1; }
  QStringList getSupportedModels() override { return QStringList(m_strModelName); }
  const QString& getModelName() override { return m_strModelName; }
  QPixmap* getImage(unsigned index) const override;
  bool isModuleAvailable() override { return true; }

  // IOrvModuleScanner
  const QString& getProductName() override { return m_strProductName; }
  const QString& getConnectorStyleSheet() override { return m_strConnectorStyleSheet; }
  const QString& getFontFileName() override { return m_strFontFileName; }
  QString adjustText(QString text) override { return text; }
  void pokeScanner(QString) override {}
  QWidget* getAdvancedDFDUI() const override { return nullptr; }

  // The device key below HKLM whose HAL_CLSID is the device GUID (exact,
  // case included); "" when none.
  std::wstring FindDeviceKey();
  // REG_SZ of the device key, at most 1024 bytes; "" when missing.
  std::wstring ReadDeviceKeyString(const std::wstring& name);
  bool WriteDeviceKeyString(const std::wstring& name, const std::wstring& value);
  bool ReadDeviceKeyDword(const std::wstring& name, DWORD& value);
  bool WriteDeviceKeyDword(const std::wstring& name, DWORD value);

  // The driver options file "<model data folder>HWProps.ini"; reads give
  // the default when the file or the key is missing, writes report the
  // platform's result.
  std::wstring ReadIniString(std::wstring key, std::wstring defaultValue, std::wstring section);
  int ReadIniInt(std::wstring key, int defaultValue, std::wstring section);
  bool WriteIniString(std::wstring key, std::wstring value, std::wstring section);
  // Always into section TWAIN, the one section the plug-in uses.
  bool WriteIniInt(std::wstring key, int value, std::wstring section);
  // Gives every item of `combo` without a tool tip its own text as tool tip.
  void FillComboItemData(QComboBox* combo);
  // (Re)starts the settings timer: the queue goes out `delayMs` after the
  // last change.
  void RestartSettingsTimer(int delayMs);
  // Queues the new text of the node `xpath` for the settings timer and
  // restarts it with `delayMs`.
  void QueueSettingText(const std::wstring& xpath, const std::wstring& value, int delayMs);

  // The driver options page (property page 1) from and into HWProps.ini:
  // Load expects an empty preset list; Save writes only on page 1 and
  // answers 1.
  void LoadDriverSettings();
  int SaveDriverSettings();
  // The file loads as a settings document with a stream of an image source
  // of a document source: a TWAIN preset.
  bool IsPresetFile(std::wstring path);
  // "<user's data folder>/Quendrale/TWAIN/<HAL_MODEL>"; "" without a device key.
  QString PresetFolder();

  // What the tests and the panels look at.
  IQRNHAL* HAL() const { return m_ipHAL; }
  const QList<PendingSettingChange>& PendingChanges() const { return m_PendingChanges; }
  const std::wstring& DeviceKeyPath() const { return m_strDeviceKeyPath; }
  const std::wstring& FriendlyName() const { return m_strFriendlyName; }
  const std::wstring& ModelDataDir() const { return m_strModelDataDir; }
  int PageIndex() const { return m_nPageIndex; }
  bool IsModified() const { return m_uModified != 0; }
  Ui::DriversConfig* DriversForm() const { return m_pDriversConfig; }

 protected Q_SLOTS:
  // The driver options page: a change reports the page modified; the WIA
  // 1.0 emulation asks first.
  void on_m_chkDriversDefaultWIAUI_stateChanged(int state);
  void on_m_chkDriversWIA1_stateChanged(int state);
  void on_m_chkDriversTWAINAutoXfer_stateChanged(int state);
  void on_m_chkDriversTWAINAutoClose_stateChanged(int state);
  void on_m_chkDriversTWAINForceUILess_stateChanged(int state);
  void on_m_chkDriversTWAINProfileOverrides_stateChanged(int state);
  void on_m_chkDriversTWAINEndUserCompression_stateChanged(int state);
  void on_m_chkDriversTWAINRememberCompression_stateChanged(int state);
  void on_m_chkDriversTWAINFailOpenNotPresent_stateChanged(int state);
  void on_m_chkDriversTWAINUnsupportedErr_stateChanged(int state);
  void on_m_chkDriversLock_stateChanged(int state);
  void on_m_cbxDriversProfile_currentIndexChanged(int nIndex);
  // Sends the queued settings changes as one settings document.
  void OnSettingsChangedTimer();

 protected:
  // Page handlers of property pages: the page is modified, and the host is
  // told (nothing without a callback).
  void MarkPageModified();
  // adjustSize on every descendant of `widget`, then on it.
  static void AdjustChildSizes(QWidget* widget);
  // Connects each slot on_<object>_<signal> of `owner` to that signal of
  // its descendant <object>, as QMetaObject::connectSlotsByName does (the
  // forms are compiled without that call), but passes over the slots of
  // forms this mode does not build, where Qt would warn about each.
  static void ConnectFormSlots(QObject* owner);

  // The FWUpdater key of this device: "Software\Quendrale\FWUpdater\<base
  // friendly name>" below HKCU; "" when the device's name is not known.
  std::wstring NotAskingKey();

  // The supported settings, fresh from the scanner (code 6), parsed into
  // `store` with the root element as context; false when they cannot be had.
  bool FetchSupportedSettings(MSXML6StoreSTL& store);
  // Sends the whole document as the current settings (code 8); true only
  // when the scanner took it (S_OK). A refusal is logged, never shown.
  bool SendSettings(MSXML6StoreSTL& store);
  // One immediate change: fetch, `edit` (false: nothing is sent), send, and
  // moduleSettingsHaveChanged when the scanner took it.
  bool EditSettings(const std::function<bool(MSXML6StoreSTL&)>& edit);
  // Applies the queue to a fresh document and sends it (announced when
  // `announce`). False only when no document could be had: the queue is
  // kept for the next run.
  bool ApplyPendingSettings(bool announce);
  // Sends the queue now, ahead of the timer, so that a refresh reads what
  // the scanner will hold. False when it could not be sent: it is kept,
  // and the timer tries again.
  bool FlushPendingSettings();

  QString m_strModelName;                        // "FV2650"
  QString m_strProductName;                      // "Brelt Folvanix 2650"
  QString m_strModelTabName;                     // "&FV2650"
  QString m_strConnectorStyleSheet;              // the host's connector strip
  QString m_strFontFileName;                     // "BreltSans-Bold.ttf"
  std::wstring m_strDeviceGuid;                  // the device's HAL_CLSID, from setGuid
  IQRNHAL* m_ipHAL = nullptr;                    // the module's own reference
  QTPropSheetConnector* m_pConnector = nullptr;  // not owned
  QWidget* m_pHostWidget = nullptr;              // the page's host widget; null in plug-in mode
  void* m_pUserData = nullptr;                   // handed back to the callback
  PageChangedCallback m_pfnPageChanged = nullptr;
  std::wstring m_strFriendlyName;  // device key values, filled by setGuid
  std::wstring m_strHalModel;
  std::wstring m_strDeviceKeyPath;
  std::wstring m_strModelDataDir;  // <Program Files (x86)>\Quendrale\<HAL_MODEL>\ .
  unsigned m_uWIAEmulation = 0;    // WIA 1.0 emulation as loaded
  int m_nPageIndex = -1;           // -1 plug-in mode; 0 or 1 on a property page
  unsigned m_uModified = 0;        // a page handler changed something
  unsigned m_uVistaOrLater = 0;
  QTimer m_SettingsTimer;  // plug-in mode: single-shot, sends m_PendingChanges
  QList<PendingSettingChange> m_PendingChanges;
  int m_nSettingsRetries = 0;                     // timer runs since the last change that found no document
  Ui::DriversConfig* m_pDriversConfig = nullptr;  // property page 1 only

 private:
  void ConstructBase();
  // The driver options form on the module, with its administrator rules.
  void BuildDriversPage();
};
