// The binders and the committers, over the shared reads of a Range or an
// Enum and the send of the edited document.
// Divisions: binders; committers.
#include "SettingsBinders.h"

#include <QAbstractSlider>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QListWidget>
#include <QSpinBox>
#include <algorithm>

#include "CRZScannerQTModuleBase.h"
#include "SettingsBinding.h"
#include "hal/QRNHAL.h"
#include "platform/bstr.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

enum class BindCase { Unsupported, Missing, Changeable, Fixed };

// Maps one binding case onto the control and its companions: only Changeable enables them, and
// each case picks its own tooltip. The control always carries the tip, including the normal one,
// while a companion shows the tip only when disabled and has it cleared when enabled. Null
// companions are skipped.
void ApplyCase(BindCase which, QWidget* control, const QList<QWidget*>& companions,
               const BinderTooltips& tips) {
  const bool enabled = which == BindCase::Changeable;
  const QString& tip = which == BindCase::Unsupported ? tips.unsupported
                       : which == BindCase::Missing   ? tips.missing
                       : which == BindCase::Fixed     ? tips.fixed
                                                      : tips.normal;
  control->setEnabled(enabled);
  control->setToolTip(tip);
  for (QWidget* companion : companions) {
    if (companion == nullptr) continue;
    companion->setEnabled(enabled);
    companion->setToolTip(enabled ? QString() : tip);
  }
}

// Selects the Value under the item's Enum whose IsCurrent attribute is the text 'true'.
std::wstring CurrentValuePath(const std::wstring& enumParent) {
  return enumParent + L"/Enum/Value[@IsCurrent='true']";
}

std::wstring ValuePath(const std::wstring& itemPath, const std::wstring& value) {
  // The value goes through XPathLiteral before it is placed in the predicate, so quotes in a value
  // do not break the expression.
  return itemPath + L"/Enum/Value[.=" + XPathLiteral(value) + L"]";
}

// On a failed read `text` is left as it was and false is returned, which callers treat as a
// missing item.
bool ReadText(MSXML6StoreSTL& store, const std::wstring& xpath, QString& text) {
  std::wstring value;
  if (!store.GetString(xpath.c_str(), value)) return false;
  text = QString::fromStdWString(value);
  return true;
}

// Looks up the exact wide-string key, so the match is case-sensitive; -1 means the text has no
// entry in the map.
int IndexOf(const std::map<std::wstring, int>& map, const QString& text) {
  const auto it = map.find(text.toStdWString());
  return it == map.end() ? -1 : it->second;
}

// The Range/Value node's bounds and value; false when one is absent or is
// not a number.
struct Range {
  double minimum = 0, maximum = 0, step = 0, value = 0;
};
// Moves the store's context onto the Range/Value node; the attributes and the node text are then
// read from that context.
bool ReadRange(MSXML6StoreSTL& store, const std::wstring& valuePath, bool integer, Range& range) {
  if (!store.SetContext(valuePath.c_str())) return false;
  std::wstring texts[4];
  // The four texts are filled in the order Minimum, Maximum, Step, then the node's own text as the
  // value, which matches the order of `fields` below.
  if (!store.GetAttribute(L"Minimum", texts[0]) || !store.GetAttribute(L"Maximum", texts[1]) ||
      !store.GetAttribute(L"Step", texts[2]) || !store.GetString(texts[3]))
    return false;
  // For an integer item, text such as "2.5" fails toInt and the whole read fails, and so does any
  // unparsable field. Fields already converted stay written in `range`.
  double* fields[4] = {&range.minimum, &range.maximum, &range.step, &range.value};
  for (int i = 0; i < 4; ++i) {
    bool ok = false;
    const QString text = QString::fromStdWString(texts[i]).trimmed();
    // QString's number readers use the "C" rules whatever the user's locale.
    *fields[i] = integer ? text.toInt(&ok) : text.toDouble(&ok);
    if (!ok) return false;
  }
  return true;
}

