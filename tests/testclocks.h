#pragma once

// Clocks for the port's waits in tests.

#include "ComPort/TickClock.h"

#include <QElapsedTimer>

// A clock that stands still, so that a wait can only end for another reason than its
// time; Escaped tells whether it had to move on after 3 real seconds (a wait that
// would otherwise never end).
class StandStillClock : public TTickClock {
public:
    StandStillClock() { Real.start(); }
    qint64 Milliseconds() const override
    {
        if (Real.elapsed() > 3000)
            Escaped = true;
        return Escaped ? qint64(1) << 40 : 0;
    }
    qint64 RealMsUntil(qint64) const override { return 50; }
    QElapsedTimer Real;
    mutable bool Escaped = false;
};

// A clock that runs `Slowdown` times slower than real time: a time-out of the exchange
// then takes so long that a step which ends well before it cannot have ended by it,
// however busy the machine.
class SlowTickClock : public TTickClock {
public:
    explicit SlowTickClock(qint64 slowdown) : Slowdown(slowdown) { Real.start(); }
    qint64 Milliseconds() const override { return Real.elapsed() / Slowdown; }
    qint64 RealMsUntil(qint64 clockMs) const override { return qMax<qint64>(0, clockMs * Slowdown - Real.elapsed()); }
    const qint64 Slowdown;

private:
    QElapsedTimer Real;
};
