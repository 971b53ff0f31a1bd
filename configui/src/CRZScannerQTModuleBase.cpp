// The module base: construction and the forms' slots, the settings queue
// (edits gathered and sent as one document by a timer), the HAL gate and
// the host interfaces, the device key with its values and NotAsking, and
// the INI values.
// Divisions: construction; settings queue (with the forms' slots); HAL gate; device key; ini values.
#include "CRZScannerQTModuleBase.h"

#include <QComboBox>
#include <QMetaMethod>

#include "ModuleUtils.h"
#include "hal/QRNHAL.h"
#include "log/FuncTrace.h"
#include "platform/comutil.h"
#include "platform/errors.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "xmlstore/MSXML6StoreSTL.h"
#include "ui_DriversConfig.h"

namespace {

// The device class key whose subkeys FindDeviceKey searches for a HAL_CLSID equal to the device
// GUID; found paths are built on it, relative to HKLM.
constexpr wchar_t kImageClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
// Per-user parent below HKCU of the NotAsking keys; each device gets a subkey named by its base
// friendly name.
constexpr wchar_t kFWUpdaterKey[] = L"Software\\Quendrale\\FWUpdater";
// A byte limit, not a character count: 1024 bytes hold 512 UTF-16 characters, terminator included.
constexpr DWORD kDeviceStringBytes = 1024;
// A timer run that finds no settings document tries again this often, this
// far apart, before the queue waits for the next change.
constexpr int kSettingsRetries = 3;
// Counted with the first run, a queue that never finds a document is tried four times in all, at
// 0, 1, 2 and 3 seconds after that first run.
constexpr int kSettingsRetryDelayMs = 1000;

// Windows numbers a second scanner of a model "<name> #2": its firmware
// settings are the model's, so the instance suffix goes.
std::wstring BaseFriendlyName(const std::wstring& friendlyName) {
  // Only the first '#' counts, and the cut drops the one character before it, e.g. "Scan Pro #2"
  // has '#' at 9 and gives substr(0, 8) = "Scan Pro".
  const size_t hash = friendlyName.find(L'#');
  // A '#' at position 0 or 1 keeps the name whole, so the cut never yields an empty name.
  if (hash == std::wstring::npos || hash < 2) return friendlyName;
  return friendlyName.substr(0, hash - 1);
}

// A REG_SZ of at most `bytes` (UTF-16 count) below an open key; "" when
// missing, of another type or too long.
std::wstring QueryString(HKEY key, const wchar_t* name, DWORD bytes) {
  // Holds (bytes + 1) / 2 + 1 characters, 513 for 1024 bytes, one more than the registry may fill;
  // a longer value fails the query and gives "".
  std::wstring buffer((bytes + 1) / 2 + 1, L'\0');
  DWORD size = bytes;
  DWORD type = 0;
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return L"";
  // `size` is the byte count actually written, so size / 2 characters are kept; a value stored
  // with its terminator is then cut at that first null.
  buffer.resize(std::min<size_t>(size / 2, buffer.size()));
  const size_t end = buffer.find(L'\0');
  if (end != std::wstring::npos) buffer.resize(end);
  return buffer;
}

}  // namespace

// ---- Construction -----------------------------------------------------------------------

CRZScannerQTModuleBase::CRZScannerQTModuleBase() : QWidget(nullptr), CLogClient(L"Base Scanner Driver UI") {
  ConstructBase();
  // Single-shot, so each restart through RestartSettingsTimer moves the one pending run rather
  // than adding runs.
  m_SettingsTimer.setSingleShot(true);
  connect(&m_SettingsTimer, &QTimer::timeout, this, &CRZScannerQTModuleBase::OnSettingsChangedTimer);
}

CRZScannerQTModuleBase::CRZScannerQTModuleBase(QTPropSheetConnector* connector, QWidget* parent,
                                               void* userData, int page, PageChangedCallback callback)
    : QWidget(parent), CLogClient(L"Base Scanner Driver UI") {
  ConstructBase();
  m_pConnector = connector;
  m_pHostWidget = parent;
  m_nPageIndex = page;
  m_pUserData = userData;
  m_pfnPageChanged = callback;
  m_uWIAEmulation = 0;
  // Only page 1 gets the driver options form; page 0 and plug-in mode leave m_pDriversConfig null.
  if (page == 1) BuildDriversPage();
}

