// The plug-in file as a Qt host loads it: QPluginLoader, the four
// interfaces, the one module of qt_plugin_instance, and a simulated
// scanner behind the HAL the host hands over.
#include <gtest/gtest.h>

#include <QLibrary>
#include <QPluginLoader>
#include <QPointer>
#include <QSignalSpy>

#include "cfg_fixture.h"
#include "configui/IOrvModule.h"

namespace cfgtest {
namespace {

// The plug-in is looked up in the directory of the test binaries, so every test loads the one file
// that a host would load.
QString PluginPath() { return QString::fromStdString(fvtest::BinDir() + "/FV2650CFG.so"); }

class PluginTest : public ScannerBench {
 protected:
  // QPluginLoader::instance() loads the library and makes the root object; a null result stops the
  // test and prints the loader's error text, so every test below may rely on m_module.
  void SetUp() override {
    m_loader.setFileName(PluginPath());
    m_module = m_loader.instance();
    ASSERT_NE(m_module, nullptr) << m_loader.errorString().toStdString();
  }
  // As a host does: the module goes before the application.
  void TearDown() override {
    // The loader is asked again for the current module, so a test that deleted the first module
    // deletes the one made after it here.
    delete m_loader.instance();
    ScannerBench::TearDown();
  }
  QPluginLoader m_loader;
  QObject* m_module = nullptr;
};

TEST_F(PluginTest, ModuleAnswersTheFourInterfacesByNameAndIdentifier) {
  // Each of the four casts must succeed on the same object; one missing interface fails the test
  // before the name checks.
  auto* base = qobject_cast<IOrvModuleBase*>(m_module);
  auto* scanner = qobject_cast<IOrvModuleScanner*>(m_module);
  auto* doc = qobject_cast<IOrvModuleDocPanel*>(m_module);
  auto* cfg = qobject_cast<IOrvModuleCfgPanel*>(m_module);
  ASSERT_TRUE(base && scanner && doc && cfg);
  EXPECT_EQ(m_module->metaObject()->className(), std::string("RZScannerQTModule"));
  EXPECT_EQ(m_module->metaObject()->superClass()->className(), std::string("CRZScannerQTModuleBase"));
  struct Case {
    const char* name;
    void* part;
  } cases[] = {
      {"IOrvModuleBase", base},        {"com.quendrale.QtPoC.IOrvModule/1.1", base},
      {"IOrvModuleScanner", scanner},  {"com.quendrale.QtPoC.IOrvModuleScanner/1.2", scanner},
      {"IOrvModuleDocPanel", doc},     {"com.quendrale.QtPoC.IOrvModuleDocPanel/1.1", doc},
      {"IOrvModuleCfgPanel", cfg},     {"com.quendrale.QtPoC.IOrvModuleCfgPanel/1.1", cfg},
      {"RZScannerQTModule", m_module}, {"CRZScannerQTModuleBase", m_module},
      {"QWidget", m_module},
  };
  // qt_metacast must answer the short interface name and its identifier string with the same
  // interface pointer, and the class names and QWidget with the object itself.
  for (const Case& c : cases) EXPECT_EQ(m_module->qt_metacast(c.name), c.part) << c.name;
  // The base interface answers only under IOrvModuleBase and its identifier, not under this
  // shorter name.
  EXPECT_EQ(m_module->qt_metacast("IOrvModule"), nullptr);
  // The metadata's IID is the base interface's identifier, the same string the cases above map to
  // the base pointer.
  EXPECT_EQ(m_loader.metaData().value("IID").toString(), "com.quendrale.QtPoC.IOrvModule/1.1");
}

TEST_F(PluginTest, OneModuleUntilItIsDeleted) {
  QLibrary library(PluginPath());
  using InstanceProc = QObject* (*)();
  // The instance function is resolved straight from the library, beside the loader, to see the
  // plug-in's own single module.
  auto instance = reinterpret_cast<InstanceProc>(library.resolve("qt_plugin_instance"));
  ASSERT_NE(instance, nullptr);
  // Two calls give the loader's module both times: no call makes a new object while one lives.
  EXPECT_EQ(instance(), m_module);
  EXPECT_EQ(instance(), m_module);
  QPointer<QObject> first = m_module;
  // Deleting the module clears the QPointer, and the next instance() call makes a second module
  // that later calls keep returning.
  delete m_module;
  QObject* second = instance();
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(instance(), second);
  EXPECT_EQ(second->metaObject()->className(), std::string("RZScannerQTModule"));

  using VerificationProc = const char* (*)();
  auto verification =
      reinterpret_cast<VerificationProc>(library.resolve("qt_plugin_query_verification_data"));
  ASSERT_NE(verification, nullptr);
  // The verification function must hand back exactly this text.
  EXPECT_STREQ(verification(),
               "pattern=QT_PLUGIN_VERIFICATION_DATA\nversion=4.7.0\ndebug=false\n"
               "buildkey=Windows x64 msvc release full-config");
}

TEST_F(PluginTest, SignalsOfTheModuleComeFirstAndTheInterfaceRaisesThem) {
  const QMetaObject* meta = m_module->metaObject();
  const char* signatures[] = {
      "moduleSettingsHaveChanged(QObject*)",
      "moduleSettingsHaveChangedCapability(QObject*,int)",
      "moduleSetCapability(QObject*,int,DWORD,QString,QString)",
      "invokeGlobalHelpTopic(QString&,QString&)",
  };
  // methodOffset() skips the superclass methods, so the module's own first four methods must be
  // these signals in this order.
  for (int i = 0; i < 4; ++i) {
    const QMetaMethod method = meta->method(meta->methodOffset() + i);
    EXPECT_EQ(method.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(method.methodSignature().toStdString(), signatures[i]);
  }
  QSignalSpy changed(m_module, SIGNAL(moduleSettingsHaveChanged(QObject*)));
  // Calling the interface method emits the module's signal once, with the module as its argument.
  qobject_cast<IOrvModuleBase*>(m_module)->moduleSettingsHaveChanged(m_module);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).value<QObject*>(), m_module);
}

TEST_F(PluginTest, SimulatedScannerWithAFrontImprinterGetsTheImprinterPanel) {
  fvsim::DeviceSettings device;
  device.frontImprinter = true;
  // The bench starts a simulated scanner with a front imprinter before the module is given its
  // HAL.
  StartScanner(device);
  auto* base = qobject_cast<IOrvModuleBase*>(m_module);
  auto* doc = qobject_cast<IOrvModuleDocPanel*>(m_module);
  QString guid = QString::fromStdWString(kHalClsid0);
  base->setGuid(guid);
  // The GUID must be set before the HAL, as in both tests here, so the module knows its device
  // when it reads the scanner.
  base->setModule_Instance(Hal());
  ASSERT_NE(doc->getDocPanelUI(1), nullptr);
  EXPECT_EQ(doc->getDocPanelTabName(1), "&Imprinter");
  // Taking the HAL away takes the imprinter panel with it.
  base->setModule_Instance(nullptr);
  EXPECT_EQ(doc->getDocPanelUI(1), nullptr);
}

TEST_F(PluginTest, SimulatedScannerWithoutImprinterHasNoImprinterPanel) {
  StartScanner();
  auto* base = qobject_cast<IOrvModuleBase*>(m_module);
  auto* doc = qobject_cast<IOrvModuleDocPanel*>(m_module);
  QString guid = QString::fromStdWString(kHalClsid0);
  base->setGuid(guid);
  base->setModule_Instance(Hal());
  // Without an imprinter, panel 0 is still given but panel 1 is not.
  EXPECT_NE(doc->getDocPanelUI(0), nullptr);
  EXPECT_EQ(doc->getDocPanelUI(1), nullptr);
}

}  // namespace
}  // namespace cfgtest
