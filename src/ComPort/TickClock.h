#pragma once

// The serial component counts its time-outs in ticks of 55 ms. The clock behind the
// ticks is replaceable, so that tests can run a 110 s handshake time-out in a second.

#include <QtGlobal>

class TTickClock {
public:
    static constexpr qint64 TickMs = 55;

    virtual ~TTickClock() = default;
    // Milliseconds of this clock since an arbitrary, fixed start; never goes back.
    virtual qint64 Milliseconds() const = 0;
    // Real milliseconds to wait until Milliseconds() reaches clockMs (at least 0).
    virtual qint64 RealMsUntil(qint64 clockMs) const = 0;

    qint64 Tick() const { return Milliseconds() / TickMs; }
};

// The system's monotonic clock.
class TSteadyTickClock : public TTickClock {
public:
    qint64 Milliseconds() const override;
    qint64 RealMsUntil(qint64 clockMs) const override;
};

// The monotonic clock running Speedup times faster than real time.
class TFastTickClock : public TTickClock {
public:
    explicit TFastTickClock(qint64 speedup) : Speedup(speedup) {}
    qint64 Milliseconds() const override;
    qint64 RealMsUntil(qint64 clockMs) const override;

private:
    qint64 Speedup;
};
