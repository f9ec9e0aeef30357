// belvoran-usbmodel: a model of a USB serial adapter (an FT232R) for tests. It sits
// between the program and a device's line:
//
//   program -- pty A (the adapter's tty) -- [chip: 128-byte transmit buffer] -- wire at the
//   baud rate --> device's line (--device PATH, e.g. belvoran-devsim's terminal)
//   device's line -- wire at the baud rate --> [chip: 256-byte receive buffer] -- USB
//   packets of up to 62 bytes, when one fills or the latency timer runs out --> pty A
//
// What the program writes is taken off A at once (the kernel hands it to the adapter
// and the tty's output queue is empty), until the chip's transmit buffer is full; the
// chip then puts one byte on the wire each 10 bits' time, paced by the clock. Prints the
// path of A (the program opens it) on its first line and the device's path on the second,
// then runs until it is stopped (SIGTERM, SIGINT), the device's line goes away, or the
// program that started it ends (its test is over: nobody will open A any more).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string device;
    long baud = 9600;
    int latencyMs = 16; // 0: every byte at once
    std::size_t txBuffer = 128;
    std::size_t rxBuffer = 256;
    std::size_t packet = 62; // data bytes of a USB packet (64 less two status bytes)
};

void Usage()
{
    std::fputs("usage: belvoran-usbmodel --device PATH [options]\n"
               "  --device PATH   the device's line (a terminal, e.g. belvoran-devsim's)\n"
               "  --baud RATE     the wire's rate both ways (default 9600, 10 bits a byte)\n"
               "  --latency MS    the latency timer (default 16; 0: each byte as it comes)\n"
               "  --tx-buffer N   the chip's transmit buffer (default 128)\n"
               "  --rx-buffer N   the chip's receive buffer (default 256)\n"
               "  --packet N      data bytes of a USB packet (default 62)\n",
               stderr);
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "belvoran-usbmodel: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--device") o.device = value();
        else if (arg == "--baud") o.baud = std::atol(value());
        else if (arg == "--latency") o.latencyMs = std::atoi(value());
        else if (arg == "--tx-buffer") o.txBuffer = static_cast<std::size_t>(std::atol(value()));
        else if (arg == "--rx-buffer") o.rxBuffer = static_cast<std::size_t>(std::atol(value()));
        else if (arg == "--packet") o.packet = static_cast<std::size_t>(std::atol(value()));
        else {
            Usage();
            return false;
        }
    }
    if (o.device.empty() || o.baud <= 0 || o.latencyMs < 0 || o.txBuffer == 0 || o.rxBuffer == 0 || o.packet == 0) {
        Usage();
        return false;
    }
    return true;
}

void MakeRaw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
}

// One direction of the wire: bytes cross it one after another, each 10 bits at the rate.
// The times are counted from the start of a busy stretch, so they do not drift.
class Wire {
public:
    explicit Wire(long baud) : Baud(baud) {}
    // A byte is put on the wire at `now`, or right behind the one before it when that
    // one is still crossing or `backToBack` (it waited for the wire).
    void Put(unsigned char b, Clock::time_point now, bool backToBack = false)
    {
        if (!backToBack && OnWire.empty() && End() <= now) {
            Start = now;
            Count = 0;
        }
        ++Count;
        OnWire.push_back({b, End()});
    }
    bool Empty() const { return OnWire.empty(); }
    std::size_t Size() const { return OnWire.size(); }
    // When the next byte has crossed (only while not Empty()).
    Clock::time_point NextArrival() const { return OnWire.front().arrives; }
    // Takes the byte that has crossed.
    unsigned char Take()
    {
        const unsigned char b = OnWire.front().byte;
        OnWire.pop_front();
        return b;
    }

private:
    Clock::time_point End() const
    {
        return Start + std::chrono::nanoseconds(static_cast<long long>(Count) * 10'000'000'000LL / Baud);
    }
    struct Byte {
        unsigned char byte;
        Clock::time_point arrives;
    };
    long Baud;
    Clock::time_point Start{};
    long long Count = 0;
    std::deque<Byte> OnWire;
};

volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }

Clock::duration Until(Clock::time_point t, Clock::time_point now) { return t <= now ? Clock::duration(0) : t - now; }

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseOptions(argc, argv, o))
        return 2;

    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        std::perror("belvoran-usbmodel: openpty");
        return 1;
    }
    // Our own slave descriptor stays open, so that the master does not read EIO whenever
    // the program closes its port.
    MakeRaw(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const int device = ::open(o.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device < 0) {
        std::perror("belvoran-usbmodel: device");
        return 1;
    }
    MakeRaw(device);

    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    std::signal(SIGPIPE, SIG_IGN);
    // The test that started the model ends it when it ends, however it ends; when it is
    // gone already, the model does not start at all.
    const pid_t starter = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != starter)
        return 0;
    std::printf("%s\n%s\n", name, o.device.c_str());
    std::fflush(stdout);

    const auto latency = std::chrono::milliseconds(o.latencyMs);
    std::deque<unsigned char> tx;      // the chip's transmit buffer, the byte on the wire included
    Wire toDevice(o.baud), fromDevice(o.baud);
    struct Received {
        unsigned char byte;
        Clock::time_point arrived;
    };
    std::deque<Received> rx;           // the chip's receive buffer
    std::string toHost;                // a packet handed to the tty, not yet taken by it
    std::string toDeviceLine;          // crossed bytes the device's terminal has not taken yet
    Clock::time_point timerStart = Clock::now(); // the latency timer's last start

    while (!stopRequested) {
        // A stop signal is taken in ppoll only when it waits: while a descriptor is ready
        // at every call, the signal stays pending, and is looked for here.
        sigset_t pending;
        if (::sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)))
            break;
        const auto now = Clock::now();
        // Transmit: the chip puts its next byte on the wire as soon as the wire is free.
        while (toDevice.Empty() && !tx.empty()) {
            toDevice.Put(tx.front(), now);
            tx.pop_front();
        }
        while (!toDevice.Empty() && toDevice.NextArrival() <= now) {
            toDeviceLine.push_back(static_cast<char>(toDevice.Take()));
            if (!tx.empty()) { // the next byte waited: it follows back to back
                toDevice.Put(tx.front(), now, true);
                tx.pop_front();
            }
        }
        if (!toDeviceLine.empty()) {
            const ssize_t n = ::write(device, toDeviceLine.data(), toDeviceLine.size());
            if (n > 0)
                toDeviceLine.erase(0, static_cast<std::size_t>(n));
        }
        // Receive: bytes that have crossed the wire into the chip's buffer.
        while (!fromDevice.Empty() && fromDevice.NextArrival() <= now && rx.size() < o.rxBuffer) {
            const Clock::time_point arrived = fromDevice.NextArrival();
            rx.push_back({fromDevice.Take(), arrived});
        }
        // A packet goes when one is full, or when the latency timer runs out. The timer
        // starts again with every packet, the chip's empty status packets included: so
        // it runs out every `latency` of the clock while no packet fills (0: each byte
        // goes at once).
        const auto sendPacket = [&](Clock::time_point at) {
            std::size_t n = 0;
            while (n < rx.size() && n < o.packet && rx[n].arrived <= at)
                ++n;
            for (std::size_t i = 0; i < n; ++i)
                toHost.push_back(static_cast<char>(rx[i].byte));
            rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
        };
        if (latency.count() == 0) {
            if (toHost.empty())
                sendPacket(now);
        } else {
            if (rx.empty()) // only status packets since: the timer's last end
                timerStart += ((now - timerStart) / latency) * latency;
            while (now >= timerStart + latency) {
                timerStart += latency;
                if (toHost.empty())
                    sendPacket(timerStart); // what had come by the timer's end
            }
            if (toHost.empty() && rx.size() >= o.packet) {
                sendPacket(now);
                timerStart = now;
            }
        }
        if (!toHost.empty()) {
            const ssize_t n = ::write(master, toHost.data(), toHost.size());
            if (n > 0)
                toHost.erase(0, static_cast<std::size_t>(n));
        }

        // Sleep until the next thing due, or until bytes come.
        Clock::time_point wake = Clock::time_point::max();
        if (!toDevice.Empty())
            wake = std::min(wake, toDevice.NextArrival());
        if (!fromDevice.Empty() && rx.size() < o.rxBuffer)
            wake = std::min(wake, fromDevice.NextArrival());
        if (!rx.empty() && toHost.empty())
            wake = std::min(wake, rx.size() >= o.packet || latency.count() == 0 ? now : timerStart + latency);
        if (!toHost.empty() || !toDeviceLine.empty())
            wake = std::min(wake, now + std::chrono::milliseconds(1)); // a terminal full: try again
        pollfd fds[2] = {{master, 0, 0}, {device, 0, 0}};
        // The adapter takes what the program writes while its transmit buffer has room.
        if (tx.size() + toDevice.Size() < o.txBuffer)
            fds[0].events |= POLLIN;
        // The device's bytes go onto the wire as it sends them (a bounded stretch ahead).
        if (fromDevice.Size() < o.rxBuffer)
            fds[1].events |= POLLIN;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Until(wake, now)).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int ready = ::ppoll(fds, 2, wake == Clock::time_point::max() ? nullptr : &ts, &waitMask);
        if (ready < 0 && errno != EINTR) {
            std::perror("belvoran-usbmodel: poll");
            break;
        }
        if (ready <= 0)
            continue;
        const auto at = Clock::now();
        if (fds[0].revents & POLLIN) {
            unsigned char buffer[256];
            const std::size_t room = o.txBuffer - (tx.size() + toDevice.Size());
            const ssize_t n = ::read(master, buffer, std::min(room, sizeof buffer));
            if (n > 0)
                tx.insert(tx.end(), buffer, buffer + n);
        }
        if (fds[1].revents & POLLIN) {
            unsigned char buffer[256];
            const std::size_t room = o.rxBuffer - fromDevice.Size();
            const ssize_t n = ::read(device, buffer, std::min(room, sizeof buffer));
            if (n > 0)
                for (ssize_t i = 0; i < n; ++i)
                    fromDevice.Put(buffer[i], at);
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break; // the device's line is gone: its terminal reads EIO, ready at every poll
        }
        if ((fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) && !(fds[1].revents & POLLIN))
            break; // the device's line is gone
    }
    ::close(device);
    ::close(slave);
    ::close(master);
    return 0;
}