void CRZScannerQTModuleBase::ConstructBase() {
  OSVERSIONINFOW version = {};
  version.dwOSVersionInfoSize = sizeof version;
  // A failing GetVersionExW counts as an older system and leaves 0.
  m_uVistaOrLater = ::GetVersionExW(&version) && version.dwMajorVersion >= 6 ? 1 : 0;
}

CRZScannerQTModuleBase::~CRZScannerQTModuleBase() {
  // A change made just before the module goes still reaches the scanner;
  // the host is not told, as the module is on its way out.
  if (!m_PendingChanges.isEmpty()) {
    m_SettingsTimer.stop();
    // ApplyPendingSettings fails only before it takes anything from the queue, so every change
    // logged here is still there.
    if (!ApplyPendingSettings(false) && LogOn(LOG_WARNING)) {
      for (const PendingSettingChange& change : m_PendingChanges)
        _LogFmtWarn(L"Settings change dropped, the scanner's settings could not be read: %s = %s",
                    change.strXPath.toStdWString().c_str(), change.strValue.toStdWString().c_str());
    }
  }
  // Null in plug-in mode and on page 0, where the delete does nothing.
  delete m_pDriversConfig;
  if (m_ipHAL != nullptr) m_ipHAL->Release();
}

void CRZScannerQTModuleBase::FillComboItemData(QComboBox* combo) {
  if (combo == nullptr) return;
  // Tool tips already set are kept; only empty ones get the item's text.
  for (int i = 0; i < combo->count(); ++i)
    if (combo->itemData(i, Qt::ToolTipRole).toString().isEmpty())
      combo->setItemData(i, combo->itemText(i), Qt::ToolTipRole);
}

// ---- Settings queue ---------------------------------------------------------------------

void CRZScannerQTModuleBase::RestartSettingsTimer(int delayMs) {
  // A new change starts a fresh retry count, so OnSettingsChangedTimer again allows its full
  // number of tries.
  m_nSettingsRetries = 0;
  m_SettingsTimer.stop();
  // The delay runs from the latest change, so a burst of edits less than delayMs apart goes out as
  // one document.
  m_SettingsTimer.start(delayMs);
}

void CRZScannerQTModuleBase::QueueSettingText(const std::wstring& xpath, const std::wstring& value,
                                              int delayMs) {
  // An empty attribute means the node's text is set; a second change of the same node is queued
  // too, and being applied later, its value wins.
  m_PendingChanges.append({QString::fromStdWString(xpath), QString(), QString::fromStdWString(value)});
  RestartSettingsTimer(delayMs);
}

bool CRZScannerQTModuleBase::FetchSupportedSettings(MSXML6StoreSTL& store) {
  BSTR xml = nullptr;
  const HRESULT hr = SendHALControl(QRNHAL_CC_GET_SUPPORTED, nullptr, &xml, nullptr, nullptr);
  // Only S_OK counts, since other success codes come back unchanged; the returned text is freed
  // whether or not it parsed.
  const bool ok = hr == S_OK && xml != nullptr && store.ParseXML(xml) && store.SeekRootNode();
  ::SysFreeString(xml);
  if (!ok && LogOn(LOG_WARNING))
    _LogFmtWarn(L"The scanner's supported settings could not be read (0x%08X)", static_cast<unsigned>(hr));
  return ok;
}

bool CRZScannerQTModuleBase::SendSettings(MSXML6StoreSTL& store) {
  std::wstring text;
  if (!store.GetXML(text)) {
    if (LogOn(LOG_ERROR)) _LogFmtError(L"The edited settings could not be written out");
    return false;
  }
  // A failed allocation returns false without a log entry.
  BSTR xml = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (xml == nullptr) return false;
  const HRESULT hr = SendHALControl(QRNHAL_CC_SET_CURRENT, xml, nullptr, nullptr, nullptr);
  ::SysFreeString(xml);
  // The user is not interrupted; the panel shows the scanner's own values
  // again at its next refresh.
  if (hr != S_OK && LogOn(LOG_ERROR))
    _LogFmtError(L"The scanner refused the settings (0x%08X)", static_cast<unsigned>(hr));
  return hr == S_OK;
}

