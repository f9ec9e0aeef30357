#pragma once

// One run of belvoran-flash: the same image into every named device at the same time,
// each device on a thread of its own; the output is written here, on the main thread.

#include "flash/DeviceResult.h"
#include "flash/JsonReport.h"

#include <QObject>
#include <memory>
#include <vector>

class QThread;
class TFlashJob;
class TFlashView;
class THexFileToInt;

class TFlashRun : public QObject {
    Q_OBJECT
public:
    TFlashRun(std::vector<TDeviceIdentity> devices, std::shared_ptr<const THexFileToInt> image, TFlashView& view,
              bool json, qint64 tickSpeedup);
    ~TFlashRun() override; // waits for every device's thread

    void Start();
    // Stops every update at once (Ctrl-C, SIGTERM, SIGHUP); Done follows when every
    // port is closed.
    void Interrupt();

signals:
    // Every device's update has ended and its port is closed.
    void Done(int exitStatus);

private:
    void OnFinished(std::size_t index, const TDeviceResult& result);

    std::vector<TDeviceIdentity> Devices;
    std::shared_ptr<const THexFileToInt> Image;
    TFlashView& View;
    bool Json;
    qint64 TickSpeedup;
    std::vector<QThread*> Threads;
    std::vector<TFlashJob*> Jobs;
    std::vector<TDeviceResult> Results;
    std::vector<bool> Ended;
    bool Interrupted = false;
};
