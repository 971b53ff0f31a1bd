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
//
// Exit codes: 0 done (the window closed, or every picture written); 1 a
// step failed, with the reason on stderr; 2 a switch unknown to us and Qt.
// Divisions: command line; the module and its window; pictures; main.
#include <QApplication>
#include <QCheckBox>
#include <QCommandLineParser>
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
#include <memory>
#include <vector>

#include "configui/IOrvModule.h"
#include "hal_link.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "platform/types.h"

namespace {

// ---- Command line -----------------------------------------------------------------------

int Fail(const QString& text) {
  std::fprintf(stderr, "fv2650config: %s\n", qPrintable(text));
  return 1;
}

// Our switches, each "--name" alone or followed by its value.
const QCommandLineOption& KeyOption() {
  static const QCommandLineOption o(QStringLiteral("key"), QString(), QStringLiteral("NNNN"));
  return o;
}
const QCommandLineOption& PluginOption() {
  static const QCommandLineOption o(QStringLiteral("plugin"), QString(), QStringLiteral("PATH"));
  return o;
}
const QCommandLineOption& DriverOnlyOption() {
  static const QCommandLineOption o(QStringLiteral("driver-only"));
  return o;
}
const QCommandLineOption& ScreenshotsOption() {
  static const QCommandLineOption o(QStringLiteral("screenshots"), QString(), QStringLiteral("DIR"));
  return o;
}
std::vector<const QCommandLineOption*> Options() {
  return {&KeyOption(), &PluginOption(), &DriverOnlyOption(), &ScreenshotsOption()};
}

// "usage: fv2650config [--key NNNN] ...", from the options.
QString Usage() {
  QString text = QStringLiteral("usage: fv2650config");
  for (const QCommandLineOption* o : Options()) {
    text += QStringLiteral(" [--") + o->names().first();
    if (!o->valueName().isEmpty()) text += QLatin1Char(' ') + o->valueName();
    text += QLatin1Char(']');
  }
  return text;
}

struct HostOptions {
  QString keyNumber, pluginPath, screenshotDir;
  fvcfg::HalRoute route = fvcfg::HalRoute::Installed;
  std::vector<char*> qtArgs;  // what is left for Qt, argv[0] first, null-terminated
};

// Our switches are taken out before Qt sees the command line: Qt reads
// "-plugin" and "--plugin" as its own, and would load the host's default
// module instead of the one asked for. A switch that wants a value and has
// none is left to Qt, which refuses it.
HostOptions ParseCommandLine(int argc, char** argv) {
  HostOptions host;
  host.qtArgs.push_back(argv[0]);
  QStringList ours{QString::fromLocal8Bit(argv[0])};
  for (int i = 1; i < argc; ++i) {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    const QCommandLineOption* option = nullptr;
    for (const QCommandLineOption* o : Options())
      if (arg == QStringLiteral("--") + o->names().first()) option = o;
    const bool takesValue = option && !option->valueName().isEmpty();
    if (!option || (takesValue && i + 1 >= argc)) {
      host.qtArgs.push_back(argv[i]);
      continue;
    }
    // Handed on as "--name=value", so that a value that looks like a switch stays a value.
    ours << (takesValue ? arg + QLatin1Char('=') + QString::fromLocal8Bit(argv[++i]) : arg);
  }
  host.qtArgs.push_back(nullptr);

  QCommandLineParser parser;
  for (const QCommandLineOption* o : Options()) parser.addOption(*o);
  parser.parse(ours);  // only our switches, each whole: it cannot fail
  host.keyNumber = parser.value(KeyOption());
  host.pluginPath = parser.value(PluginOption());
  host.screenshotDir = parser.value(ScreenshotsOption());
  if (parser.isSet(DriverOnlyOption())) host.route = fvcfg::HalRoute::DriverOnly;
  return host;
}

// ---- The module and its window ----------------------------------------------------------

QString ProgramFolder() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return QFileInfo(QString::fromWCharArray(path)).absolutePath();
}

