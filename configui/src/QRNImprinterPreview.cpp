// Draws the imprint preview's text: turned, stacked or shifted as its
// properties say, from the label's own font.
#include "QRNImprinterPreview.h"

#include <QPaintEvent>
#include <QPainter>

QRNImprinterPreview::QRNImprinterPreview(QWidget* parent) : QLabel(parent) {}

void QRNImprinterPreview::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  const QString content = text();
  const QFontMetrics metrics(font());
  const int count = static_cast<int>(content.size());
  const int ascent = metrics.ascent();
  const int descent = metrics.descent();
  const int width = metrics.horizontalAdvance(content);
  const int wide = metrics.horizontalAdvance(QLatin1Char('w'));

  // The origin is moved so the rotated text falls inside the label: stacked text ending at the
  // origin starts one "w" width plus 3 to the right and count−1 lines plus the descent down, e.g.
  // 4 characters, ascent 20, descent 5 give a y of 65.
  if (m_bIsStacked && m_bEndsAtOrigin) {
    painter.translate(wide + 3, (count - 1) * ascent + descent);
  } else if (m_bIsStacked) {
    painter.translate(5, ascent);
  } else if (m_bEndsAtOrigin) {
    painter.translate(ascent, width);
  } else {
    painter.translate(5, 0);
  }
  painter.save();
  painter.rotate(m_dRotation);
  // Ending at the origin reverses the direction the offset moves the text.
  const double position = m_bEndsAtOrigin ? -m_dOffset : m_dOffset;
  if (m_bIsStacked) {
    for (int i = 0; i < count; ++i)
      painter.drawText(QPoint(0, static_cast<int>(position + i * ascent)), QString(content[i]));
  } else {
    painter.drawText(QPoint(static_cast<int>(position), 0), content);
  }
  painter.restore();
  event->accept();
}
