// A settings model built from the embedded template with a chosen device,
// edited in place through its supported document, and a sink that keeps
// what the model logs: the fixture of the conversion tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fvlogtest/recording_sink.h"
#include "fvtest/temp_root.h"
#include "platform/atl.h"
#include "settings/CScannerSettings_Fvx.h"
#include "settings/DeviceStoredValues.h"
#include "xmlstore/MSXML6StoreBSTR.h"

namespace conversion_test {

// Paths of the template's items.
inline const std::wstring kAdf = L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]";
inline const std::wstring kFront1 = kAdf + L"/ImageSources/List/Item[@ID=\"Front1\"]";
inline const std::wstring kBack1 = kAdf + L"/ImageSources/List/Item[@ID=\"Back1\"]";
inline std::wstring StreamPath(const std::wstring& image, const wchar_t* id) {
  return image + L"/Streams/List/Item[@ID=\"" + id + L"\"]";
}

// 256 tokens "0x.." of `table`, 16 to a line, as the template writes them.
inline std::wstring GammaText(const BYTE* table, size_t tokens = 256) {
  std::wstring text;
  wchar_t token[8];
  for (size_t i = 0; i < tokens; ++i) {
    swprintf(token, 8, L"0x%02X", table[i]);
    text += token;
    text += (i % 16 == 15) ? L"\r\n" : L" ";
  }
  return text;
}

class ConversionTest : public fvtest::RootTest {
 public:
  void SetUp() override {
    ResetDeviceStoredValues();
    m_holder.Set(m_sink);
    m_model.SetLogObject2(&m_holder);
    m_model.m_strProductName = L"Brelt Folvanix 2650";
  }

  // Builds the documents for a device with these support features (0x03:
  // both imprinters).
  void Build(BYTE features = 0x00) {
    UpdateDeviceStoredValues([features](DeviceStoredValues& v) { v.abySupportInfo[0] = features; });
    ASSERT_TRUE(m_model.Init());
  }

  MSXML6StoreBSTR& Doc() { return m_model.SupportedStore(); }

  // Text of the node the path selects.
  void SetText(const std::wstring& path, const std::wstring& text) {
    ASSERT_TRUE(Doc().SetContext(path.c_str())) << std::string(path.begin(), path.end());
    ASSERT_TRUE(Doc().SetString(text.c_str()));
  }
  // The current value of an Enum setting, by renaming its current value.
  void Choose(const std::wstring& setting, const std::wstring& value) {
    SetText(setting + L"/Enum/Value[@IsCurrent=\"true\"]", value);
  }
  void SetAttribute(const std::wstring& path, const wchar_t* name, const wchar_t* value) {
    ASSERT_TRUE(Doc().SetContext(path.c_str())) << std::string(path.begin(), path.end());
    ASSERT_TRUE(Doc().SetAttribute(name, value));
  }
  void Delete(const std::wstring& path) {
    ASSERT_TRUE(Doc().SetContext(path.c_str())) << std::string(path.begin(), path.end());
    ASSERT_TRUE(Doc().DeleteNode());
  }
  // Selects one stream of an image source, deselecting the others.
  void SelectStream(const std::wstring& image, const wchar_t* id) {
    ASSERT_TRUE(Doc().SetContext((image + L"/Streams/List/Item").c_str()));
    do {
      CComBSTR current;
      ASSERT_TRUE(Doc().GetAttribute(L"ID", current));
      ASSERT_TRUE(Doc().SetAttribute(L"IsSet", current == id ? L"true" : L"false"));
    } while (Doc().SeekNext());
  }

  std::shared_ptr<fvlogtest::RecordingSink> m_sink =
      std::make_shared<fvlogtest::RecordingSink>(fvlogtest::Levels::AllOn);
  CLogInterfacePtr m_holder;
  CScannerSettings_Fvx m_model;
};

}  // namespace conversion_test
