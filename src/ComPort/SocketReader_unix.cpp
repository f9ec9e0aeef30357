#include "ComPort/SocketReader.h"

#include "ComPort/DescriptorReader.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

qint64 Nanoseconds(const timespec& t) { return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The system's receive stamp of what one read took (CLOCK_REALTIME), on the monotonic
// clock: both clocks are read together right after the read. 0 when the system gave none.
qint64 SystemStampNs(msghdr& message)
{
    for (cmsghdr* part = CMSG_FIRSTHDR(&message); part; part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(part), sizeof stamp);
        timespec realNow{};
        const qint64 nowNs = MonotonicNs();
        if (Nanoseconds(stamp) <= 0 || ::clock_gettime(CLOCK_REALTIME, &realNow) != 0)
            return 0;
        return Nanoseconds(stamp) - (Nanoseconds(realNow) - nowNs);
    }
    return 0;
}

// A socket's read: with the kernel's receive time of what it took. On a TCP socket a read
// reports the stamp of the latest segment it took, so every byte of it had come by then.
qint64 ReceiveStamped(int socket, char* buffer, qint64 size, qint64* systemNs, QString* why)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
    for (;;) {
        iovec part{buffer, size_t(size)};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &message, MSG_DONTWAIT);
        if (n > 0) {
            *systemNs = SystemStampNs(message);
            return n;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // Qt's own words for the server's close, as the line's loss text has them.
        *why = n == 0 ? QStringLiteral("The remote host closed the connection")
                      : QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
}

} // namespace

// (A socket's read may stop short of what is queued, at urgent data: only the read that
// finds nothing ends a look.)
struct TSocketReader::TState {
    TState(TStampedInput& input, std::function<void()> arrived, std::function<void()> hungUp)
        : Reader(input, std::move(arrived), std::move(hungUp),
                 TDescriptorReader::TKind{ReceiveStamped, QStringLiteral("the connection failed"), false})
    {
    }
    int Socket = -1; // a descriptor of the reader's own for the connection
    bool SystemStamps = false;
    TDescriptorReader Reader;
};

TSocketReader::TSocketReader(TStampedInput& input, std::function<void()> arrived,
                             std::function<void(const QString&)> hungUp)
{
    // (The reader says why it ended once it stopped: EndText.)
    State = std::make_unique<TState>(input, std::move(arrived), [this, hungUp = std::move(hungUp)] {
        if (hungUp)
            hungUp(State->Reader.EndText());
    });
}

TSocketReader::~TSocketReader() { Stop(); }

void TSocketReader::Start(qintptr socket)
{
    Stop();
    // A descriptor of its own for the same connection: the socket's owner may close its
    // descriptor (Qt does on a failed write), and the number must not then name another
    // file under the reader.
    State->Socket = ::fcntl(int(socket), F_DUPFD_CLOEXEC, 0);
    if (State->Socket < 0)
        return;
    const int on = 1;
    State->SystemStamps = ::setsockopt(State->Socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    State->Reader.Start(State->Socket);
}

void TSocketReader::Stop()
{
    State->Reader.Stop();
    if (State->Socket >= 0)
        ::close(std::exchange(State->Socket, -1));
}

bool TSocketReader::Running() const { return State->Reader.Running(); }

void TSocketReader::LookNow()
{
    if (State->Socket >= 0)
        State->Reader.LookNow();
}

void TSocketReader::LookAt(qint64 ns) { State->Reader.LookAt(ns); }

void TSocketReader::LookNoLongerWanted(qint64 ns) { State->Reader.LookNoLongerWanted(ns); }

bool TSocketReader::ReadPending() { return State->Socket >= 0 && State->Reader.ReadPending(); }

bool TSocketReader::Ended() const { return State->Socket >= 0 && State->Reader.Ended(); }

QString TSocketReader::EndText() const { return State->Reader.EndText(); }

bool TSocketReader::SystemStamps() const { return State->SystemStamps; }
