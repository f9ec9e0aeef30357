#include "ComPort/StampedInput.h"

#include <chrono>
#include <iterator>

void TStampedInput::Looked(qint64 ns)
{
    {
        std::lock_guard<std::mutex> lock(Mutex);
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
    std::unique_lock<std::mutex> lock(Mutex);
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
        std::lock_guard<std::mutex> lock(Mutex);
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
        std::lock_guard<std::mutex> lock(Mutex);
        const qint64 atNs = qBound(LastLookNs, systemNs, qMax(LastLookNs, readNs));
        for (qint64 i = 0; i < size; ++i)
            Bytes.push_back(TStampedByte{data[i], LastLookNs, atNs});
    }
    Changed.notify_all();
}

qint64 TStampedInput::Room() const
{
    std::lock_guard<std::mutex> lock(Mutex);
    return Capacity - qint64(Bytes.size());
}

void TStampedInput::WaitForRoom(int ms)
{
    std::unique_lock<std::mutex> lock(Mutex);
    const quint64 wakes = Wakes;
    RoomAwaited = true;
    Changed.wait_for(lock, std::chrono::milliseconds(qMax(0, ms)),
                     [&] { return qint64(Bytes.size()) <= Capacity / 2 || Wakes != wakes; });
    RoomAwaited = false;
}

void TStampedInput::RoomMade(std::unique_lock<std::mutex>& lock)
{
    const bool wake = RoomAwaited && qint64(Bytes.size()) <= Capacity / 2;
    lock.unlock();
    if (wake)
        Changed.notify_all();
}

bool TStampedInput::Take(TStampedByte* byte)
{
    std::unique_lock<std::mutex> lock(Mutex);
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
    std::unique_lock<std::mutex> lock(Mutex);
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
    std::lock_guard<std::mutex> lock(Mutex);
    return qint64(Bytes.size());
}

void TStampedInput::Clear()
{
    std::unique_lock<std::mutex> lock(Mutex);
    Bytes.clear();
    RoomMade(lock);
}

qint64 TStampedInput::LookedNs() const
{
    std::lock_guard<std::mutex> lock(Mutex);
    return LastLookNs;
}

void TStampedInput::WaitForBytes(int ms)
{
    std::unique_lock<std::mutex> lock(Mutex);
    const quint64 wakes = Wakes;
    Changed.wait_for(lock, std::chrono::milliseconds(qMax(0, ms)),
                     [&] { return !Bytes.empty() || Wakes != wakes; });
}

void TStampedInput::Wake()
{
    {
        std::lock_guard<std::mutex> lock(Mutex);
        ++Wakes;
    }
    Changed.notify_all();
}

void TStampedInput::WantLookAt(qint64 ns)
{
    std::lock_guard<std::mutex> lock(Mutex);
    // The earliest ones are kept: each wait asks for a look at its end, seconds ahead,
    // and a full set must not refuse the look at the moment an answer can first come.
    // (A wait's end left out is looked at within the reader's period.)
    WantedLooks.insert(ns);
    if (WantedLooks.size() > 16)
        WantedLooks.erase(std::prev(WantedLooks.end()));
}

qint64 TStampedInput::NextLookInNs(qint64 nowNs, qint64 periodNs)
{
    std::lock_guard<std::mutex> lock(Mutex);
    while (!WantedLooks.empty() && *WantedLooks.begin() <= nowNs)
        WantedLooks.erase(WantedLooks.begin());
    if (WantedLooks.empty())
        return periodNs;
    return qMin(periodNs, *WantedLooks.begin() - nowNs);
}
