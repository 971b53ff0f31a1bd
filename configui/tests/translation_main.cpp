// The main of the translation tests: the system's language is German before
// Qt first asks for it.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  qputenv("LANG", "de_DE.UTF-8");
  qputenv("LC_ALL", "de_DE.UTF-8");
  qputenv("LC_MESSAGES", "de_DE.UTF-8");
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
