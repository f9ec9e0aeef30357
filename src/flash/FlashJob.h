#pragma once

// The update of one device, on a thread of its own. The engine's waits are nested event
// loops: one thread can run only one of them at a time, so each device gets its own
// thread, and on it its own port and engine. The image is shared and only read.

#include "DeviceResult.h"
#include "ObserverRelay.h"

#include <QObject>
#include <QString>
#include <memory>

class TApdComPort;
class THexFileToInt;

class TFlashJob : public QObject {
    Q_OBJECT
public:
    // tickSpeedup > 1 runs the port's tick clock that many times fast (tests only). The
    // update's events are made on `observer` on the thread of `context`.
    TFlashJob(QString devicePath, std::shared_ptr<const THexFileToInt> image, qint64 tickSpeedup, QObject* context,
              TUpdateObserver& observer);

    // On the job's thread: opens the port, runs the update, closes the port, and emits
    // Finished. The port exists only inside this call.
    void Run();

    // On the job's thread (post it there): stops the update at once; nothing more is sent.
    void Cancel();

signals:
    void Finished(const TDeviceResult& result);

private:
    TDeviceResult Update();

    QString DevicePath;
    std::shared_ptr<const THexFileToInt> Image;
    qint64 TickSpeedup;
    TObserverRelay Relay;
    TApdComPort* Port = nullptr; // while Run() runs
    bool CancelRequested = false;
};
