/*
 * Turns update events into German log lines: the static functions build the texts, and the event
 * handlers pass them to WriteLine, which a subclass supplies. No state is kept, so the lines come
 * out in the order of the events.
 */
#include "LogLines.h"

QString TLogLines::ConnectingLine() { return QStringLiteral("Verbindungsaufnahme"); }

QString TLogLines::ContactLine() { return QStringLiteral("Verbindung mit Belvoran"); }

QString TLogLines::NoContactLine() { return QStringLiteral("TimeOut, keine Verbindung"); }

// Three digits with leading zeros: once block 4 is acknowledged and block 5 is sent, the engine
// passes 5 and the line reads "Sektor 005 OK".
QString TLogLines::BlockAcknowledgedLine(int nextBlock) { return QString::asprintf("Sektor %03d OK", nextBlock); }

QString TLogLines::BlockNotAcknowledgedLine(int nextBlock) { return QString::asprintf("Sektor %03d FEHLER", nextBlock); }

QString TLogLines::SumLine(int sum) { return QString::number(sum); }

QString TLogLines::ChecksumMatchedLine() { return QStringLiteral("Prüfsumme OK"); }

QString TLogLines::ChecksumWrongLine() { return QStringLiteral("Prüfsumme Fehler"); }

void TLogLines::ContactMade() { WriteLine(ContactLine()); }

void TLogLines::NoContact() { WriteLine(NoContactLine()); }

void TLogLines::BlockAcknowledged(int nextBlock, int) { WriteLine(BlockAcknowledgedLine(nextBlock)); }

void TLogLines::BlockNotAcknowledged(int nextBlock) { WriteLine(BlockNotAcknowledgedLine(nextBlock)); }

void TLogLines::SumComputed(int sum) { WriteLine(SumLine(sum)); }

void TLogLines::ChecksumMatched() { WriteLine(ChecksumMatchedLine()); }

void TLogLines::ChecksumWrong(int) { WriteLine(ChecksumWrongLine()); }

void TLogLines::ChecksumMissing() { WriteLine(ChecksumWrongLine()); }
