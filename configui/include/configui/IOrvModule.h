// The four interfaces through which a Qt host reaches the configuration
// module of FV2650CFG.so.
//
// Contract:
// - The host loads the plug-in with QPluginLoader, takes its one module from
//   instance() and casts it with qobject_cast to each interface; the cast
//   answers by the interface's class name and by its identifier below
//   (prefix "com.quendrale"), so host and plug-in built apart agree.
// - Each interface starts with its virtual destructor; the operations follow
//   in the order below. Pointers the module returns stay owned by the
//   module, except getImage's pixmap, which the caller deletes.
// - The host is expected to call setGuid with the device's HAL_CLSID before
//   setModule_Instance with its HAL object (an IDispatch that answers
//   IQRNHAL), and pokeScanner with getProductName() to let the module poll.
// - moduleSettingsHaveChanged and invokeGlobalHelpTopic are signals of the
//   module: calling them here emits them.
#pragma once

#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QtPlugin>

struct IDispatch;

class IOrvModuleBase {
 public:
  virtual ~IOrvModuleBase() = default;
  virtual void setGuid(QString& guid) = 0;
  virtual void setModule_Instance(IDispatch* instance) = 0;
  virtual int getModuleType() = 0;
  virtual QStringList getSupportedModels() = 0;
  virtual const QString& getModelName() = 0;
  virtual QPixmap* getImage(unsigned index) const = 0;
  virtual bool isModuleAvailable() = 0;
  virtual void notifyChanged() = 0;
  virtual void moduleSettingsHaveChanged(QObject* module) = 0;
  virtual void invokeGlobalHelpTopic(QString& strTopic, QString& strSubtopic) = 0;
};

class IOrvModuleScanner {
 public:
  virtual ~IOrvModuleScanner() = default;
  virtual const QString& getProductName() = 0;
  virtual const QString& getConnectorStyleSheet() = 0;
  virtual const QString& getFontFileName() = 0;
  virtual QString adjustText(QString text) = 0;
  virtual void pokeScanner(QString name) = 0;
  virtual QWidget* getAdvancedDFDUI() const = 0;
};

class IOrvModuleDocPanel {
 public:
  virtual ~IOrvModuleDocPanel() = default;
  virtual QWidget* getDocPanelUI(unsigned index) const = 0;
  virtual const QString& getDocPanelTabName(unsigned index) const = 0;
};

class IOrvModuleCfgPanel {
 public:
  virtual ~IOrvModuleCfgPanel() = default;
  virtual QWidget* getCfgPanelUI(unsigned index) const = 0;
  virtual const QString& getCfgPanelTabName(unsigned index) const = 0;
};

#define IOrvModuleBase_iid "com.quendrale.QtPoC.IOrvModule/1.1"
#define IOrvModuleScanner_iid "com.quendrale.QtPoC.IOrvModuleScanner/1.2"
#define IOrvModuleDocPanel_iid "com.quendrale.QtPoC.IOrvModuleDocPanel/1.1"
#define IOrvModuleCfgPanel_iid "com.quendrale.QtPoC.IOrvModuleCfgPanel/1.1"

Q_DECLARE_INTERFACE(IOrvModuleBase, IOrvModuleBase_iid)
Q_DECLARE_INTERFACE(IOrvModuleScanner, IOrvModuleScanner_iid)
Q_DECLARE_INTERFACE(IOrvModuleDocPanel, IOrvModuleDocPanel_iid)
Q_DECLARE_INTERFACE(IOrvModuleCfgPanel, IOrvModuleCfgPanel_iid)
