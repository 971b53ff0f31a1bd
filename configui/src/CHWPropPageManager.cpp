/*
 * Implements the exported property-page functions through one process-wide manager. CreatePage
 * opens a HAL object for the device with the first page, starts or reuses a Qt application inside
 * the host, installs translators, and hosts an RZScannerQTModule in a QWinWidget inside the
 * sheet's page window; it then grows the sheet to fit the page. m_Pages ties each page index to
 * its module and host, and ApplyChanges and DestroyPage find entries by that index. When the last
 * page is destroyed, the Qt application made for the pages and the HAL are released, so a later
 * sheet starts over. The exports wrap every call in a catch-all.
 */
#include "CHWPropPageManager.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLocale>
#include <algorithm>
#include <new>

#include "RZScannerQTModule.h"
#include "hal/QRNHAL.h"
#include "platform/atl.h"
#include "platform/com.h"
#include "platform/guid.h"
#include "platform/loader.h"
#include "platform/window.h"
#include "qmfcapp.h"
#include "qwinwidget.h"
#include "xmlstore/XmlText.h"

// The two resource sets compiled by rcc (--name scannerqk, qrndriverconfigui).
int qInitResources_qrndriverconfigui();
int qCleanupResources_qrndriverconfigui();

void RegisterDriverPageResources() { qInitResources_qrndriverconfigui(); }
void UnregisterDriverPageResources() { qCleanupResources_qrndriverconfigui(); }

namespace {

// The titles are marked for extraction in context "Global" and are translated in GetPageName under
// that same context.
const char* const kPageTitles[] = {
    QT_TRANSLATE_NOOP("Global", "Device settings"),
    QT_TRANSLATE_NOOP("Global", "Driver settings"),
    QT_TRANSLATE_NOOP("Global", "Application settings"),
};

// Room the page keeps around its QWinWidget on each side.
constexpr int kPageMargin = 6;

// Text for an XML element: the host's string never adds markup of its own.
std::wstring XmlText(const std::wstring& text) {
  std::wstring out;
  fvxml::AppendEscaped(out, std::wstring_view(text));
  return out;
}

LONG Width(const RECT& r) { return r.right - r.left; }
LONG Height(const RECT& r) { return r.bottom - r.top; }

}  // namespace

CHWPropPageManager& CHWPropPageManager::Instance() {
  // A function-local static, built on the first export call. Since C++11 its construction is
  // thread-safe.
  static CHWPropPageManager manager;
  return manager;
}

CHWPropPageManager::~CHWPropPageManager() {
  // The file goes: the modules, if any are left, belong to their windows.
  if (m_pHAL != nullptr) m_pHAL->Release();
  m_pHAL = nullptr;
  m_Pages.clear();
}

// If no application exists yet, one is created for the host executable's module handle. The
// translators are installed once, and only again after DestroyPage resets the flag. The language
// is the first two letters of the system locale: "de_DE" gives "de", and so
// ":translations/scannerqk_de". A file that does not load leaves its translator uninstalled, and
// the untranslated text is used.
void CHWPropPageManager::InstallTranslators() {
  if (!m_bApplicationCreated)
    m_bApplicationCreated =
        QMfcApp::pluginInstance(reinterpret_cast<Qt::HANDLE>(::GetModuleHandleW(nullptr)));
  if (m_bTranslatorsInstalled) return;
  const QString language = QLocale::system().name().left(2);
  auto install = [](QTranslator& translator, const QString& file) {
    if (translator.load(file)) QCoreApplication::installTranslator(&translator);
  };
  install(m_ModuleTranslator, QStringLiteral(":translations/scannerqk_") + language);
  install(m_FlatbedTranslator, QStringLiteral(":flatbed_translations/scannerqk_") + language);
  // The driver resources must be registered before their translator can be loaded from them.
  RegisterDriverPageResources();
  install(m_DriverTranslator, QStringLiteral(":translations/qrndriverconfigui_") + language);
  m_bTranslatorsInstalled = true;
}