bool CRZScannerQTModuleBase::EditSettings(const std::function<bool(MSXML6StoreSTL&)>& edit) {
  MSXML6StoreSTL store;
  // Short-circuit order: `edit` only runs on a fetched document, and when it returns false nothing
  // is sent or announced.
  if (!FetchSupportedSettings(store) || !edit(store) || !SendSettings(store)) return false;
  moduleSettingsHaveChanged(this);
  return true;
}

bool CRZScannerQTModuleBase::ApplyPendingSettings(bool announce) {
  MSXML6StoreSTL store;
  if (!FetchSupportedSettings(store)) return false;
  bool changed = false;
  // The queue is emptied even when entries fail: a change the document cannot take is dropped, not
  // kept.
  while (!m_PendingChanges.isEmpty()) {
    // Taken front first, in the order queued.
    const PendingSettingChange change = m_PendingChanges.takeFirst();
    const std::wstring xpath = change.strXPath.toStdWString();
    const std::wstring value = change.strValue.toStdWString();
    bool written = false;
    // An xpath that selects nothing in the scanner's document counts as a change the scanner does
    // not take.
    if (store.SetContext(xpath.c_str())) {
      written = change.strAttribute.isEmpty()
                    ? store.SetString(value.c_str())
                    : store.SetAttribute(change.strAttribute.toStdWString().c_str(), value.c_str());
    }
    if (written) {
      changed = true;
    } else if (LogOn(LOG_WARNING)) {
      _LogFmtWarn(L"Settings change dropped, the scanner does not take it: %s = %s", xpath.c_str(),
                  value.c_str());
    }
  }
  // Nothing is sent when no entry was written; the announcement needs both a written entry and a
  // send the scanner took.
  if (changed && SendSettings(store) && announce) moduleSettingsHaveChanged(this);
  // True once a document was fetched, even if the send was refused: the emptied queue is not tried
  // again.
  return true;
}

void CRZScannerQTModuleBase::MarkPageModified() {
  // Without a callback the page is not marked modified either, so IsModified stays false.
  if (m_pfnPageChanged == nullptr) return;
  m_uModified = 1;
  m_pfnPageChanged(m_pUserData, 1);
}

namespace {

// The signal of `meta` with the signature `wanted` ("name(types)"), else
// the first whose parameters begin with wanted's; null when there is none.
QMetaMethod SignalFor(const QMetaObject* meta, const QByteArray& wanted) {
  // An exact signature match is taken first.
  const int exact = meta->indexOfSignal(wanted.constData());
  if (exact >= 0) return meta->method(exact);
  // The stem lets a slot with fewer parameters find a longer signal, e.g. wanted "clicked()" gives
  // stem "clicked(", which begins "clicked(bool)".
  const QByteArray stem = wanted.left(wanted.size() - 1);  // without ")"
  for (int i = 0; i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() == QMetaMethod::Signal && method.methodSignature().startsWith(stem))
      return method;
  }
  return QMetaMethod();
}

}  // namespace

void CRZScannerQTModuleBase::ConnectFormSlots(QObject* owner) {
  const QMetaObject* meta = owner->metaObject();
  // Every descendant, not only direct children, since form widgets sit inside layouts and group
  // boxes.
  const QList<QObject*> children = owner->findChildren<QObject*>();
  for (int i = 0; i < meta->methodCount(); ++i) {
    const QMetaMethod slot = meta->method(i);
    const QByteArray signature = slot.methodSignature();
    // The method count includes inherited methods, so base class slots named on_... are matched as
    // well.
    if (slot.methodType() != QMetaMethod::Slot || !signature.startsWith("on_")) continue;
    bool connected = false;
    for (QObject* child : children) {
      const QByteArray name = child->objectName().toLatin1();
      // The name must be followed by '_', so a child "m_chkA" does not claim a slot of "m_chkAB".
      if (name.isEmpty() || !signature.startsWith("on_" + name + "_")) continue;
      // Skips "on_" (3), the name and '_' (1): "on_m_cbxDriversProfile_currentIndexChanged(int)"
      // with a 19-character name gives mid(23) = "currentIndexChanged(int)".
      const QMetaMethod signal = SignalFor(child->metaObject(), signature.mid(name.size() + 4));
      // The first child whose signal connects wins; a slot that matches no child stays
      // unconnected, without a warning.
      if (signal.isValid() && QObject::connect(child, signal, owner, slot)) {
        connected = true;
        break;
      }
    }
    // A slot with default arguments has copies without them: one connection is enough.
    if (connected)
      while (i + 1 < meta->methodCount() && (meta->method(i + 1).attributes() & QMetaMethod::Cloned)) ++i;
  }
}

