#pragma once

// Answers the next modal dialog of type T from a polling timer, the way a user would.

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <functional>

template <typename T>
void WhenModalShown(std::function<void(T*)> act, int timeoutMs = 10000)
{
    auto* timer = new QTimer();
    auto* waited = new int(0);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, waited, act, timeoutMs] {
        *waited += 5;
        T* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog && *waited < timeoutMs)
            return;
        timer->stop();
        timer->deleteLater();
        delete waited;
        if (dialog)
            act(dialog);
    });
    timer->start();
}
