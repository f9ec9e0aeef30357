#include "FlashJob.h"

#include "AdPort/ComPortErrors.h"
#include "AdPort/TApdComPort.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/UpdateEngine.h"

#include <QElapsedTimer>

TFlashJob::TFlashJob(QString devicePath, std::shared_ptr<const THexFileToInt> image, qint64 tickSpeedup,
                     QObject* context, TUpdateObserver& observer)
    : DevicePath(std::move(devicePath)), Image(std::move(image)), TickSpeedup(tickSpeedup), Relay(context, observer)
{
}

void TFlashJob::Cancel()
{
    CancelRequested = true;
    if (Port)
        Port->CancelWaits();
}

void TFlashJob::Run()
{
    QElapsedTimer timer;
    timer.start();
    TDeviceResult result = Update();
    result.Seconds = timer.nsecsElapsed() / 1e9;
    emit Finished(result);
}

TDeviceResult TFlashJob::Update()
{
    TDeviceResult result;
    if (CancelRequested)
        return result; // cancelled before anything was opened
    // The port is made, used and destroyed (closed, unlocked) on this thread.
    TApdComPort port;
    TPortTable table;
    table.Set(1, DevicePath);
    port.SetPortTable(table);
    port.SetComNumber(1);
    port.SetPromptForPort(false); // never a dialog; and there is none to show
    if (TickSpeedup > 1)
        port.SetTickClock(std::make_shared<TFastTickClock>(TickSpeedup));
    bool opened = false;
    connect(&port, &TApdComPort::Opened, this, [&opened] { opened = true; });

    TUpdateEngine engine(port, *Image, Relay);
    Port = &port;
    struct Forget {
        TApdComPort*& port;
        ~Forget() { port = nullptr; }
    } forget{Port};
    try {
        result.Outcome = engine.Run();
    } catch (const std::exception& e) {
        result.Kind = opened ? TDeviceResult::TKind::Error : TDeviceResult::TKind::PortNotOpened;
        result.Message = QString::fromLocal8Bit(e.what());
    }
    result.BlocksAcknowledged = engine.BlocksAcknowledged();
    result.Sum = engine.Sum();
    return result;
}