int CHWPropPageManager::GetPageName(int page, BSTR* name) {
  InstallTranslators();
  // The index is checked against the three titles, not against the page count.
  if (page < 0 || page >= static_cast<int>(std::size(kPageTitles)) || name == nullptr) return 0;
  const QString title = QCoreApplication::translate("Global", kPageTitles[page]);
  *name = ::SysAllocString(title.toStdWString().c_str());
  return 1;
}

// Answers true whenever no HAL object can be made: a null or malformed class id, or a failed
// CoCreateInstance, leaves m_pHAL null and the page is built without a scanner. It answers false
// only when the open command does not return S_OK. For a device "X" the command document is
// "<HAL_CLSID>\r\n\tX\r\n</HAL_CLSID>".
bool CHWPropPageManager::OpenHAL(LPCWSTR halObjectClsid, const std::wstring& deviceHalClsid) {
  CLSID clsid;
  if (halObjectClsid == nullptr || FAILED(::CLSIDFromString(halObjectClsid, &clsid))) return true;
  IQRNHAL* hal = nullptr;
  if (FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IQRNHAL, reinterpret_cast<void**>(&hal))) ||
      hal == nullptr)
    return true;  // the page goes without a scanner
  const std::wstring open = L"<HAL_CLSID>\r\n\t" + XmlText(deviceHalClsid) + L"\r\n</HAL_CLSID>";
  CComBSTR document(open.c_str());
  BSTR xmlOut = nullptr;
  VARIANT in, out;
  ::VariantInit(&in);
  ::VariantInit(&out);
  const HRESULT hr = hal->Control(QRNHAL_CC_OPEN_SCANNER, document, &xmlOut, &in, &out);
  ::SysFreeString(xmlOut);
  ::VariantClear(&in);
  ::VariantClear(&out);
  // 170 (in use by another application) is a success code, and no page.
  if (hr != S_OK) {
    hal->Release();
    return false;
  }
  m_pHAL = hal;
  // The device is remembered so that later pages can be compared against it.
  m_strHALDevice = deviceHalClsid;
  return true;
}

// Unlocks, closes, then releases; the results of the unlock and of the close are not checked.
// Clearing the device lets the next CreatePage open a HAL afresh.
void CHWPropPageManager::CloseHAL() {
  if (m_pHAL == nullptr) return;
  LONG status = 0;
  m_pHAL->UnlockScanner(&status);
  BSTR xmlOut = nullptr;
  VARIANT in, out;
  ::VariantInit(&in);
  ::VariantInit(&out);
  m_pHAL->Control(QRNHAL_CC_CLOSE_SCANNER, nullptr, &xmlOut, &in, &out);
  ::SysFreeString(xmlOut);
  ::VariantClear(&in);
  ::VariantClear(&out);
  m_pHAL->Release();
  m_pHAL = nullptr;
  m_strHALDevice.clear();
}

