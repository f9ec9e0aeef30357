/*
 * Keeps received bytes between the reader, which puts them in, and the program, which takes them
 * out in order. Each byte carries two moments: the last recorded look before it, and the time by
 * which it had come. One mutex guards the bytes and the looks; `Changed` wakes those who wait for
 * bytes, room or a look, `WantedChanged` the one in AwaitUncoveredLook. Moments asked for with
 * WantLookAt shorten the reader's wait through NextLookInNs.
 */
#include "ComPort/StampedInput.h"

#include <chrono>
#include <iterator>

void TStampedInput::Looked(qint64 ns)
{
    {
        std::lock_guard<TInheritingMutex> lock(Mutex);
        // Looks may be reported out of order, by the reader and by LookFromOutside; the last look
        // never moves back.
        if (ns <= LastLookNs)
            return;
        LastLookNs = ns;
        if (!LookAwaited)
            return;
    }
    Changed.notify_all();
}

// `given` is called with the mutex held, so it must not call a method here that locks it.
void TStampedInput::WaitForLook(qint64 ns, const std::function<bool()>& given)
{
    std::unique_lock<TInheritingMutex> lock(Mutex);
    LookAwaited = true;
    // Checked now and then as well: a reader that failed says so through `given`.
    while (LastLookNs < ns && !given())
        Changed.wait_for(lock, std::chrono::milliseconds(5));
    LookAwaited = false;
}

void TStampedInput::Arrived(const char* data, qint64 size, qint64 ns)
{
    if (size <= 0)
        return;
    {
        std::lock_guard<TInheritingMutex> lock(Mutex);
        for (qint64 i = 0; i < size; ++i)
            Bytes.push_back(TStampedByte{data[i], LastLookNs, ns});
    }
    Changed.notify_all();
}

void TStampedInput::ArrivedBy(const char* data, qint64 size, qint64 readNs, qint64 systemNs)
{
    if (size <= 0)
        return;
    {
        std::lock_guard<TInheritingMutex> lock(Mutex);
        // Keeps the system's stamp between the last look and the read. With a look at 100 and a
        // read at 200, a stamp of 150 stays, 90 becomes 100 and 250 becomes 200.
        const qint64 atNs = qBound(LastLookNs, systemNs, qMax(LastLookNs, readNs));
        for (qint64 i = 0; i < size; ++i)
            Bytes.push_back(TStampedByte{data[i], LastLookNs, atNs});
    }
    Changed.notify_all();
}

qint64 TStampedInput::Room() const
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    // Can fall below zero: bytes are put in without a check against Capacity, so asking for room
    // first is up to the reader.
    return Capacity - qint64(Bytes.size());
}

void TStampedInput::WaitForRoom(int ms)
{
    std::unique_lock<TInheritingMutex> lock(Mutex);
    const quint64 wakes = Wakes;
    RoomAwaited = true;
    // Waits for the input to be half empty, not for one free place, so that taking byte after byte
    // does not wake the waiter each time.
    Changed.wait_for(lock, std::chrono::milliseconds(qMax(0, ms)),
                     [&] { return qint64(Bytes.size()) <= Capacity / 2 || Wakes != wakes; });
    RoomAwaited = false;
}

// Called with the lock held and returns with it released: the caller must not touch Bytes
// afterwards.
void TStampedInput::RoomMade(std::unique_lock<TInheritingMutex>& lock)
{
    const bool wake = RoomAwaited && qint64(Bytes.size()) <= Capacity / 2;
    lock.unlock();
    if (wake)
        Changed.notify_all();
}

bool TStampedInput::Take(TStampedByte* byte)
{
    std::unique_lock<TInheritingMutex> lock(Mutex);
    if (Bytes.empty())
        return false;
    *byte = Bytes.front();
    Bytes.pop_front();
    RoomMade(lock);
    return true;
}

bool TStampedInput::TakeChar(char* c)
{
    TStampedByte byte;
    if (!Take(&byte))
        return false;
    *c = byte.Byte;
    return true;
}

