// fvpropsheet: the property-sheet host that shows a scanner's properties,
// as Windows does for an imaging device. It finds the device key, loads the
// plug-in its CONFIG_UI names, asks it for its pages through the five
// property-page functions and shows them as tabs of a sheet with OK,
// Cancel and Apply. The pages reach the scanner through the key's
// INPROC_CLSID, opened for its HAL_CLSID.
//
//   fvpropsheet [--key NNNN] [--screenshots DIR] [--run SCRIPT]
//
// It reports on standard output what the pages tell it, one line each:
// "page N: TITLE", "created N" (or "not created N"), "changed N",
// "applied N", "destroyed N", and "message: TITLE: TEXT -> ANSWER" for
// every message box answered for a script.
//
// --screenshots DIR draws each page of the sheet into DIR/propsheet-<N>.png
// and ends. --run plays SCRIPT, actions separated by ";", then closes the
// sheet (with Cancel unless it said "ok"):
//   page N          show page N
//   click NAME      click the button or check box NAME on the shown page
//   select NAME I   make item I current in the combo box NAME
//   show NAME       print "NAME: enabled=E visible=V checked=C text=T tooltip=P"
//   answer BUTTON   the next message box is answered yes, no or ok (else
//                   with its default button)
//   wait MS         let MS milliseconds pass
//   apply, ok, cancel
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <vector>

#include "configui/HWPropPage.h"
#include "platform/com.h"
#include "platform/loader.h"
#include "platform/window.h"
#include "scanner_key.h"

namespace {

void Say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

int Fail(const QString& text) {
  std::fprintf(stderr, "fvpropsheet: %s\n", qPrintable(text));
  return 1;
}

struct PageApi {
  GetHWPPCountFn count = nullptr;
  GetHWPPNameFn name = nullptr;
  CreateHWPropPageFn create = nullptr;
  ApplyChangesFn apply = nullptr;
  DestroyHWPropPageFn destroy = nullptr;
};

class PropertySheet;

// What the host hands a page as its user data.
struct PageSlot {
  PropertySheet* sheet;
  int index;
  QWidget* window;  // the page's window, a child of the sheet
  bool created;
};

// A sheet laid out as Windows lays out a property sheet: the tab control,
// the pages over its display area as the sheet's own children, the buttons
// below on the right. Nothing is managed by a layout, so the pages can fit
// the sheet around themselves.
class PropertySheet : public QDialog {
 public:
  PropertySheet(const PageApi& api, const QString& title) : m_api(api) {
    setWindowTitle(title);
    m_tabs = new QTabWidget(this);
    m_tabs->setGeometry(7, 7, 320, 300);
    m_tabs->setDocumentMode(false);
    const int buttonTop = 7 + 300 + 7;
    struct Button {
      QPushButton** member;
      const char* text;
      int id;
    };
    for (const Button& b : {Button{&m_ok, "OK", IDOK}, Button{&m_cancel, "Cancel", IDCANCEL},
                            Button{&m_apply, "&Apply", ID_APPLY_NOW}}) {
      *b.member = new QPushButton(QString::fromLatin1(b.text), this);
      ::SetWindowLongPtrW(fvp::HwndFromWidget(*b.member), GWLP_ID, b.id);
    }
    m_ok->setGeometry(334 - 3 * 81, buttonTop, 75, 25);
    m_cancel->setGeometry(334 - 2 * 81, buttonTop, 75, 25);
    m_apply->setGeometry(334 - 81, buttonTop, 75, 25);
    m_apply->setEnabled(false);
    m_ok->setDefault(true);
    resize(334 + 7, buttonTop + 25 + 7);
    connect(m_ok, &QPushButton::clicked, this, [this] { Close(true); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { Close(false); });
    connect(m_apply, &QPushButton::clicked, this, [this] { Apply(); });
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int) { ShowCurrentPage(); });
  }

  // One tab per page the plug-in names; each page is made once the sheet
  // is shown, as a window over the tab control's display area.
  void AddPages() {
    const int count = m_api.count();
    for (int i = 0; i < count; ++i) {
      BSTR name = nullptr;
      if (!m_api.name(i, &name)) continue;
      const QString title = QString::fromWCharArray(name);
      ::SysFreeString(name);
      Say(QStringLiteral("page %1: %2").arg(i).arg(title));
      m_tabs->addTab(new QWidget, title);
      m_slots.push_back(std::make_unique<PageSlot>(PageSlot{this, i, nullptr, false}));
    }
  }

  void CreatePages(const fvcfg::ScannerKey& device) {
    const QRect area(m_tabs->widget(0) ? m_tabs->widget(0)->mapTo(this, QPoint(0, 0)) : QPoint(11, 33),
                     m_tabs->widget(0) ? m_tabs->widget(0)->size() : QSize(300, 260));
    for (auto& slot : m_slots) {
      slot->window = new QWidget(this);
      slot->window->setGeometry(area);
      slot->window->raise();
      slot->created =
          m_api.create(slot->index, ::GetModuleHandleW(nullptr), fvp::HwndFromWidget(slot->window),
                       slot.get(), device.inprocClsid.c_str(), device.halClsid.c_str(), &PageChanged) != 0;
      Say(QString::fromLatin1(slot->created ? "created %1" : "not created %1").arg(slot->index));
    }
    ShowCurrentPage();
  }