int CHWPropPageManager::CreatePage(int page, HINSTANCE hInstance, HWND hwndPage, void* userData,
                                   LPCWSTR halObjectClsid, LPCWSTR deviceHalClsid,
                                   PageChangedCallback callback) {
  if (page < 0 || page >= m_nPageCount) return 0;
  // A handle that names no window of this process gets no page (nor a HAL).
  if (!::IsWindow(hwndPage)) return 0;
  // A null device becomes an empty string, so two null devices compare equal.
  const std::wstring device = deviceHalClsid ? deviceHalClsid : L"";
  // The pages of one sheet serve one scanner: the held HAL is that one's.
  if (m_pHAL != nullptr && device != m_strHALDevice) return 0;
  // When no HAL could be made, m_pHAL stays null and each later page tries to open one again.
  if (m_pHAL == nullptr && !OpenHAL(halObjectClsid, device)) return 0;

  if (!m_bApplicationCreated)
    m_bApplicationCreated = QMfcApp::pluginInstance(reinterpret_cast<Qt::HANDLE>(hInstance));
  InstallTranslators();

  QWinWidget* host = nullptr;
  RZScannerQTModule* module = nullptr;
  // Only a failed allocation is handled here; any other exception reaches the export's catch-all.
  // On failure the HAL is closed only if no other page is using it.
  try {
    host = new QWinWidget(hwndPage);
    module = new RZScannerQTModule(nullptr, host, userData, page, callback);
  } catch (const std::bad_alloc&) {
    delete host;
    if (m_Pages.isEmpty()) CloseHAL();
    return 0;
  }
  host->show();
  // The widget is shown first, so its window exists with its real size before the sheet is fitted
  // around it.
  FitSheet(hwndPage, fvp::HwndFromWidget(host));

  QString guid = QString::fromStdWString(device);
  module->setGuid(guid);
  // The module gets the GUID before the HAL instance, the order the module interface expects;
  // m_pHAL may be null here.
  module->setModule_Instance(m_pHAL);
  module->InitControls();
  // Nothing stops two entries from sharing an index: ApplyChanges applies every match, and
  // DestroyPage removes only the first one.
  m_Pages.append({module, host, page});
  module->show();
  return 1;
}

// The page is sized to the widget plus kPageMargin on each side and the widget is placed at the
// margin, so a 400 by 300 widget gives a 412 by 312 page. The tab control, and the sheet with it,
// only ever grow.
void CHWPropPageManager::FitSheet(HWND hwndPage, HWND hwndWidget) {
  const HWND sheet = ::GetParent(hwndPage);
  ::LockWindowUpdate(sheet);
  // With no parent sheet there is no tab control, and GetWindowRect leaves the rectangles of null
  // windows at zero.
  const HWND tab = sheet ? reinterpret_cast<HWND>(::SendMessageW(sheet, PSM_GETTABCONTROL, 0, 0)) : nullptr;
  RECT sheetRect = {}, tabRect = {}, widgetRect = {}, pageRect = {};
  ::GetWindowRect(sheet, &sheetRect);
  ::GetWindowRect(tab, &tabRect);
  ::GetWindowRect(hwndWidget, &widgetRect);
  ::GetWindowRect(hwndPage, &pageRect);

  ::SetWindowPos(hwndPage, nullptr, 0, 0, Width(widgetRect) + 2 * kPageMargin,
                 Height(widgetRect) + 2 * kPageMargin, SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOMOVE);
  ::SetWindowPos(hwndWidget, nullptr, kPageMargin, kPageMargin, 0, 0,
                 SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOSIZE);
  if (sheet == nullptr || tab == nullptr) {
    ::LockWindowUpdate(nullptr);
    return;
  }

  // The tab control must reach past the page's new size from where the
  // page lies in it.
  const LONG neededWidth = ::GetSystemMetrics(SM_CXDLGFRAME) + (pageRect.left - tabRect.left) +
                           Width(widgetRect) + 2 * kPageMargin;
  const LONG neededHeight =
      ::GetSystemMetrics(SM_CYDLGFRAME) + (pageRect.top - tabRect.top) + Height(widgetRect) + 2 * kPageMargin;
  // The tab control is already large enough, so the sheet is left as it is. LockWindowUpdate is
  // undone on every return path.
  if (Width(tabRect) >= neededWidth && Height(tabRect) >= neededHeight) {
    ::LockWindowUpdate(nullptr);
    return;
  }
  const LONG tabWidth = std::max(Width(tabRect), neededWidth);
  const LONG tabHeight = std::max(Height(tabRect), neededHeight);
  ::SetWindowPos(tab, nullptr, 0, 0, tabWidth, tabHeight, SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOMOVE);
  // The growth of the tab control is added to the sheet, and the buttons are moved by the same
  // amount so they keep their place at the bottom right.
  const LONG dx = tabWidth - Width(tabRect);
  const LONG dy = tabHeight - Height(tabRect);
  ::SetWindowPos(sheet, nullptr, 0, 0, Width(sheetRect) + dx, Height(sheetRect) + dy,
                 SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOMOVE);
  for (const int id : {IDOK, IDCANCEL, ID_APPLY_NOW, IDHELP}) {
    const HWND button = ::GetDlgItem(sheet, id);
    RECT buttonRect;
    if (button == nullptr || !::GetWindowRect(button, &buttonRect)) continue;
    // SetWindowPos places a child window in its parent's client coordinates, hence the conversion
    // from screen coordinates.
    POINT place = {buttonRect.left, buttonRect.top};
    ::ScreenToClient(sheet, &place);
    ::SetWindowPos(button, nullptr, place.x + dx, place.y + dy, 0, 0,
                   SWP_SHOWWINDOW | SWP_NOZORDER | SWP_NOSIZE);
  }
  ::LockWindowUpdate(nullptr);
  ::RedrawWindow(sheet, nullptr, nullptr, RDW_INVALIDATE);
}

