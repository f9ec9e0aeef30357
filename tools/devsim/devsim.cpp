// belvoran-devsim: plays the Belvoran device's side of an update on a pseudo-terminal,
// so the tool can be rehearsed and tested without hardware. Prints the terminal's path
// on its first line, then serves updates until it is stopped (or told to vanish).

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <random>
#include <string>
#include <thread>
#include <termios.h>
#include <vector>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

#include "UpdateEngine/Protocol.h"

constexpr int FirstBlock = BelvoranProtocol::FirstBlock;
constexpr int BlockSize = BelvoranProtocol::BlockSize;
constexpr long ImageBytes = BelvoranProtocol::ImageBytes;

struct Options {
    std::string reply = "OK";
    int replyAt = 1; // answer the k-th "US" of an update; 0: never
    bool replyLate = false;
    bool replyEvery = false;
    int replyDelayMs = 0;
    int delayMs = 0;
    int noise = 0;
    std::string ack = "K";
    int ackAgainMs = -1; // acknowledge each block a second time, this much later
    int ackAgainBlock = 0; // only this block (0: every block)
    int earlyByte = -1;    // sent this long after the last acknowledgement, before the checksum
    int earlyDelayMs = 20;
    int noAckAfter = 0;
    int slowBlock = 0;     // answers this block slowDelayMs later still
    int slowDelayMs = 0;
    int loseBlock = 0;     // busy while this block comes: its bytes are lost
    std::string stopPidFile; // the process named in this file is stopped (SIGSTOP) when
    int stopAtBlock = 0;     // the first byte of this block comes, and continued
    int stopMs = 0;          // (SIGCONT) this much later
    int vanishAfter = 0;
    int vanishAfterAck = 0;
    std::string beforeChecksum;
    long randomRate = 0; // random bytes a second, from the start, without end
    std::string randomFrom; // the characters the random bytes are drawn from; empty: any
    long inUpdate = 0;      // image bytes taken before the first request
    unsigned seed = 1;
    int checksumOffset = 0;
    int checksumByte = -1;
    bool noChecksum = false;
    long baud = 0;
    long flood = 0;
    std::string record;
    std::string link;
    std::string timing;
    std::string streamGaps;
    std::string exchangeTimes;
    std::vector<std::string> cycle; // one behaviour per update, in turn
    bool noBoard = false; // a fixture's adapter with no board behind it, until SIGUSR2
};

constexpr int SilentRequests = BelvoranProtocol::HandshakeTries; // what the tool sends before it gives up

// Splits "ok,noack,badsum" at its commas.
std::vector<std::string> SplitList(const std::string& list)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        items.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos)
            return items;
        start = comma + 1;
    }
}

