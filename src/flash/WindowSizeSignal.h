#pragma once

// SIGWINCH into the event loop (TSignalPipe): the terminal was resized, so that the live
// rows are redrawn at the new width at once.

#include <QObject>

class TWindowSizeSignal : public QObject {
    Q_OBJECT
public:
    // Installs the handler; at most one instance at a time.
    explicit TWindowSizeSignal(QObject* parent = nullptr);

signals:
    void Resized();
};
