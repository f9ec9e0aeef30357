#pragma once

// What a line received and not yet taken, each byte with when it arrived (ArrivalClock.h).
// The line's reader (a thread of its own) puts bytes in and says when it looked; the
// program's thread takes them out. Every call may come from either thread.

#include "ComPort/ArrivalClock.h"
#include "ComPort/InheritingMutex.h"

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <functional>
#include <mutex>

class TStampedInput {
public:
    // At most this many wanted looks are kept (WantLookAt), the nearest ones.
    static constexpr std::size_t MaxWantedLooks = 64;

    // A look that began at `ns` found nothing more in the system: every byte that arrived
    // before `ns` is here (or was taken).
    void Looked(qint64 ns);
    // Bytes a look found, read at `ns`: they arrived after the last look that found nothing.
    void Arrived(const char* data, qint64 size, qint64 ns);
    // Bytes read at `readNs` that the system stamped as received at `systemNs` (a socket's
    // receive time): they arrived after the last look that found nothing and at or before
    // that stamp. A stamp earlier than that look (the system stamps before it queues) is
    // taken as the look; one later than the read, as the read.
    void ArrivedBy(const char* data, qint64 size, qint64 readNs, qint64 systemNs);

    // At most this many bytes wait here. A line that brings more than the program takes
    // is read no further until some are taken: the rest waits in the system, where it
    // arrived, and the reader's looks wait with it (they find it there).
    static constexpr qint64 Capacity = 8192;
    // How many more bytes fit.
    qint64 Room() const;
    // Waits until half of Capacity is free, Wake() is called or `ms` have passed.
    void WaitForRoom(int ms);

    bool Take(TStampedByte* byte);
    bool TakeChar(char* c);
    QByteArray TakeAll();
    qint64 Count() const;
    void Clear();
    // The moment up to which every arrival is known (Looked); 0 before the first look.
    qint64 LookedNs() const;
    // A look is wanted at `ns`: the reader then looks as soon after it as it can. A look
    // nearer than those already wanted is never refused.
    void WantLookAt(qint64 ns);
    // How long the reader may wait, from `nowNs`, before its next look: at most `periodNs`,
    // and no later than the next wanted look.
    qint64 NextLookInNs(qint64 nowNs, qint64 periodNs);
    // Waits until a look that began at or after `ns` is in, or `given` says to stop.
    void WaitForLook(qint64 ns, const std::function<bool()>& given);
    // Waits until a byte is here, Wake() is called or `ms` have passed.
    void WaitForBytes(int ms);
    void Wake();

    // A reader's read and what it puts in, or a drop of the system's input and of what is
    // here, each as one step: a drop never leaves a byte read before it.
    TInheritingMutex& ReadLock() { return ReadMutex; }

    // The reader is about to read / has put in what it read (both under ReadLock): between
    // the two it may hold bytes that are not here yet.
    void ReadBegins() { Reads.fetch_add(1); }
    void ReadEnds() { Reads.fetch_add(1); }
    // A look by a thread that does not read (the program's, or a lookout's): the moment
    // before `nothingWaiting()` found nothing in the system counts as a look when no read
    // was under way or began meanwhile (every byte that came before it is then here).
    // False when it cannot count.
    bool LookFromOutside(const std::function<bool()>& nothingWaiting);
    // For a lookout that looks when the reader cannot: waits until the nearest wanted look
    // after `afterNs` that no look has covered yet is due and returns its moment, or 0
    // once StopLookout().
    qint64 AwaitUncoveredLook(qint64 afterNs);
    void StopLookout();
    void StartLookout();

private:
    // After bytes were taken: wakes a reader that waits for room, once there is.
    void RoomMade(std::unique_lock<TInheritingMutex>& lock);

    // Both taken by the line's reader and by the program's thread (InheritingMutex.h).
    TInheritingMutex ReadMutex; // taken before Mutex, never after it
    mutable TInheritingMutex Mutex;
    std::condition_variable_any Changed;
    std::deque<TStampedByte> Bytes;
    qint64 LastLookNs = 0;
    quint64 Wakes = 0;
    bool LookAwaited = false;
    bool RoomAwaited = false;
    std::set<qint64> WantedLooks;
    std::atomic<quint64> Reads{0}; // odd while a read is under way (ReadBegins, ReadEnds)
    std::condition_variable_any WantedChanged; // a look wanted, or the lookout to stop
    bool LookoutStopping = false;
};
