// Stand-in for the Qt Windows migration framework's QWinWidget: a Qt
// widget that lives inside a window of a host that is not a Qt program.
// Here a window handle names a widget of the host (platform/window.h), so
// a QWinWidget is a child widget of the widget its handle names.
//
// Contract:
// - Made on a handle that names a live widget, it is that widget's child
//   at (0, 0); on any other handle it has no parent (and shows as a window
//   of its own), as a widget on a window that is gone would.
// - show() first sizes it to its children, as Qt sizes a window shown
//   without a size, unless it was given a size already.
// - parentWindow() is the handle it was made on.
#pragma once

#include <QWidget>

#include "platform/types.h"

class QWinWidget : public QWidget {
  Q_OBJECT

 public:
  explicit QWinWidget(HWND hParentWnd, QObject* parent = nullptr, Qt::WindowFlags f = {});
  ~QWinWidget() override;

  HWND parentWindow() const { return m_hParent; }
  void show();

 private:
  HWND m_hParent;
};
