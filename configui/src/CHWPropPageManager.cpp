#include "CHWPropPageManager.h"

#include <QCoreApplication>
#include <QLocale>

// The two resource sets compiled by rcc (--name scannerqk, qrndriverconfigui).
int qInitResources_qrndriverconfigui();
int qCleanupResources_qrndriverconfigui();

void RegisterDriverPageResources() { qInitResources_qrndriverconfigui(); }
void UnregisterDriverPageResources() { qCleanupResources_qrndriverconfigui(); }

CHWPropPageManager& CHWPropPageManager::Instance() {
  static CHWPropPageManager manager;
  return manager;
}

CHWPropPageManager::~CHWPropPageManager() = default;

void CHWPropPageManager::InstallTranslators() {
  if (m_bTranslatorsInstalled) return;
  const QString language = QLocale::system().name().left(2);
  auto install = [](QTranslator& translator, const QString& file) {
    if (translator.load(file)) QCoreApplication::installTranslator(&translator);
  };
  install(m_ModuleTranslator, QStringLiteral(":translations/scannerqk_") + language);
  install(m_FlatbedTranslator, QStringLiteral(":flatbed_translations/scannerqk_") + language);
  RegisterDriverPageResources();
  install(m_DriverTranslator, QStringLiteral(":translations/qrndriverconfigui_") + language);
  m_bTranslatorsInstalled = true;
}
