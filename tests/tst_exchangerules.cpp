// The exchange's rules on their own, over every odd device a generator can make: no port,
// no pseudo-terminal, synthetic times. A model plays the line (a USB adapter with its
// buffers and latency timer, a plain UART, pseudo-terminals fast and paced, a network
// serial server), the device (prompt or slow, acknowledging twice, stray bytes around the
// checksum, early or wrong checksums, floods, one block answered seconds late, a block
// lost while busy) and this program (taking bytes late, and stopped as a whole for up to
// 3 s at any moment: its line's reader then does not look); the rules are asked exactly
// as the engine asks them, each byte with the interval its reader gives it.
//
// The property: "Prüfsumme OK" only for a trace in which the device got the whole image
// and its one checksum byte equals the sum.

#include "UpdateEngine/ExchangeRules.h"
#include "UpdateEngine/Protocol.h"

#include <QtTest>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace P = BelvoranProtocol;
using B = TExchangeRules::TByte;

namespace {

using Ns = qint64;
constexpr Ns Ms = 1'000'000;
constexpr qint32 Baud = 9600;
constexpr Ns ByteNs = 10 * 1'000'000'000LL / Baud;
constexpr Ns TickNs = P::TickMs * Ms;

enum class LineModel { UsbAdapter, Uart, FastPty, PacedPty, ReadingPty, Network };

struct Line {
    LineModel model;
    Ns latency = 0; // the adapter's latency timer (0: byte by byte), or the network's delay
    Ns phase = 0;   // where in its period the adapter's timer runs
    TLineKind Kind() const
    {
        switch (model) {
        case LineModel::UsbAdapter:
        case LineModel::Uart:
            return TLineKind::Physical;
        case LineModel::Network:
            return TLineKind::Network;
        default:
            return TLineKind::Unpaced;
        }
    }
    bool Wired() const { return model != LineModel::FastPty; } // carries at the baud rate
    // What the system still holds of a block of `bytes` whose first byte went on the wire
    // at `wireStart`, at `t`: a tty's output queue; the chip's or the UART's buffer is
    // not counted, and a pseudo-terminal whose reader takes all at once holds nothing.
    qint64 NotSent(Ns t, Ns wireStart, qint64 bytes) const
    {
        qint64 buffer = 0;
        switch (model) {
        case LineModel::UsbAdapter:
            buffer = 128;
            break;
        case LineModel::Uart:
            buffer = 16;
            break;
        case LineModel::ReadingPty:
            buffer = 0;
            break;
        default:
            return 0;
        }
        const qint64 onWire = t < wireStart ? 0 : (t - wireStart) / ByteNs;
        return std::max<qint64>(0, bytes - onWire - buffer);
    }
    // When a byte the device starts sending at `sent` reaches this program.
    Ns Delivered(Ns sent) const
    {
        if (model == LineModel::FastPty)
            return sent;
        Ns arrived = sent + ByteNs;
        if (model == LineModel::Network)
            return arrived + latency;
        if (model == LineModel::UsbAdapter && latency > 0) // the next run-out of the timer
            return arrived + (latency - ((arrived - phase) % latency + latency) % latency);
        return arrived;
    }
};

struct Device {
    Ns answerDelay = 0;     // after it has a block or the request
    int slowBlock = -1;     // answers this block this much later still
    Ns slowDelay = 0;
    int lostBlock = -1;     // never gets this block (it was busy): no answer, and no checksum
    int strayBlock = P::LastBlock - 1; // the stray bytes follow the answer to this block
    int ackAgainBlock = -1; // acknowledges this block twice (0: every block)
    Ns ackAgainDelay = 0;
    std::string stray;     // bytes sent after its last acknowledgement, at strayAfter
    Ns strayAfter = 0;
    int checksumOffset = 0;
    bool noChecksum = false;
    Ns extraAfterChecksum = -1; // one more byte, this long after the checksum
    Ns floodEvery = 0;          // a random byte this often: from the first block on, or
    Ns floodFor = 0;            // for this long from the last acknowledgement on
    unsigned seed = 1;
};

// How late this program takes what arrived: every time by `late`, or by up to `late`; and
// a pause of the whole program (reader included) of `pause`, `pauseAfter` after it hands
// over block `pauseBlock`.
struct Program {
    Ns late = 0;
    bool random = false;
    unsigned seed = 1;
    int pauseBlock = -1;
    Ns pauseAfter = 0;
    Ns pause = 0;
};
// The reader looks this often while the program runs.
constexpr Ns LookNs = 1 * Ms;

struct Trace {
    TUpdateOutcome verdict = TUpdateOutcome::NoContact;
    bool good = false; // the device got the whole image, and its one checksum byte is the sum
    bool gray = false; // a byte the rules may not see follows the checksum at the quiet's edge
    // What the protocol cannot tell from a good update: the byte taken for the checksum
    // is not the device's checksum but equals the sum, and it arrived after the last block
    // can have reached the device (a stray "K" for a sum of 0x4B, or the device's own "K"
    // of a device one block short); nothing followed it within the quiet.
    bool indistinguishable = false;
};

class Simulation {
public:
    Simulation(const Line& line, const Device& device, const Program& program, int sum)
        : L(line), D(device), Pr(program), Sum(sum), Rules(line.Kind(), Baud), LateRandom(program.seed)
    {
    }

