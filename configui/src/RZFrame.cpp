// The preview frame: raised on a click, so it stays above the panel.
#include "RZFrame.h"

RZFrame::RZFrame(QWidget* parent, Qt::WindowFlags flags) : QFrame(parent, flags) {}

void RZFrame::mousePressEvent(QMouseEvent* event) {
  QFrame::mousePressEvent(event);
  raise();
}
