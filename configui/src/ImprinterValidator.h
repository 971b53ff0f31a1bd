// The characters an imprinter template may hold: printable ASCII (space to
// "~") without the backtick. It never repairs: a text is Acceptable or
// Invalid; the template's edit handler repairs it.
#pragma once

#include <QValidator>

class ImprinterValidator : public QValidator {
  Q_OBJECT

 public:
  explicit ImprinterValidator(QObject* parent = nullptr) : QValidator(parent) {}
  static bool IsAccepted(QChar c) {
    return c.unicode() >= 0x20 && c.unicode() <= 0x7E && c.unicode() != 0x60;
  }
  State validate(QString& input, int& pos) const override;
};