// The plug-in: as asked, else the device key's CONFIG_UI, else beside us.
QString PluginPath(QString asked, const fvcfg::ScannerKey& device) {
  if (asked.isEmpty() && !device.configUi.empty()) {
    asked = QString::fromStdWString(device.configUi);
    if (QFileInfo(asked).isRelative()) asked = ProgramFolder() + QLatin1Char('/') + asked;
  }
  if (asked.isEmpty()) asked = ProgramFolder() + QStringLiteral("/FV2650CFG.so");
  asked.replace(QLatin1String(".dll"), QLatin1String(".so"), Qt::CaseInsensitive);
  return asked;
}

// The loaded module through the interfaces a host knows.
struct Module {
  QObject* object = nullptr;
  IOrvModuleBase* base = nullptr;
  IOrvModuleScanner* scanner = nullptr;
  IOrvModuleDocPanel* docPanels = nullptr;
  IOrvModuleCfgPanel* cfgPanels = nullptr;
};

// The module, or none with the reason in `error`.
bool LoadModule(QPluginLoader& loader, const QString& path, Module* m, QString* error) {
  m->object = loader.instance();
  if (m->object == nullptr) {
    *error = QStringLiteral("cannot load %1: %2").arg(path, loader.errorString());
    return false;
  }
  m->base = qobject_cast<IOrvModuleBase*>(m->object);
  m->scanner = qobject_cast<IOrvModuleScanner*>(m->object);
  m->docPanels = qobject_cast<IOrvModuleDocPanel*>(m->object);
  m->cfgPanels = qobject_cast<IOrvModuleCfgPanel*>(m->object);
  if (m->base && m->scanner && m->docPanels && m->cfgPanels) return true;
  *error = QStringLiteral("%1 is not a scanner configuration module").arg(path);
  return false;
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

// The connector strip: the module's style sheet and font under the
// product's name.
QLabel* ConnectorStrip(IOrvModuleScanner& scanner) {
  auto* connector = new QLabel(scanner.getProductName());
  connector->setObjectName(QStringLiteral("connector"));
  connector->setStyleSheet(QStringLiteral("QLabel#connector ") + scanner.getConnectorStyleSheet());
  connector->setContentsMargins(104, 10, 12, 10);
  QFont font(QStringLiteral("DejaVu Sans"), 13, QFont::Bold);
  const int fontId =
      QFontDatabase::addApplicationFont(QStringLiteral(":/fonts/") + scanner.getFontFileName());
  if (fontId != -1) {
    const QStringList families = QFontDatabase::applicationFontFamilies(fontId);
    if (!families.isEmpty()) font.setFamily(families.first());
  }
  connector->setFont(font);
  connector->setMinimumHeight(40);
  return connector;
}

// The window's tabs, and the file name of each one's picture.
struct Panels {
  QTabWidget* tabs = nullptr;
  QStringList roles;
};

Panels BuildWindow(QMainWindow& window, const Module& m, const fvcfg::ScannerKey& device) {
  window.setWindowTitle(m.scanner->getProductName() + QStringLiteral(" - ") +
                        QString::fromStdWString(device.friendlyName));
  if (QPixmap* icon = m.base->getImage(1)) {
    window.setWindowIcon(*icon);
    delete icon;
  }
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(ConnectorStrip(*m.scanner));

  Panels panels{new QTabWidget, {}};
  layout->addWidget(panels.tabs, 1);
  auto addPanel = [&](QWidget* widget, const QString& name, const QString& role) {
    if (widget == nullptr) return;
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(widget);
    panels.tabs->addTab(scroll, name);
    panels.roles << role;
  };
  // A module names the configuration and the document panel after its
  // model, for hosts that show them in places of their own; side by side
  // here, they go by what they hold.
  addPanel(m.cfgPanels->getCfgPanelUI(0), QStringLiteral("&Configuration"), QStringLiteral("configuration"));
  addPanel(m.docPanels->getDocPanelUI(0), QStringLiteral("&Documents"), QStringLiteral("document"));
  addPanel(m.docPanels->getDocPanelUI(1), m.docPanels->getDocPanelTabName(1), QStringLiteral("imprinter"));
  window.setCentralWidget(central);
  return panels;
}

// The module's signals, joined by signature: the host knows only the
// interfaces, not the module's class.
void ConnectSignals(QObject* module, HostListener& listener) {
  QObject::connect(module, SIGNAL(moduleSettingsHaveChanged(QObject*)), &listener,
                   SLOT(settingsChanged(QObject*)));
  QObject::connect(module, SIGNAL(moduleSettingsHaveChangedCapability(QObject*, int)), &listener,
                   SLOT(capabilityChanged(QObject*, int)));
  QObject::connect(module, SIGNAL(moduleSetCapability(QObject*, int, DWORD, QString, QString)), &listener,
                   SLOT(capabilitySet(QObject*, int, DWORD, QString, QString)));
  QObject::connect(module, SIGNAL(invokeGlobalHelpTopic(QString&, QString&)), &listener,
                   SLOT(helpTopic(QString&, QString&)));
}

// ---- Pictures ---------------------------------------------------------------------------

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

// Each tab, then the imprinter in use and its preview, into `dir`; the
// files' names on stdout. 0, or Fail's answer.
int ShootPanels(QApplication& app, QMainWindow& window, const Panels& panels, const QString& dir) {
  QDir().mkpath(dir);
  window.resize(760, 470);
  window.show();
  int written = 0;
  for (int i = 0; i < panels.tabs->count(); ++i) {
    panels.tabs->setCurrentIndex(i);
    app.processEvents();
    const QString file =
        QDir(dir).filePath(QStringLiteral("panel-") + panels.roles[i] + QStringLiteral(".png"));
    if (!window.grab().save(file)) return Fail(QStringLiteral("cannot write %1").arg(file));
    std::printf("%s\n", qPrintable(file));
    ++written;
  }
  const qsizetype imprinter = panels.roles.indexOf(QStringLiteral("imprinter"));
  if (imprinter >= 0) {
    panels.tabs->setCurrentIndex(static_cast<int>(imprinter));
    const QStringList files = ShootImprinterInUse(window, dir);
    for (const QString& file : files) std::printf("%s\n", qPrintable(file));
    if (files.size() != 2)
      return Fail(QStringLiteral("the imprinter panel or its preview could not be drawn"));
  }
  return written > 0 ? 0 : Fail(QStringLiteral("the module gave no panel"));
}

}  // namespace

