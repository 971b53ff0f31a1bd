// Stand-in for the Qt Windows migration framework's QMfcApp: the Qt
// application of a plug-in whose host is not a Qt program.
//
// Contract:
// - pluginInstance creates a QApplication and answers true when the
//   process has none; otherwise it creates nothing and answers false. The
//   caller owns the application it made and deletes it (`delete qApp`).
//   The application's events are handled while the host's GUI thread runs
//   Qt's event loop; there is no other message loop to hook here.
// - The plug-in handle is accepted for the original's signature and not used.
#pragma once

#include <QtCore/qnamespace.h>

class QMfcApp {
 public:
  static bool pluginInstance(Qt::HANDLE plugin = nullptr);
};