// The supported settings, fresh, in `store` with the root as context; the
// HAL's result, or E_FAIL for an answer that is no document.
HRESULT FetchSupported(CRZScannerQTModuleBase& module, MSXML6StoreSTL& store) {
  BSTR xml = nullptr;
  HRESULT hr = module.SendHALControl(QRNHAL_CC_GET_SUPPORTED, nullptr, &xml, nullptr, nullptr);
  // A successful call that returns no text, unparsable XML or no root node becomes E_FAIL, so
  // callers can rely on a parsed document whenever they get S_OK.
  if (hr == S_OK && (xml == nullptr || !store.ParseXML(xml) || !store.SeekRootNode())) hr = E_FAIL;
  ::SysFreeString(xml);
  return hr;
}

// Serialises the whole store, hands it to the HAL as a BSTR and releases that BSTR itself. The
// change notification is raised only when `notify` is set and the HAL answers S_OK.
HRESULT SendCurrent(CRZScannerQTModuleBase& module, MSXML6StoreSTL& store, bool notify) {
  std::wstring text;
  if (!store.GetXML(text)) return E_FAIL;
  // The explicit length copies exactly text.size() characters from the serialised document.
  BSTR xml = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  if (xml == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = module.SendHALControl(QRNHAL_CC_SET_CURRENT, xml, nullptr, nullptr, nullptr);
  ::SysFreeString(xml);
  // The notification is made through the IOrvModuleBase base of the module, passing the module
  // itself.
  if (hr == S_OK && notify) static_cast<IOrvModuleBase&>(module).moduleSettingsHaveChanged(&module);
  return hr;
}

// Each commit fetches a fresh document from the HAL, lets `edit` change it and sends the full
// document back. The edit works on the device's current state, not on a copy held by the caller. A
// fetch error is returned unchanged and the edit is not run.
HRESULT CommitEdit(CRZScannerQTModuleBase& module, bool notify,
                   const std::function<HRESULT(MSXML6StoreSTL&)>& edit) {
  MSXML6StoreSTL store;
  const HRESULT fetched = FetchSupported(module, store);
  if (fetched != S_OK) return fetched;
  // S_FALSE from the edit: nothing to change, nothing sent.
  const HRESULT edited = edit(store);
  // Any edit error other than S_FALSE is returned, and nothing is sent.
  if (edited != S_OK) return edited == S_FALSE ? S_OK : edited;
  return SendCurrent(module, store, notify);
}

// Sets IsCurrent to "true" or "false" on each named Value, in the map's key order. It stops at the
// first value it cannot set. Attributes written before that point stay in the store, but
// CommitEdit then sends nothing.
HRESULT MarkFlags(MSXML6StoreSTL& store, const std::wstring& itemPath,
                  const std::map<std::wstring, bool>& flags) {
  for (const auto& [value, current] : flags)
    if (!SetNodeAttribute(store, ValuePath(itemPath, value), L"IsCurrent", current ? L"true" : L"false"))
      return E_FAIL;
  return S_OK;
}

}  // namespace

// ---- Binders ----------------------------------------------------------------------------

bool IsTrueText(const QString& text) {
  // The match ignores case, so "On", "YES" and "true" all count as true; any other text, including
  // an empty one, is false.
  const QString lower = text.toLower();
  return lower == QLatin1String("on") || lower == QLatin1String("yes") || lower == QLatin1String("true");
}