// ---- Main -------------------------------------------------------------------------------

int main(int argc, char** argv) {
  HostOptions options = ParseCommandLine(argc, argv);
  int qtArgc = static_cast<int>(options.qtArgs.size()) - 1;
  QApplication app(qtArgc, options.qtArgs.data());
  // What Qt did not take is no switch of ours either.
  if (app.arguments().size() > 1) {
    std::fprintf(stderr, "%s\n", qPrintable(Usage()));
    return 2;
  }
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  fvcfg::ScannerKey device;
  if (!fvcfg::FindScannerKey(options.keyNumber.toStdWString(), L"", &device))
    return Fail(options.keyNumber.isEmpty()
                    ? QStringLiteral("no scanner is installed (no device key has a HAL_CLSID)")
                    : QStringLiteral("no device key %1").arg(options.keyNumber));
  if (device.halClsid.empty())
    return Fail(QStringLiteral("device key %1 has no HAL_CLSID: the HAL service is not registered")
                    .arg(QString::fromStdWString(device.number)));

  const QString pluginPath = PluginPath(options.pluginPath, device);
  QPluginLoader loader(pluginPath);
  Module module;
  QString failure;
  if (!LoadModule(loader, pluginPath, &module, &failure)) return Fail(failure);
  std::wstring error;
  std::unique_ptr<fvcfg::HalLink> link = fvcfg::ConnectHal(device.halClsid, options.route, &error);
  if (!link) return Fail(QString::fromStdWString(error));
  QString guid = QString::fromStdWString(device.halClsid);
  module.base->setGuid(guid);
  module.base->setModule_Instance(link->Hal());
  module.scanner->pokeScanner(module.scanner->getProductName());

  QMainWindow window;
  const Panels panels = BuildWindow(window, module, device);
  HostListener listener(window.statusBar());
  ConnectSignals(module.object, listener);
  int result = 0;
  if (!options.screenshotDir.isEmpty()) {
    result = ShootPanels(app, window, panels, options.screenshotDir);
  } else {
    window.resize(760, 470);
    window.show();
    result = app.exec();
  }
  delete module.object;  // before the application and the HAL it holds
  link.reset();
  return result;
}

#include "main.moc"
