#pragma once

// SIGWINCH into the event loop: the terminal was resized. The handler only writes a byte
// to a socket pair; the loop reads it and tells whoever listens, so that the live rows
// are redrawn at the new width at once.

#include <QObject>

class QSocketNotifier;

class TWindowSizeSignal : public QObject {
    Q_OBJECT
public:
    // Installs the handler; at most one instance at a time.
    explicit TWindowSizeSignal(QObject* parent = nullptr);
    ~TWindowSizeSignal() override;

signals:
    void Resized();

private:
    QSocketNotifier* Notifier = nullptr;
};
