#pragma once

// When bytes arrive and leave, in nanoseconds of the system's monotonic clock (the clock
// behind TSteadyTickClock). A line stamps what it receives with it, and the exchange's rules
// compare those stamps with the moments blocks were handed to the line.

#include <QtGlobal>
#include <chrono>

inline qint64 MonotonicNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// A received byte and when it arrived: after AfterNs (the moment the line's reader last
// began a look that found nothing more), at or before AtNs (the moment it was read). A
// reader that was kept from looking (the program stopped, suspended or starved of the
// processor) leaves a wide interval: the byte may have come at any moment of it.
struct TStampedByte {
    char Byte = 0;
    qint64 AfterNs = 0;
    qint64 AtNs = 0;
};
