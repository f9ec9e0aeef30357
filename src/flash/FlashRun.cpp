#include "FlashRun.h"

#include "ExitStatus.h"
#include "FlashJob.h"
#include "FlashView.h"

#include <QThread>
#include <algorithm>
#include <cstdio>

TFlashRun::TFlashRun(std::vector<TDeviceIdentity> devices, std::shared_ptr<const THexFileToInt> image,
                     TFlashView& view, bool json, qint64 tickSpeedup)
    : Devices(std::move(devices)), Image(std::move(image)), View(view), Json(json), TickSpeedup(tickSpeedup),
      Results(Devices.size()), Ended(Devices.size(), false)
{
    qRegisterMetaType<TDeviceResult>();
}

TFlashRun::~TFlashRun()
{
    for (TFlashJob* job : Jobs)
        QMetaObject::invokeMethod(job, [job] { job->Cancel(); }, Qt::QueuedConnection);
    for (QThread* thread : Threads) {
        thread->wait();
        delete thread;
    }
    for (TFlashJob* job : Jobs)
        delete job; // its thread has ended
}

void TFlashRun::Start()
{
    QStringList ports;
    for (const TDeviceIdentity& device : Devices)
        ports << device.Port;
    View.Started(ports);
    for (std::size_t i = 0; i < Devices.size(); ++i) {
        auto* job = new TFlashJob(Devices[i].DevicePath, Image, TickSpeedup, this, View.Observer(static_cast<int>(i)));
        // The thread runs the update and ends; the engine's waits run the thread's events
        // (a cancellation among them) in their own loops.
        QThread* thread = QThread::create([job] { job->Run(); });
        job->moveToThread(thread);
        connect(job, &TFlashJob::Finished, this, [this, i](const TDeviceResult& result) { OnFinished(i, result); });
        Threads.push_back(thread);
        Jobs.push_back(job);
    }
    for (QThread* thread : Threads)
        thread->start();
}

void TFlashRun::Interrupt()
{
    if (Interrupted)
        return;
    Interrupted = true;
    // Each port is stopped on its own thread, inside the wait that the engine runs there.
    for (std::size_t i = 0; i < Jobs.size(); ++i)
        if (!Ended[i]) {
            TFlashJob* job = Jobs[i];
            QMetaObject::invokeMethod(job, [job] { job->Cancel(); }, Qt::QueuedConnection);
        }
}

void TFlashRun::OnFinished(std::size_t index, const TDeviceResult& result)
{
    Results[index] = result;
    Ended[index] = true;
    View.Finished(static_cast<int>(index), result);
    if (Json) {
        const QByteArray report = JsonReport(Devices[index], result);
        std::fwrite(report.constData(), 1, static_cast<std::size_t>(report.size()), stdout);
        std::fflush(stdout);
    }
    if (std::all_of(Ended.begin(), Ended.end(), [](bool ended) { return ended; })) {
        for (QThread* thread : Threads)
            thread->wait(); // the ports are closed when the threads have ended
        emit Done(ExitStatus::OfRun(Results, Interrupted));
    }
}