QByteArray TStampedInput::TakeAll()
{
    std::unique_lock<TInheritingMutex> lock(Mutex);
    QByteArray all;
    all.reserve(qsizetype(Bytes.size()));
    for (const TStampedByte& byte : Bytes)
        all += byte.Byte;
    Bytes.clear();
    RoomMade(lock);
    return all;
}

qint64 TStampedInput::Count() const
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    return qint64(Bytes.size());
}

void TStampedInput::Clear()
{
    std::unique_lock<TInheritingMutex> lock(Mutex);
    Bytes.clear();
    RoomMade(lock);
}

qint64 TStampedInput::LookedNs() const
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    return LastLookNs;
}

void TStampedInput::WaitForBytes(int ms)
{
    std::unique_lock<TInheritingMutex> lock(Mutex);
    // A count, not a flag: every waiter sees a Wake that comes during its wait, and an earlier one
    // does not end it.
    const quint64 wakes = Wakes;
    Changed.wait_for(lock, std::chrono::milliseconds(qMax(0, ms)),
                     [&] { return !Bytes.empty() || Wakes != wakes; });
}

void TStampedInput::Wake()
{
    {
        std::lock_guard<TInheritingMutex> lock(Mutex);
        ++Wakes;
    }
    Changed.notify_all();
}

void TStampedInput::WantLookAt(qint64 ns)
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    // Bounded, but never at the cost of a nearer look: every wait asks for a look at its
    // end (an acknowledgement's, 50 ticks on) and most end sooner, so a full set holds
    // far moments. The one given up is the farthest; the reader's own round of looks
    // covers it.
    if (WantedLooks.size() >= MaxWantedLooks) {
        const auto farthest = std::prev(WantedLooks.end());
        if (*farthest <= ns)
            return;
        WantedLooks.erase(farthest);
    }
    WantedLooks.insert(ns);
    WantedChanged.notify_all();
}

bool TStampedInput::LookFromOutside(const std::function<bool()>& nothingWaiting)
{
    const quint64 reads = Reads.load();
    if (reads % 2 != 0)
        return false; // the reader may hold bytes that it has not put in yet
    // Taken before the check, so that "nothing waiting" holds for this moment. The same even count
    // before and after shows that no read began or ended meanwhile.
    const qint64 ns = MonotonicNs();
    if (!nothingWaiting() || Reads.load() != reads)
        return false;
    Looked(ns);
    return true;
}

qint64 TStampedInput::AwaitUncoveredLook(qint64 afterNs)
{
    std::unique_lock<TInheritingMutex> lock(Mutex);
    for (;;) {
        if (LookoutStopping)
            return 0;
        // The first wanted moment later than both the last look and `afterNs`: with 100, 200 and
        // 300 wanted, a look at 150 and `afterNs` 200, it is 300.
        const auto uncovered = WantedLooks.upper_bound(qMax(LastLookNs, afterNs));
        if (uncovered == WantedLooks.end()) {
            WantedChanged.wait(lock);
            continue;
        }
        const qint64 dueNs = *uncovered;
        const qint64 nowNs = MonotonicNs();
        if (nowNs >= dueNs)
            return dueNs;
        // Woken sooner by a nearer look wanted meanwhile (or by the stop).
        WantedChanged.wait_for(lock, std::chrono::nanoseconds(dueNs - nowNs));
    }
}

void TStampedInput::StopLookout()
{
    {
        std::lock_guard<TInheritingMutex> lock(Mutex);
        LookoutStopping = true;
    }
    WantedChanged.notify_all();
}

void TStampedInput::StartLookout()
{
    // Needed after StopLookout, else AwaitUncoveredLook returns 0 at once.
    std::lock_guard<TInheritingMutex> lock(Mutex);
    LookoutStopping = false;
}

qint64 TStampedInput::NextLookInNs(qint64 nowNs, qint64 periodNs)
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    // Moments already reached are dropped. At 1000 with a period of 500, wanted looks at 900 and
    // 1200 give a wait of 200.
    while (!WantedLooks.empty() && *WantedLooks.begin() <= nowNs)
        WantedLooks.erase(WantedLooks.begin());
    if (WantedLooks.empty())
        return periodNs;
    return qMin(periodNs, *WantedLooks.begin() - nowNs);
}
