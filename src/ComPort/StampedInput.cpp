#include "ComPort/StampedInput.h"

#include <chrono>
#include <iterator>
#include <limits>
#include <utility>

void TStampedInput::Looked(qint64 ns)
{
    {
        std::lock_guard<TInheritingMutex> lock(Mutex);
        if (ns <= LastLookNs)
            return;
        LastLookNs = ns;
        if (!LookAwaited)
            return;
    }
    Changed.notify_all();
}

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
        const qint64 atNs = qBound(LastLookNs, systemNs, qMax(LastLookNs, readNs));
        for (qint64 i = 0; i < size; ++i)
            Bytes.push_back(TStampedByte{data[i], LastLookNs, atNs});
    }
    Changed.notify_all();
}

qint64 TStampedInput::Room() const
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    return Capacity - qint64(Bytes.size());
}

void TStampedInput::WaitForRoom(int ms)
{
    std::unique_lock<TInheritingMutex> lock(Mutex);
    const quint64 wakes = Wakes;
    RoomAwaited = true;
    Changed.wait_for(lock, std::chrono::milliseconds(qMax(0, ms)),
                     [&] { return qint64(Bytes.size()) <= Capacity / 2 || Wakes != wakes; });
    RoomAwaited = false;
}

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

void TStampedInput::DropCoveredLooks()
{
    while (!WantedLooks.empty() && *WantedLooks.begin() <= LastLookNs)
        WantedLooks.erase(WantedLooks.begin());
}

void TStampedInput::WantLookAt(qint64 ns)
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    if (ns <= LastLookNs)
        return; // a look that began at or after it is in already
    DropCoveredLooks();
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
    for (TAlarm& alarm : Alarms)
        if (ns < alarm.SetNs) {
            alarm.SetNs = ns;
            alarm.RingAt(ns);
        }
}

void TStampedInput::LookNoLongerWanted(qint64 ns)
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    const auto wanted = WantedLooks.find(ns);
    if (wanted != WantedLooks.end())
        WantedLooks.erase(wanted);
}

int TStampedInput::AddAlarm(std::function<void(qint64)> ringAt)
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    Alarms.push_back(TAlarm{++LastAlarmNumber, std::move(ringAt), std::numeric_limits<qint64>::max()});
    return LastAlarmNumber;
}

void TStampedInput::RemoveAlarm(int number)
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    for (auto alarm = Alarms.begin(); alarm != Alarms.end(); ++alarm)
        if (alarm->Number == number) {
            Alarms.erase(alarm);
            return;
        }
}

void TStampedInput::AlarmRang(int number, qint64 wokeNs)
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    DropCoveredLooks();
    // Looks wanted up to the moment it woke were due, and its watcher looked for them:
    // a look that did not count (a read was under way, bytes were there) is the
    // reader's to end. The alarm goes on to the next.
    const auto next = WantedLooks.upper_bound(qMax(LastLookNs, wokeNs));
    const qint64 ns = next == WantedLooks.end() ? std::numeric_limits<qint64>::max() : *next;
    for (TAlarm& alarm : Alarms)
        if (alarm.Number == number && alarm.SetNs != ns) {
            alarm.SetNs = ns;
            alarm.RingAt(ns);
        }
}

bool TStampedInput::LookFromOutside(const std::function<bool()>& nothingWaiting)
{
    const quint64 reads = Reads.load();
    if (reads % 2 != 0)
        return false; // the reader may hold bytes that it has not put in yet
    const qint64 ns = MonotonicNs();
    if (!nothingWaiting() || Reads.load() != reads)
        return false;
    Looked(ns);
    return true;
}

qint64 TStampedInput::NextLookInNs(qint64 nowNs, qint64 periodNs)
{
    std::lock_guard<TInheritingMutex> lock(Mutex);
    while (!WantedLooks.empty() && *WantedLooks.begin() <= nowNs)
        WantedLooks.erase(WantedLooks.begin());
    if (WantedLooks.empty())
        return periodNs;
    return qMin(periodNs, *WantedLooks.begin() - nowNs);
}
