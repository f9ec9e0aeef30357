/*
 * Reads a connection on its own thread and puts the bytes, stamped with the time of the read, into
 * the shared input. Run waits in select(), then has ReadOnce empty the socket under the input's
 * read lock. LookNow, on the program's side, sets LookAsked and waits until the input has recorded
 * a look. The threads signal each other through the atomic flags, and after a failure the reader
 * stays stopped until Start is called again.
 */
#include "ComPort/SocketReader.h"

#include <winsock2.h>

// Windows stamps no received byte for a program: a byte arrived at or before the moment
// the reader read it. Nothing but a socket wakes a select(), so the reader waits a
// millisecond at a time: a look the program asks for comes within one.

TSocketReader::TSocketReader(TStampedInput& input, std::function<bool()> hasRoom, std::function<void()> arrived,
                             std::function<void(const QString&)> hungUp)
    : Input(input), HasRoom(std::move(hasRoom)), OnArrived(std::move(arrived)), OnHungUp(std::move(hungUp))
{
}

TSocketReader::~TSocketReader() { Stop(); }

void TSocketReader::Start(qintptr socket)
{
    // A running reader is joined first, as assigning to a joinable std::thread ends the program.
    // The flags are reset before the new thread can read them.
    Stop();
    Socket = socket;
    Stopping = false;
    Failed = false;
    WaitingForRoom = false;
    LookAsked = false;
    FSystemStamps = false;
    Thread = std::thread([this] { Run(); });
}

// Not to be called from `arrived` or `hungUp`: they run on the very thread that is joined here.
void TSocketReader::Stop()
{
    Stopping = true;
    if (Thread.joinable())
        Thread.join();
    Socket = -1;
}

void TSocketReader::Wake() { LookAsked = true; }

void TSocketReader::LookAt(qint64 ns) { Input.WantLookAt(ns); }

// Nothing to wake: while there is no room, Run asks HasRoom again after each short sleep.
void TSocketReader::RoomMade() {}

void TSocketReader::ReadPending()
{
    if (Socket < 0 || Failed)
        return;
    bool arrived = false;
    QString why;
    ReadOnce(&arrived, &why, false);
}

bool TSocketReader::ReadOnce(bool* arrived, QString* why, bool mindRoom)
{
    *arrived = false;
    char buffer[4096];
    for (;;) {
        if (mindRoom && HasRoom && !HasRoom()) {
            WaitingForRoom = true;
            return true;
        }
        // Taken before recv: a read that finds nothing proves only that nothing had come by this
        // moment.
        const qint64 lookNs = MonotonicNs();
        const int n = ::recv(SOCKET(Socket), buffer, int(sizeof buffer), 0); // Qt set it non-blocking
        const qint64 readNs = MonotonicNs();
        if (n > 0) {
            Input.Arrived(buffer, n, readNs);
            *arrived = true;
            continue;
        }
        if (n < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
            Input.Looked(lookNs);
            return true;
        }
        *why = n == 0 ? QStringLiteral("The remote host closed the connection")
                      : QStringLiteral("socket error %1").arg(::WSAGetLastError());
        return false;
    }
}

void TSocketReader::LookNow()
{
    if (Socket < 0 || Failed || !Thread.joinable())
        return;
    const qint64 askedNs = MonotonicNs();
    Wake();
    // (Asked under the input's lock: whether there is room is not asked here, only
    // whether the reader found none.)
    Input.WaitForLook(askedNs, [this] { return Failed || WaitingForRoom; });
}

void TSocketReader::Run()
{
    QString why;
    while (!Stopping) {
        if (WaitingForRoom && HasRoom && !HasRoom()) {
            ::Sleep(1);
            continue;
        }
        WaitingForRoom = false;
        const qint64 lookNs = MonotonicNs();
        // select() counts in microseconds: the longest wait, 1'000'000 ns, becomes 1000, and a
        // look due in under 1000 ns becomes 0, which returns at once.
        const qint64 waitNs = LookAsked.exchange(false) ? 0
                              : qMin<qint64>(1'000'000, Input.NextLookInNs(lookNs, qint64(LookEveryMs) * 1'000'000));
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(SOCKET(Socket), &readable);
        timeval wait{0, long(waitNs / 1000)};
        const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
        if (ready == 0) {
            Input.Looked(lookNs);
            continue;
        }
        bool ok = ready > 0;
        if (!ok)
            why = QStringLiteral("socket error %1").arg(::WSAGetLastError());
        if (ok) {
            bool arrived = false;
            {
                std::lock_guard<TInheritingMutex> lock(Input.ReadLock());
                ok = ReadOnce(&arrived, &why, true);
            }
            if (arrived && OnArrived)
                OnArrived();
        }
        if (!ok) {
            Why = why;
            Failed = true;
            // Ends the waits for bytes or room; the look recorded next, with Failed already set,
            // ends a LookNow.
            Input.Wake();
            Input.Looked(MonotonicNs());
            if (OnHungUp)
                OnHungUp(why);
            return;
        }
    }
}