void Usage()
{
    std::fputs(
        "usage: belvoran-devsim [options]\n"
        "  --reply TEXT         handshake reply (default OK)\n"
        "  --reply-at K         answer the K-th \"US\" of each update (default 1, 0: never)\n"
        "  --reply-late         send that reply only when the next \"US\" arrives\n"
        "  --reply-every        answer every \"US\" until the start command, not only one\n"
        "  --reply-delay MS     wait MS before every handshake reply\n"
        "  --delay MS           wait MS before every reply, acknowledgement and checksum\n"
        "  --noise N            send N noise bytes before every reply and acknowledgement\n"
        "  --ack TEXT           block acknowledgement (default K)\n"
        "  --ack-again MS       acknowledge every block a second time, MS later\n"
        "  --ack-again-block N  only block N (492: the last one acknowledged)\n"
        "  --early-byte B       send the byte B (0..255) after the last acknowledgement,\n"
        "                       while the last block is still coming, before the checksum\n"
        "  --early-delay MS     that long after the last acknowledgement (default 20)\n"
        "  --no-ack-after N     acknowledge no block from block N on (4: the first)\n"
        "  --vanish-after N     close the line after receiving block N\n"
        "  --vanish-after-ack N close the line as soon as the tool has read the\n"
        "                       acknowledgement of block N\n"
        "  --before-checksum T  send the text T right before the checksum\n"
        "  --slow-block N       answer block N (4 … 493) --slow-delay MS later still\n"
        "  --lose-block N       lose block N (busy): take none of its bytes, so that the\n"
        "                       device is a block short (no checksum for N = 493)\n"
        "  --stop-pid-file F    stop (SIGSTOP) the process whose number F holds as the\n"
        "                       first byte of block --stop-at-block N comes, and continue\n"
        "                       it (SIGCONT) --stop-ms MS later\n"
        "  --random RATE        send random bytes, RATE a second, from the start and\n"
        "                       without end (a wrong device, a wrong baud rate)\n"
        "  --random-from TEXT   draw the random bytes from the characters of TEXT (OK: a\n"
        "                       stream of O and K)\n"
        "  --seed S             seed of the random bytes (default 1), so a run repeats\n"
        "  --stream-gaps FILE   write the milliseconds of every gap of 10 ms or more in\n"
        "                       the random bytes: the device itself was held up (by the\n"
        "                       machine or its scheduler), and the line went quiet\n"
        "  --in-update N        start in the middle of an update, N image bytes taken: the\n"
        "                       requests are taken as image bytes and acknowledged\n"
        "  --checksum-offset D  send the checksum plus D\n"
        "  --checksum-byte B    send the byte B as checksum\n"
        "  --no-checksum        send no checksum\n"
        "  --baud RATE          take and send bytes no faster than the line would\n"
        "  --flood N            send N noise bytes during each handshake and transfer\n"
        "  --record FILE        write every byte received to FILE (SIGUSR1: take and\n"
        "                       record what is on the line now, then print \"settled\")\n"
        "  --link PATH          make PATH a symbolic link to the terminal\n"
        "  --cycle LIST         behave per update as LIST says, in turn: ok, noack (no\n"
        "                       acknowledgement of the first block), badsum (checksum + 1),\n"
        "                       silent (answer none of 1000 requests); e.g. ok,noack\n"
        "  --timing FILE        write, for every acknowledgement, the microseconds from its\n"
        "                       sending to the arrival of the next block's first byte\n"
        "  --exchange-times FILE  write, for every checksum sent, the microseconds from the\n"
        "                       arrival of the start command to the checksum's sending: the\n"
        "                       image's transfer as the device sees it, alike for every tool\n"
        "  --no-board           a fixture's adapter that stays: the terminal is there, but\n"
        "                       no board answers; SIGUSR2 puts a board in (it answers as\n"
        "                       the options say, from the handshake on), the next takes it\n"
        "                       out (silent again, what it was sent is dropped), and so on;\n"
        "                       a line \"board in\" or \"board out\" says when it is done\n",
        stderr);
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "belvoran-devsim: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--reply") o.reply = value();
        else if (arg == "--reply-at") o.replyAt = std::atoi(value());
        else if (arg == "--reply-late") o.replyLate = true;
        else if (arg == "--reply-every") o.replyEvery = true;
        else if (arg == "--reply-delay") o.replyDelayMs = std::atoi(value());
        else if (arg == "--random-from") o.randomFrom = value();
        else if (arg == "--in-update") o.inUpdate = std::atol(value());
        else if (arg == "--delay") o.delayMs = std::atoi(value());
        else if (arg == "--noise") o.noise = std::atoi(value());
        else if (arg == "--ack") o.ack = value();
        else if (arg == "--ack-again") o.ackAgainMs = std::atoi(value());
        else if (arg == "--ack-again-block") o.ackAgainBlock = std::atoi(value());
        else if (arg == "--early-byte") o.earlyByte = std::atoi(value()) & 0xFF;
        else if (arg == "--early-delay") o.earlyDelayMs = std::atoi(value());
        else if (arg == "--no-ack-after") o.noAckAfter = std::atoi(value());
        else if (arg == "--slow-block") o.slowBlock = std::atoi(value());
        else if (arg == "--slow-delay") o.slowDelayMs = std::atoi(value());
        else if (arg == "--lose-block") o.loseBlock = std::atoi(value());
        else if (arg == "--stop-pid-file") o.stopPidFile = value();
        else if (arg == "--stop-at-block") o.stopAtBlock = std::atoi(value());
        else if (arg == "--stop-ms") o.stopMs = std::atoi(value());
        else if (arg == "--vanish-after") o.vanishAfter = std::atoi(value());
        else if (arg == "--vanish-after-ack") o.vanishAfterAck = std::atoi(value());
        else if (arg == "--before-checksum") o.beforeChecksum = value();
        else if (arg == "--random") o.randomRate = std::atol(value());
        else if (arg == "--seed") o.seed = static_cast<unsigned>(std::strtoul(value(), nullptr, 10));
        else if (arg == "--checksum-offset") o.checksumOffset = std::atoi(value());
        else if (arg == "--checksum-byte") o.checksumByte = std::atoi(value()) & 0xFF;
        else if (arg == "--no-checksum") o.noChecksum = true;
        else if (arg == "--baud") o.baud = std::atol(value());
        else if (arg == "--flood") o.flood = std::atol(value());
        else if (arg == "--record") o.record = value();
        else if (arg == "--link") o.link = value();
        else if (arg == "--timing") o.timing = value();
        else if (arg == "--stream-gaps") o.streamGaps = value();
        else if (arg == "--exchange-times") o.exchangeTimes = value();
        else if (arg == "--no-board") o.noBoard = true;
        else if (arg == "--cycle") {
            o.cycle = SplitList(value());
            for (const std::string& mode : o.cycle)
                if (mode != "ok" && mode != "noack" && mode != "badsum" && mode != "silent") {
                    std::fprintf(stderr, "belvoran-devsim: unknown behaviour %s\n", mode.c_str());
                    return false;
                }
        }
        else {
            Usage();
            return false;
        }
    }
    return true;
}

