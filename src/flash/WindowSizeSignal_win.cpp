#include "flash/WindowSizeSignal.h"

#include "flash/TerminalRows.h"

#include <QTimer>
#include <memory>

// Windows sends no signal when the console is resized: its size is looked at twice a
// second, and a change is told as a resize.
TWindowSizeSignal::TWindowSizeSignal(QObject* parent) : QObject(parent)
{
    auto* timer = new QTimer(this);
    timer->setInterval(500);
    auto last = std::make_shared<QSize>(TerminalRows::Size(stdout));
    connect(timer, &QTimer::timeout, this, [this, last] {
        const QSize now = TerminalRows::Size(stdout);
        if (now != *last) {
            *last = now;
            emit Resized();
        }
    });
    timer->start();
}

