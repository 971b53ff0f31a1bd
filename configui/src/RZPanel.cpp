// The panel container's signals, sent after Qt's own handling of each event.
#include "RZPanel.h"

RZPanel::RZPanel(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {}

void RZPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Q_EMIT resized();
}

void RZPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Q_EMIT shown();
  Q_EMIT viewChanged(true);
}

void RZPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  Q_EMIT hidden();
  Q_EMIT viewChanged(false);
}