// Noise that never completes "OK" or "K" in either case.
std::string Noise(long n)
{
    static const char pattern[] = "#*.-:+0123456789";
    std::string s;
    s.reserve(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i)
        s += pattern[i % (sizeof pattern - 1)];
    return s;
}

struct Outgoing {
    Clock::time_point due;
    std::string bytes;
    bool acknowledgement = false;
    bool last = false; // the line closes once these bytes are out
    bool checksum = false; // the checksum (and what goes before it)
};

class Device {
public:
    Device(const Options& options, int recordFd, std::FILE* timing, std::FILE* exchangeTimes = nullptr)
        : base(options), o(options), recordFd(recordFd), timing(timing), exchangeTimes(exchangeTimes)
    {
        BeginUpdate();
        if (options.inUpdate > 0) { // an earlier update was left unfinished
            state = State::Image;
            received = options.inUpdate % ImageBytes;
        }
    }

    // The acknowledgement has left for the tool.
    void Sent(const Outgoing& out, Clock::time_point now)
    {
        if (out.acknowledgement) {
            ackSentAt = now;
            ackAnswered = false;
        }
        if (out.last) {
            vanishOnceRead = true;
            vanishSentAt = now;
        }
        if (out.checksum && exchangeTimes) {
            std::fprintf(exchangeTimes, "%lld\n",
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::microseconds>(now - startArrivedAt).count()));
            std::fflush(exchangeTimes);
        }
    }

    // Bytes came from the tool. The first after an acknowledgement begin the next block:
    // the time between is the tool's turnaround (the line's byte time not counted).
    void Arrived(Clock::time_point now)
    {
        if (timing && !ackAnswered) {
            std::fprintf(timing, "%lld\n",
                         static_cast<long long>(
                             std::chrono::duration_cast<std::chrono::microseconds>(now - ackSentAt).count()));
            ackAnswered = true;
        }
    }

    // One byte as it comes off the line.
    void Take(unsigned char b, Clock::time_point now)
    {
        if (recordFd >= 0)
            recordBuffer.push_back(static_cast<char>(b));
        switch (state) {
        case State::Handshake:
            if (previous == 'U' && b == 'S')
                OnRequest(now);
            break;
        case State::AwaitStart:
            if (o.replyEvery && previous == 'U' && b == 'S')
                Reply(now);
            else if (b == 'O') {
                startArrivedAt = now;
                state = State::Image;
                received = 0;
                toolBytes = 0;
                sum = 0;
                if (o.flood > 0)
                    Send(Noise(o.flood), now);
            }
            break;
        case State::Image:
            OnImageByte(b, now);
            break;
        }
        previous = b;
    }

    // Writes out what was recorded so far (once per turn, not once per byte).
    void FlushRecord()
    {
        if (recordFd >= 0 && !recordBuffer.empty()) {
            if (::write(recordFd, recordBuffer.data(), recordBuffer.size()) != ssize_t(recordBuffer.size()))
                std::perror("belvoran-devsim: record");
            recordBuffer.clear();
        }
    }

    // A board put into the fixture, or taken out: it starts afresh, with the handshake,
    // in the behaviour of the update that comes next (--cycle goes on per update).
    void Reset()
    {
        queue.clear();
        state = State::Handshake;
        requests = 0;
        lateReplyPending = false;
        received = 0;
        previous = 0;
    }

    std::deque<Outgoing> queue;
    bool vanish = false;
    bool vanishOnceRead = false; // vanish once the tool has read what we sent
    bool unreadSeen = false;
    Clock::time_point vanishSentAt;

