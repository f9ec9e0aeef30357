#pragma once

// Signals into the event loop: the handler only writes the signal's number to a socket
// pair (the one thing a handler may safely do), and the loop reads it and tells whoever
// listens. The termination signals and the terminal's resize both come in this way.
// POSIX only (SignalPipe_unix.cpp).

#include <QObject>
#include <initializer_list>
#include <vector>

class QSocketNotifier;

class TSignalPipe : public QObject {
    Q_OBJECT
public:
    // Installs the handlers of these signals; a signal has one pipe at a time.
    TSignalPipe(std::initializer_list<int> signalNumbers, QObject* parent = nullptr);
    // Puts back the default handlers.
    ~TSignalPipe() override;

signals:
    void Received(int signalNumber);

private:
    void OnReadable();

    std::vector<int> Signals;
    int Pair[2] = {-1, -1}; // [0] written by the handler, [1] read by the loop
    QSocketNotifier* Notifier = nullptr;
};
