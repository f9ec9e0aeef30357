/*
 * Both clocks derive from steady_clock; the fast one scales the count up and the waits down by
 * Speedup.
 */
#include "ComPort/TickClock.h"

#include <chrono>

namespace {
qint64 SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
} // namespace

qint64 TSteadyTickClock::Milliseconds() const { return SteadyMs(); }

qint64 TSteadyTickClock::RealMsUntil(qint64 clockMs) const { return qMax<qint64>(0, clockMs - SteadyMs()); }

qint64 TFastTickClock::Milliseconds() const { return SteadyMs() * Speedup; }

qint64 TFastTickClock::RealMsUntil(qint64 clockMs) const
{
    const qint64 ahead = clockMs - Milliseconds();
    // Rounded up, lest the wait end early: 56 ms ahead at Speedup 10 waits 6, not 5.
    return ahead <= 0 ? 0 : (ahead + Speedup - 1) / Speedup;
}
