#pragma once

// The alarm of a line's watcher: a descriptor that becomes readable at a moment of
// MonotonicNs. Any thread sets it with one system call, and the watcher, asleep in a poll
// that holds the descriptor, is not woken until that moment: asking a sleeping reader for
// a look costs no switch between threads. (A timerfd.)

#include <QtGlobal>
#include <limits>

class TLookAlarm {
public:
    TLookAlarm();
    ~TLookAlarm();
    TLookAlarm(const TLookAlarm&) = delete;
    TLookAlarm& operator=(const TLookAlarm&) = delete;

    // False where the system gave no alarm: its watcher then looks on a round of its own.
    bool Valid() const { return Descriptor >= 0; }
    // Readable (for poll) from the moment set until Silence().
    int Handle() const { return Descriptor; }
    // Sets the alarm for `ns`, in place of its earlier moment: a moment that has passed
    // rings at once; Never silences it.
    void RingAt(qint64 ns);
    static constexpr qint64 Never = std::numeric_limits<qint64>::max();
    // After it rang: readable no more until it rings again.
    void Silence();
    // Blocks until it rings (and silences it).
    void Await();

private:
    int Descriptor = -1;
};