  QWidget* CurrentPage() const {
    const int current = m_tabs->currentIndex();
    return current >= 0 && current < static_cast<int>(m_slots.size()) ? m_slots[current]->window : nullptr;
  }
  int PageCount() const { return m_tabs->count(); }
  void ShowPage(int index) { m_tabs->setCurrentIndex(index); }

  void Apply() {
    for (auto& slot : m_slots)
      if (slot->created) {
        m_api.apply(slot->index);
        Say(QStringLiteral("applied %1").arg(slot->index));
      }
    m_apply->setEnabled(false);
  }
  // The pages go while the sheet is still there, as Windows destroys them.
  void Close(bool apply) {
    if (m_closed) return;
    m_closed = true;
    if (apply) Apply();
    for (auto& slot : m_slots)
      if (slot->created) {
        m_api.destroy(slot->index);
        slot->created = false;
        Say(QStringLiteral("destroyed %1").arg(slot->index));
      }
    accept();
  }
  bool IsClosed() const { return m_closed; }

 protected:
  bool event(QEvent* event) override {
    if (event->type() == fvp::WindowMessageEvent::EventType()) {
      auto* message = static_cast<fvp::WindowMessageEvent*>(event);
      if (message->message == PSM_GETTABCONTROL) {
        message->result = reinterpret_cast<LRESULT>(fvp::HwndFromWidget(m_tabs));
        message->accept();
        return true;
      }
      return false;
    }
    return QDialog::event(event);
  }
  void reject() override { Close(false); }

 private:
  static void PageChanged(void* userData, int) {
    auto* slot = static_cast<PageSlot*>(userData);
    slot->sheet->m_apply->setEnabled(true);
    Say(QStringLiteral("changed %1").arg(slot->index));
  }
  void ShowCurrentPage() {
    for (size_t i = 0; i < m_slots.size(); ++i)
      if (m_slots[i]->window) m_slots[i]->window->setVisible(static_cast<int>(i) == m_tabs->currentIndex());
  }

  PageApi m_api;
  QTabWidget* m_tabs;
  QPushButton* m_ok = nullptr;
  QPushButton* m_cancel = nullptr;
  QPushButton* m_apply = nullptr;
  std::vector<std::unique_ptr<PageSlot>> m_slots;
  bool m_closed = false;
};

// Answers the message boxes of a scripted run.
class BoxAnswerer : public QObject {
 public:
  BoxAnswerer() {
    connect(&m_timer, &QTimer::timeout, this, [this] { Answer(); });
    m_timer.start(20);
  }
  void SetNext(const QString& answer) { m_next = answer; }

 private:
  void Answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    QAbstractButton* button = nullptr;
    if (m_next == QLatin1String("yes")) button = box->button(QMessageBox::Yes);
    if (m_next == QLatin1String("no")) button = box->button(QMessageBox::No);
    if (m_next == QLatin1String("ok")) button = box->button(QMessageBox::Ok);
    if (button == nullptr) button = box->defaultButton();
    if (button == nullptr && !box->buttons().isEmpty()) button = box->buttons().first();
    Say(QStringLiteral("message: %1: %2 -> %3")
            .arg(box->windowTitle(), box->text(),
                 button ? button->text().remove(QLatin1Char('&')) : QString()));
    m_next.clear();
    if (button) button->click();
  }
  QTimer m_timer;
  QString m_next;
};

void Wait(int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < milliseconds) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
  }
}

