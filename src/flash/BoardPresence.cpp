#include "flash/BoardPresence.h"

#include "ComPort/TApdComPort.h"
#include "ComPort/TickClock.h"

#include <QElapsedTimer>
#include <QThread>
#include <exception>

TBoardPresence::TBoardPresence(QString devicePath, TJobSettings settings)
    : DevicePath(std::move(devicePath)), Settings(settings)
{
}

TBoardPresence::~TBoardPresence()
{
    Stopping = true;
    if (Thread) {
        Thread->wait();
        delete Thread;
    }
}

void TBoardPresence::Start()
{
    Thread = QThread::create([this] { Watch(); });
    Thread->start();
}

void TBoardPresence::Watch()
{
    bool gone = false;
    {
        // Made, used and closed on this thread, as an update's port.
        TApdComPort port;
        port.SetDevice(DevicePath);
        port.SetPromptForPort(false);
        if (Settings.TickSpeedup > 1)
            port.SetTickClock(std::make_shared<TFastTickClock>(Settings.TickSpeedup));
        try {
            port.SetOpen(true);
            QElapsedTimer silent;
            silent.start();
            // Each call waits one tick, so a stop is seen within a try's time.
            while (!Stopping && !port.DeviceGone()) {
                port.PutString("US");
                if (port.WaitForString("OK", 1, true, true))
                    silent.restart();
                else if (silent.elapsed() >= GoneMs)
                    break;
            }
            gone = !Stopping;
        } catch (const std::exception&) {
            gone = !Stopping; // the port went away or cannot be opened: no board to wait for
        }
    }
    if (gone)
        QMetaObject::invokeMethod(this, [this] { emit Gone(); }, Qt::QueuedConnection);
}
