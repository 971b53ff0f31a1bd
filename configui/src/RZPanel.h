// A page container that tells when it is shown, hidden or resized, so a
// panel's floating companions (the imprinter preview) can follow it.
#pragma once

#include <QWidget>

class RZPanel : public QWidget {
  Q_OBJECT

 public:
  explicit RZPanel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

 Q_SIGNALS:
  void shown();
  void hidden();
  void resized();
  void viewChanged(bool _bIsDisplayed);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
};
