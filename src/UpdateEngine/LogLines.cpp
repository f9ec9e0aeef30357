#include "LogLines.h"

void TLogLines::ContactMade() { WriteLine(QStringLiteral("Verbindung mit Belvoran")); }

void TLogLines::NoContact() { WriteLine(QStringLiteral("TimeOut, keine Verbindung")); }

void TLogLines::BlockAcknowledged(int nextBlock, int) { WriteLine(QString::asprintf("Sektor %03d OK", nextBlock)); }

void TLogLines::BlockNotAcknowledged(int nextBlock) { WriteLine(QString::asprintf("Sektor %03d FEHLER", nextBlock)); }

void TLogLines::SumComputed(int sum) { WriteLine(QString::number(sum)); }

void TLogLines::ChecksumMatched() { WriteLine(QStringLiteral("Prüfsumme OK")); }

void TLogLines::ChecksumWrong(int) { WriteLine(QStringLiteral("Prüfsumme Fehler")); }

void TLogLines::ChecksumMissing() { WriteLine(QStringLiteral("Prüfsumme Fehler")); }