private:
    enum class State { Handshake, AwaitStart, Image };

    void OnRequest(Clock::time_point now)
    {
        ++requests;
        if (silent) {
            if (requests == SilentRequests)
                NewUpdate();
            return;
        }
        if (o.flood > 0 && requests == 1)
            Send(Noise(o.flood), now);
        if (o.replyLate && lateReplyPending) {
            lateReplyPending = false;
            Reply(now);
            return;
        }
        if (o.replyAt > 0 && requests == o.replyAt) {
            if (o.replyLate)
                lateReplyPending = true;
            else
                Reply(now);
        }
    }

    void Reply(Clock::time_point now)
    {
        Send(Noise(o.noise) + o.reply, now + std::chrono::milliseconds(o.delayMs + o.replyDelayMs));
        state = State::AwaitStart;
    }

    void OnImageByte(unsigned char b, Clock::time_point now)
    {
        const long toolBlock = FirstBlock + toolBytes / BlockSize; // the block the tool is sending
        if (toolBytes % BlockSize == 0 && o.stopAtBlock > 0 && toolBlock == o.stopAtBlock)
            StopTheTool();
        ++toolBytes;
        if (o.loseBlock > 0 && toolBlock == o.loseBlock)
            return;
        sum = static_cast<unsigned char>(sum + b);
        ++received;
        if (received % BlockSize != 0)
            return;
        const long block = FirstBlock - 1 + received / BlockSize;
        const auto due = now + std::chrono::milliseconds(o.delayMs + (block == o.slowBlock ? o.slowDelayMs : 0));
        if (o.vanishAfter > 0 && block == o.vanishAfter) {
            vanish = true;
            return;
        }
        if (received == ImageBytes) {
            if (!o.noChecksum) {
                const int value = o.checksumByte >= 0 ? o.checksumByte : (sum + o.checksumOffset) & 0xFF;
                Send(o.beforeChecksum + std::string(1, static_cast<char>(value)), due);
                queue.back().checksum = true; // never empty: the checksum byte is in it
            }
            NewUpdate();
            return;
        }
        if (o.noAckAfter > 0 && block >= o.noAckAfter) {
            NewUpdate(); // the tool gives up; the next update starts with the handshake
            return;
        }
        Send(Noise(o.noise) + o.ack, due, true);
        if (o.ackAgainMs >= 0 && (o.ackAgainBlock == 0 || block == o.ackAgainBlock))
            Send(o.ack, due + std::chrono::milliseconds(o.ackAgainMs));
        if (o.earlyByte >= 0 && block == BelvoranProtocol::LastBlock - 1)
            Send(std::string(1, static_cast<char>(o.earlyByte)), due + std::chrono::milliseconds(o.earlyDelayMs));
        if (o.vanishAfterAck > 0 && block == o.vanishAfterAck)
            queue.back().last = true;
    }

    // The tool stopped as a whole, as by a debugger, a suspend or a starved processor.
    void StopTheTool()
    {
        std::FILE* file = std::fopen(o.stopPidFile.c_str(), "r");
        long pid = 0;
        if (file) {
            if (std::fscanf(file, "%ld", &pid) != 1)
                pid = 0;
            std::fclose(file);
        }
        if (pid <= 0)
            return;
        ::kill(pid_t(pid), SIGSTOP);
        std::thread([pid, ms = o.stopMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            ::kill(pid_t(pid), SIGCONT);
        }).detach();
    }

    void NewUpdate()
    {
        toolBytes = 0;
        state = State::Handshake;
        requests = 0;
        lateReplyPending = false;
        BeginUpdate();
    }

    // The behaviour of the coming update: the options, changed by the next --cycle entry.
    void BeginUpdate()
    {
        o = base;
        silent = false;
        if (base.cycle.empty())
            return;
        const std::string& mode = base.cycle[updates++ % base.cycle.size()];
        if (mode == "noack")
            o.noAckAfter = FirstBlock;
        else if (mode == "badsum")
            o.checksumOffset = 1;
        else if (mode == "silent")
            silent = true;
    }

    void Send(const std::string& bytes, Clock::time_point due, bool acknowledgement = false)
    {
        if (!bytes.empty())
            queue.push_back({due, bytes, acknowledgement});
    }

    const Options& base;
    Options o; // this update's
    bool silent = false;
    std::size_t updates = 0;
    int recordFd;
    std::string recordBuffer;
    std::FILE* timing;
    std::FILE* exchangeTimes;
    Clock::time_point ackSentAt;
    Clock::time_point startArrivedAt;
    bool ackAnswered = true;
    State state = State::Handshake;
    unsigned char previous = 0;
    int requests = 0;
    bool lateReplyPending = false;
    long received = 0;
    long toolBytes = 0; // image bytes the tool sent in this update, lost ones included
    unsigned char sum = 0;
};

volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }
volatile std::sig_atomic_t settleRequested = 0;
void OnSettle(int) { settleRequested = 1; }
volatile std::sig_atomic_t boardToggles = 0;
void OnBoardToggle(int) { boardToggles = boardToggles + 1; }

// Line emulation needs better than poll's milliseconds.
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
        std::perror("belvoran-devsim: openpty");
        return 1;
    }
    // Raw line, as a real device's UART sees it. Our own slave descriptor stays open so
    // that the master does not read EIO whenever the tool closes its port.
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    if (!o.link.empty()) {
        ::unlink(o.link.c_str());
        if (::symlink(name, o.link.c_str()) != 0) {
            std::perror("belvoran-devsim: link");
            return 1;
        }
    }
    int recordFd = -1;
    if (!o.record.empty()) {
        recordFd = ::open(o.record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (recordFd < 0) {
            std::perror("belvoran-devsim: record");
            return 1;
        }
    }
    std::FILE* timing = nullptr;
    if (!o.timing.empty() && !(timing = std::fopen(o.timing.c_str(), "w"))) {
        std::perror("belvoran-devsim: timing");
        return 1;
    }
    std::FILE* streamGaps = nullptr;
    if (!o.streamGaps.empty() && !(streamGaps = std::fopen(o.streamGaps.c_str(), "w"))) {
        std::perror("belvoran-devsim: stream gaps");
        return 1;
    }
    std::FILE* exchangeTimes = nullptr;
    if (!o.exchangeTimes.empty() && !(exchangeTimes = std::fopen(o.exchangeTimes.c_str(), "w"))) {
        std::perror("belvoran-devsim: exchange times");
        return 1;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGUSR1, OnSettle);
    std::signal(SIGUSR2, OnBoardToggle);
    // The stop signals come through only inside ppoll: one that came just before it
    // would otherwise leave it waiting for ever.
    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGUSR1);
    sigaddset(&stopSignals, SIGUSR2);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGUSR1);
    sigdelset(&waitMask, SIGUSR2);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("%s\n", name);
    std::fflush(stdout);

    Device device(o, recordFd, timing, exchangeTimes);
    const auto byteTime = o.baud > 0 ? std::chrono::microseconds(10'000'000 / o.baud) : std::chrono::microseconds(0);
    std::deque<unsigned char> incoming;
    Clock::time_point nextTake = Clock::now();  // when the line delivers the next byte
    Clock::time_point nextSend = Clock::now();
    // The random stream of a wrong device: the same bytes for the same seed.
    std::mt19937 random(o.seed);
    const Clock::time_point randomStart = Clock::now();
    long long randomSent = 0;
    std::string randomPending;
    Clock::time_point lastRandomWrite = randomStart;

    bool board = !o.noBoard;
    std::sig_atomic_t togglesSeen = 0;
    while (!stopRequested && !device.vanish) {
        if (boardToggles != togglesSeen) {
            const std::sig_atomic_t toggles = boardToggles;
            if ((toggles - togglesSeen) % 2 != 0)
                board = !board;
            togglesSeen = toggles;
            device.Reset(); // put in or taken out, the board starts from its handshake
            incoming.clear();
            std::printf("board %s\n", board ? "in" : "out");
            std::fflush(stdout);
        }
        auto now = Clock::now();
        // Bytes off the line, at line speed when emulated.
        while (!incoming.empty() && nextTake <= now && !device.vanish && !device.vanishOnceRead) {
            device.Take(incoming.front(), now);
            incoming.pop_front();
            nextTake += byteTime;
        }
        device.FlushRecord();
        // Bytes onto the line.
        while (!device.queue.empty() && device.queue.front().due <= now && nextSend <= now) {
            std::string& bytes = device.queue.front().bytes;
            const std::size_t chunk = byteTime.count() > 0 ? 1 : bytes.size();
            const ssize_t n = ::write(master, bytes.data(), chunk);
            if (n <= 0)
                break; // terminal buffer full: try again when it drains
            bytes.erase(0, static_cast<std::size_t>(n));
            if (byteTime.count() > 0)
                nextSend = now + byteTime * n;
            if (bytes.empty()) {
                device.Sent(device.queue.front(), Clock::now());
                device.queue.pop_front();
            }
        }
        if (device.vanishOnceRead) {
            // Hanging up discards what the tool has not read yet: wait until it has. The
            // bytes reach the tool's side of the terminal a moment after our write.
            int unread = 0;
            if (::ioctl(slave, FIONREAD, &unread) == 0) {
                if (unread > 0)
                    device.unreadSeen = true;
                else if (device.unreadSeen || now - device.vanishSentAt > std::chrono::milliseconds(50))
                    device.vanish = true;
            }
        }
        if (device.vanish)
            break;
        bool waitForever = true;
        Clock::duration timeout{};
        if (o.randomRate > 0) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - randomStart).count();
            const long long owed = elapsed * o.randomRate / 1000000 - randomSent;
            for (long long i = static_cast<long long>(randomPending.size()); i < std::min<long long>(owed, 4096); ++i)
                randomPending += o.randomFrom.empty()
                                     ? static_cast<char>(random() & 0xFF)
                                     : o.randomFrom[random() % o.randomFrom.size()];
            if (!randomPending.empty()) {
                const ssize_t n = ::write(master, randomPending.data(), randomPending.size());
                if (n > 0) {
                    randomPending.erase(0, static_cast<std::size_t>(n));
                    randomSent += n;
                    // The stream is meant to have a byte on the line every millisecond or
                    // so: a longer gap between writes was a pause of this process.
                    const auto gapMs =
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - lastRandomWrite).count();
                    if (streamGaps && gapMs >= 10) {
                        std::fprintf(streamGaps, "%lld\n", static_cast<long long>(gapMs));
                        std::fflush(streamGaps);
                    }
                    lastRandomWrite = now;
                }
            }
            timeout = randomPending.empty() ? std::chrono::microseconds(std::max(1L, 1000000 / o.randomRate))
                                            : std::chrono::microseconds(1000);
            waitForever = false;
        }
        if (!incoming.empty()) {
            const Clock::duration t = Until(nextTake, now);
            timeout = waitForever ? t : std::min(timeout, t);
            waitForever = false;
        }
        if (device.vanishOnceRead) {
            const Clock::duration t = std::chrono::microseconds(200);
            timeout = waitForever ? t : std::min(timeout, t);
            waitForever = false;
        }
        if (!device.queue.empty()) {
            const Clock::duration t = Until(std::max(device.queue.front().due, nextSend), now);
            timeout = waitForever ? t : std::min(timeout, t);
            waitForever = false;
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
        const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        pollfd fds{master, POLLIN, 0};
        if (!device.queue.empty() && device.queue.front().due <= now)
            fds.events |= POLLOUT;
        // With line emulation, read only what the line could have carried by now.
        if (byteTime.count() > 0 && incoming.size() > 64)
            fds.events &= ~POLLIN;
        const int ready = ::ppoll(&fds, 1, waitForever ? nullptr : &ts, &waitMask);
        if (ready < 0 && errno != EINTR) {
            std::perror("belvoran-devsim: poll");
            break;
        }
        if (ready > 0 && (fds.revents & POLLIN)) {
            unsigned char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0 && !board) {
                // No board behind the adapter: the bytes go nowhere.
            } else if (n > 0) {
                device.Arrived(Clock::now());
                if (incoming.empty())
                    nextTake = std::max(nextTake, Clock::now() + byteTime);
                incoming.insert(incoming.end(), buffer, buffer + n);
            }
        }
        if (settleRequested) {
            // SIGUSR1: everything the tool wrote before the signal is taken and recorded
            // now, at once, and a line "settled" on the standard output says so. (A read
            // of the terminal that finds nothing first moves along what the tool's side
            // has written.)
            settleRequested = 0;
            unsigned char buffer[4096];
            ssize_t n;
            while ((n = ::read(master, buffer, sizeof buffer)) > 0) {
                if (!board)
                    continue;
                device.Arrived(Clock::now());
                incoming.insert(incoming.end(), buffer, buffer + n);
            }
            while (!incoming.empty() && !device.vanish && !device.vanishOnceRead) {
                device.Take(incoming.front(), Clock::now());
                incoming.pop_front();
            }
            nextTake = Clock::now();
            device.FlushRecord();
            std::printf("settled\n");
            std::fflush(stdout);
        }
    }
    if (!o.link.empty())
        ::unlink(o.link.c_str());
    if (recordFd >= 0)
        ::close(recordFd);
    if (timing)
        std::fclose(timing);
    if (streamGaps)
        std::fclose(streamGaps);
    if (exchangeTimes)
        std::fclose(exchangeTimes);
    ::close(slave);
    ::close(master);
    return 0;
}