    Trace Run()
    {
        Trace trace;
        if (!Handshake())
            return trace;
        // The transfer.
        Ns wireFree = 0;
        for (int block = P::FirstBlock; block <= P::LastBlock; ++block) {
            if (block != P::FirstBlock) {
                Rules.AnswerDue(Now + P::AcknowledgeTicks * TickNs);
                const B answer = Await(Now + P::AcknowledgeTicks * TickNs,
                                       {B::Acknowledgement, B::OutOfTurn, B::Unplaced, B::Late});
                if (answer != B::Acknowledgement)
                    return Verdict(trace, TUpdateOutcome::BlockNotAcknowledged);
                // What came with the acknowledgement, before the next block goes.
                while (Next < Arrivals.size() && Arrivals[Next].delivered <= Now)
                    if (TakeWaiting() == B::OutOfTurn)
                        return Verdict(trace, TUpdateOutcome::BlockNotAcknowledged);
            }
            const qint64 bytes = P::BlockSize + (block == P::FirstBlock ? 1 : 0);
            Now = Running(Now);
            const Ns handed = Now;
            HandoverLook = handed; // the engine looks at the line as it hands a block over
            if (block == Pr.pauseBlock && Pr.pause > 0) {
                PauseFrom = handed + Pr.pauseAfter;
                PauseTo = PauseFrom + Pr.pause;
            }
            BlockWireStart = L.Wired() ? std::max(handed + (L.model == LineModel::Network ? L.latency : 0), wireFree)
                                       : handed;
            BlockBytes = bytes;
            const Ns received = L.Wired() ? BlockWireStart + bytes * ByteNs : handed;
            wireFree = received;
            Rules.BlockHandedOver(block, bytes, handed);
            DeviceReceived(block, received);
        }
        // The checksum, and the quiet after it.
        Rules.AnswerDue(Now + P::ChecksumTicks * TickNs);
        const B first = Await(Now + P::ChecksumTicks * TickNs, {B::Checksum, B::Spoiler, B::Late});
        if (first == B::Checksum) {
            const B next = Await(Rules.QuietEndNs(), {B::Spoiler, B::Dropped});
            if (next != B::Spoiler && next != B::Dropped)
                Rules.ChecksumStoodAlone();
        }
        return Verdict(trace, Rules.Verdict(Sum));
    }

private:
    struct Arrival {
        Ns delivered;
        Ns sent;
        char byte;
        bool fromDevice; // part of the exchange as the device means it, not a stray or flood
    };

    // The device sends `byte` at `sent`.
    void Send(Ns sent, char byte, bool fromDevice)
    {
        Arrival a{L.Delivered(sent), sent, byte, fromDevice};
        auto at = std::upper_bound(Arrivals.begin() + static_cast<std::ptrdiff_t>(Next), Arrivals.end(), a,
                                   [](const Arrival& x, const Arrival& y) { return x.delivered < y.delivered; });
        Arrivals.insert(at, a);
        Sent.push_back(a);
    }

    // The program's first moment at or after `t` at which it runs.
    Ns Running(Ns t) const { return t >= PauseFrom && t < PauseTo ? PauseTo : t; }

    // What the reader says of a byte delivered at `d`: it arrived after the reader's last
    // look that found nothing (or the engine's look as it handed a block over), at or
    // before the reader read it.
    TStampedByte Stamp(const Arrival& a) const
    {
        const Ns d = a.delivered;
        const Ns handover = HandoverLook <= d ? HandoverLook : 0;
        if (d >= PauseFrom && d < PauseTo) {
            const Ns lastLook = std::max(handover, (PauseFrom - 1) / LookNs * LookNs);
            return TStampedByte{a.byte, lastLook, PauseTo};
        }
        const Ns lastLook = std::max(handover, (d - 1) / LookNs * LookNs);
        return TStampedByte{a.byte, std::min(lastLook, d), d};
    }

    Ns TakeTime(const TStampedByte& b)
    {
        Ns late = Pr.late;
        if (Pr.random && Pr.late > 0)
            late = std::uniform_int_distribution<Ns>(0, Pr.late)(LateRandom);
        return Running(std::max(LastTake, b.AtNs + late));
    }

    B Take(const TStampedByte& b, Ns at)
    {
        ++Next;
        LastTake = Now = std::max(at, LastTake);
        return Rules.Take(b, L.NotSent(Now, BlockWireStart, BlockBytes));
    }

    // A byte that had come and waited, taken with what came with an acknowledgement.
    B TakeWaiting()
    {
        const Arrival& a = Arrivals[Next++];
        return Rules.Take(a.byte, Now, L.NotSent(Now, BlockWireStart, BlockBytes));
    }

