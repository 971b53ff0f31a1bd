// The floating frame of the imprinter preview: a click brings it to the front.
#pragma once

#include <QFrame>

class RZFrame : public QFrame {
  Q_OBJECT

 public:
  explicit RZFrame(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};
