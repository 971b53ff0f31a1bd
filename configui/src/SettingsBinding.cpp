// The settings-document helpers: XPath building from the store's cursor
// (which each walk puts back), child counts, "C"-locale numbers and the
// small edits of an Enum's choice or a List item's IsSet.
#include "SettingsBinding.h"

#include <cmath>

#include "platform/format.h"
#include "platform/numparse.h"
#include "xmlstore/MSXML6StoreSTL.h"

namespace {

// Puts the store's cursor back as it was when the guard was made, also
// when the walk in between leaves by an exception.
class ContextGuard {
 public:
  explicit ContextGuard(MSXML6StoreSTL& store) : m_store(store), m_saved(store.SaveContext()) {}
  ~ContextGuard() {
    if (m_saved == nullptr) return;
    m_store.RestoreContext(m_saved);
    m_store.FreeContext(m_saved);
  }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;
  bool Saved() const { return m_saved != nullptr; }

 private:
  MSXML6StoreSTL& m_store;
  XmlStoreContext* m_saved;
};

std::wstring Predicate(const wchar_t* name, const std::wstring& value) {
  return std::wstring(L"[@") + name + L"=" + XPathLiteral(value) + L"]";
}

}  // namespace

std::wstring XPathLiteral(const std::wstring& text) {
  if (text.find(L'"') == std::wstring::npos) return L"\"" + text + L"\"";
  if (text.find(L'\'') == std::wstring::npos) return L"'" + text + L"'";
  // Both quotes: runs without double quotes in double quotes, each double
  // quote in single quotes.
  std::wstring out = L"concat(";
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    const size_t quote = text.find(L'"', start);
    const size_t end = quote == std::wstring::npos ? text.size() : quote;
    if (end > start) {
      out += (first ? L"\"" : L",\"") + text.substr(start, end - start) + L"\"";
      first = false;
    }
    if (quote == std::wstring::npos) break;
    out += first ? L"'\"'" : L",'\"'";
    first = false;
    start = quote + 1;
  }
  return out + L")";
}

std::wstring BuildNodeXPath(MSXML6StoreSTL& store, bool value, bool dependsOnValue, bool type, bool id) {
  ContextGuard guard(store);
  std::wstring result;
  if (!guard.Saved()) return result;
  for (bool first = true;; first = false) {
    std::wstring name;
    if (!store.GetNodeName(name) || name == L"#document") break;
    std::wstring step = name;
    std::wstring text;
    if (value && first && name == L"Value" && store.GetString(text))
      step += L"[.=" + XPathLiteral(text) + L"]";
    std::wstring attribute;
    if (id && store.GetAttribute(L"ID", attribute)) step += Predicate(L"ID", attribute);
    attribute.clear();
    if (type && store.GetAttribute(L"Type", attribute)) step += Predicate(L"Type", attribute);
    attribute.clear();
    if (dependsOnValue && first) {
      step += store.GetAttribute(L"DependsOnValue", attribute) ? Predicate(L"DependsOnValue", attribute)
                                                               : std::wstring(L"[not(@DependsOnValue)]");
    }
    result = L"/" + step + result;
    if (!store.SeekParent()) break;
  }
  return result;
}

int CountChildNodes(MSXML6StoreSTL& store, const wchar_t* xpath, const wchar_t* name) {
  ContextGuard guard(store);
  if (!guard.Saved() || xpath == nullptr || !store.SetContext(xpath)) return 0;
  int count = 0;
  for (bool more = store.SeekFirstChild(); more; more = store.SeekNextSibling()) {
    std::wstring childName;
    if (name == nullptr || (store.GetNodeName(childName) && childName == name)) ++count;
  }
  return count;
}

double ParseDoubleC(const wchar_t* text) {
  if (text == nullptr) return 0.0;
  const double value = _wcstod_l(text, nullptr, fvp::CLocale());
  // "nan" and "inf" parse too; no setting of ours is either.
  return std::isfinite(value) ? value : 0.0;
}

bool NodeExists(MSXML6StoreSTL& store, const std::wstring& xpath) {
  ContextGuard guard(store);
  return store.SetContext(xpath.c_str());
}

bool CurrentEnumValue(MSXML6StoreSTL& store, const std::wstring& enumXPath, std::wstring& value) {
  return store.GetString((enumXPath + L"/Value[@IsCurrent='true']").c_str(), value);
}

bool SetNodeAttribute(MSXML6StoreSTL& store, const std::wstring& xpath, const wchar_t* attribute,
                      const wchar_t* value) {
  return store.SetContext(xpath.c_str()) && store.SetAttribute(attribute, value);
}

bool MarkChoices(MSXML6StoreSTL& store, std::initializer_list<SettingChoice> choices,
                 const wchar_t* attribute) {
  for (const SettingChoice& choice : choices)
    if (!SetNodeAttribute(store, choice.xpath, attribute, choice.chosen ? L"true" : L"false")) return false;
  return true;
}
