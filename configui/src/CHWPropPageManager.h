// The one page manager of the plug-in: it exists from the file's load to
// its unload and installs the plug-in's translations into the application.
//
// Contract:
// - InstallTranslators loads, once, the module catalogue
//   ":translations/scannerqk_<ll>", the flatbed catalogue (which this model
//   does not ship) and the driver page catalogue
//   ":translations/qrndriverconfigui_<ll>" for the first two letters of the
//   system locale's name, and installs each that loaded into the
//   application. A language without a catalogue shows the source texts.
// - The translators stay installed until the file is unloaded.
#pragma once

#include <QTranslator>

class CHWPropPageManager {
 public:
  CHWPropPageManager() = default;
  ~CHWPropPageManager();
  CHWPropPageManager(const CHWPropPageManager&) = delete;
  CHWPropPageManager& operator=(const CHWPropPageManager&) = delete;

  void InstallTranslators();

  static CHWPropPageManager& Instance();

 private:
  QTranslator m_ModuleTranslator;   // scannerqk_
  QTranslator m_FlatbedTranslator;  // flatbed scannerqk_ (none for this model)
  QTranslator m_DriverTranslator;   // qrndriverconfigui_
  bool m_bTranslatorsInstalled = false;
};

// The driver page's catalogues are a resource set of their own, registered
// at load and again whenever the translators are installed.
void RegisterDriverPageResources();
void UnregisterDriverPageResources();
