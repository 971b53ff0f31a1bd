// The imprinter template's character rule, applied to the whole text.
#include "ImprinterValidator.h"

QValidator::State ImprinterValidator::validate(QString& input, int&) const {
  for (const QChar c : input)
    if (!IsAccepted(c)) return Invalid;
  return Acceptable;
}