void CRZScannerQTModuleBase::AdjustChildSizes(QWidget* widget) {
  if (widget == nullptr) return;
  for (QWidget* child : widget->findChildren<QWidget*>()) child->adjustSize();
  // The widget goes last, after all its descendants have taken their sizes.
  widget->adjustSize();
}

bool CRZScannerQTModuleBase::FlushPendingSettings() {
  if (m_PendingChanges.isEmpty()) return true;
  // Stopped first so the timer does not fire on a queue being sent now.
  m_SettingsTimer.stop();
  if (ApplyPendingSettings(true)) return true;
  // Kept for the timer's tries, as when it fails by itself.
  m_nSettingsRetries = 0;
  // Restarted with the retry delay and a zero count: after this failure the timer gets its usual
  // further tries.
  m_SettingsTimer.start(kSettingsRetryDelayMs);
  return false;
}

void CRZScannerQTModuleBase::OnSettingsChangedTimer() {
  if (ApplyPendingSettings(true)) {
    m_nSettingsRetries = 0;
    return;
  }
  // The queue is kept. A scanner busy for a moment gets a few more tries;
  // after them the changes wait for the next one.
  if (m_nSettingsRetries < kSettingsRetries) {
    ++m_nSettingsRetries;
    m_SettingsTimer.start(kSettingsRetryDelayMs);
  } else if (LogOn(LOG_WARNING)) {
    _LogFmtWarn(L"%d settings changes wait for the next change", static_cast<int>(m_PendingChanges.size()));
  }
}

std::wstring CRZScannerQTModuleBase::GetFileVersionString(std::wstring path) {
  return ::GetFileVersionString(path);
}

// ---- HAL gate ---------------------------------------------------------------------------

HRESULT CRZScannerQTModuleBase::SendHALControl(long lControlCode, BSTR strXMLIn, BSTR* pstrXMLOut,
                                               VARIANT* pvBufIn, VARIANT* pvBufOut) {
  // Starts as E_NOINTERFACE, the result returned when there is no HAL; the trace is handed the
  // address of hr.
  HRESULT hr = E_NOINTERFACE;
  CFuncTraceHolder trace;
  if ((_getFeatureFlag() & LOG_INFO) || (_getDataFlag() & LOG_INFO)) {
    trace.Reset(BeginFuncTrace(this, L"SendHALControl"));
    if (trace) {
      trace->SetResultHRESULT(&hr);
      if (_getDataFlag() & LOG_INFO) {
        trace->LogParams(
            L"lControlCode = [0x%08X], strXMLIn=%s, pstrXMLOut=[0x%08X], pvBufIn=[0x%08X], pvBufOut=[0x%08X]",
            static_cast<unsigned>(lControlCode), strXMLIn ? strXMLIn : L"NULL",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(pstrXMLOut)),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(pvBufIn)),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(pvBufOut)));
        trace->AddOutputParams(L"*pstrXMLOut=[0x%08X]", pstrXMLOut, TRACE_PTR, nullptr);
      }
    }
  }
  // Without a HAL, Control is never called and nothing below runs.
  if (m_ipHAL == nullptr) return hr;

  BSTR localXMLOut = nullptr;
  VARIANT localIn, localOut;
  ::VariantInit(&localIn);
  ::VariantInit(&localOut);
  // Control always receives valid pointers: where the caller passed null, the local BSTR and
  // VARIANTs are used and cleaned up here.
  hr = m_ipHAL->Control(static_cast<LONG>(lControlCode), strXMLIn, pstrXMLOut ? pstrXMLOut : &localXMLOut,
                        pvBufIn ? pvBufIn : &localIn, pvBufOut ? pvBufOut : &localOut);
  if (FAILED(hr) && LogOn(LOG_ERROR)) {
    // The description may be null, hence the empty-string fallback in the log call.
    const _bstr_t description = _com_error(hr).Description();
    _LogFmtError(L"SendHALControl Exception caught. Error = 0x%08X, Description: %s",
                 static_cast<unsigned>(hr),
                 static_cast<const wchar_t*>(description) ? static_cast<const wchar_t*>(description) : L"");
  }
  // XML the caller did not ask for is logged and freed.
  if (localXMLOut != nullptr) {
    if (LogOn(LOG_WARNING)) _LogFmtWarn(L"SendHALControl losing orphaned XML output: %s", localXMLOut);
    ::SysFreeString(localXMLOut);
  }
  ::VariantClear(&localIn);
  ::VariantClear(&localOut);
  // Success codes other than S_OK are returned unchanged.
  return hr;
}

