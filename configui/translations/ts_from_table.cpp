// Writes one language's Qt message catalogue source (.ts) from a table of
// translations, for lrelease:  fv_cfg_ts_from_table TABLE LANGUAGE OUTPUT.ts
//
// The table is UTF-8, one message per line, fields separated by tabs:
//   context  source  <one column per language>
// Its first line starting with "#" names the columns ("#context source de
// es ..."); other lines starting with "#" and empty lines are comments.
// Fields take \n, \t and \\ escapes. A language without a column (English,
// the source language) gets a catalogue without messages.
#include <QFile>
#include <QMap>
#include <QStringList>
#include <QTextStream>
#include <QXmlStreamWriter>
#include <cstdio>

#include "platform/cmdline.h"

namespace {

QString Unescape(const QString& field) {
  QString out;
  out.reserve(field.size());
  for (qsizetype i = 0; i < field.size(); ++i) {
    if (field[i] == QLatin1Char('\\') && i + 1 < field.size()) {
      const QChar next = field[++i];
      out += next == QLatin1Char('n') ? QChar(u'\n') : next == QLatin1Char('t') ? QChar(u'\t') : next;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fvp::cmdline::CommandLine line("fv_cfg_ts_from_table", {}, {}, "TABLE LANGUAGE OUTPUT.ts");
  if (const int status = line.Conclude(line.Parse(argc, argv), argc, 3, 3); status >= 0) return status;
  argv += line.Next() - 1;  // argv[1] to argv[3]: the operands
  QFile table(QString::fromLocal8Bit(argv[1]));
  if (!table.open(QIODevice::ReadOnly | QIODevice::Text)) {
    std::fprintf(stderr, "fv_cfg_ts_from_table: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString language = QString::fromLatin1(argv[2]);
  QTextStream in(&table);
  in.setEncoding(QStringConverter::Utf8);

  int column = -1;
  bool header = false;
  int lineNumber = 0;
  QMap<QString, QList<QPair<QString, QString>>> contexts;  // context -> (source, translation), in order
  QStringList contextOrder;
  while (!in.atEnd()) {
    const QString line = in.readLine();
    ++lineNumber;
    if (line.trimmed().isEmpty()) continue;
    if (line.startsWith(QLatin1Char('#'))) {
      if (!header) {
        const QStringList names = line.mid(1).split(QLatin1Char('\t'));
        column = static_cast<int>(names.indexOf(language));
        header = true;
      }
      continue;
    }
    const QStringList fields = line.split(QLatin1Char('\t'));
    if (fields.size() < 2) {
      std::fprintf(stderr, "%s:%d: a message needs a context and a source text\n", argv[1], lineNumber);
      return 1;
    }
    if (column < 0) continue;
    if (column >= fields.size() || fields[column].isEmpty()) {
      std::fprintf(stderr, "%s:%d: no %s translation\n", argv[1], lineNumber, argv[2]);
      return 1;
    }
    const QString context = fields[0];
    if (!contexts.contains(context)) contextOrder << context;
    contexts[context].append({Unescape(fields[1]), Unescape(fields[column])});
  }

  QFile out(QString::fromLocal8Bit(argv[3]));
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    std::fprintf(stderr, "fv_cfg_ts_from_table: cannot write %s\n", argv[3]);
    return 1;
  }
  QXmlStreamWriter xml(&out);
  xml.setAutoFormatting(true);
  xml.writeStartDocument();
  xml.writeDTD(QStringLiteral("<!DOCTYPE TS>"));
  xml.writeStartElement(QStringLiteral("TS"));
  xml.writeAttribute(QStringLiteral("version"), QStringLiteral("2.1"));
  xml.writeAttribute(QStringLiteral("language"), language);
  for (const QString& context : contextOrder) {
    xml.writeStartElement(QStringLiteral("context"));
    xml.writeTextElement(QStringLiteral("name"), context);
    for (const auto& [source, translation] : contexts[context]) {
      xml.writeStartElement(QStringLiteral("message"));
      xml.writeTextElement(QStringLiteral("source"), source);
      xml.writeTextElement(QStringLiteral("translation"), translation);
      xml.writeEndElement();
    }
    xml.writeEndElement();
  }
  xml.writeEndElement();
  xml.writeEndDocument();
  return out.error() == QFileDevice::NoError ? 0 : 1;
}
