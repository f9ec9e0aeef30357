#pragma once

// Whether this computer ran its threads at all: a thread per processor, bound to it,
// scheduled before ordinary tasks where the system allows it, wakes every millisecond and
// notes each gap in which its processor did not run it. A virtual machine over its share
// of the host is held up so, a processor or all of them at once, for up to a tenth of a
// second: a line's reader on such a processor cannot look at the line, and the program
// rightly says "the computer did not watch the line for … s". A test of a good device
// accepts that verdict only when this watch saw processors held up for as long, in the
// same update (independent evidence), and then flashes again.

#include <QString>
#include <QRegularExpression>
#include <QtGlobal>

#ifdef _WIN32
// Windows: no watch; a verdict of an unwatched line fails a row as any wrong outcome.
class MachineWatch {
public:
    bool Explains(qint64) const { return false; }
    double LongestMs() const { return 0; }
};
#else
#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <time.h>
#include <vector>

class MachineWatch {
public:
    // Gaps shorter than this are a wake-up's usual lateness, not a hold-up.
    static constexpr qint64 NoticedGapNs = 2'000'000;
    // The reader looks at least this often between the looks the program asks for: an
    // unwatched interval can be that much longer than the hold-up that caused it, and a
    // little more for the wake-ups around it.
    static constexpr qint64 ReaderRoundNs = 10'000'000 + 3'000'000;

    MachineWatch()
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                Threads.emplace_back([this, cpu] { Watch(cpu); });
    }
    ~MachineWatch()
    {
        Stopping = true;
        for (std::thread& t : Threads)
            t.join();
    }
    MachineWatch(const MachineWatch&) = delete;
    MachineWatch& operator=(const MachineWatch&) = delete;

    // Two processors (the line's reader and its lookout run on two) were held up together
    // for at least `ns` since the watch began.
    bool HeldUpTogether(qint64 ns) const
    {
        std::lock_guard<std::mutex> lock(Mutex);
        for (std::size_t i = 0; i < Gaps.size(); ++i)
            for (std::size_t j = i + 1; j < Gaps.size(); ++j)
                if (Gaps[i].Cpu != Gaps[j].Cpu &&
                    qMin(Gaps[i].ToNs, Gaps[j].ToNs) - qMax(Gaps[i].FromNs, Gaps[j].FromNs) >= ns)
                    return true;
        return false;
    }

    // The longest hold-up seen, for a test's message (ms).
    double LongestMs() const
    {
        std::lock_guard<std::mutex> lock(Mutex);
        qint64 longest = 0;
        for (const TGap& g : Gaps)
            longest = qMax(longest, g.ToNs - g.FromNs);
        return longest / 1e6;
    }

    // The shortest unwatched interval that a verdict "… did not watch the line for X s …"
    // can stand for (X is rounded), in ns; -1 when the text says no such thing.
    static qint64 UnwatchedNsAtLeast(const QString& verdict)
    {
        static const QRegularExpression said(QStringLiteral("did not watch the line for ([0-9]+)\\.([0-9]+) s"));
        const QRegularExpressionMatch m = said.match(verdict);
        if (!m.hasMatch())
            return -1;
        const double seconds = (m.captured(1) + QLatin1Char('.') + m.captured(2)).toDouble();
        double half = 0.5;
        for (qsizetype i = 0; i < m.captured(2).size(); ++i)
            half /= 10;
        return qint64((seconds - half) * 1e9);
    }

    // Independent evidence for a verdict that the line went unwatched for at least
    // `unwatchedNs`: a hold-up of two processors that long, less a round of the reader,
    // and never shorter than a gap the watch notices.
    bool Explains(qint64 unwatchedNs) const
    {
        return unwatchedNs > 0 && HeldUpTogether(qMax(unwatchedNs - ReaderRoundNs, NoticedGapNs));
    }

private:
    struct TGap {
        int Cpu;
        qint64 FromNs;
        qint64 ToNs;
    };

    static qint64 Now()
    {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }

    void Watch(int cpu)
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        sched_param priority{};
        priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        qint64 last = Now();
        while (!Stopping) {
            const timespec tick{0, 1'000'000};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, nullptr);
            const qint64 now = Now();
            // Beyond the tick asked for, the processor did not run this thread.
            if (now - last - tick.tv_nsec >= NoticedGapNs) {
                std::lock_guard<std::mutex> lock(Mutex);
                Gaps.push_back(TGap{cpu, last + tick.tv_nsec, now});
            }
            last = now;
        }
    }

    std::vector<std::thread> Threads;
    std::atomic<bool> Stopping{false};
    mutable std::mutex Mutex;
    std::vector<TGap> Gaps;
};
#endif