void CRZScannerQTModuleBase::setGuid(QString& guid) {
  // Every value below comes from the key this GUID names, or none at all.
  m_strDeviceGuid = guid.toStdWString();
  // An empty path makes ReadDeviceKeyString return "", so both values below come out empty as
  // well.
  m_strDeviceKeyPath = FindDeviceKey();
  m_strFriendlyName = ReadDeviceKeyString(L"FriendlyName");
  m_strHalModel = ReadDeviceKeyString(L"HAL_MODEL");
  // Cleared first, so a device without HAL_MODEL keeps no folder from an earlier GUID.
  m_strModelDataDir.clear();
  if (!m_strHalModel.empty()) GetMakerProgramFilesX86Dir(m_strHalModel, m_strModelDataDir);
}

QPixmap* CRZScannerQTModuleBase::getImage(unsigned index) const {
  static const char* const kImages[] = {
      ":/images/Scanner.png",      ":/images/AppIcon2.png", ":/images/AppIcon2.png",
      ":/images/QKConnector.png",  ":/images/QKLogo.png",   ":/images/CalibrateScanner.png",
      ":/images/CleanScanner.png",
  };
  // An out-of-range index gives the first image; each call makes a new pixmap, and no pointer to
  // it is kept here.
  return new QPixmap(QString::fromLatin1(index < std::size(kImages) ? kImages[index] : kImages[0]));
}

// ---- Device key -------------------------------------------------------------------------

std::wstring CRZScannerQTModuleBase::FindDeviceKey() {
  HKEY classKey = nullptr;
  // An empty GUID never starts a search, so it cannot match a key whose HAL_CLSID is empty.
  if (m_strDeviceGuid.empty() ||
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, &classKey) != ERROR_SUCCESS)
    return L"";
  std::wstring result;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    // A subkey name of 256 characters or more fails RegEnumKeyExW and ends the search there, like
    // the end of the list.
    DWORD length = 256;
    if (::RegEnumKeyExW(classKey, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    // A key this user may not open belongs to no device we can configure:
    // the search goes on past it.
    HKEY deviceKey = nullptr;
    if (::RegOpenKeyExW(classKey, name, 0, KEY_READ, &deviceKey) != ERROR_SUCCESS) continue;
    const std::wstring halClsid = QueryString(deviceKey, L"HAL_CLSID", kDeviceStringBytes);
    ::RegCloseKey(deviceKey);
    // Compared case-sensitively: a HAL_CLSID differing only in case is not this device.
    if (!halClsid.empty() && halClsid == m_strDeviceGuid) {
      result = std::wstring(kImageClassKey) + L"\\" + name;
      break;
    }
  }
  ::RegCloseKey(classKey);
  return result;
}

std::wstring CRZScannerQTModuleBase::ReadDeviceKeyString(const std::wstring& name) {
  // Without a known device key nothing is read, so no other device's values can leak in.
  if (m_strDeviceKeyPath.empty()) return L"";
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strDeviceKeyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return L"";
  std::wstring value = QueryString(key, name.c_str(), kDeviceStringBytes);
  ::RegCloseKey(key);
  return value;
}

bool CRZScannerQTModuleBase::WriteDeviceKeyString(const std::wstring& name, const std::wstring& value) {
  if (m_strDeviceKeyPath.empty()) return false;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strDeviceKeyPath.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS)
    return false;
  const LSTATUS status =
      ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

