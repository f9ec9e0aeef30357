#pragma once

// A fixture's board after its verdict: is it still there? The adapter stays in the
// fixture, so nothing appears or goes on the system's side when a board is taken out:
// only the line tells. The board is called as the handshake calls it ("US" each try);
// while it answers it is the same board, and it is left alone (never flashed twice);
// once it has answered none of the calls for GoneMs it is gone (taken out, or switched
// off), and the slot is free for the next one. A board that answers no calls after its
// update (it runs its firmware, or waits for the start command) is gone after GoneMs too;
// it is not flashed again unless it answers again later, as a board put back in does.
//
// The calls run on a thread of their own, as an update's waits do (nested event loops).

#include "flash/FlashJob.h"

#include <QObject>
#include <QString>
#include <atomic>

class QThread;

class TBoardPresence : public QObject {
    Q_OBJECT
public:
    // Long enough that a board still there answers (it does within a try or two), short
    // against the time an operator takes to change boards.
    static constexpr int GoneMs = 2000;

    TBoardPresence(QString devicePath, TJobSettings settings);
    ~TBoardPresence() override; // stops calling and waits for the port to be closed

    void Start();

signals:
    // Silent for GoneMs, or the port went away or could not be opened; its port is closed.
    void Gone();

private:
    void Watch();

    QString DevicePath;
    TJobSettings Settings;
    QThread* Thread = nullptr;
    std::atomic<bool> Stopping{false};
};
