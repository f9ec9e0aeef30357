#pragma once

// Carries what an engine tells its observer from the device's thread to the main thread,
// where all output is written: each call is queued, as a closure with its arguments, and
// made there on the real observer. The main thread is woken only when the queue was empty;
// while it is busy (a fast line acknowledges blocks faster than it prints them), the calls
// that come meanwhile wait in the queue and are made in one go, without a wake-up each.
// The calls keep their order, and the job's Finished signal comes after them: a wake-up
// is posted whenever a call finds the queue empty, so every call is made by a wake-up
// that was posted before anything the device's thread posts after it.

#include "UpdateEngine/UpdateObserver.h"

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TObserverRelay : public TUpdateObserver {
public:
    // context: an object of the main thread; calls still queued when it is destroyed are
    // dropped. target: the observer there.
    TObserverRelay(QObject* context, TUpdateObserver& target)
        : Context(context), Target(target), Pending(std::make_shared<TPending>())
    {
    }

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
    struct TPending {
        std::mutex Mutex;
        std::vector<std::function<void()>> Calls;
    };

    template <typename... Parameters, typename... Values>
    void Forward(void (TUpdateObserver::*event)(Parameters...), Values... values)
    {
        TUpdateObserver* target = &Target;
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(Pending->Mutex);
            wake = Pending->Calls.empty();
            Pending->Calls.push_back([target, event, values...] { (target->*event)(values...); });
        }
        if (!wake)
            return; // a wake-up is on its way and takes this call along
        const std::shared_ptr<TPending> pending = Pending;
        QMetaObject::invokeMethod(
            Context,
            [pending] {
                std::vector<std::function<void()>> calls;
                {
                    const std::lock_guard<std::mutex> lock(pending->Mutex);
                    calls.swap(pending->Calls);
                }
                for (const std::function<void()>& call : calls)
                    call();
            },
            Qt::QueuedConnection);
    }

    QObject* Context;
    TUpdateObserver& Target;
    std::shared_ptr<TPending> Pending;
};
