// Draws the plug-in's pictures at build time: fv_cfg_draw_images OUTPUT_DIR writes
// one PNG per picture the resources list. Shapes only, so no font is needed.
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>
#include <functional>

#include "platform/cmdline.h"

namespace {

// The palette the pictures share; each drawing works in a fixed design grid, and the ones that
// scale map that grid onto the size they are given.
const QColor kOrange(0xEF, 0x7D, 0x2D);
const QColor kAmber(0xF8, 0xB0, 0x29);
const QColor kDark(0x3A, 0x3F, 0x47);
const QColor kGrey(0x8A, 0x90, 0x99);
const QColor kGreen(0x2E, 0x9E, 0x4F);

// Draws in a 64-unit grid scaled by size/64, so the 64 pixel image in the table draws at scale 1
// and a 128 pixel one would draw at scale 2. The tray is drawn first so the body, whose top edge
// is at y 22 where the tray ends, covers the tray's lower edge.
void Scanner(QPainter& p, int size) {
  const qreal s = size / 64.0;
  p.scale(s, s);
  // Input tray, body, output slot.
  p.setPen(QPen(kDark, 2));
  p.setBrush(QColor(0xE8, 0xEA, 0xED));
  QPainterPath tray;
  tray.moveTo(14, 22);
  tray.lineTo(22, 6);
  tray.lineTo(46, 6);
  tray.lineTo(50, 22);
  p.drawPath(tray);
  QLinearGradient body(0, 20, 0, 56);
  body.setColorAt(0, QColor(0x5B, 0x63, 0x6E));
  body.setColorAt(1, kDark);
  p.setBrush(body);
  p.drawRoundedRect(QRectF(6, 22, 52, 32), 6, 6);
  // The pen is dropped so the slot, the green lamp and the output sheet are plain filled shapes
  // with no outline.
  p.setPen(Qt::NoPen);
  p.setBrush(kOrange);
  p.drawRoundedRect(QRectF(12, 44, 40, 4), 2, 2);
  p.setBrush(kGreen);
  p.drawEllipse(QPointF(48, 30), 2.5, 2.5);
  p.setBrush(QColor(0xF5, 0xF6, 0xF7));
  p.drawRect(QRectF(16, 54, 32, 6));
}

// Works in a 32-unit grid; the gradient is set in grid coordinates, so it runs from corner to
// corner at any scale.
void AppIcon(QPainter& p, int size) {
  const qreal s = size / 32.0;
  p.scale(s, s);
  QLinearGradient g(0, 0, 32, 32);
  g.setColorAt(0, kOrange);
  g.setColorAt(1, kAmber);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawRoundedRect(QRectF(1, 1, 30, 30), 7, 7);
  // A sheet going through the feeder.
  p.setBrush(Qt::white);
  p.drawRect(QRectF(10, 5, 12, 15));
  // The feeder is drawn after the sheet and overlaps it from y 17 to 20, so the sheet looks as if
  // it goes into it.
  p.setBrush(kDark);
  p.drawRoundedRect(QRectF(5, 17, 22, 9), 3, 3);
}

// The plug of the host's connector strip: a cable coming in from the left
// into a USB-style plug.
void Connector(QPainter& p, int width, int height) {
  // No scaling here: every x is a fraction of width. For the 96 by 40 image the cable ends at
  // 43.2, the housing spans 43.2 to 72, and the metal tip spans 72 to 91.2, all centred on y 20.
  const qreal mid = height / 2.0;
  p.setPen(QPen(QColor(0x4A, 0x2A, 0x10), 5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(0, mid), QPointF(width * 0.45, mid));
  QLinearGradient housing(0, mid - 9, 0, mid + 9);
  housing.setColorAt(0, QColor(0xFA, 0xFA, 0xFA));
  housing.setColorAt(1, QColor(0xB8, 0xBC, 0xC2));
  p.setPen(QPen(kDark, 1.5));
  p.setBrush(housing);
  p.drawRoundedRect(QRectF(width * 0.45, mid - 9, width * 0.3, 18), 3, 3);
  p.setBrush(QColor(0xD0, 0xD3, 0xD8));
  p.drawRect(QRectF(width * 0.75, mid - 6, width * 0.2, 12));
  p.setPen(Qt::NoPen);
  p.setBrush(kDark);
  p.drawRect(QRectF(width * 0.79, mid - 3, width * 0.04, 2.5));
  p.drawRect(QRectF(width * 0.87, mid - 3, width * 0.04, 2.5));
}

void Logo(QPainter& p, int size) {
  const qreal s = size / 48.0;
  p.scale(s, s);
  p.setPen(Qt::NoPen);
  p.setBrush(kOrange);
  p.drawEllipse(QRectF(2, 2, 44, 44));
  p.setBrush(Qt::white);
  // A stylised Q: a ring with a tail.
  QPainterPath ring;
  // Both circles sit in one path, whose default odd-even fill leaves the inner circle unfilled, so
  // only a ring is painted.
  ring.addEllipse(QRectF(11, 11, 26, 26));
  ring.addEllipse(QRectF(17, 17, 14, 14));
  p.drawPath(ring);
  p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(29, 29), QPointF(37, 37));
}

// The size is ignored: the tick is drawn in plain 16 pixel coordinates, which fit the 16 pixel
// images the table gives it.
void SetIcon(QPainter& p, int) {
  p.setPen(QPen(kGreen, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath tick;
  tick.moveTo(3, 8.5);
  tick.lineTo(6.5, 12);
  tick.lineTo(13, 4);
  p.drawPath(tick);
}

void ResetIcon(QPainter& p, int) {
  p.setPen(QPen(kOrange, 2.2, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree. The arc starts at 90 degrees (the top) and
  // runs 270 degrees counter-clockwise, leaving the top-right quarter open; the arrow head then
  // sits at the arc's top end.
  p.drawArc(QRectF(3, 3, 10, 10), 90 * 16, 270 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(kOrange);
  QPainterPath head;
  head.moveTo(8, 0.5);
  head.lineTo(12, 3);
  head.lineTo(8, 5.5);
  p.drawPath(head);
}

void Threshold(QPainter& p, int, bool high) {
  p.setPen(Qt::NoPen);
  // Four bars, 3, 6, 9 and 12 units high, with left edges 4 units apart, all standing on y 15. The
  // low picture lights only the first bar; the high one lights all four.
  for (int i = 0; i < 4; ++i) {
    const bool lit = high || i == 0;
    p.setBrush(lit ? kDark : QColor(0xC8, 0xCC, 0xD1));
    const qreal h = 3 + i * 3;
    p.drawRect(QRectF(1 + i * 4, 15 - h, 3, h));
  }
}

// A page with lines of "text" turned to the imprinter orientation; stacked
// variants carry two blocks.
void Orientation(QPainter& p, int, bool down, bool stacked) {
  p.setPen(QPen(kDark, 1));
  p.setBrush(Qt::white);
  p.drawRect(QRectF(6.5, 2.5, 19, 27));
  // Turns the drawing about (16, 16), the centre of the page frame, by translating there, rotating
  // and translating back. The frame is drawn before the turn, so only the arrow and the lines are
  // flipped and they stay inside the frame.
  if (down) {
    p.translate(16, 16);
    p.rotate(180);
    p.translate(-16, -16);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(kOrange);
  QPainterPath arrow;
  arrow.moveTo(16, 6);
  arrow.lineTo(21, 12);
  arrow.lineTo(11, 12);
  p.drawPath(arrow);
  p.setBrush(kDark);
  const int blocks = stacked ? 2 : 1;
  for (int b = 0; b < blocks; ++b) {
    // The second block starts 7 units lower, so its lines lie at y 22 and 25 under the first
    // block's lines at 15 and 18.
    const qreal top = 15 + b * 7;
    p.drawRect(QRectF(10, top, 12, 2));
    p.drawRect(QRectF(10, top + 3, 8, 2));
  }
}

void UpArrow(QPainter& p, int) {
  p.setPen(Qt::NoPen);
  p.setBrush(kDark);
  QPainterPath arrow;
  arrow.moveTo(8, 3);
  arrow.lineTo(13, 9);
  arrow.lineTo(3, 9);
  p.drawPath(arrow);
  p.drawRect(QRectF(6.5, 9, 3, 4));
}

void Magnifier(QPainter& p, int, bool plus) {
  p.setPen(QPen(kDark, 1.8));
  p.setBrush(QColor(0xE6, 0xF0, 0xFA));
  p.drawEllipse(QRectF(1.5, 1.5, 10, 10));
  p.setPen(QPen(kDark, 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(10.5, 10.5), QPointF(14, 14));
  p.setPen(QPen(kOrange, 1.6));
  p.drawLine(QPointF(4, 6.5), QPointF(9, 6.5));
  // The minus picture keeps only the horizontal bar; the plus picture adds the vertical one across
  // it.
  if (plus) p.drawLine(QPointF(6.5, 4), QPointF(6.5, 9));
}

// One output file. draw receives the width as its size argument, which the square pictures use as
// their edge length.
struct Picture {
  const char* file;
  int width, height;
  std::function<void(QPainter&, int)> draw;
};

}  // namespace

int main(int argc, char** argv) {
  fvp::cmdline::CommandLine line("fv_cfg_draw_images", {}, {}, "OUTPUT_DIR");
  // Exactly one operand is required. A status of zero or more ends the program with that status; a
  // negative one lets it go on to draw.
  if (const int status = line.Conclude(line.Parse(argc, argv), argc, 1, 1); status >= 0) return status;
  const QString out = QString::fromLocal8Bit(argv[line.Next()]);
  // Missing parent directories are created. A failure is not checked here and shows up at the
  // first save.
  QDir().mkpath(out);
  const Picture pictures[] = {
      {"Scanner.png", 64, 64, Scanner},
      {"AppIcon2.png", 32, 32, AppIcon},
      {"QKConnector.png", 96, 40, [](QPainter& p, int) { Connector(p, 96, 40); }},
      {"QKLogo.png", 48, 48, Logo},
      {"Set.png", 16, 16, SetIcon},
      {"Reset.png", 16, 16, ResetIcon},
      {"ThresholdLow.png", 16, 16, [](QPainter& p, int s) { Threshold(p, s, false); }},
      {"ThresholdHigh.png", 16, 16, [](QPainter& p, int s) { Threshold(p, s, true); }},
      {"ImprOrientationUp.png", 32, 32, [](QPainter& p, int s) { Orientation(p, s, false, false); }},
      {"ImprOrientationDown.png", 32, 32, [](QPainter& p, int s) { Orientation(p, s, true, false); }},
      {"ImprOrientationUpStacked.png", 32, 32, [](QPainter& p, int s) { Orientation(p, s, false, true); }},
      {"ImprOrientationDownStacked.png", 32, 32, [](QPainter& p, int s) { Orientation(p, s, true, true); }},
      {"UpArrowShort.png", 16, 16, UpArrow},
      {"magnifier--plus.png", 16, 16, [](QPainter& p, int s) { Magnifier(p, s, true); }},
      {"magnifier--minus.png", 16, 16, [](QPainter& p, int s) { Magnifier(p, s, false); }},
  };
  for (const Picture& picture : pictures) {
    // The image starts fully transparent, so every pixel that no shape covers stays transparent in
    // the PNG.
    QImage image(picture.width, picture.height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      // The painter lives only inside this block: it has to be destroyed, which ends painting on
      // the image, before the image is saved.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      picture.draw(painter, picture.width);
    }
    const QString path = out + QLatin1Char('/') + QLatin1String(picture.file);
    // The first file that cannot be written stops the run with status 1; files written before it
    // stay in place.
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "fv_cfg_draw_images: cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}
