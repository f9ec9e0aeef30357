#include "ComPort/SerialLine.h"

// A line without a reader of its own: a look asks the system for what it holds and finds
// the line empty, or the byte is taken now, having arrived after the last empty look.

bool TSerialLine::GetStamped(TStampedByte* byte)
{
    char c;
    if (!GetChar(&c)) {
        const qint64 lookNs = MonotonicNs();
        LookNow();
        if (!GetChar(&c)) {
            LastEmptyLookNs = qMax(LastEmptyLookNs, lookNs);
            return false;
        }
    }
    *byte = TStampedByte{c, LastEmptyLookNs, MonotonicNs()};
    return true;
}

qint64 TSerialLine::LookedNs()
{
    if (BytesAvailable() > 0)
        return LastEmptyLookNs;
    const qint64 lookNs = MonotonicNs();
    LookNow();
    if (BytesAvailable() == 0)
        LastEmptyLookNs = qMax(LastEmptyLookNs, lookNs);
    return LastEmptyLookNs;
}
