#include "ComPort/DescriptorReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
// Where the system lets a program ask for it, the line's watchers are scheduled before
// every ordinary task: they run for microseconds per look, and a busy machine then no
// longer keeps them from looking. Elsewhere they run as any thread of the program, woken
// within a microsecond of the moment asked for rather than the system's usual 50.
void AskToBeScheduledFirst()
{
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}
} // namespace

TDescriptorReader::TDescriptorReader(TStampedInput& input, std::function<void()> arrived,
                                     std::function<void()> hungUp, TKind kind)
    : Input(input), OnArrived(std::move(arrived)), OnHungUp(std::move(hungUp)), Kind(std::move(kind))
{
}

TDescriptorReader::TDescriptorReader(TStampedInput& input, std::function<void()> arrived,
                                     std::function<void()> hungUp)
    : TDescriptorReader(input, std::move(arrived), std::move(hungUp), TKind{})
{
}

qint64 TDescriptorReader::ReadTty(int descriptor, char* buffer, qint64 size, qint64* systemNs, QString* why)
{
    *systemNs = 0;
    for (;;) {
        const ssize_t n = ::read(descriptor, buffer, size_t(size));
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        // A tty in raw mode with no byte waiting reads as 0 bytes (or EAGAIN).
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        *why = QString::fromLocal8Bit(std::strerror(errno)); // the device went away (EIO)
        return -1;
    }
}

TDescriptorReader::~TDescriptorReader()
{
    Stop();
    for (int& end : WakePipe)
        if (end >= 0)
            ::close(std::exchange(end, -1));
}

