// SetCurrent with an arbitrary request document against the real template,
// on a model with both imprinters. A request never crashes the merge; a
// refused one leaves both documents exactly as they were, and an accepted
// one leaves documents that parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/LLDError.h"
#include "platform/atl.h"
#include "platform/codec.h"
#include "settings/CScannerSettings_Fvx.h"
#include "settings/DeviceStoredValues.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

std::wstring Supported(CScannerSettings_Fvx& model) {
  CComBSTR text;
  text.Attach(model.GetSupported());
  return text ? std::wstring(text, text.Length()) : L"";
}
std::wstring Current(CScannerSettings_Fvx& model) {
  BSTR text = model.GetCurrent();
  return text ? std::wstring(text, ::SysStringLen(text)) : L"";
}
// The current document is the model's own member: compared in place.
bool CurrentIs(CScannerSettings_Fvx& model, const std::wstring& text) {
  BSTR current = model.GetCurrent();
  return current ? std::wstring_view(current, ::SysStringLen(current)) == text : text.empty();
}

void ExpectParses(const std::wstring& doc) {
  MSXML6StoreBSTR store;
  if (!store.ParseXML(doc.c_str())) std::abort();
}

// One model for the run; an input that changed it is followed by a rebuild
// from the template, so every input meets the same documents.
void Rebuild(CScannerSettings_Fvx& model) {
  ResetDeviceStoredValues();
  UpdateDeviceStoredValues([](DeviceStoredValues& v) { v.abySupportInfo[0] = 0xC3; });
  if (!model.Init()) std::abort();
}

CScannerSettings_Fvx& Model() {
  static CScannerSettings_Fvx* model = [] {
    auto* m = new CScannerSettings_Fvx;
    m->m_strProductName = L"Brelt Folvanix 2650";
    Rebuild(*m);
    return m;
  }();
  return *model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool changed = false;
  CScannerSettings_Fvx& model = Model();
  if (changed) Rebuild(model);
  changed = false;
  static const std::wstring supported = Supported(model);
  static const std::wstring current = Current(model);

  const std::wstring request = fvp::WideFromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const DWORD result = model.SetCurrent(CComBSTR(request.c_str()));
  if (result == errOK || result == errValueAdjusted) {
    changed = true;
    ExpectParses(Supported(model));
    ExpectParses(Current(model));
  } else if (!CurrentIs(model, current) || Supported(model) != supported) {
    std::abort();  // a refusal changed the documents
  }
  return 0;
}
