// The label of the imprinter preview: it draws its text turned by
// `rotation`, one character under the other when `isStacked`, moved along
// the text's direction by `offset`, and laid out to end rather than begin
// there when `endsAtOrigin`. It asks its window for no room: the window's
// size comes from the page it shows.
#pragma once

#include <QLabel>

class QRNImprinterPreview : public QLabel {
  Q_OBJECT
  Q_PROPERTY(bool isStacked READ isStacked WRITE setIsStacked)
  Q_PROPERTY(double offset READ offset WRITE setOffset)
  Q_PROPERTY(double rotation READ rotation WRITE setRotation)
  Q_PROPERTY(bool endsAtOrigin READ endsAtOrigin WRITE setEndsAtOrigin)

 public:
  explicit QRNImprinterPreview(QWidget* parent = nullptr);

  bool isStacked() const { return m_bIsStacked; }
  double offset() const { return m_dOffset; }
  double rotation() const { return m_dRotation; }
  bool endsAtOrigin() const { return m_bEndsAtOrigin; }
  // The setters only store; DrawImprinterPreview repaints once it set all.
  void setIsStacked(bool value) { m_bIsStacked = value; }
  void setOffset(double value) { m_dOffset = value; }
  void setRotation(double value) { m_dRotation = value; }
  void setEndsAtOrigin(bool value) { m_bEndsAtOrigin = value; }

  QSize sizeHint() const override { return QSize(0, 0); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool m_bIsStacked = false;
  double m_dOffset = 0.0;
  double m_dRotation = 90.0;
  bool m_bEndsAtOrigin = false;
};
