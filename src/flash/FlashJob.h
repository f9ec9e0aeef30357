#pragma once

// The update of one device, on a thread of its own. The engine's waits are nested event
// loops: one thread can run only one of them at a time, so each device gets its own
// thread, and on it its own port and engine. The image is shared and only read.

#include "flash/DeviceResult.h"
#include "flash/ObserverRelay.h"
#include "flash/DeviceIdentity.h"

#include <QObject>
#include <QString>
#include <exception>
#include <memory>

class TApdComPort;
class THexFileToInt;

struct TJobSettings {
    qint64 TickSpeedup = 1;       // > 1 runs the port's tick clock that many times fast (tests only)
    qint64 HandshakeLimitMs = -1; // --connect-timeout; below 0 the handshake's tries alone
};

// Why the port of `device` could not be opened, in the command line's words. A device
// this user may not open names the port as given and what to do: where the device's group
// may read and write it, join that group (dialout) and log in again, as the group counts
// only from the next login on; where no group may (root:root 0600), who owns it and that
// the administrator must give access.
QString PortProblem(const TDeviceIdentity& device, const std::exception& e);

class TFlashJob : public QObject {
    Q_OBJECT
public:
    // The update's events are made on `observer` on the thread of `context`.
    TFlashJob(TDeviceIdentity device, std::shared_ptr<const THexFileToInt> image, TJobSettings settings,
              QObject* context, TUpdateObserver& observer);

    // On the job's thread: opens the port, runs the update, closes the port, and emits
    // Finished. The port exists only inside this call.
    void Run();

    // On the job's thread (post it there): stops the update at once; nothing more is sent.
    void Cancel();

signals:
    void Finished(const TDeviceResult& result);

private:
    TDeviceResult Update();

    TDeviceIdentity Device;
    std::shared_ptr<const THexFileToInt> Image;
    TJobSettings Settings;
    TObserverRelay Relay;
    TApdComPort* Port = nullptr; // while Run() runs
    bool CancelRequested = false;
};