HRESULT BindRangeWidget(MSXML6StoreSTL& store, const std::wstring& itemPath, QWidget* control,
                        const QList<QWidget*>& companions, bool supported, const BinderTooltips& tips,
                        bool integer) {
  // An unsupported item only changes enabled state and tooltips, whatever the control's type. The
  // type checks come after this step.
  if (control == nullptr) return E_FAIL;
  if (!supported) {
    ApplyCase(BindCase::Unsupported, control, companions, tips);
    return S_OK;
  }
  auto* spin = qobject_cast<QSpinBox*>(control);
  auto* slider = qobject_cast<QAbstractSlider*>(control);
  auto* doubleSpin = qobject_cast<QDoubleSpinBox*>(control);
  if (spin == nullptr && slider == nullptr && doubleSpin == nullptr) return E_FAIL;
  // The integer flag names the kind of number the control shows.
  if (integer == (doubleSpin != nullptr)) return E_FAIL;

  // A missing node gives the Missing case. A node that exists but cannot be read gives E_FAIL with
  // the widget left as it was.
  const std::wstring valuePath = itemPath + L"/Range/Value";
  if (!NodeExists(store, valuePath)) {
    ApplyCase(BindCase::Missing, control, companions, tips);
    return E_FAIL;
  }
  // An early return here also leaves the enabled state and tooltips untouched.
  if (control->hasFocus()) return E_FAIL;  // the user is editing it
  Range range;
  if (!ReadRange(store, valuePath, integer, range)) return E_FAIL;
  if (integer) {
    // Steps below 1 count as 1 for whole numbers (no division by 0, no
    // range turned inside out).
    const int step = range.step < 1 ? 1 : static_cast<int>(range.step);
    // Bounds are divided by the step while the value is not. For example, Minimum 0, Maximum 100
    // and Step 5 give a range of 0 to 20, and Value 40 is then passed as 40.
    const int minimum = static_cast<int>(range.minimum) / step;
    const int maximum = static_cast<int>(range.maximum) / step;
    const int value = static_cast<int>(range.value);
    if (spin != nullptr) {
      spin->setRange(minimum, maximum);
      spin->setSingleStep(1);
      spin->setValue(value);
    } else {
      slider->setRange(minimum, maximum);
      slider->setSingleStep(1);
      slider->setPageStep(1);
      slider->setValue(value);
    }
  } else {
    doubleSpin->setRange(range.minimum, range.maximum);
    // A zero step falls back to 1.0. Any other step, including a negative one, is passed to the
    // spin box as read.
    doubleSpin->setSingleStep(range.step == 0 ? 1.0 : range.step);
    doubleSpin->setValue(range.value);
  }
  // Equal bounds give the Fixed case, so the control is disabled with the fixed tooltip.
  ApplyCase(range.maximum != range.minimum ? BindCase::Changeable : BindCase::Fixed, control, companions,
            tips);
  return E_FAIL;
}

HRESULT BindEnumWidget(MSXML6StoreSTL& store, const std::wstring& itemPath,
                       const std::map<std::wstring, int>& map, QWidget* control,
                       const QList<QWidget*>& companions, bool supported, const BinderTooltips& tips) {
  if (control == nullptr) return E_FAIL;
  if (!supported) {
    ApplyCase(BindCase::Unsupported, control, companions, tips);
    return S_OK;
  }
  auto* combo = qobject_cast<QComboBox*>(control);
  auto* check = qobject_cast<QCheckBox*>(control);
  auto* list = qobject_cast<QListWidget*>(control);
  if (combo == nullptr && check == nullptr && list == nullptr) return E_FAIL;

  QString current;
  if (!ReadText(store, CurrentValuePath(itemPath), current)) {
    ApplyCase(BindCase::Missing, control, companions, tips);
    return E_FAIL;
  }
  // When the current text is not in the map the index is -1. This clears a combo's or list's
  // selection and leaves a checkbox unchecked. The checkbox is checked only when the mapped index
  // is exactly 1.
  const int index = IndexOf(map, current);
  if (combo != nullptr)
    combo->setCurrentIndex(index);
  else if (check != nullptr)
    check->setChecked(index == 1);
  else
    list->setCurrentRow(index);
  // Both the map and the document must offer two choices or more; for example, a map with two
  // entries over a single Value gives the Fixed case.
  const bool changeable =
      map.size() >= 2 && CountChildNodes(store, (itemPath + L"/Enum").c_str(), L"Value") >= 2;
  ApplyCase(changeable ? BindCase::Changeable : BindCase::Fixed, control, companions, tips);
  return E_FAIL;
}

