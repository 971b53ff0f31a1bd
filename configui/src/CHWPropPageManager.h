// The one page manager of the plug-in: it exists from the file's load to
// its unload, installs the plug-in's translations and serves the
// property-page API (configui/HWPropPage.h).
//
// Contract:
// - InstallTranslators makes the Qt application when the process has none
//   (the manager then owns it), and loads, once, the module catalogue
//   ":translations/scannerqk_<ll>", the flatbed catalogue (which this model
//   does not ship) and the driver page catalogue
//   ":translations/qrndriverconfigui_<ll>" for the first two letters of the
//   system locale's name, installing each that loaded. A language without
//   a catalogue shows the source texts.
// - Pages share one HAL, made from the first page's class and opened for
//   its device (code 14); while it is held, a page for another device is
//   refused. The last page's removal deletes the application the manager
//   made (and the driver page's resources with it) once no widget lives in
//   it any more, then unlocks and closes the scanner (code 15) and
//   releases the HAL.
// - A page whose window goes before DestroyHWPropPage takes its module
//   with it; the manager only forgets it then.
// - GUI thread only; nothing here throws.
#pragma once

#include <QList>
#include <QPointer>
#include <QTranslator>
#include <string>

#include "configui/HWPropPage.h"
#include "platform/bstr.h"
#include "platform/types.h"

struct IQRNHAL;
class QWinWidget;
class RZScannerQTModule;

class CHWPropPageManager {
 public:
  CHWPropPageManager() = default;
  ~CHWPropPageManager();
  CHWPropPageManager(const CHWPropPageManager&) = delete;
  CHWPropPageManager& operator=(const CHWPropPageManager&) = delete;

  int GetPageCount() const { return m_nPageCount; }
  int GetPageName(int page, BSTR* name);
  int CreatePage(int page, HINSTANCE hInstance, HWND hwndPage, void* userData, LPCWSTR halObjectClsid,
                 LPCWSTR deviceHalClsid, PageChangedCallback callback);
  int ApplyChanges(int page);
  void DestroyPage(int page);
  void InstallTranslators();

  // What the tests look at.
  IQRNHAL* HAL() const { return m_pHAL; }
  int PageCount() const { return static_cast<int>(m_Pages.size()); }
  bool ApplicationCreated() const { return m_bApplicationCreated; }

  static CHWPropPageManager& Instance();

 private:
  struct Page {
    QPointer<RZScannerQTModule> module;
    QPointer<QWinWidget> host;  // the page's QWinWidget, the module's parent
    int index;
  };

  // Makes the HAL of `halObjectClsid` and opens `deviceHalClsid` with it;
  // false only when the class was made but the scanner could not be opened.
  bool OpenHAL(LPCWSTR halObjectClsid, const std::wstring& deviceHalClsid);
  void CloseHAL();
  // Sizes the page around its QWinWidget and grows the sheet's tab control,
  // the sheet and its buttons when the page needs more room.
  static void FitSheet(HWND hwndPage, HWND hwndWidget);

  bool m_bApplicationCreated = false;
  QList<Page> m_Pages;  // in creation order
  IQRNHAL* m_pHAL = nullptr;
  std::wstring m_strHALDevice;      // the HAL_CLSID m_pHAL was opened for
  QTranslator m_ModuleTranslator;   // scannerqk_
  QTranslator m_FlatbedTranslator;  // flatbed scannerqk_ (none for this model)
  QTranslator m_DriverTranslator;   // qrndriverconfigui_
  bool m_bTranslatorsInstalled = false;
  int m_nPageCount = 2;
};

// The driver page's catalogues are a resource set of their own, registered
// at load and again whenever the translators are installed.
void RegisterDriverPageResources();
void UnregisterDriverPageResources();