    // Takes bytes until one of `ends` (as the port's TakeStamped does), or B::Late once
    // the reader has looked past the deadline with no byte before it.
    B Await(Ns deadline, std::initializer_list<B> ends)
    {
        while (Next < Arrivals.size()) {
            const TStampedByte b = Stamp(Arrivals[Next]);
            const B what = Take(b, TakeTime(b));
            if (what == B::Checksum) {
                TakenForChecksum = Arrivals[Next - 1];
                ChecksumEarliest = Rules.EarliestAnswerNs();
            }
            if (std::find(ends.begin(), ends.end(), what) != ends.end())
                return what;
            if (b.AfterNs >= deadline)
                break;
        }
        Now = std::max(Now, Running(deadline));
        return B::Late; // nothing in time
    }

    bool Handshake()
    {
        Rules.RequestSent(0);
        const Ns requestReceived = L.Wired() ? 2 * ByteNs : 0;
        Send(requestReceived + D.answerDelay, 'O', true);
        Send(requestReceived + D.answerDelay + (L.Wired() ? ByteNs : 1), 'K', true);
        Rules.AnswerDue(2 * TickNs);
        if (Await(2 * TickNs, {B::Contact}) != B::Contact)
            return false;
        // The line goes quiet; what came meanwhile is dropped.
        Ns lastByte = Now;
        const Ns limit = Now + 4 * TickNs;
        while (Next < Arrivals.size() && Arrivals[Next].delivered < lastByte + TickNs) {
            lastByte = Arrivals[Next++].delivered;
            if (lastByte > limit)
                return false;
        }
        Now = LastTake = lastByte + TickNs;
        Rules.Settled();
        if (D.floodEvery > 0 && D.floodFor == 0)
            Flood(Now, Now + 80'000 * Ms);
        return true;
    }

    void DeviceReceived(int block, Ns received)
    {
        if (block == D.lostBlock || block < 0)
            return;
        const Ns answer = received + D.answerDelay + (block == D.slowBlock ? D.slowDelay : 0);
        if (block == P::LastBlock && D.lostBlock >= 0) {
            Send(answer, 'K', true); // one block short: it takes this one for the one before
            return;
        }
        if (block == P::LastBlock) {
            if (!D.noChecksum) {
                ChecksumSent = answer;
                Send(answer, static_cast<char>((Sum + D.checksumOffset) & 0xFF), true);
                if (D.extraAfterChecksum >= 0)
                    Send(answer + std::max(D.extraAfterChecksum, ByteNs), '#', false);
            }
            return;
        }
        Send(answer, 'K', true);
        if (D.ackAgainBlock == 0 || D.ackAgainBlock == block)
            Send(answer + std::max(D.ackAgainDelay, ByteNs), 'K', false);
        if (block == P::LastBlock - 1)
            LastAcknowledgementSent = answer;
        if (block == D.strayBlock) {
            for (std::size_t i = 0; i < D.stray.size(); ++i)
                Send(answer + std::max(D.strayAfter, ByteNs) + Ns(i) * ByteNs, D.stray[i], false);
            if (D.floodEvery > 0 && D.floodFor > 0)
                Flood(answer + ByteNs, answer + D.floodFor);
        }
    }

    void Flood(Ns from, Ns to)
    {
        std::mt19937 random(D.seed);
        for (Ns t = from + D.floodEvery / 2; t < to; t += D.floodEvery)
            Send(t, static_cast<char>(random() & 0xFF), false);
    }

    Trace Verdict(Trace trace, TUpdateOutcome verdict)
    {
        trace.verdict = verdict;
        trace.indistinguishable = verdict == TUpdateOutcome::ChecksumOk &&
                                  !(TakenForChecksum.fromDevice && TakenForChecksum.sent == ChecksumSent) &&
                                  quint8(TakenForChecksum.byte) == Sum && TakenForChecksum.delivered >= ChecksumEarliest;
        // Good: the whole image went (the checksum phase was reached, and the device sent
        // its checksum once it had the last block), the checksum is the sum, and the
        // device sent nothing else from its last acknowledgement on until a tick after it.
        // Within two timer periods of the tick's end the rules cannot tell: gray.
        trace.good = ChecksumSent >= 0 && D.checksumOffset == 0;
        const Ns edge = TickNs - 2 * (L.latency + ByteNs);
        for (const Arrival& a : Sent) {
            if (a.fromDevice || a.sent <= LastAcknowledgementSent || ChecksumSent < 0)
                continue;
            if (a.sent < ChecksumSent + edge)
                trace.good = false;
            else if (a.sent < ChecksumSent + TickNs + 2 * (L.latency + ByteNs))
                trace.gray = true;
        }
        return trace;
    }

    const Line L;
    const Device D;
    const Program Pr;
    const int Sum;
    TExchangeRules Rules;
    std::mt19937 LateRandom;
    std::vector<Arrival> Arrivals; // in the order they reach this program
    std::vector<Arrival> Sent;
    std::size_t Next = 0;          // the next arrival to take
    Ns Now = 0;
    Ns LastTake = 0;
    Ns BlockWireStart = 0;
    qint64 BlockBytes = 0;
    Ns HandoverLook = 0;
    Arrival TakenForChecksum{-1, -1, 0, false};
    Ns ChecksumEarliest = 0;
    Ns PauseFrom = -1; // the program's pause, once it is known
    Ns PauseTo = -1;
    Ns ChecksumSent = -1;
    Ns LastAcknowledgementSent = -1;
};

QString Describe(const Line& line, const Device& d, const Program& p, int sum)
{
    return QStringLiteral("line %1/%2ms, late %3ms%4, answer %5ms, ack again %6@%7ms, stray '%8'@%9ms, "
                          "offset %10, extra %11ms, flood %12ms, sum 0x%13")
        .arg(int(line.model))
        .arg(line.latency / double(Ms))
        .arg(p.late / Ms)
        .arg(p.random ? "~" : "")
        .arg(d.answerDelay / Ms)
        .arg(d.ackAgainBlock)
        .arg(d.ackAgainDelay / Ms)
        .arg(QString::fromStdString(d.stray))
        .arg(d.strayAfter / Ms)
        .arg(d.checksumOffset)
        .arg(d.extraAfterChecksum / Ms)
        .arg(d.floodEvery / double(Ms))
        .arg(sum, 2, 16, QLatin1Char('0'));
}

std::vector<Line> Lines()
{
    std::vector<Line> lines;
    for (const Ns latency : {16 * Ms, 8 * Ms, 1 * Ms, Ns(0)})
        for (const Ns phase : {Ns(0), 7 * Ms})
            if (latency > 0 || phase == 0)
                lines.push_back({LineModel::UsbAdapter, latency, phase});
    lines.push_back({LineModel::Uart});
    lines.push_back({LineModel::FastPty});
    lines.push_back({LineModel::PacedPty});
    lines.push_back({LineModel::ReadingPty});
    lines.push_back({LineModel::Network, Ms / 5});
    lines.push_back({LineModel::Network, 5 * Ms});
    return lines;
}

std::vector<Program> Programs()
{
    std::vector<Program> programs{{0}, {5 * Ms}, {20 * Ms}, {50 * Ms}, {100 * Ms}};
    for (const unsigned seed : {1u, 2u})
        programs.push_back({100 * Ms, true, seed});
    programs.push_back({10 * Ms, true, 3});
    return programs;
}

std::vector<Device> Devices()
{
    std::vector<Device> devices;
    for (const Ns answer : {Ns(0), 3 * Ms, 15 * Ms, 30 * Ms}) {
        Device d;
        d.answerDelay = answer;
        devices.push_back(d);
    }
    const std::vector<Ns> delays{0, 1, 5, 10, 20, 30, 45, 55, 60, 66, 70, 90, 110, 120, 130, 133, 135, 140, 150,
                                 170, 180, 190, 200};
    for (const int block : {4, 5, 250, 491, 492, 0})
        for (const Ns delay : delays) {
            Device d;
            d.ackAgainBlock = block;
            d.ackAgainDelay = delay * Ms;
            devices.push_back(d);
        }
    for (const char* stray : {"K", "k", "OK", "#", "S"}) // "S": the sum's byte, sent early
        for (const Ns after : {0, 1, 5, 20, 50, 100, 120, 130, 133, 134, 135, 137, 140, 150, 170, 200, 250})
            for (const int offset : {0, 1}) {
                Device d;
                d.stray = stray;
                d.strayAfter = after * Ms;
                d.checksumOffset = offset;
                devices.push_back(d);
            }
    for (const Ns answer : {Ns(0), 15 * Ms}) {
        Device wrong;
        wrong.checksumOffset = 1;
        wrong.answerDelay = answer;
        devices.push_back(wrong);
        Device none;
        none.noChecksum = true;
        none.answerDelay = answer;
        devices.push_back(none);
    }
    for (const Ns after : {0, 1, 10, 30, 38, 60, 100, 200}) {
        Device d;
        d.extraAfterChecksum = after * Ms;
        devices.push_back(d);
    }
    for (const Ns every : {10, 200}) {
        Device d;
        d.floodEvery = every * Ms;
        devices.push_back(d);
    }
    for (const Ns every : {ByteNs, 3 * Ms}) {
        Device d;
        d.floodEvery = every;
        d.floodFor = 400 * Ms;
        devices.push_back(d);
    }
    return devices;
}

// The odd devices of a busy device and a stopped program: one block answered late, a block
// lost while busy, a second acknowledgement, strays before and after the last
// acknowledgement, wrong checksums.
std::vector<Device> BusyDevices()
{
    std::vector<Device> devices;
    std::vector<std::pair<int, Ns>> slow{{-1, 0}};
    for (const int block : {P::LastBlock - 2, P::LastBlock - 1})
        for (const Ns delay : {500 * Ms, 1000 * Ms, 5000 * Ms})
            slow.push_back({block, delay});
    for (const auto& [slowBlock, slowDelay] : slow)
        for (const int lost : {-1, P::LastBlock})
            for (const int again : {-1, P::LastBlock - 2}) {
                Device d;
                d.slowBlock = slowBlock;
                d.slowDelay = slowDelay;
                d.lostBlock = lost;
                d.ackAgainBlock = again;
                d.ackAgainDelay = 20 * Ms;
                devices.push_back(d);
                for (const char* stray : {"K", "S"})
                    for (const int strayBlock : {P::LastBlock - 2, P::LastBlock - 1})
                        for (const Ns after : {5 * Ms, 20 * Ms, 140 * Ms})
                            for (const int offset : {0, 1}) {
                                Device odd = d;
                                odd.stray = stray;
                                odd.strayBlock = strayBlock;
                                odd.strayAfter = after;
                                odd.checksumOffset = offset;
                                devices.push_back(odd);
                            }
            }
    return devices;
}

// The whole program stopped (its reader too) for 0.15–3 s, at moments around the handover
// of the last three blocks: at once, while the block is on the line, just before an answer
// can come, just after.
std::vector<Program> Pauses()
{
    std::vector<Program> programs{{0}};
    for (const int block : {P::LastBlock - 2, P::LastBlock - 1, P::LastBlock})
        for (const Ns after : {Ns(0), 10 * Ms, 60 * Ms, 125 * Ms, 131 * Ms, 140 * Ms})
            for (const Ns pause : {150 * Ms, 1200 * Ms, 3000 * Ms}) {
                Program p;
                p.pauseBlock = block;
                p.pauseAfter = after;
                p.pause = pause;
                programs.push_back(p);
            }
    return programs;
}

std::vector<Line> SomeLines()
{
    return {{LineModel::UsbAdapter, 16 * Ms, 0}, {LineModel::UsbAdapter, 1 * Ms, 0}, {LineModel::Uart},
            {LineModel::FastPty},                {LineModel::PacedPty},               {LineModel::Network, 5 * Ms}};
}

} // namespace

class TestExchangeRules : public QObject {
    Q_OBJECT
private slots:
    // Every generated trace: never a wrong "Prüfsumme OK".
    void noFalseSuccessOverEveryGeneratedTrace()
    {
        long traces = 0, good = 0, passedGood = 0, gray = 0;
        std::map<QString, long> goodFailed; // a good device failed, by line and lateness
        QStringList wrongOk;
        for (const Line& line : Lines())
            for (const Program& program : Programs())
                for (Device device : Devices())
                    for (const int sum : {0x4B, 0x4F, 0x6B, 0x37}) {
                        // The sum's byte, sent early, is the sum of this trace.
                        for (char& c : device.stray)
                            if (c == 'S')
                                c = static_cast<char>(sum);
                        const Trace trace = Simulation(line, device, program, sum).Run();
                        ++traces;
                        if (trace.gray) {
                            ++gray;
                            continue;
                        }
                        if (trace.good) {
                            ++good;
                            if (trace.verdict == TUpdateOutcome::ChecksumOk)
                                ++passedGood;
                            else
                                ++goodFailed[QStringLiteral("line %1/%2ms, late %3ms%4")
                                                 .arg(int(line.model))
                                                 .arg(line.latency / double(Ms))
                                                 .arg(program.late / Ms)
                                                 .arg(program.random ? "~" : "")];
                        } else if (trace.verdict == TUpdateOutcome::ChecksumOk && wrongOk.size() < 20) {
                            wrongOk << Describe(line, device, program, sum);
                        }
                    }
        qInfo("%ld traces: %ld of a good device (%ld ended OK), %ld at the quiet's edge, %ld wrong OK", traces, good,
              passedGood, gray, long(wrongOk.size()));
        for (const auto& [where, count] : goodFailed)
            qInfo("  good device failed %ld times: %s", count, qPrintable(where));
        QVERIFY2(wrongOk.isEmpty(), qPrintable(wrongOk.join('\n')));
    }

