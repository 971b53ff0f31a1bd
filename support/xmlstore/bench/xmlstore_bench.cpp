// What the driver does most with the store: parse a settings document of
// about 100 KB, run selections with reads and writes on it, serialise it.
//
//   build-*/bin/support_xmlstore_bench
#include <benchmark/benchmark.h>

#include <string>

#include "xmlstore/MSXML6StoreBSTR.h"

namespace {

constexpr int kGroups = 30;
constexpr int kSettings = 10;

// A settings-shaped document: groups of settings, each with an Enum of
// marked values (and a note) and a Range, indented with CR LF line ends.
const std::wstring& SettingsDocument() {
  static const std::wstring text = [] {
    std::wstring xml = L"<Scanner Name=\"Bench 2650\">\r\n";
    for (int g = 0; g < kGroups; ++g) {
      xml += L"  <Group ID=\"g" + std::to_wstring(g) + L"\">\r\n";
      for (int s = 0; s < kSettings; ++s) {
        std::wstring name = L"Setting" + std::to_wstring(s);
        xml += L"    <" + name + L" ID=\"s" + std::to_wstring(g * kSettings + s) + L"\">\r\n      <Enum>\r\n";
        for (int v = 0; v < 4; ++v) {
          xml += L"        <Value";
          if (v == 0) xml += L" IsCurrent=\"true\" IsDefault=\"true\"";
          xml += L">VALUE_" + std::to_wstring(v) + L"</Value>\r\n";
        }
        xml += L"        <!-- values after the default are the device's own -->\r\n      </Enum>\r\n";
        xml += L"      <Range><Min>0</Min><Max>1000</Max><Step>5</Step><Value>" + std::to_wstring(g * s) +
               L"</Value></Range>\r\n    </" + name + L">\r\n";
      }
      xml += L"  </Group>\r\n";
    }
    xml += L"</Scanner>\r\n";
    return xml;
  }();
  return text;
}

std::wstring SettingPath(int i) {
  int g = i % kGroups;
  int s = (i * 7) % kSettings;
  return L"/Scanner/Group[@ID='g" + std::to_wstring(g) + L"']/Setting" + std::to_wstring(s);
}

// 1000 selections: reads and writes of values, attributes and marks, as
// the settings merge and the metadata fill do them.
void Selections(MSXML6StoreBSTR& store) {
  CComBSTR text;
  for (int i = 0; i < 1000; ++i) {
    std::wstring path = SettingPath(i);
    switch (i % 4) {
      case 0:  // read a number by absolute path
        store.SeekRootNode();
        benchmark::DoNotOptimize(store.GetInt((path + L"/Range/Value").c_str(), -1));
        break;
      case 1:  // walk an Enum's values and move the current mark
        store.SetContext((path + L"/Enum/Value").c_str());
        do {
          store.GetString(text);
          store.RemoveAttribute(L"IsCurrent");
        } while (store.SeekNext());
        store.SetContext((path + L"/Enum/Value[1]").c_str());
        store.SetAttribute(L"IsCurrent", L"true");
        break;
      case 2:  // write a number below the context
        store.SetContext(path.c_str());
        store.SetInt(L"Range/Value", i);
        break;
      case 3:  // read attributes and a relative path
        store.SetContext(path.c_str());
        store.GetAttribute(L"ID", text);
        store.GetString(L"Enum/Value[@IsCurrent='true']", text);
        break;
    }
  }
}

void BM_Parse(benchmark::State& state) {
  const std::wstring& xml = SettingsDocument();
  MSXML6StoreBSTR store;
  for (auto _ : state) benchmark::DoNotOptimize(store.ParseXML(xml.c_str()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

void BM_1000Selections(benchmark::State& state) {
  MSXML6StoreBSTR store;
  store.ParseXML(SettingsDocument().c_str());
  for (auto _ : state) Selections(store);
}
BENCHMARK(BM_1000Selections)->Unit(benchmark::kMicrosecond);

void BM_Serialise(benchmark::State& state) {
  MSXML6StoreBSTR store;
  store.ParseXML(SettingsDocument().c_str());
  CComBSTR xml;
  for (auto _ : state) benchmark::DoNotOptimize(store.GetXML(xml));
}
BENCHMARK(BM_Serialise)->Unit(benchmark::kMicrosecond);

void BM_WholeCycle(benchmark::State& state) {
  const std::wstring& xml = SettingsDocument();
  CComBSTR out;
  for (auto _ : state) {
    MSXML6StoreBSTR store;
    store.ParseXML(xml.c_str());
    Selections(store);
    benchmark::DoNotOptimize(store.GetXML(out));
  }
}
BENCHMARK(BM_WholeCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
