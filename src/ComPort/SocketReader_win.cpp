#include "ComPort/SocketReader.h"

#include <atomic>
#include <thread>
#include <winsock2.h>

// Windows stamps no received byte for a program: a byte arrived at or before the moment
// the reader read it. Nothing but a socket wakes a select(), so the reader waits a
// millisecond at a time: a look the program asks for comes within one.

namespace {
constexpr int LookEveryMs = 10;
} // namespace

struct TSocketReader::TState {
    TState(TStampedInput& input, std::function<void()> arrived, std::function<void(const QString&)> hungUp)
        : Input(input), OnArrived(std::move(arrived)), OnHungUp(std::move(hungUp))
    {
    }
    void Run();
    // Reads what the system holds (while the input has room for it, if `mindRoom`):
    // false when the connection closed or failed (`why`).
    bool ReadOnce(bool* arrived, QString* why, bool mindRoom);

    TStampedInput& Input;
    std::function<void()> OnArrived;
    std::function<void(const QString&)> OnHungUp;
    qintptr Socket = -1;
    std::thread Thread;
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Failed{false};
    std::atomic<bool> LookAsked{false};
    std::atomic<bool> WaitingForRoom{false};
    QString Why; // written by the reader before Failed
};

TSocketReader::TSocketReader(TStampedInput& input, std::function<void()> arrived,
                             std::function<void(const QString&)> hungUp)
    : State(std::make_unique<TState>(input, std::move(arrived), std::move(hungUp)))
{
}

TSocketReader::~TSocketReader() { Stop(); }

void TSocketReader::Start(qintptr socket)
{
    Stop();
    State->Socket = socket;
    State->Stopping = false;
    State->Failed = false;
    State->WaitingForRoom = false;
    State->LookAsked = false;
    State->Thread = std::thread([state = State.get()] { state->Run(); });
}

void TSocketReader::Stop()
{
    State->Stopping = true;
    if (State->Thread.joinable())
        State->Thread.join();
    State->Socket = -1;
}

bool TSocketReader::Running() const { return State->Thread.joinable(); }

void TSocketReader::LookAt(qint64 ns) { State->Input.WantLookAt(ns); }

void TSocketReader::LookNoLongerWanted(qint64 ns) { State->Input.LookNoLongerWanted(ns); }

bool TSocketReader::ReadPending()
{
    if (State->Socket < 0 || State->Failed)
        return false;
    bool arrived = false;
    QString why;
    // A failure is left to the reader, which meets it again at its next look.
    State->ReadOnce(&arrived, &why, false);
    return arrived;
}

bool TSocketReader::Ended() const { return State->Failed && State->Socket >= 0; }

QString TSocketReader::EndText() const { return State->Failed ? State->Why : QString(); }

bool TSocketReader::SystemStamps() const { return false; }

bool TSocketReader::TState::ReadOnce(bool* arrived, QString* why, bool mindRoom)
{
    *arrived = false;
    char buffer[4096];
    for (;;) {
        const qint64 room = mindRoom ? Input.Room() : qint64(sizeof buffer);
        if (room <= 0) {
            WaitingForRoom = true; // no look: what the system holds is not known
            return true;
        }
        const qint64 lookNs = MonotonicNs();
        const int asked = int(qMin<qint64>(room, qint64(sizeof buffer)));
        const int n = ::recv(SOCKET(Socket), buffer, asked, 0); // Qt set it non-blocking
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
    if (State->Socket < 0 || State->Failed || !State->Thread.joinable())
        return;
    const qint64 askedNs = MonotonicNs();
    State->LookAsked = true;
    // (Asked under the input's lock: whether there is room is not asked here, only
    // whether the reader found none.)
    State->Input.WaitForLook(askedNs, [this] { return State->Failed || State->WaitingForRoom; });
}

void TSocketReader::TState::Run()
{
    QString why;
    while (!Stopping) {
        if (WaitingForRoom && Input.Room() <= 0) {
            ::Sleep(1);
            continue;
        }
        WaitingForRoom = false;
        const qint64 lookNs = MonotonicNs();
        const qint64 waitNs = LookAsked.exchange(false)
                                  ? 0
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
            Input.Wake();
            Input.Looked(MonotonicNs());
            if (OnHungUp)
                OnHungUp(why);
            return;
        }
    }
}
