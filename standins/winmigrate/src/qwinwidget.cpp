/*
 * Child widget of the host widget its handle names; show sizes it to its children unless already
 * resized.
 */
#include "qwinwidget.h"

#include "platform/window.h"

QWinWidget::QWinWidget(HWND hParentWnd, QObject* parent, Qt::WindowFlags f)
    : QWidget(fvp::WidgetFromHwnd(hParentWnd), f), m_hParent(hParentWnd) {
  // The QObject parent applies only when the handle gave no parent widget.
  if (parent != nullptr && parentWidget() == nullptr) QObject::setParent(parent);
  move(0, 0);
}

QWinWidget::~QWinWidget() = default;

void QWinWidget::show() {
  if (!testAttribute(Qt::WA_Resized)) adjustSize();
  QWidget::show();
}