void TDescriptorReader::Start(int descriptor)
{
    Stop();
    if (WakePipe[0] < 0 && ::pipe2(WakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        WakePipe[0] = WakePipe[1] = -1;
    Descriptor = descriptor;
    Stopping = false;
    Failed = false;
    Why.clear();
    ChooseProcessors();
    const qint64 startNs = MonotonicNs();
    ReaderAlarm.RingAt(TLookAlarm::Never); // no ring left from an earlier opening
    LookoutAlarm.RingAt(TLookAlarm::Never);
    if (ReaderAlarm.Valid()) {
        ReaderAlarmNumber = Input.AddAlarm([this](qint64 ns) { ReaderAlarm.RingAt(ns); });
        Input.AlarmRang(ReaderAlarmNumber, startNs); // the looks wanted already
    }
    Thread = std::thread([this, number = ReaderAlarmNumber] { Run(number); });
    if (LookoutAlarm.Valid()) {
        LookoutAlarmNumber = Input.AddAlarm([this](qint64 ns) { LookoutAlarm.RingAt(ns); });
        Input.AlarmRang(LookoutAlarmNumber, startNs);
        LookoutThread = std::thread([this, number = LookoutAlarmNumber] { Lookout(number); });
    }
}

void TDescriptorReader::Stop()
{
    Stopping = true;
    Input.Wake(); // a reader that waits for room
    if (WakePipe[1] >= 0) {
        const char wake = 0;
        [[maybe_unused]] const ssize_t n = ::write(WakePipe[1], &wake, 1);
    }
    // Out of the input first: the lookout's alarm is then set by nobody but this thread.
    Input.RemoveAlarm(std::exchange(LookoutAlarmNumber, 0));
    Input.RemoveAlarm(std::exchange(ReaderAlarmNumber, 0));
    LookoutAlarm.RingAt(0); // at once
    if (LookoutThread.joinable())
        LookoutThread.join();
    if (Thread.joinable())
        Thread.join();
    Descriptor = -1;
}

bool TDescriptorReader::ReadOnce(bool* arrived, QString* why)
{
    std::lock_guard<TInheritingMutex> lock(Input.ReadLock());
    bool looked = false;
    return ReadHeld(arrived, &looked, why);
}

bool TDescriptorReader::ReadPending()
{
    if (Descriptor < 0 || Failed)
        return false;
    bool arrived = false;
    bool looked = false;
    QString why;
    ReadHeld(&arrived, &looked, &why);
    return arrived;
}

bool TDescriptorReader::ReadHeld(bool* arrived, bool* looked, QString* why)
{
    *arrived = false;
    *looked = false;
    // Until what it reads is in, a look from outside cannot count (LookFromOutside).
    struct TReading {
        TStampedInput& Input;
        explicit TReading(TStampedInput& input) : Input(input) { Input.ReadBegins(); }
        ~TReading() { Input.ReadEnds(); }
    } reading(Input);
    char buffer[4096];
    for (;;) {
        // Only as much as the input has room for (it takes bytes out meanwhile, never puts
        // any in): the rest stays in the system, and this look is not over.
        const qint64 room = Input.Room();
        if (room <= 0)
            return true;
        const qint64 asked = qMin<qint64>(room, qint64(sizeof buffer));
        const qint64 lookNs = MonotonicNs();
        qint64 systemNs = 0;
        const qint64 n = Kind.Read(Descriptor, buffer, asked, &systemNs, why);
        const qint64 readNs = MonotonicNs();
        if (n < 0)
            return false;
        if (n > 0) {
            if (systemNs > 0)
                Input.ArrivedBy(buffer, n, readNs, systemNs);
            else
                Input.Arrived(buffer, n, readNs);
            *arrived = true;
            if (n == asked || !Kind.ShortReadEmpties)
                continue; // more may wait
        }
        // Nothing, or less than asked for: the system held no more when the read began.
        Input.Looked(lookNs);
        *looked = true;
        return true;
    }
}

void TDescriptorReader::LookNow()
{
    if (Descriptor < 0 || Failed)
        return;
    // Nothing waiting and no read under way: this thread's look is as good as the
    // reader's, and the program need not wait for the reader to be scheduled.
    if (Input.LookFromOutside([this] { return NothingWaiting(); }))
        return;
    const qint64 askedNs = MonotonicNs();
    // Else, between the reader's looks, this thread looks itself as the reader does: one
    // read that does not block, under the reader's lock. That spares both threads a
    // wake-up each way for every look (the engine asks for two a block). While the reader
    // is in a look of its own, it is asked as before: this thread never waits for its lock.
    // A stall of this thread while it holds the lock would delay the reader's next look as
    // long; the lock lends this thread the waiting reader's priority (InheritingMutex.h).
    // (With the input full no look can end before bytes are taken: none is waited for.)
    {
        std::unique_lock<TInheritingMutex> lock(Input.ReadLock(), std::try_to_lock);
        bool arrived = false;
        bool looked = false;
        QString why;
        if (lock.owns_lock() && ReadHeld(&arrived, &looked, &why)) {
            lock.unlock();
            if (arrived && OnArrived)
                OnArrived();
            return;
        }
    } // the reader is in a look, or the line failed (which the reader then finds out)
    const char wake = 0;
    if (::write(WakePipe[1], &wake, 1) != 1)
        return;
    Input.WaitForLook(askedNs, [this] { return Failed || Full; });
}

void TDescriptorReader::Run(int alarmNumber)
{
    AskToBeScheduledFirst();
    if (LookoutCpu >= 0)
        sched_setaffinity(0, sizeof ReaderCpus, &ReaderCpus);
    const bool alarmed = ReaderAlarm.Valid();
    // A first look as it begins: what comes from now on arrived after it.
    bool first = true;
    while (!Stopping) {
        if (Input.Room() <= 0) {
            // Nothing is read until the program takes bytes: they wait in the system.
            Full = true;
            Input.WaitForRoom(RoundMs);
            Full = false;
            continue;
        }
        const qint64 waitNs = alarmed ? qint64(RoundMs) * 1'000'000
                                      : Input.NextLookInNs(MonotonicNs(), qint64(LookEveryMsWithoutAlarm) * 1'000'000);
        const timespec wait = std::exchange(first, false) ? timespec{0, 0}
                                                         : timespec{time_t(waitNs / 1'000'000'000), long(waitNs % 1'000'000'000)};
        // (A descriptor of -1, a pipe or an alarm the system did not give, is not watched.)
        pollfd watched[3]{{Descriptor, POLLIN, 0}, {WakePipe[0], POLLIN, 0}, {ReaderAlarm.Handle(), POLLIN, 0}};
        const int ready = ::ppoll(watched, 3, &wait, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        const qint64 wokeNs = MonotonicNs();
        if (watched[1].revents) {
            char drained[64];
            while (::read(WakePipe[0], drained, sizeof drained) > 0) {
            }
        }
        const bool rang = watched[2].revents != 0;
        if (rang)
            ReaderAlarm.Silence();
        // Whatever woke it (bytes, a look asked for now or at this moment, its round), it
        // looks: one read that does not block, until the system holds no more.
        QString why;
        bool ok = ready >= 0 && (watched[0].revents & POLLNVAL) == 0;
        if (!ok)
            why = QString::fromLocal8Bit(std::strerror(ready < 0 ? errno : EBADF));
        if (ok) {
            bool arrived = false;
            ok = ReadOnce(&arrived, &why);
            if (arrived && OnArrived)
                OnArrived();
            // Hung up with nothing more to read: the line is gone.
            if (ok && !arrived && (watched[0].revents & (POLLHUP | POLLERR))) {
                ok = false;
                why = Kind.HangUpText;
            }
        }
        if (rang)
            Input.AlarmRang(alarmNumber, wokeNs);
        if (!ok) {
            Why = why;
            Failed = true;
            Input.Wake();
            Input.Looked(MonotonicNs()); // ends a LookNow waiting for it
            if (OnHungUp)
                OnHungUp();
            return;
        }
    }
}

bool TDescriptorReader::NothingWaiting() const
{
    pollfd now{Descriptor, POLLIN, 0};
    return ::poll(&now, 1, 0) == 0;
}

void TDescriptorReader::ChooseProcessors()
{
    LookoutCpu = -1;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            LookoutCpu = cpu; // the last one allowed
    ReaderCpus = allowed;
    CPU_CLR(LookoutCpu, &ReaderCpus);
}

void TDescriptorReader::Lookout(int alarmNumber)
{
    AskToBeScheduledFirst();
    if (LookoutCpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(LookoutCpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    for (;;) {
        LookoutAlarm.Await();
        if (Stopping)
            return;
        const qint64 wokeNs = MonotonicNs();
        // The reader may be looking at the same moment, or be held up: either look counts.
        Input.LookFromOutside([this] { return NothingWaiting(); });
        Input.AlarmRang(alarmNumber, wokeNs);
    }
}