    // Busy devices and a program stopped at every moment: never a wrong "Prüfsumme OK"
    // (R1, R9, R10, R12, R13), and a good device fails only when the pause hid the moment
    // that places an answer.
    void noFalseSuccessWhenTheProgramPauses()
    {
        long traces = 0, good = 0, passedGood = 0, gray = 0, indistinguishable = 0;
        QStringList wrongOk;
        for (const Line& line : SomeLines())
            for (const Program& program : Pauses())
                for (Device device : BusyDevices())
                    for (const int sum : {0x4B, 0x37}) {
                        for (char& c : device.stray)
                            if (c == 'S')
                                c = static_cast<char>(sum);
                        const Trace trace = Simulation(line, device, program, sum).Run();
                        ++traces;
                        if (trace.gray) {
                            ++gray;
                            continue;
                        }
                        if (trace.indistinguishable && !trace.good) {
                            ++indistinguishable;
                            continue;
                        }
                        if (trace.good) {
                            ++good;
                            passedGood += trace.verdict == TUpdateOutcome::ChecksumOk;
                        } else if (trace.verdict == TUpdateOutcome::ChecksumOk && wrongOk.size() < 20) {
                            wrongOk << Describe(line, device, program, sum) +
                                           QStringLiteral(", slow %1@%2ms, lost %3, stray after block %4, pause %5ms "
                                                          "%6ms after block %7")
                                               .arg(device.slowBlock)
                                               .arg(device.slowDelay / Ms)
                                               .arg(device.lostBlock)
                                               .arg(device.strayBlock)
                                               .arg(program.pause / Ms)
                                               .arg(program.pauseAfter / Ms)
                                               .arg(program.pauseBlock);
                        }
                    }
        qInfo("%ld traces: %ld of a good device (%ld ended OK), %ld at the quiet's edge, %ld that the protocol "
              "cannot tell from a good update, %ld wrong OK",
              traces, good, passedGood, gray, indistinguishable, long(wrongOk.size()));
        QVERIFY2(wrongOk.isEmpty(), qPrintable(wrongOk.join('\n')));
    }