HRESULT BindIsEnabledActionWidget(MSXML6StoreSTL& store, const std::wstring& itemPath,
                                  const std::map<std::wstring, int>& map, QWidget* control,
                                  const QList<QWidget*>& companions, bool supported,
                                  const BinderTooltips& tips) {
  if (control == nullptr) return E_FAIL;
  if (!supported) {
    ApplyCase(BindCase::Unsupported, control, companions, tips);
    return S_OK;
  }
  auto* combo = qobject_cast<QComboBox*>(control);
  auto* list = qobject_cast<QListWidget*>(control);
  if (combo == nullptr && list == nullptr) return E_FAIL;

  QString isEnabled;
  if (!ReadText(store, CurrentValuePath(itemPath + L"/IsEnabled"), isEnabled)) {
    ApplyCase(BindCase::Missing, control, companions, tips);
    return E_FAIL;
  }
  int index = IndexOf(map, isEnabled);
  QString action;
  // The Action item is consulted only when the IsEnabled value has no entry in the map.
  if (index < 0 && ReadText(store, CurrentValuePath(itemPath + L"/Action"), action))
    index = IndexOf(map, action);
  if (combo != nullptr)
    combo->setCurrentIndex(index);
  else
    list->setCurrentRow(index);
  // The values of both enums are counted together, so the case is Changeable only at three or
  // more. For example, two IsEnabled values plus at least one Action value.
  const int values = CountChildNodes(store, (itemPath + L"/IsEnabled/Enum").c_str(), L"Value") +
                     CountChildNodes(store, (itemPath + L"/Action/Enum").c_str(), L"Value");
  ApplyCase(map.size() >= 2 && values >= 3 ? BindCase::Changeable : BindCase::Fixed, control, companions,
            tips);
  return E_FAIL;
}

HRESULT BindCheckWidget(MSXML6StoreSTL& store, const std::wstring& itemPath,
                        const std::function<bool(const QString&)>& predicate, QWidget* control,
                        const QList<QWidget*>& companions, bool supported, const BinderTooltips& tips) {
  // Unlike the other binders, a control that is not a checkbox is rejected before the supported
  // check, so it never gets the Unsupported tooltips.
  if (control == nullptr || !predicate) return E_FAIL;
  auto* check = qobject_cast<QCheckBox*>(control);
  if (check == nullptr) return E_FAIL;
  if (!supported) {
    ApplyCase(BindCase::Unsupported, control, companions, tips);
    return S_OK;
  }
  QString current;
  // A missing current value still returns S_OK, after the Missing case has been applied.
  if (!ReadText(store, CurrentValuePath(itemPath), current)) {
    ApplyCase(BindCase::Missing, control, companions, tips);
    return S_OK;
  }
  check->setChecked(predicate(current));
  const bool changeable = CountChildNodes(store, (itemPath + L"/Enum").c_str(), L"Value") >= 2;
  ApplyCase(changeable ? BindCase::Changeable : BindCase::Fixed, control, companions, tips);
  return S_OK;
}

// ---- Committers -------------------------------------------------------------------------

HRESULT CommitNodeText(CRZScannerQTModuleBase& module, const std::wstring& nodePath, const std::wstring& text,
                       bool notify) {
  return CommitEdit(module, notify, [&](MSXML6StoreSTL& store) -> HRESULT {
    // A node that does not exist gives S_FALSE, which CommitEdit turns into S_OK without sending
    // anything.
    if (!store.SetContext(nodePath.c_str())) return S_FALSE;
    return store.SetString(text.c_str()) ? S_OK : E_FAIL;
  });
}

HRESULT CommitNodeAttribute(CRZScannerQTModuleBase& module, const std::wstring& nodePath,
                            const std::wstring& attribute, const std::wstring& value, bool notify) {
  return CommitEdit(module, notify, [&](MSXML6StoreSTL& store) -> HRESULT {
    if (!store.SetContext(nodePath.c_str())) return S_FALSE;
    return store.SetAttribute(attribute.c_str(), value.c_str()) ? S_OK : E_FAIL;
  });
}

