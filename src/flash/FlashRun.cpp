#include "flash/FlashRun.h"

#include "flash/ExitStatus.h"
#include "flash/FieldWatch.h"
#include "flash/FlashJob.h"
#include "flash/FlashView.h"
#include "flash/OutputStreams.h"

#include <QThread>
#include <algorithm>

TFlashRun::TFlashRun(std::vector<TRunDevice> devices, std::shared_ptr<const THexFileToInt> image, TFlashView& view,
                     TJobSettings settings, std::function<void(const TDeviceReport&)> onReport)
    : Devices(std::move(devices)), Image(std::move(image)), View(view), Settings(settings),
      OnReport(std::move(onReport)), FReports(Devices.size()), Ended(Devices.size(), false)
{
    qRegisterMetaType<TDeviceResult>();
    for (std::size_t i = 0; i < Devices.size(); ++i) {
        FReports[i].Device = Devices[i].Device;
        FReports[i].Attempt = Devices[i].Attempt;
    }
}

TFlashRun::~TFlashRun()
{
    for (TFlashJob* job : Jobs)
        if (job)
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
    std::vector<TDeviceIdentity> identities;
    for (const TRunDevice& device : Devices)
        identities.push_back(device.Device);
    View.Started(identities);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (std::size_t i = 0; i < Devices.size(); ++i) {
        FReports[i].Started = now;
        if (Devices[i].EndedBefore) {
            Jobs.push_back(nullptr);
            continue;
        }
        // A unit with a serial number has its own copy of the image.
        const std::shared_ptr<const THexFileToInt> image = Devices[i].Image ? Devices[i].Image : Image;
        TUpdateObserver* observer = &View.Observer(static_cast<int>(i));
        if (Devices[i].FieldOnLine) {
            Watches.push_back(std::make_unique<TFieldWatch>(*observer, Devices[i].FieldBlock, Devices[i].FieldOnLine));
            observer = Watches.back().get();
        }
        auto* job = new TFlashJob(Devices[i].Device, image, Settings, this, *observer);
        // The thread runs the update and ends; the engine's waits run the thread's events
        // (a cancellation among them) in their own loops.
        QThread* thread = QThread::create([job] { job->Run(); });
        job->moveToThread(thread);
        // Queued to this thread, behind the update's events: the output is written here.
        connect(job, &TFlashJob::Finished, this, [this, i](const TDeviceResult& result) { OnFinished(i, result); });
        Threads.push_back(thread);
        Jobs.push_back(job);
    }
    for (QThread* thread : Threads)
        thread->start();
    for (std::size_t i = 0; i < Devices.size(); ++i)
        if (Devices[i].EndedBefore) {
            const TDeviceResult result = *Devices[i].EndedBefore;
            QMetaObject::invokeMethod(this, [this, i, result] { OnFinished(i, result); }, Qt::QueuedConnection);
        }
}

void TFlashRun::Interrupt()
{
    if (Interrupted)
        return;
    Interrupted = true;
    // Each port is stopped on its own thread, inside the wait that the engine runs there.
    for (std::size_t i = 0; i < Jobs.size(); ++i)
        if (!Ended[i] && Jobs[i]) {
            TFlashJob* job = Jobs[i];
            QMetaObject::invokeMethod(job, [job] { job->Cancel(); }, Qt::QueuedConnection);
        }
}

void TFlashRun::OnFinished(std::size_t index, const TDeviceResult& result)
{
    FReports[index].Result = result;
    Ended[index] = true;
    View.Finished(static_cast<int>(index), result);
    if (OnReport)
        OnReport(FReports[index]);
    if (std::all_of(Ended.begin(), Ended.end(), [](bool ended) { return ended; })) {
        for (QThread* thread : Threads)
            thread->wait(); // the ports are closed when the threads have ended
        std::vector<TDeviceResult> results;
        for (const TDeviceReport& report : FReports)
            results.push_back(report.Result);
        emit Done(ExitStatus::OfRun(results, Interrupted));
    }
}