    // The handshake's "OK" taken, its "K" at `replyNs` after the request, and the line quiet.
    static void InContact(TExchangeRules& rules, Ns replyNs)
    {
        rules.RequestSent(0);
        QCOMPARE(rules.Take('O', replyNs - 500, 0), B::Dropped);
        QCOMPARE(rules.Take('K', replyNs, 0), B::Contact);
        rules.Settled();
    }

    // When an acknowledgement can come, by itself: the line's kind, the handshake's reply
    // time (a fast reply shows a pseudo-terminal or a network line to be faster than its
    // baud rate), and when the first two blocks' answers came.
    void whenAnAnswerCanCome_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("replyUs");  // after the request
        QTest::addColumn<qint64>("firstUs");  // after the first block was handed over
        QTest::addColumn<qint64>("secondUs"); // after the second
        QTest::addColumn<bool>("secondTaken");
        const int physical = int(TLineKind::Physical), unpaced = int(TLineKind::Unpaced);
        const int network = int(TLineKind::Network);
        // A UART or USB adapter carries no faster than its rate, whatever the reads show:
        // 128 bytes take 133 ms (less 3 % for a UART's clock: 129.3 ms).
        QTest::newRow("adapter, reply in one read, second K at 100 ms (R6, R8)") << physical << 100ll << 135'000ll << 100'000ll << false;
        QTest::newRow("adapter, second K at 129.4 ms (R6, R8)") << physical << 5'000ll << 135'000ll << 129'400ll << true;
        QTest::newRow("adapter, second K at 129.2 ms (R6, R8)") << physical << 5'000ll << 135'000ll << 129'200ll << false;
        // A pseudo-terminal that answered at once is faster than its rate: time says nothing.
        QTest::newRow("fast pty, second K at once (R7)") << unpaced << 100ll << 200ll << 100ll << true;
        QTest::newRow("fast network line, second K at once (R7)") << network << 300ll << 500ll << 100ll << true;
        // One that answered at the line's pace is held to nine tenths of the block's time.
        QTest::newRow("paced pty, second K at 100 ms (R7, R8)") << unpaced << 5'000ll << 135'000ll << 100'000ll << false;
        QTest::newRow("paced pty, second K at 121 ms (R7, R8)") << unpaced << 5'000ll << 135'000ll << 121'000ll << true;
        // A late wake-up of this program makes answers look later, never sooner: a first
        // answer taken late does not free the line from its pace.
        QTest::newRow("paced pty, first answer taken late (R1, R7)") << unpaced << 5'000ll << 400'000ll << 60'000ll << false;
    }
    void whenAnAnswerCanCome()
    {
        QFETCH(int, kind);
        QFETCH(qint64, replyUs);
        QFETCH(qint64, firstUs);
        QFETCH(qint64, secondUs);
        QFETCH(bool, secondTaken);
        constexpr Ns Us = 1000;
        TExchangeRules rules(TLineKind(kind), Baud);
        InContact(rules, replyUs * Us);
        const Ns first = replyUs * Us + TickNs;
        rules.BlockHandedOver(P::FirstBlock, P::BlockSize + 1, first);
        QCOMPARE(rules.Take('K', first + firstUs * Us, 0), B::Acknowledgement);
        const Ns second = first + firstUs * Us + 300 * Us;
        rules.BlockHandedOver(P::FirstBlock + 1, P::BlockSize, second);
        QCOMPARE(rules.Take('K', second + secondUs * Us, 0), secondTaken ? B::Acknowledgement : B::OutOfTurn);
    }

