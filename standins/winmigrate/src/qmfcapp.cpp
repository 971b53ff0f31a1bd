/*
 * Makes a QApplication for a host process that has none, naming it after the running executable;
 * returns false when one exists.
 */
#include "qmfcapp.h"

#include <QApplication>
#include <string>

#include "platform/codec.h"
#include "platform/loader.h"

namespace {

// QApplication keeps argc and argv for its whole life.
int g_argc = 1;
std::string g_programName;
char* g_argv[] = {nullptr, nullptr};

}  // namespace

bool QMfcApp::pluginInstance(Qt::HANDLE) {
  if (QCoreApplication::instance() != nullptr) return false;
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  g_programName = fvp::Utf8FromWide(path);
  // argv[0] points into g_programName's buffer, which must stay unchanged while the application
  // lives.
  g_argv[0] = g_programName.data();
  g_argc = 1;
  new QApplication(g_argc, g_argv);
  return true;
}
