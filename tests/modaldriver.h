#pragma once

// Answers the next modal dialog of type T from a polling timer, the way a user would.
// Returns the poller; it deletes itself once it acted or gave up after timeoutMs.

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <functional>

template <typename T>
QPointer<QTimer> WhenModalShown(std::function<void(T*)> act, int timeoutMs = 10000)
{
    auto* timer = new QTimer();
    QElapsedTimer clock;
    clock.start();
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, clock, act, timeoutMs] {
        T* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog && clock.elapsed() < timeoutMs)
            return;
        timer->stop();
        timer->deleteLater();
        if (dialog)
            act(dialog);
    });
    timer->start();
    return timer;
}