    // A line of unknown rate shows its pace only by a first answer placed against nine
    // tenths of the block's time (121 ms at 9600 baud) (R7): one that the program did not
    // watch across that moment (it was stopped or starved) shows nothing, and fails the
    // block as unwatched (R9), where it held a fast line to a pace it never had, and the
    // next prompt answer failed as out of turn. The second block's answer comes at once.
    void paceShownOnlyByAPlacedAnswer_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("afterUs"); // the first answer's interval, from its handover
        QTest::addColumn<qint64>("atUs");
        QTest::addColumn<int>("first");  // what the first answer is
        QTest::addColumn<int>("second"); // and the prompt second one
        const int unpaced = int(TLineKind::Unpaced), network = int(TLineKind::Network);
        const int ack = int(B::Acknowledgement);
        QTest::newRow("pty, at once: faster than its rate") << unpaced << 50ll << 100ll << ack << ack;
        QTest::newRow("pty, surely after 121 ms, taken late: paced") << unpaced << 125'000ll << 900'000ll << ack
                                                                    << int(B::OutOfTurn);
        QTest::newRow("pty, unwatched from 5 ms to 400 ms") << unpaced << 5'000ll << 400'000ll << int(B::Unplaced)
                                                           << -1;
        QTest::newRow("network line, unwatched from 1 ms to 130 ms") << network << 1'000ll << 130'000ll
                                                                    << int(B::Unplaced) << -1;
    }
    void paceShownOnlyByAPlacedAnswer()
    {
        QFETCH(int, kind);
        QFETCH(qint64, afterUs);
        QFETCH(qint64, atUs);
        QFETCH(int, first);
        QFETCH(int, second);
        constexpr Ns Us = 1000;
        TExchangeRules rules(TLineKind(kind), Baud);
        InContact(rules, 5 * Ms); // as fast as 9600 baud, no faster
        const Ns handed = 20 * Ms;
        rules.BlockHandedOver(P::FirstBlock, P::BlockSize + 1, handed);
        rules.AnswerDue(handed + 2750 * Ms);
        QCOMPARE(rules.PaceMomentNs(), handed + 9 * (P::BlockSize + 1) * ByteNs / 10);
        QCOMPARE(int(rules.Take(TStampedByte{'K', handed + afterUs * Us, handed + atUs * Us}, 0)), first);
        if (first == int(B::Unplaced)) {
            QCOMPARE(rules.UnwatchedNs(), (atUs - afterUs) * Us);
            QCOMPARE(rules.UnwatchedBlock(), P::FirstBlock);
            return;
        }
        QCOMPARE(rules.PaceMomentNs(), 0);
        const Ns next = handed + atUs * Us + Ms;
        rules.BlockHandedOver(P::FirstBlock + 1, P::BlockSize, next);
        rules.AnswerDue(next + 2750 * Ms);
        QCOMPARE(int(rules.Take('K', next + 200 * Us, 0)), second);
    }

    // A byte judged by the interval in which it arrived, on a paced line (a UART at 9600
    // baud: the second block's answer can come 129.3 ms after its handover at the
    // earliest), however late the program took it.
    void answerPlacedByItsArrival_data()
    {
        QTest::addColumn<qint64>("afterMs"); // the interval, from the second block's handover
        QTest::addColumn<qint64>("atMs");
        QTest::addColumn<int>("expected");
        QTest::newRow("arrived at 135 ms, watched (R1, R8)") << 134ll << 135ll << int(B::Acknowledgement);
        QTest::newRow("arrived by 100 ms, taken after a pause (R1, R8)") << 99ll << 100ll << int(B::OutOfTurn);
        QTest::newRow("unwatched from 20 ms to 1.2 s (R9)") << 20ll << 1200ll << int(B::Unplaced);
        QTest::newRow("arrived at 2.7 s, taken at 4 s: in time (R10)") << 2699ll << 2700ll << int(B::Acknowledgement);
        QTest::newRow("arrived after the 2.75 s (R10)") << 2800ll << 2801ll << int(B::Late);
        QTest::newRow("unwatched across the 2.75 s (R10)") << 2000ll << 3000ll << int(B::Unplaced);
    }
    void answerPlacedByItsArrival()
    {
        QFETCH(qint64, afterMs);
        QFETCH(qint64, atMs);
        QFETCH(int, expected);
        TExchangeRules rules(TLineKind::Physical, Baud);
        rules.RequestSent(0);
        rules.Take('O', 5 * Ms, 0);
        QCOMPARE(rules.Take('K', 5 * Ms, 0), B::Contact);
        rules.Settled();
        const Ns first = 100 * Ms;
        rules.BlockHandedOver(P::FirstBlock, P::BlockSize + 1, first);
        rules.AnswerDue(first + 2750 * Ms);
        QCOMPARE(rules.Take('K', first + 140 * Ms, 0), B::Acknowledgement);
        const Ns second = first + 141 * Ms;
        rules.BlockHandedOver(P::FirstBlock + 1, P::BlockSize, second);
        rules.AnswerDue(second + 2750 * Ms);
        const B what = rules.Take(TStampedByte{'K', second + afterMs * Ms, second + atMs * Ms}, 0);
        QCOMPARE(int(what), expected);
        if (what == B::Unplaced)
            QCOMPARE(rules.UnwatchedNs(), (atMs - afterMs) * Ms);
    }

    // The quiet after the checksum lasts as long as the slowest answer, from its handover
    // (R13): a device that answered block 492 a second late, whose "K" for it is taken as
    // the checksum (sum 0x4B), and which sends its own checksum 600 ms later.
    void quietLastsTheSlowestAnswer()
    {
        TExchangeRules rules(TLineKind::Physical, Baud);
        rules.RequestSent(0);
        rules.Take('O', 5 * Ms, 0);
        QCOMPARE(rules.Take('K', 5 * Ms, 0), B::Contact);
        rules.Settled();
        rules.BlockHandedOver(P::LastBlock - 1, P::BlockSize, 100 * Ms);
        QCOMPARE(rules.Take('K', 1240 * Ms, 0), B::Acknowledgement); // 1.14 s after its handover
        rules.BlockHandedOver(P::LastBlock, P::BlockSize, 1241 * Ms);
        QCOMPARE(rules.Take('K', 1400 * Ms, 0), B::Checksum);
        QVERIFY(rules.QuietEndNs() >= 1400 * Ms + 1140 * Ms);
        QCOMPARE(rules.Take(TStampedByte{'L', 2000 * Ms, 2000 * Ms}, 0), B::Spoiler);
        QCOMPARE(rules.Verdict(0x4B), TUpdateOutcome::ChecksumWrong);
        QCOMPARE(rules.ChecksumFault(0x4B), TExchangeRules::TChecksumFault::NotAlone);
    }

    // An "OK" that the end of a try cut apart (this program took the "O" just before the
    // try's time was over, the "K" after it) is the reply, in the next try; it is timed from
    // the request its "O" answered, so a paced line stays paced. Only an "O" that ended
    // the try goes on into the next.
    void replyAcrossTheEndOfATry_data()
    {
        QTest::addColumn<QByteArray>("firstTry");
        QTest::addColumn<QByteArray>("secondTry");
        QTest::addColumn<bool>("contact");
        QTest::newRow("O | K") << QByteArray("O") << QByteArray("K") << true;
        QTest::newRow("o | k") << QByteArray("o") << QByteArray("k") << true;
        QTest::newRow("noise O | K") << QByteArray("#O") << QByteArray("K") << true;
        QTest::newRow("O noise | K") << QByteArray("O#") << QByteArray("K") << false;
        QTest::newRow("nothing | K") << QByteArray() << QByteArray("K") << false;
        QTest::newRow("K | K") << QByteArray("K") << QByteArray("K") << false;
    }
    void replyAcrossTheEndOfATry()
    {
        QFETCH(QByteArray, firstTry);
        QFETCH(QByteArray, secondTry);
        QFETCH(bool, contact);
        constexpr Ns Us = 1000;
        TExchangeRules rules(TLineKind::Unpaced, Baud);
        rules.RequestSent(0);
        Ns at = 5000 * Us; // the line's pace: "US" and "OK" take 4 ms at 9600 baud
        for (const char c : firstTry)
            QCOMPARE(rules.Take(c, at, 0), B::Dropped);
        rules.RequestSent(2 * TickNs);
        at = 2 * TickNs + 100 * Us;
        QCOMPARE(rules.Take(secondTry[0], at, 0), contact ? B::Contact : B::Dropped);
        if (!contact)
            return;
        // The line kept its pace: a second "K" sooner than the block can be carried is out
        // of turn.
        rules.Settled();
        const Ns first = at + TickNs;
        rules.BlockHandedOver(P::FirstBlock, P::BlockSize + 1, first);
        QCOMPARE(rules.Take('K', first + 135'000 * Us, 0), B::Acknowledgement);
        const Ns second = first + 135'300 * Us;
        rules.BlockHandedOver(P::FirstBlock + 1, P::BlockSize, second);
        QCOMPARE(rules.Take('K', second + 100'000 * Us, 0), B::OutOfTurn);
    }

    // Whatever was handed over and is still in the system's queue has not reached the
    // device: no "K" is its answer then, on any line.
    void nothingAnswersWhatIsStillQueued()
    {
        for (const TLineKind kind : {TLineKind::Physical, TLineKind::Unpaced, TLineKind::Network}) {
            TExchangeRules rules(kind, Baud);
            rules.RequestSent(0);
            rules.Take('O', 10 * Ms, 0);
            QCOMPARE(rules.Take('K', 10 * Ms, 0), B::Contact);
            rules.Settled();
            rules.BlockHandedOver(P::FirstBlock, P::BlockSize + 1, 100 * Ms);
            QCOMPARE(rules.Take('K', 900 * Ms, 1), B::OutOfTurn);
        }
    }

    // A good device, answering promptly, ends well on every line when this program is
    // not late: the rules do not buy safety by failing everything.
    void goodDeviceEndsWellOnEveryLine()
    {
        for (const Line& line : Lines())
            for (const Ns answer : {Ns(0), 15 * Ms})
                for (const int sum : {0x4B, 0x37}) {
                    Device device;
                    device.answerDelay = answer;
                    const Trace trace = Simulation(line, device, Program{}, sum).Run();
                    QVERIFY2(trace.good && trace.verdict == TUpdateOutcome::ChecksumOk,
                             qPrintable(Describe(line, device, Program{}, sum) +
                                        QStringLiteral(": %1").arg(OutcomeName(trace.verdict))));
                }
    }
};

QTEST_APPLESS_MAIN(TestExchangeRules)
#include "tst_exchangerules.moc"