// Plays the script; false for an action it does not know.
bool RunScript(PropertySheet& sheet, const QString& script) {
  BoxAnswerer answerer;
  bool ok = false;
  for (const QString& action : script.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    const QStringList words = action.simplified().split(QLatin1Char(' '));
    const QString& verb = words[0];
    QWidget* page = sheet.CurrentPage();
    auto find = [&](const QString& name) -> QWidget* {
      QWidget* widget = page ? page->findChild<QWidget*>(name) : nullptr;
      if (widget == nullptr) Say(QStringLiteral("no widget %1 on this page").arg(name));
      return widget;
    };
    Wait(50);
    if (verb == QLatin1String("page") && words.size() == 2) {
      sheet.ShowPage(words[1].toInt());
    } else if (verb == QLatin1String("click") && words.size() == 2) {
      if (auto* button = qobject_cast<QAbstractButton*>(find(words[1]))) button->click();
    } else if (verb == QLatin1String("select") && words.size() == 3) {
      if (auto* combo = qobject_cast<QComboBox*>(find(words[1]))) combo->setCurrentIndex(words[2].toInt());
    } else if (verb == QLatin1String("show") && words.size() == 2) {
      if (QWidget* widget = find(words[1])) {
        auto* button = qobject_cast<QAbstractButton*>(widget);
        auto* label = qobject_cast<QLabel*>(widget);
        auto* combo = qobject_cast<QComboBox*>(widget);
        const QString text = button  ? button->text()
                             : label ? label->text()
                             : combo ? combo->currentText()
                                     : QString();
        Say(QStringLiteral("%1: enabled=%2 visible=%3 checked=%4 text=%5 tooltip=%6")
                .arg(words[1])
                .arg(widget->isEnabled())
                .arg(widget->isVisibleTo(page))
                .arg(button && button->isChecked())
                .arg(text, widget->toolTip()));
      }
    } else if (verb == QLatin1String("answer") && words.size() == 2) {
      answerer.SetNext(words[1]);
    } else if (verb == QLatin1String("wait") && words.size() == 2) {
      Wait(words[1].toInt());
    } else if (verb == QLatin1String("apply") && words.size() == 1) {
      sheet.Apply();
    } else if ((verb == QLatin1String("ok") || verb == QLatin1String("cancel")) && words.size() == 1) {
      ok = verb == QLatin1String("ok");
      break;
    } else {
      std::fprintf(stderr, "fvpropsheet: unknown action \"%s\"\n", qPrintable(action));
      sheet.Close(false);
      return false;
    }
  }
  Wait(50);
  sheet.Close(ok);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // One table of switches, each with a value; the usage line is made from it.
  const QCommandLineOption key(QStringLiteral("key"), QString(), QStringLiteral("NNNN"));
  const QCommandLineOption screenshots(QStringLiteral("screenshots"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption run(QStringLiteral("run"), QString(), QStringLiteral("SCRIPT"));
  QCommandLineParser parser;
  QString usage = QStringLiteral("usage: fvpropsheet");
  for (const QCommandLineOption* o : {&key, &screenshots, &run}) {
    parser.addOption(*o);
    usage += QStringLiteral(" [--%1 %2]").arg(o->names().first(), o->valueName());
  }
  if (!parser.parse(app.arguments()) || !parser.positionalArguments().isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(usage));
    return 2;
  }
  const QString keyNumber = parser.value(key), screenshotDir = parser.value(screenshots);
  const QString script = parser.value(run);
  const bool scripted = parser.isSet(run);

  fvcfg::ScannerKey device;
  if (!fvcfg::FindScannerKey(keyNumber.toStdWString(), L"", &device))
    return Fail(keyNumber.isEmpty()
                    ? QStringLiteral("no scanner is installed (no device key has a HAL_CLSID)")
                    : QStringLiteral("no device key %1").arg(keyNumber));
  if (device.configUi.empty())
    return Fail(QStringLiteral("device key %1 names no configuration plug-in")
                    .arg(QString::fromStdWString(device.number)));

  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const HMODULE plugin = ::LoadLibraryW(device.configUi.c_str());
  if (plugin == nullptr)
    return Fail(QStringLiteral("cannot load %1 (error %2)")
                    .arg(QString::fromStdWString(device.configUi))
                    .arg(::GetLastError()));
  PageApi api;
  api.count = reinterpret_cast<GetHWPPCountFn>(::GetProcAddress(plugin, "GetHWPPCount"));
  api.name = reinterpret_cast<GetHWPPNameFn>(::GetProcAddress(plugin, "GetHWPPName"));
  api.create = reinterpret_cast<CreateHWPropPageFn>(::GetProcAddress(plugin, "CreateHWPropPage"));
  api.apply = reinterpret_cast<ApplyChangesFn>(::GetProcAddress(plugin, "ApplyChanges"));
  api.destroy = reinterpret_cast<DestroyHWPropPageFn>(::GetProcAddress(plugin, "DestroyHWPropPage"));
  if (!api.count || !api.name || !api.create || !api.apply || !api.destroy) {
    ::FreeLibrary(plugin);
    return Fail(QStringLiteral("%1 has no property pages").arg(QString::fromStdWString(device.configUi)));
  }

  int result = 0;
  {
    PropertySheet sheet(api, QString::fromStdWString(device.friendlyName) + QStringLiteral(" Properties"));
    sheet.AddPages();
    sheet.show();
    QCoreApplication::processEvents();
    sheet.CreatePages(device);

    if (!screenshotDir.isEmpty()) {
      QDir().mkpath(screenshotDir);
      for (int i = 0; i < sheet.PageCount() && result == 0; ++i) {
        sheet.ShowPage(i);
        Wait(100);
        const QString file = QDir(screenshotDir).filePath(QStringLiteral("propsheet-%1.png").arg(i));
        if (!sheet.grab().save(file))
          result = Fail(QStringLiteral("cannot write %1").arg(file));
        else
          Say(file);
      }
      sheet.Close(false);
    } else if (scripted) {
      if (!RunScript(sheet, script)) result = 2;
    } else {
      sheet.exec();
      sheet.Close(false);
    }
  }
  ::FreeLibrary(plugin);
  ::CoUninitialize();
  return result;
}
