#include "ComPort/SocketReader.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

qint64 Nanoseconds(const timespec& t) { return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The system's receive stamp of what one read took (CLOCK_REALTIME), on the monotonic
// clock: both clocks are read together right after the read. 0 when the system gave none.
qint64 SystemStampNs(msghdr& message, qint64 readNs)
{
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
        timespec realNow{};
        if (Nanoseconds(stamp) <= 0 || ::clock_gettime(CLOCK_REALTIME, &realNow) != 0)
            return 0;
        return Nanoseconds(stamp) - (Nanoseconds(realNow) - readNs);
    }
    return 0;
}

} // namespace

TSocketReader::TSocketReader(TStampedInput& input, std::function<bool()> hasRoom, std::function<void()> arrived,
                             std::function<void(const QString&)> hungUp)
    : Input(input), HasRoom(std::move(hasRoom)), OnArrived(std::move(arrived)), OnHungUp(std::move(hungUp))
{
}

TSocketReader::~TSocketReader()
{
    Stop();
    for (int& end : WakePipe)
        if (end >= 0)
            ::close(std::exchange(end, -1));
}

void TSocketReader::Start(qintptr socket)
{
    Stop();
    if (WakePipe[0] < 0 && ::pipe2(WakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        WakePipe[0] = WakePipe[1] = -1;
    // A descriptor of its own for the same connection: the socket's owner may close its
    // descriptor (Qt does on a failed write), and the number must not then name another
    // file under the reader.
    Socket = ::fcntl(int(socket), F_DUPFD_CLOEXEC, 0);
    Stopping = false;
    WaitingForRoom = false;
    LookAsked = false;
    if (Socket < 0) {
        Failed = true;
        return;
    }
    Failed = false;
    // The kernel's receive time of each segment: on a TCP socket a read reports the stamp
    // of the latest segment it took, so every byte of it had come by then.
    const int on = 1;
    FSystemStamps = ::setsockopt(int(Socket), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    Thread = std::thread([this] { Run(); });
}

void TSocketReader::Stop()
{
    Stopping = true;
    Wake();
    if (Thread.joinable())
        Thread.join();
    if (Socket >= 0)
        ::close(int(std::exchange(Socket, -1)));
}

void TSocketReader::Wake()
{
    if (WakePipe[1] >= 0) {
        const char wake = 0;
        [[maybe_unused]] const ssize_t n = ::write(WakePipe[1], &wake, 1);
    }
}

void TSocketReader::LookAt(qint64 ns)
{
    Input.WantLookAt(ns);
    // A reader asleep until its next look every LookEveryMs would look only then.
    if (Thread.joinable() && !Failed)
        Wake();
}

void TSocketReader::RoomMade()
{
    if (WaitingForRoom)
        Wake();
}

void TSocketReader::ReadPending()
{
    if (Socket < 0 || Failed)
        return;
    bool arrived = false;
    QString why;
    // A failure is left to the reader, which meets it again at its next look.
    ReadOnce(&arrived, &why, false);
}

bool TSocketReader::ReadOnce(bool* arrived, QString* why, bool mindRoom)
{
    *arrived = false;
    char buffer[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
    for (;;) {
        if (mindRoom && HasRoom && !HasRoom()) {
            WaitingForRoom = true; // no look: what the system holds is not known
            return true;
        }
        const qint64 lookNs = MonotonicNs();
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(int(Socket), &message, MSG_DONTWAIT);
        const qint64 readNs = MonotonicNs();
        if (n > 0) {
            const qint64 systemNs = SystemStampNs(message, readNs);
            if (systemNs > 0)
                Input.ArrivedBy(buffer, n, readNs, systemNs);
            else
                Input.Arrived(buffer, n, readNs);
            *arrived = true;
            continue; // more may wait: the read that finds nothing is the look
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Input.Looked(lookNs);
            return true;
        }
        // Qt's own words for the server's close, as the line's loss text has them.
        *why = n == 0 ? QStringLiteral("The remote host closed the connection") : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
}

void TSocketReader::LookNow()
{
    if (Socket < 0 || Failed || !Thread.joinable())
        return;
    // The reader looks, not this thread (as on a tty: DescriptorReader_unix.cpp).
    const qint64 askedNs = MonotonicNs();
    Wake();
    // (Asked under the input's lock: whether there is room is not asked here, only
    // whether the reader found none.)
    Input.WaitForLook(askedNs, [this] { return Failed || WaitingForRoom; });
}

void TSocketReader::Run()
{
    // As the tty's reader: before every ordinary task where the system lets a program ask.
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    const qint64 periodNs = qint64(LookEveryMs) * 1'000'000;
    QString why;
    while (!Stopping) {
        const bool full = WaitingForRoom && HasRoom && !HasRoom();
        if (!full)
            WaitingForRoom = false;
        const qint64 lookNs = MonotonicNs();
        // While the program has no room, only a wake is waited for (a closed connection too
        // would end the wait at once, again and again).
        pollfd watched[2]{{full ? -1 : int(Socket), POLLIN, 0}, {WakePipe[0], POLLIN, 0}};
        const qint64 waitNs = full ? periodNs : Input.NextLookInNs(lookNs, periodNs);
        const timespec wait{time_t(waitNs / 1'000'000'000), long(waitNs % 1'000'000'000)};
        int ready = ::ppoll(watched, WakePipe[0] >= 0 ? 2 : 1, &wait, nullptr);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && watched[1].revents) {
            char drained[64];
            while (::read(WakePipe[0], drained, sizeof drained) > 0) {
            }
            --ready;
            if (ready == 0) { // asked to look (or told of room): look at once, below
                watched[0].revents = POLLIN;
                ready = 1;
            }
        }
        if (full)
            continue;
        if (ready == 0) {
            Input.Looked(lookNs);
            // The wait ended at a moment asked for: a look that began now, at once.
            const qint64 againNs = MonotonicNs();
            pollfd now{int(Socket), POLLIN, 0};
            if (::poll(&now, 1, 0) == 0)
                Input.Looked(againNs);
            continue;
        }
        bool ok = ready > 0 && (watched[0].revents & POLLNVAL) == 0;
        if (!ok)
            why = QString::fromLocal8Bit(std::strerror(ready < 0 ? errno : EBADF));
        if (ok && (watched[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            bool arrived = false;
            {
                std::lock_guard<TInheritingMutex> lock(Input.ReadLock());
                ok = ReadOnce(&arrived, &why, true);
            }
            if (arrived && OnArrived)
                OnArrived();
            if (ok && !arrived && (watched[0].revents & (POLLHUP | POLLERR))) {
                ok = false; // a failed connection with nothing to read
                why = QStringLiteral("the connection failed");
            }
        }
        if (!ok) {
            Why = why;
            Failed = true;
            Input.Wake();
            Input.Looked(MonotonicNs()); // after the close no byte can come: ends a LookNow
            if (OnHungUp)
                OnHungUp(why);
            return;
        }
    }
}
