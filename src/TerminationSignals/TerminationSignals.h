#pragma once

// SIGTERM, SIGINT and SIGHUP (log-out, Ctrl-C in the terminal that started us) brought
// into the event loop: the handler only writes a byte to a socket pair, and the loop
// reads it and tells whoever listens. So the program can end the way it ends when the
// user closes it: stop the running update, close the port, then exit.

#include <QObject>

class QSocketNotifier;

class TTerminationSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers; at most one instance at a time.
    explicit TTerminationSignals(QObject* parent = nullptr);
    ~TTerminationSignals() override;

signals:
    void Received(int signalNumber);

private:
    void OnReadable();

    QSocketNotifier* Notifier = nullptr;
};
