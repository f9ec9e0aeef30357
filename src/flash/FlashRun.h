#pragma once

// One run of belvoran-flash: the same image into every named device at the same time,
// each device on a thread of its own; the output is written here, on the main thread.

#include "flash/DeviceResult.h"
#include "flash/JsonReport.h"
#include "flash/FlashJob.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThread;
class TFlashView;
class THexFileToInt;

struct TRunDevice {
    TDeviceIdentity Device;
    // Set when the device's update cannot begin (its port does not exist): it is
    // reported as ended so, and no thread is started for it.
    std::optional<TDeviceResult> EndedBefore;
    // The unit's own copy of the image (its serial number written in); null: the run's.
    std::shared_ptr<const THexFileToInt> Image;
    int Attempt = 1; // of the unit with its number
    // Called on the main thread when the block holding the unit's number (FieldBlock)
    // has gone to the line; none without a number.
    int FieldBlock = -1;
    std::function<void()> FieldOnLine;
};

class TFlashRun : public QObject {
    Q_OBJECT
public:
    // onReport is called for every device the moment its update ends.
    TFlashRun(std::vector<TRunDevice> devices, std::shared_ptr<const THexFileToInt> image, TFlashView& view,
              TJobSettings settings, std::function<void(const TDeviceReport&)> onReport);
    ~TFlashRun() override; // waits for every device's thread

    void Start();
    // Stops every update at once (Ctrl-C, SIGTERM, SIGHUP); Done follows when every
    // port is closed.
    void Interrupt();
    bool WasInterrupted() const { return Interrupted; }

    // Every device's report, in the order the devices were given (complete after Done).
    const std::vector<TDeviceReport>& Reports() const { return FReports; }

signals:
    // Every device's update has ended and its port is closed.
    void Done(int exitStatus);

private:
    void OnFinished(std::size_t index, const TDeviceResult& result);

    std::vector<TRunDevice> Devices;
    std::shared_ptr<const THexFileToInt> Image;
    TFlashView& View;
    TJobSettings Settings;
    std::function<void(const TDeviceReport&)> OnReport;
    std::vector<QThread*> Threads;
    std::vector<TFlashJob*> Jobs; // null for a device that ended before
    std::vector<std::unique_ptr<TUpdateObserver>> Watches; // between a numbered unit's job and the view
    std::vector<TDeviceReport> FReports;
    std::vector<bool> Ended;
    bool Interrupted = false;
};
