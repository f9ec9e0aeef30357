#pragma once

// Carries what an engine tells its observer from the device's thread to the main thread,
// where all output is written: each call is queued, as a closure with its arguments, and
// made there on the real observer. The main thread is woken only when no wake-up is on its
// way; while it is busy (a fast line acknowledges blocks faster than it prints them), the calls
// that come meanwhile wait in the queue and are made in one go, without a wake-up each.
// The calls keep their order, and the job's Finished signal comes after them: a wake-up
// is posted whenever a call finds none on its way, so every call is made by a wake-up
// that was posted before anything the device's thread posts after it.
//
// A block's acknowledgement is news of progress only: on a fast line one comes every few
// hundred microseconds. With a timer context set, it wakes the main thread at most every
// ProgressEveryMs; one that waits for that is taken along by the next call's wake-up, or
// by the timer's at the latest. Flush() posts what still waits (before Finished).

#include "UpdateEngine/UpdateObserver.h"

#include <QObject>
#include <QTimer>
#include <chrono>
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

    static constexpr int ProgressEveryMs = 50;

    // An object of the device's thread, whose timers may post a wake-up that progress
    // deferred; without one every call wakes the main thread. Set it on that thread.
    void SetTimerContext(QObject* context) { TimerContext = context; }
    // Posts a wake-up for the calls that wait for one.
    void Flush()
    {
        if (TakeWake(false))
            PostWake();
    }

    void ContactMade() override { Forward(&TUpdateObserver::ContactMade); }
    void NoContact() override { Forward(&TUpdateObserver::NoContact); }
    void TransferStarted() override { Forward(&TUpdateObserver::TransferStarted); }
    void BlockAcknowledged(int nextBlock, int blocksDone) override
    {
        ForwardProgress(&TUpdateObserver::BlockAcknowledged, nextBlock, blocksDone);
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
    using TClock = std::chrono::steady_clock;
    struct TPending {
        std::mutex Mutex;
        std::vector<std::function<void()>> Calls;
        bool WakePosted = false; // on its way: it takes every queued call along
        bool TimerArmed = false;
        TClock::time_point LastWake{};
    };

    template <typename... Parameters, typename... Values>
    void Forward(void (TUpdateObserver::*event)(Parameters...), Values... values)
    {
        Queue(false, event, values...);
    }

    template <typename... Parameters, typename... Values>
    void ForwardProgress(void (TUpdateObserver::*event)(Parameters...), Values... values)
    {
        Queue(TimerContext != nullptr, event, values...);
    }

    template <typename... Parameters, typename... Values>
    void Queue(bool progress, void (TUpdateObserver::*event)(Parameters...), Values... values)
    {
        TUpdateObserver* target = &Target;
        {
            const std::lock_guard<std::mutex> lock(Pending->Mutex);
            Pending->Calls.push_back([target, event, values...] { (target->*event)(values...); });
        }
        if (TakeWake(progress))
            PostWake();
    }

    // Whether this thread is to post the wake-up now: none is on its way, calls wait, and
    // (for progress) the last one went ProgressEveryMs ago; else a progress call arms the
    // timer that posts it then.
    bool TakeWake(bool progress)
    {
        const std::lock_guard<std::mutex> lock(Pending->Mutex);
        if (Pending->WakePosted || Pending->Calls.empty())
            return false;
        const TClock::time_point now = TClock::now();
        const auto every = std::chrono::milliseconds(ProgressEveryMs);
        if (progress && now - Pending->LastWake < every) {
            if (!Pending->TimerArmed) {
                Pending->TimerArmed = true;
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(Pending->LastWake + every - now);
                QTimer::singleShot(int(left.count()), TimerContext, [this] {
                    {
                        const std::lock_guard<std::mutex> lock(Pending->Mutex);
                        Pending->TimerArmed = false;
                    }
                    Flush();
                });
            }
            return false;
        }
        Pending->WakePosted = true;
        Pending->LastWake = now;
        return true;
    }

    void PostWake()
    {
        const std::shared_ptr<TPending> pending = Pending;
        QMetaObject::invokeMethod(
            Context,
            [pending] {
                std::vector<std::function<void()>> calls;
                {
                    const std::lock_guard<std::mutex> lock(pending->Mutex);
                    calls.swap(pending->Calls);
                    pending->WakePosted = false;
                }
                for (const std::function<void()>& call : calls)
                    call();
            },
            Qt::QueuedConnection);
    }

    QObject* Context;
    QObject* TimerContext = nullptr;
    TUpdateObserver& Target;
    std::shared_ptr<TPending> Pending;
};
