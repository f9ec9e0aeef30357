#pragma once

// The update as the German log lines that the window shows and that the command line
// prints when it is not on a terminal: one observer, one line per event. The texts live
// here alone; every front end that shows one takes it from these functions.

#include "UpdateEngine/UpdateObserver.h"

#include <QString>

class TLogLines : public TUpdateObserver {
public:
    // The lines themselves, for every front end that shows them.
    // The first line of every update, written once the file is loaded.
    static QString ConnectingLine();
    static QString ContactLine();
    static QString NoContactLine();
    static QString BlockAcknowledgedLine(int nextBlock);
    static QString BlockNotAcknowledgedLine(int nextBlock);
    static QString SumLine(int sum);
    static QString ChecksumMatchedLine();
    static QString ChecksumWrongLine(); // also when no checksum came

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
