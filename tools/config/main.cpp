// fv2650config: the Qt host of the scanner's configuration plug-in. It
// finds the scanner's device key, loads FV2650CFG.so, hands the module the
// device's HAL_CLSID and a HAL object, and shows the module's panels as
// tabs under a connector strip; the module's signals go to the status bar.
//
//   fv2650config [--key NNNN] [--plugin PATH] [--driver-only] [--screenshots DIR]
//
// The HAL object is the in-process HAL the device key names, in front of
// the device's HAL service (fv2650install --service); --driver-only serves
// the service's scanner object in this process over the driver instead.
// With --screenshots it draws each panel (and the whole window) into
// DIR/<name>.png and ends instead of showing the window.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPluginLoader>
#include <QScrollArea>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <cstdio>
#include <string_view>
#include <vector>

#include "configui/IOrvModule.h"
#include "hal_link.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "platform/types.h"

namespace {

int Fail(const QString& text) {
  std::fprintf(stderr, "fv2650config: %s\n", qPrintable(text));
  return 1;
}

QString ProgramFolder() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return QFileInfo(QString::fromWCharArray(path)).absolutePath();
}

// Shows what the module tells its host in the status bar.
class HostListener : public QObject {
  Q_OBJECT

 public:
  explicit HostListener(QStatusBar* status) : m_status(status) {}

 public Q_SLOTS:
  void settingsChanged(QObject*) { Show(QStringLiteral("Settings saved to the scanner.")); }
  void capabilityChanged(QObject*, int capability) {
    Show(QStringLiteral("Capability 0x%1 changed.").arg(capability, 4, 16, QLatin1Char('0')));
  }
  void capabilitySet(QObject*, int capability, DWORD value, QString path, QString) {
    Show(QStringLiteral("Capability 0x%1 set to %2 (%3).")
             .arg(capability, 4, 16, QLatin1Char('0'))
             .arg(value)
             .arg(path));
  }
  void helpTopic(QString& topic, QString& subtopic) {
    Show(QStringLiteral("Help: %1, topic %2 (no help viewer here).").arg(topic, subtopic));
  }

 private:
  void Show(const QString& text) { m_status->showMessage(text, 8000); }
  QStatusBar* m_status;
};

// Runs the event loop for `ms`.
void Pump(int ms) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (elapsed.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(5);
  }
}

