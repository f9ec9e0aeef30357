/*
 * Keeps a one-shot timer in a descriptor: setting it replaces the earlier moment, poll sees it
 * readable once that moment has passed, and reading it quiets it. Without a descriptor every
 * operation returns at once, the blocking wait included.
 */
#include "ComPort/LookAlarm.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

// CLOCK_MONOTONIC: the clock behind MonotonicNs (std::chrono::steady_clock).
TLookAlarm::TLookAlarm() : Descriptor(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}

TLookAlarm::~TLookAlarm()
{
    if (Descriptor >= 0)
        ::close(Descriptor);
}

void TLookAlarm::RingAt(qint64 ns)
{
    if (Descriptor < 0)
        return;
    itimerspec when{};
    if (ns != Never) {
        // An absolute moment of 0 would silence the alarm: a passed moment rings as 1 ns.
        const qint64 at = qMax<qint64>(ns, 1);
        when.it_value.tv_sec = time_t(at / 1'000'000'000);
        when.it_value.tv_nsec = long(at % 1'000'000'000);
    }
    ::timerfd_settime(Descriptor, TFD_TIMER_ABSTIME, &when, nullptr);
}

void TLookAlarm::Silence()
{
    std::uint64_t rings = 0;
    // The descriptor is non-blocking, so with no ring to read this fails with EAGAIN and ends;
    // only an interrupted read is repeated.
    while (Descriptor >= 0 && ::read(Descriptor, &rings, sizeof rings) < 0 && errno == EINTR) {
    }
}

void TLookAlarm::Await()
{
    pollfd alarm{Descriptor, POLLIN, 0};
    while (Descriptor >= 0 && ::poll(&alarm, 1, -1) < 0 && errno == EINTR) {
    }
    Silence();
}