bool CRZScannerQTModuleBase::ReadDeviceKeyDword(const std::wstring& name, DWORD& value) {
  if (m_strDeviceKeyPath.empty()) return false;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strDeviceKeyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  DWORD data = 0;
  DWORD size = sizeof data;
  DWORD type = 0;
  const LSTATUS status =
      ::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  ::RegCloseKey(key);
  // Only a REG_DWORD of exactly 4 bytes is taken; on any failure `value` is left as the caller had
  // it.
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return false;
  value = data;
  return true;
}

bool CRZScannerQTModuleBase::WriteDeviceKeyDword(const std::wstring& name, DWORD value) {
  if (m_strDeviceKeyPath.empty()) return false;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strDeviceKeyPath.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS)
    return false;
  const LSTATUS status =
      ::RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

std::wstring CRZScannerQTModuleBase::NotAskingKey() {
  // The name is read from the key now: the member may predate a new GUID.
  const std::wstring baseName = BaseFriendlyName(ReadDeviceKeyString(L"FriendlyName"));
  // No name means no key; isAsking then answers true and setNotAsking stores nothing.
  if (baseName.empty()) return L"";
  return std::wstring(kFWUpdaterKey) + L"\\" + baseName;
}

bool CRZScannerQTModuleBase::isAsking() {
  const std::wstring keyName = NotAskingKey();
  if (keyName.empty()) return true;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
  DWORD value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  const LSTATUS status =
      ::RegQueryValueExW(key, L"NotAsking", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  ::RegCloseKey(key);
  // Only a REG_DWORD NotAsking of 2 stops asking; a missing value, another type or any other
  // number keeps asking.
  return !(status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == 2);
}

void CRZScannerQTModuleBase::setNotAsking(int value) {
  // Traced whatever the log flags, unlike SendHALControl.
  CFuncTraceHolder trace(BeginFuncTrace(this, L"qrnfwupdater::setNotAsking"));
  if (trace) trace->LogParams(L"Value: %d", value);
  const std::wstring keyName = NotAskingKey();
  // Without this device's name the value would land on the shared
  // FWUpdater key and speak for every scanner.
  if (keyName.empty()) return;
  HKEY key = nullptr;
  // Creates the device's subkey, and the FWUpdater key above it, when missing.
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  // A negative value is stored as its bit pattern, e.g. -1 as 0xFFFFFFFF; the write's result is
  // not checked.
  const DWORD data = static_cast<DWORD>(value);
  ::RegSetValueExW(key, L"NotAsking", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  ::RegCloseKey(key);
}

// ---- INI values -------------------------------------------------------------------------

std::wstring CRZScannerQTModuleBase::ReadIniString(std::wstring key, std::wstring defaultValue,
                                                   std::wstring section) {
  // The folder is joined with no separator, so it has to end in one.
  const std::wstring file = m_strModelDataDir + L"HWProps.ini";
  wchar_t buffer[1024] = {};
  // A zero count, e.g. a value and default both empty, returns defaultValue; longer values are cut
  // to 1023 characters.
  if (::GetPrivateProfileStringW(section.c_str(), key.c_str(), defaultValue.c_str(), buffer, 1024,
                                 file.c_str()) == 0)
    return defaultValue;
  return buffer;
}

int CRZScannerQTModuleBase::ReadIniInt(std::wstring key, int defaultValue, std::wstring section) {
  const std::wstring file = m_strModelDataDir + L"HWProps.ini";
  // The platform returns an unsigned value; the cast gives a negative default back unchanged.
  return static_cast<int>(::GetPrivateProfileIntW(section.c_str(), key.c_str(), defaultValue, file.c_str()));
}

bool CRZScannerQTModuleBase::WriteIniString(std::wstring key, std::wstring value, std::wstring section) {
  // Without a model data folder there is no file of this model to write.
  if (m_strModelDataDir.empty()) return false;
  const std::wstring file = m_strModelDataDir + L"HWProps.ini";
  // A successful write returns nonzero, mapped to true.
  return ::WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), file.c_str()) != FALSE;
}

bool CRZScannerQTModuleBase::WriteIniInt(std::wstring key, int value, std::wstring) {
  // The value goes as decimal text, e.g. -3 as "-3", through WriteIniString, so it fails too
  // without a model data folder.
  return WriteIniString(key, std::to_wstring(value), L"TWAIN");
}
