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