// The imprinter panel as a user leaves it after switching the imprinter on
// with a sample template, and its preview: panel-imprinter-in-use.png and
// panel-imprinter-preview.png. The files written.
QStringList ShootImprinterInUse(QWidget& window, const QString& dir) {
  QStringList files;
  auto* use = window.findChild<QCheckBox*>(QStringLiteral("m_chkScnrImprUse"));
  auto* text = window.findChild<QLineEdit*>(QStringLiteral("m_edtScnrImprTemplate"));
  auto* preview = window.findChild<QToolButton*>(QStringLiteral("m_btnScnrImprPreview"));
  if (!use || !text || !preview) return files;
  if (!use->isChecked()) use->click();
  text->setText(QStringLiteral("Batch {#0b} {FN}"));
  QMetaObject::invokeMethod(text, "editingFinished");
  Pump(100);
  QString file = QDir(dir).filePath(QStringLiteral("panel-imprinter-in-use.png"));
  if (window.grab().save(file)) files << file;
  preview->click();
  Pump(400);  // the opening animation
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() != QLatin1String("m_pPreviewFrame") || !top->isVisible()) continue;
    file = QDir(dir).filePath(QStringLiteral("panel-imprinter-preview.png"));
    if (top->grab().save(file)) files << file;
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  // Our switches are taken out before Qt sees the command line: Qt reads
  // "-plugin" and "--plugin" as its own, and would load the host's default
  // module instead of the one asked for.
  QString keyNumber, pluginPath, screenshotDir;
  fvcfg::HalRoute route = fvcfg::HalRoute::Installed;
  std::vector<char*> qtArgs{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--key" && hasValue) {
      keyNumber = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--plugin" && hasValue) {
      pluginPath = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--screenshots" && hasValue) {
      screenshotDir = QString::fromLocal8Bit(argv[++i]);
    } else if (arg == "--driver-only") {
      route = fvcfg::HalRoute::DriverOnly;
    } else {
      qtArgs.push_back(argv[i]);
    }
  }
  int qtArgc = static_cast<int>(qtArgs.size());
  qtArgs.push_back(nullptr);
  QApplication app(qtArgc, qtArgs.data());
  // What Qt did not take is no switch of ours either.
  if (app.arguments().size() > 1) {
    std::fprintf(stderr,
                 "usage: fv2650config [--key NNNN] [--plugin PATH] [--driver-only] [--screenshots DIR]\n");
    return 2;
  }
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  fvcfg::ScannerKey device;
  if (!fvcfg::FindScannerKey(keyNumber.toStdWString(), L"", &device))
    return Fail(keyNumber.isEmpty()
                    ? QStringLiteral("no scanner is installed (no device key has a HAL_CLSID)")
                    : QStringLiteral("no device key %1").arg(keyNumber));
  if (device.halClsid.empty())
    return Fail(QStringLiteral("device key %1 has no HAL_CLSID: the HAL service is not registered")
                    .arg(QString::fromStdWString(device.number)));

  // The plug-in: as asked, else the device key's CONFIG_UI, else beside us.
  if (pluginPath.isEmpty() && !device.configUi.empty()) {
    pluginPath = QString::fromStdWString(device.configUi);
    if (QFileInfo(pluginPath).isRelative()) pluginPath = ProgramFolder() + QLatin1Char('/') + pluginPath;
  }
  if (pluginPath.isEmpty()) pluginPath = ProgramFolder() + QStringLiteral("/FV2650CFG.so");
  pluginPath.replace(QLatin1String(".dll"), QLatin1String(".so"), Qt::CaseInsensitive);

  QPluginLoader loader(pluginPath);
  QObject* module = loader.instance();
  if (module == nullptr)
    return Fail(QStringLiteral("cannot load %1: %2").arg(pluginPath, loader.errorString()));
  auto* base = qobject_cast<IOrvModuleBase*>(module);
  auto* scanner = qobject_cast<IOrvModuleScanner*>(module);
  auto* docPanels = qobject_cast<IOrvModuleDocPanel*>(module);
  auto* cfgPanels = qobject_cast<IOrvModuleCfgPanel*>(module);
  if (!base || !scanner || !docPanels || !cfgPanels)
    return Fail(QStringLiteral("%1 is not a scanner configuration module").arg(pluginPath));

  std::wstring error;
  std::unique_ptr<fvcfg::HalLink> link = fvcfg::ConnectHal(device.halClsid, route, &error);
  if (!link) return Fail(QString::fromStdWString(error));

  QString guid = QString::fromStdWString(device.halClsid);
  base->setGuid(guid);
  base->setModule_Instance(link->Hal());
  scanner->pokeScanner(scanner->getProductName());

  QMainWindow window;
  window.setWindowTitle(scanner->getProductName() + QStringLiteral(" - ") +
                        QString::fromStdWString(device.friendlyName));
  if (QPixmap* icon = base->getImage(1)) {
    window.setWindowIcon(*icon);
    delete icon;
  }
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);

  // The connector strip: the module's style sheet and font under the
  // product's name.
  auto* connector = new QLabel(scanner->getProductName());
  connector->setObjectName(QStringLiteral("connector"));
  connector->setStyleSheet(QStringLiteral("QLabel#connector ") + scanner->getConnectorStyleSheet());
  connector->setContentsMargins(104, 10, 12, 10);
  QFont font(QStringLiteral("DejaVu Sans"), 13, QFont::Bold);
  const int fontId =
      QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/") + scanner->getFontFileName());
  if (fontId != -1) {
    const QStringList families = QFontDatabase::applicationFontFamilies(fontId);
    if (!families.isEmpty()) font.setFamily(families.first());
  }
  connector->setFont(font);
  connector->setMinimumHeight(40);
  layout->addWidget(connector);

  auto* tabs = new QTabWidget;
  layout->addWidget(tabs, 1);
  QStringList roles;  // file names of the screenshots, one per tab
  auto addPanel = [&](QWidget* widget, const QString& name, const QString& role) {
    if (widget == nullptr) return;
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(widget);
    tabs->addTab(scroll, name);
    roles << role;
  };
  // A module names the configuration and the document panel after its
  // model, for hosts that show them in places of their own; side by side
  // here, they go by what they hold.
  addPanel(cfgPanels->getCfgPanelUI(0), QStringLiteral("&Configuration"), QStringLiteral("configuration"));
  addPanel(docPanels->getDocPanelUI(0), QStringLiteral("&Documents"), QStringLiteral("document"));
  addPanel(docPanels->getDocPanelUI(1), docPanels->getDocPanelTabName(1), QStringLiteral("imprinter"));
  window.setCentralWidget(central);

  // The module's signals, joined by signature: the host knows only the
  // interfaces, not the module's class.
  HostListener listener(window.statusBar());
  QObject::connect(module, SIGNAL(moduleSettingsHaveChanged(QObject*)), &listener,
                   SLOT(settingsChanged(QObject*)));
  QObject::connect(module, SIGNAL(moduleSettingsHaveChangedCapability(QObject*, int)), &listener,
                   SLOT(capabilityChanged(QObject*, int)));
  QObject::connect(module, SIGNAL(moduleSetCapability(QObject*, int, DWORD, QString, QString)), &listener,
                   SLOT(capabilitySet(QObject*, int, DWORD, QString, QString)));
  QObject::connect(module, SIGNAL(invokeGlobalHelpTopic(QString&, QString&)), &listener,
                   SLOT(helpTopic(QString&, QString&)));

  if (!screenshotDir.isEmpty()) {
    QDir().mkpath(screenshotDir);
    window.resize(760, 470);
    window.show();
    int written = 0;
    for (int i = 0; i < tabs->count(); ++i) {
      tabs->setCurrentIndex(i);
      app.processEvents();
      const QString file =
          QDir(screenshotDir).filePath(QStringLiteral("panel-") + roles[i] + QStringLiteral(".png"));
      if (!window.grab().save(file)) return Fail(QStringLiteral("cannot write %1").arg(file));
      std::printf("%s\n", qPrintable(file));
      ++written;
    }
    const qsizetype imprinter = roles.indexOf(QStringLiteral("imprinter"));
    if (imprinter >= 0) {
      tabs->setCurrentIndex(static_cast<int>(imprinter));
      const QStringList files = ShootImprinterInUse(window, screenshotDir);
      for (const QString& file : files) std::printf("%s\n", qPrintable(file));
      if (files.size() != 2)
        return Fail(QStringLiteral("the imprinter panel or its preview could not be drawn"));
    }
    delete module;  // before the application and the HAL it holds
    link.reset();
    return written > 0 ? 0 : Fail(QStringLiteral("the module gave no panel"));
  }

  window.resize(760, 470);
  window.show();
  const int result = app.exec();
  delete module;
  link.reset();
  return result;
}

#include "main.moc"
