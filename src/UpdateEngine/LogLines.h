#pragma once

// The update as the German log lines that the window shows and that the command line
// prints when it is not on a terminal: one observer, one line per event. The texts live
// here alone; every front end that shows one takes it from these functions.

#include "UpdateObserver.h"

#include <QString>

class TLogLines : public TUpdateObserver {
public:
    // The first line of every update, written once the file is loaded.
    static QString ConnectingLine() { return QStringLiteral("Verbindungsaufnahme"); }
    static QString ContactMadeLine() { return QStringLiteral("Verbindung mit Belvoran"); }
    static QString NoContactLine() { return QStringLiteral("TimeOut, keine Verbindung"); }
    static QString BlockAcknowledgedLine(int nextBlock) { return QString::asprintf("Sektor %03d OK", nextBlock); }
    static QString BlockNotAcknowledgedLine(int nextBlock) { return QString::asprintf("Sektor %03d FEHLER", nextBlock); }
    static QString SumLine(int sum) { return QString::number(sum); }
    static QString ChecksumOkLine() { return QStringLiteral("Prüfsumme OK"); }
    // A wrong checksum and a missing one read the same in the log.
    static QString ChecksumErrorLine() { return QStringLiteral("Prüfsumme Fehler"); }

    void ContactMade() override;
    void NoContact() override;
    void BlockAcknowledged(int nextBlock, int blocksDone) override;
    void BlockNotAcknowledged(int nextBlock) override;
    void SumComputed(int sum) override;
    void ChecksumMatched() override;
    void ChecksumWrong(int receivedByte) override;
    void ChecksumMissing() override;

protected:
    virtual void WriteLine(const QString& line) = 0;
};
