#pragma once

// Carries what an engine tells its observer from the device's thread to the main thread,
// where all output is written: each call is posted, as a closure with its arguments, to
// the main thread's queue and made there on the real observer. Posted from one thread to
// one thread, the calls keep their order, and the job's Finished signal comes after them.

#include "UpdateEngine/UpdateObserver.h"

#include <QObject>

class TObserverRelay : public TUpdateObserver {
public:
    // context: an object of the main thread; calls still queued when it is destroyed are
    // dropped. target: the observer there.
    TObserverRelay(QObject* context, TUpdateObserver& target) : Context(context), Target(target) {}

    void ContactMade() override { Forward(&TUpdateObserver::ContactMade); }
    void NoContact() override { Forward(&TUpdateObserver::NoContact); }
    void TransferStarted() override { Forward(&TUpdateObserver::TransferStarted); }
    void BlockAcknowledged(int nextBlock, int blocksDone) override
    {
        Forward(&TUpdateObserver::BlockAcknowledged, nextBlock, blocksDone);
    }
    void BlockNotAcknowledged(int nextBlock) override { Forward(&TUpdateObserver::BlockNotAcknowledged, nextBlock); }
    void SumComputed(int sum) override { Forward(&TUpdateObserver::SumComputed, sum); }
    void ChecksumMatched() override { Forward(&TUpdateObserver::ChecksumMatched); }
    void ChecksumWrong(int receivedByte) override { Forward(&TUpdateObserver::ChecksumWrong, receivedByte); }
    void ChecksumMissing() override { Forward(&TUpdateObserver::ChecksumMissing); }
    void DeviceLost(TUpdateOutcome instead, int nextBlock) override
    {
        Forward(&TUpdateObserver::DeviceLost, instead, nextBlock);
    }
    void Cancelled() override { Forward(&TUpdateObserver::Cancelled); }

private:
    template <typename... Parameters, typename... Values>
    void Forward(void (TUpdateObserver::*event)(Parameters...), Values... values)
    {
        TUpdateObserver* target = &Target;
        QMetaObject::invokeMethod(
            Context, [target, event, values...] { (target->*event)(values...); }, Qt::QueuedConnection);
    }

    QObject* Context;
    TUpdateObserver& Target;
};
