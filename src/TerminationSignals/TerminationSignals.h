#pragma once

// SIGTERM, SIGINT and SIGHUP (log-out, Ctrl-C in the terminal that started us) brought
// into the event loop (TSignalPipe), which tells whoever listens. So the program can end
// the way it ends when the user closes it: stop the running update, close the port, then
// exit.

#include <QObject>

class TTerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; at most one instance at a time.
    explicit TTerminationSignals(QObject* parent = nullptr);
    ~TTerminationSignals() override;

signals:
    void Received(int signalNumber);
};
