#include "ComPort/DescriptorReader.h"

#include <cerrno>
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
                                     std::function<void()> hungUp)
    : Input(input), OnArrived(std::move(arrived)), OnHungUp(std::move(hungUp))
{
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
    Input.StartLookout();
    ChooseProcessors();
    Thread = std::thread([this] { Run(); });
    LookoutThread = std::thread([this] { Lookout(); });
}

void TDescriptorReader::Stop()
{
    Stopping = true;
    Input.Wake(); // a reader that waits for room
    if (WakePipe[1] >= 0) {
        const char wake = 0;
        [[maybe_unused]] const ssize_t n = ::write(WakePipe[1], &wake, 1);
    }
    Input.StopLookout();
    if (LookoutThread.joinable())
        LookoutThread.join();
    if (Thread.joinable())
        Thread.join();
    Descriptor = -1;
}

bool TDescriptorReader::ReadOnce(bool* arrived)
{
    std::lock_guard<TInheritingMutex> lock(Input.ReadLock());
    bool looked = false;
    return ReadHeld(arrived, &looked);
}

bool TDescriptorReader::ReadHeld(bool* arrived, bool* looked)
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
        const size_t asked = size_t(qMin<qint64>(room, qint64(sizeof buffer)));
        const qint64 lookNs = MonotonicNs();
        const ssize_t n = ::read(Descriptor, buffer, asked);
        const qint64 readNs = MonotonicNs();
        if (n > 0) {
            Input.Arrived(buffer, n, readNs);
            *arrived = true;
            if (size_t(n) == asked)
                continue; // more may wait
            Input.Looked(lookNs);
            *looked = true;
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A tty in raw mode with no byte waiting reads as 0 bytes (or EAGAIN).
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            Input.Looked(lookNs);
            *looked = true;
            return true;
        }
        return false; // the device went away, or the other side hung up (EIO)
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
        if (lock.owns_lock() && ReadHeld(&arrived, &looked)) {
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

void TDescriptorReader::Run()
{
    AskToBeScheduledFirst();
    if (LookoutCpu >= 0)
        sched_setaffinity(0, sizeof ReaderCpus, &ReaderCpus);
    while (!Stopping) {
        if (Input.Room() <= 0) {
            // Nothing is read until the program takes bytes: they wait in the system.
            Full = true;
            Input.WaitForRoom(LookEveryMs);
            Full = false;
            continue;
        }
        const qint64 lookNs = MonotonicNs();
        pollfd watched[2]{{Descriptor, POLLIN, 0}, {WakePipe[0], POLLIN, 0}};
        const qint64 waitNs = Input.NextLookInNs(lookNs, qint64(LookEveryMs) * 1'000'000);
        const timespec wait{time_t(waitNs / 1'000'000'000), long(waitNs % 1'000'000'000)};
        int ready = ::ppoll(watched, WakePipe[0] >= 0 ? 2 : 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && watched[1].revents) {
            char drained[64];
            while (::read(WakePipe[0], drained, sizeof drained) > 0) {
            }
            --ready;
            if (ready == 0) { // asked to look: look at once, below
                watched[0].revents = POLLIN;
                ready = 1;
            }
        }
        if (ready == 0) {
            Input.Looked(lookNs);
            // The wait ended at a moment asked for: a look that began now, at once.
            const qint64 againNs = MonotonicNs();
            pollfd now{Descriptor, POLLIN, 0};
            if (::poll(&now, 1, 0) == 0)
                Input.Looked(againNs);
            continue;
        }
        bool ok = ready > 0 && (watched[0].revents & POLLNVAL) == 0;
        if (ok && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            bool arrived = false;
            ok = ReadOnce(&arrived);
            if (arrived && OnArrived)
                OnArrived();
            // Hung up with nothing more to read: the line is gone.
            if (ok && !arrived && (watched[0].revents & (POLLHUP | POLLERR)))
                ok = false;
        }
        if (!ok) {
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

void TDescriptorReader::Lookout()
{
    AskToBeScheduledFirst();
    if (LookoutCpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(LookoutCpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    qint64 doneNs = 0;
    for (;;) {
        doneNs = Input.AwaitUncoveredLook(doneNs);
        if (doneNs == 0)
            return;
        // The reader may be looking at the same moment, or be held up: either look counts.
        Input.LookFromOutside([this] { return NothingWaiting(); });
    }
}
