#include "RZFrame.h"

RZFrame::RZFrame(QWidget* parent, Qt::WindowFlags flags) : QFrame(parent, flags) {}

void RZFrame::mousePressEvent(QMouseEvent* event) {
  QFrame::mousePressEvent(event);
  raise();
}
