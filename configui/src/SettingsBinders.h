// A general layer that ties one item of the settings document to one Qt
// control: binders read an item from a store holding the supported settings
// and set a control's range, value, enabled state and tool tip; committers
// change one item and send the whole document as the current settings.
// The panels bind their own controls; this layer is for controls that
// follow the document's items one to one.
//
// Contract:
// - Item paths are XPaths of the item's element; each operation appends
//   its own tail ("/Range/Value", "/Enum/Value[...]", ...). Values put into
//   a path go through XPathLiteral.
// - Enabled state and tool tips, for the control and its companions:
//   caller's flag false: disabled, unsupported tip (both); node missing:
//   disabled, missing tip (both); bound and changeable: enabled, normal tip
//   on the control, empty tip on the companions; bound and fixed: disabled,
//   fixed tip (both).
// - Binders answer E_FAIL without a control or for a kind of control they
//   do not bind, 0 when the caller's flag is false. After a present or
//   missing node the range, enum and IsEnabled binders answer E_FAIL and the
//   check binder 0: no caller relies on it.
// - Committers fetch the supported settings afresh (code 6), change them
//   and send them with code 8; they answer the last HAL result, E_FAIL for
//   an answer that is not a settings document. With notify set, a send the
//   scanner took (S_OK) is announced with moduleSettingsHaveChanged.
// - GUI thread only; nothing here throws.
#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <map>
#include <string>

#include "platform/types.h"

class CRZScannerQTModuleBase;
class MSXML6StoreSTL;
class QWidget;

// The four tool tips of a bound control.
struct BinderTooltips {
  QString normal;       // the control can be changed
  QString unsupported;  // the caller says the scanner lacks the item
  QString fixed;        // the item allows no change
  QString missing;      // the item is not in the document
};

// True for "on", "yes" and "true" in any case.
bool IsTrueText(const QString& text);

// itemPath + "/Range/Value" (Minimum, Maximum, Step, the current value as
// text) onto a QSpinBox or QAbstractSlider (`integer` set: range divided by
// the step) or a QDoubleSpinBox (`integer` clear, "C" numbers). A control
// with the keyboard focus is left alone; a step of 0 counts as 1.
HRESULT BindRangeWidget(MSXML6StoreSTL& store, const std::wstring& itemPath, QWidget* control,
                        const QList<QWidget*>& companions, bool supported, const BinderTooltips& tips,
                        bool integer);

// The current Enum value's index in `map` (-1 when unknown) onto a QComboBox
// (current index), QCheckBox (checked for index 1) or QListWidget (row).
HRESULT BindEnumWidget(MSXML6StoreSTL& store, const std::wstring& itemPath,
                       const std::map<std::wstring, int>& map, QWidget* control,
                       const QList<QWidget*>& companions, bool supported, const BinderTooltips& tips);

// As BindEnumWidget for a QComboBox or QListWidget, the index from the
// current IsEnabled value when the map knows it, else from the current
// Action value.
HRESULT BindIsEnabledActionWidget(MSXML6StoreSTL& store, const std::wstring& itemPath,
                                  const std::map<std::wstring, int>& map, QWidget* control,
                                  const QList<QWidget*>& companions, bool supported,
                                  const BinderTooltips& tips);

// The current Enum value through `predicate` onto a QCheckBox.
HRESULT BindCheckWidget(MSXML6StoreSTL& store, const std::wstring& itemPath,
                        const std::function<bool(const QString&)>& predicate, QWidget* control,
                        const QList<QWidget*>& companions, bool supported, const BinderTooltips& tips);
// The same with a predicate member of `owner`.
template <class Owner>
HRESULT BindCheckWidget(Owner* owner, MSXML6StoreSTL& store, const std::wstring& itemPath,
                        bool (Owner::*predicate)(const QString&), QWidget* control,
                        const QList<QWidget*>& companions, bool supported, const BinderTooltips& tips) {
  std::function<bool(const QString&)> test;
  if (owner != nullptr && predicate != nullptr)
    test = [owner, predicate](const QString& text) { return (owner->*predicate)(text); };
  return BindCheckWidget(store, itemPath, test, control, companions, supported, tips);
}

// The text of the first node at `nodePath`; 0 and nothing sent when the
// path matches no node.
HRESULT CommitNodeText(CRZScannerQTModuleBase& module, const std::wstring& nodePath, const std::wstring& text,
                       bool notify);
// One attribute of the first node at `nodePath`; as CommitNodeText.
HRESULT CommitNodeAttribute(CRZScannerQTModuleBase& module, const std::wstring& nodePath,
                            const std::wstring& attribute, const std::wstring& value, bool notify);
// The control's value, clamped to the item's Minimum and Maximum, as the
// text of itemPath + "/Range/Value": a decimal integer for a spin box or
// slider, one decimal place for a double spin box. `delayMs` -1 sends at
// once; any other delay queues the change on the module's settings timer
// and answers 1. 0 without a control or when the item lacks its range.
HRESULT CommitRangeWidget(CRZScannerQTModuleBase& module, const std::wstring& itemPath, QWidget* control,
                          int delayMs, bool notify);
// IsCurrent of each value the map lists, in key order; E_FAIL and nothing
// sent when the item lacks one of them.
HRESULT CommitEnumFlags(CRZScannerQTModuleBase& module, const std::wstring& itemPath,
                        const std::map<std::wstring, bool>& flags, bool notify);
// The "On" and "Off" values of `itemPath` (On current when `on`), then the
// listed values of `secondItemPath`; 0 and nothing sent when the first item
// lacks "On" or "Off".
HRESULT CommitOnOffEnumFlags(CRZScannerQTModuleBase& module, const std::wstring& itemPath, bool on,
                             const std::wstring& secondItemPath, const std::map<std::wstring, bool>& flags,
                             bool notify);