// Builds the value's text from the widget's value clamped to the document's Minimum and Maximum.
// It then either queues the text under the value's path or writes it into the fetched document and
// sends it.
HRESULT CommitRangeWidget(CRZScannerQTModuleBase& module, const std::wstring& itemPath, QWidget* control,
                          int delayMs, bool notify) {
  if (control == nullptr) return S_OK;
  MSXML6StoreSTL store;
  const HRESULT fetched = FetchSupported(module, store);
  if (fetched != S_OK) return fetched;
  const std::wstring valuePath = itemPath + L"/Range/Value";
  std::wstring minimumText, maximumText;
  // A missing node or missing bound counts as nothing to commit and returns S_OK. The context left
  // on Range/Value is where SetString writes further down.
  if (!store.SetContext(valuePath.c_str()) || !store.GetAttribute(L"Minimum", minimumText) ||
      !store.GetAttribute(L"Maximum", maximumText))
    return S_OK;
  const QString minimum = QString::fromStdWString(minimumText).trimmed();
  const QString maximum = QString::fromStdWString(maximumText).trimmed();

  QString text;
  bool minOk = false, maxOk = false;
  if (auto* doubleSpin = qobject_cast<QDoubleSpinBox*>(control)) {
    const double low = minimum.toDouble(&minOk), high = maximum.toDouble(&maxOk);
    if (!minOk || !maxOk) return E_FAIL;
    // std::max keeps the clamp bounds ordered: Minimum 10 and Maximum 5 clamp any value to 10. The
    // text keeps one decimal, so 3.14 is sent as "3.1".
    text = QString::number(std::clamp(doubleSpin->value(), low, std::max(low, high)), 'f', 1);
  } else {
    int value = 0;
    if (auto* spin = qobject_cast<QSpinBox*>(control))
      value = spin->value();
    else if (auto* slider = qobject_cast<QAbstractSlider*>(control))
      value = slider->value();
    else
      return E_FAIL;
    const int low = minimum.toInt(&minOk), high = maximum.toInt(&maxOk);
    if (!minOk || !maxOk) return E_FAIL;
    text = QString::number(std::clamp(value, low, std::max(low, high)));
  }

  // A delay of -1 sends at once; any other delay hands the path and text to the module's queue. In
  // that case the value is not written to this store.
  if (delayMs != -1) {
    module.QueueSettingText(valuePath, text.toStdWString(), delayMs);
    // 1 is the value of S_FALSE and reports that the text was queued rather than sent.
    return 1;
  }
  if (!store.SetString(text.toStdWString().c_str())) return E_FAIL;
  return SendCurrent(module, store, notify);
}

HRESULT CommitEnumFlags(CRZScannerQTModuleBase& module, const std::wstring& itemPath,
                        const std::map<std::wstring, bool>& flags, bool notify) {
  return CommitEdit(module, notify, [&](MSXML6StoreSTL& store) { return MarkFlags(store, itemPath, flags); });
}

HRESULT CommitOnOffEnumFlags(CRZScannerQTModuleBase& module, const std::wstring& itemPath, bool on,
                             const std::wstring& secondItemPath, const std::map<std::wstring, bool>& flags,
                             bool notify) {
  return CommitEdit(module, notify, [&](MSXML6StoreSTL& store) -> HRESULT {
    // Both an On and an Off value must exist under the first item, otherwise nothing is changed or
    // sent.
    if (!NodeExists(store, ValuePath(itemPath, L"On")) || !NodeExists(store, ValuePath(itemPath, L"Off")))
      return S_FALSE;
    // On and Off are marked as opposites. The second item's flags are then marked in the same
    // document, so all these changes go out in a single send.
    if (MarkFlags(store, itemPath, {{L"On", on}, {L"Off", !on}}) != S_OK) return E_FAIL;
    return MarkFlags(store, secondItemPath, flags);
  });
}