// Applies every page with that index and answers 1 even when none matches.
int CHWPropPageManager::ApplyChanges(int page) {
  for (const Page& entry : m_Pages)
    if (entry.index == page && entry.module) entry.module->ApplyChanges();
  return 1;
}

void CHWPropPageManager::DestroyPage(int page) {
  const auto it =
      std::find_if(m_Pages.begin(), m_Pages.end(), [page](const Page& p) { return p.index == page; });
  if (it == m_Pages.end()) return;
  // The entry is copied before the erase, which invalidates it.
  const Page entry = *it;
  m_Pages.erase(it);
  // The module is deleted before the window that hosts it. data() gives the raw pointer, and
  // deleting a null pointer does nothing.
  delete entry.module.data();
  delete entry.host.data();
  if (!m_Pages.isEmpty()) return;

  // The application made for the pages goes with them, unless a window of
  // the host still lives in it: deleting it would pull that window away.
  // It then goes with the last page of a later sheet.
  if (m_bApplicationCreated && QApplication::allWidgets().isEmpty()) {
    // The flag is reset so the next page installs the translators into the new application.
    m_bTranslatorsInstalled = false;
    UnregisterDriverPageResources();
    delete QCoreApplication::instance();
    m_bApplicationCreated = false;
  }
  // The HAL is closed after the last page even when the application stays.
  CloseHAL();
}

// ---- The exported functions ------------------------------------------------------------
// No exception leaves them.

extern "C" FV2650CFG_EXPORT int GetHWPPCount() { return CHWPropPageManager::Instance().GetPageCount(); }

// An exception becomes 0, the answer for no page name.
extern "C" FV2650CFG_EXPORT int GetHWPPName(int page, BSTR* name) {
  try {
    return CHWPropPageManager::Instance().GetPageName(page, name);
  } catch (...) {
    return 0;
  }
}

extern "C" FV2650CFG_EXPORT int CreateHWPropPage(int page, HINSTANCE hInstance, HWND hwndPage, void* userData,
                                                 LPCWSTR halObjectClsid, LPCWSTR deviceHalClsid,
                                                 PageChangedCallback callback) {
  try {
    return CHWPropPageManager::Instance().CreatePage(page, hInstance, hwndPage, userData, halObjectClsid,
                                                     deviceHalClsid, callback);
  } catch (...) {
    return 0;
  }
}

extern "C" FV2650CFG_EXPORT int ApplyChanges(int page) {
  try {
    return CHWPropPageManager::Instance().ApplyChanges(page);
  } catch (...) {
    // ApplyChanges answers 1 even on an exception, the same answer as on success.
    return 1;
  }
}

extern "C" FV2650CFG_EXPORT void DestroyHWPropPage(int page) {
  try {
    CHWPropPageManager::Instance().DestroyPage(page);
  } catch (...) {
  }
}
