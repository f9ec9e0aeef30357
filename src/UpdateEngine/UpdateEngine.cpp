#include "UpdateEngine/UpdateEngine.h"

#include "ComPort/TApdComPort.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/Protocol.h"

#include <QCoreApplication>

namespace P = BelvoranProtocol;

// The engine moves the bytes: it sends, waits and takes what came, and asks the exchange's
// rules (ExchangeRules.h, every rule in one place) what each byte is.

// The reader refuses a file that holds nothing for the range that is sent.
static_assert(THexFileToInt::SentFrom == P::FirstAddress && THexFileToInt::RomSize == P::EndAddress,
              "the reader checks the range that the update sends");
static_assert(TTickClock::TickMs == P::TickMs, "the port counts the exchange's ticks");

const char* OutcomeName(TUpdateOutcome outcome)
{
    switch (outcome) {
    case TUpdateOutcome::ChecksumOk:
        return "checksum-ok";
    case TUpdateOutcome::NoContact:
        return "no-contact";
    case TUpdateOutcome::BlockNotAcknowledged:
        return "block-not-acknowledged";
    case TUpdateOutcome::ChecksumWrong:
        return "checksum-wrong";
    case TUpdateOutcome::ChecksumMissing:
        return "checksum-missing";
    case TUpdateOutcome::DeviceLost:
        return "device-lost";
    case TUpdateOutcome::Cancelled:
        return "cancelled";
    }
    return "unknown";
}

TUpdateEngine::TUpdateEngine(TApdComPort& port, const THexFileToInt& image, TUpdateObserver& observer)
    : Port(port), Image(image), Observer(observer), Rules(TLineKind::Unpaced, port.Baud())
{
}

void TUpdateEngine::Cancel() { Port.CancelWaits(); }

bool TUpdateEngine::Cancelled()
{
    if (!Port.WaitsCancelled())
        return false;
    End(TUpdateOutcome::Cancelled);
    Observer.Cancelled();
    return true;
}

TUpdateOutcome TUpdateEngine::Lost(TUpdateOutcome instead, int nextBlock)
{
    Observer.DeviceLost(instead, nextBlock);
    return End(TUpdateOutcome::DeviceLost);
}

TUpdateOutcome TUpdateEngine::End(TUpdateOutcome outcome)
{
    FOutcome = outcome;
    return outcome;
}

TExchangeRules::TByte TUpdateEngine::Judge(const TStampedByte& byte)
{
    return Rules.Take(byte, [this] { return Port.BytesNotSent(); });
}

TExchangeRules::TByte TUpdateEngine::JudgeTakenNow(char c)
{
    // Taken from what had come: it arrived after the handover at the earliest, and it
    // is in no wait whose end matters.
    const qint64 nowNs = MonotonicNs();
    return Judge(TStampedByte{c, nowNs, nowNs});
}

bool TUpdateEngine::Connect()
{
    FBlocksAcknowledged = 0;
    FBlocksSent = 0;
    FSum = -1;
    FReceivedChecksum = -1;
    FUnwatchedNs = 0;
    FUnwatchedBlock = 0;
    FInEarlierUpdate = false;
    End(TUpdateOutcome::NoContact);
    Port.SetOpen(true);
    Rules = TExchangeRules(Port.LineKind(), Port.Baud());
    const qint64 startMs = Port.ClockMs();
    for (int attempt = 0; attempt < P::HandshakeTries; ++attempt) {
        if (HandshakeLimitMs >= 0 && attempt > 0 && Port.ClockMs() - startMs >= HandshakeLimitMs)
            break;
        if (Cancelled())
            return false;
        if (TryHandshake()) {
            // Late and repeated answers still on their way are dropped with the rest.
            const bool quiet =
                Port.WaitForQuiet(TExchangeRules::ContactQuietMs, TExchangeRules::ContactQuietLimitMs);
            if (Cancelled())
                return false;
            if (!quiet)
                break;
            Rules.Settled();
            Observer.ContactMade();
            return true;
        }
        if (Cancelled())
            return false;
        if (!FInEarlierUpdate && !Port.Open() && Port.DeviceGone()) {
            Lost(TUpdateOutcome::NoContact, 0);
            return false;
        }
        if (FInEarlierUpdate || !Port.Open()) // no later try can reach the device
            break;
    }
    Observer.NoContact();
    return false;
}

bool TUpdateEngine::TryHandshake()
{
    Port.PutString(P::HandshakeRequest);
    Rules.RequestSent(MonotonicNs());
    // The rules judge an "OK" whenever it came (R3); the try ends when the line has been
    // watched to its end.
    bool answered = false;
    Port.TakeStamped(Port.TicksEndNs(P::HandshakeTicks), true, [&](const TStampedByte& byte) {
        answered = Judge(byte) == TExchangeRules::TByte::Contact;
        return answered;
    });
    if (!answered)
        FInEarlierUpdate = Rules.TryUnanswered();
    return answered;
}

void TUpdateEngine::SendBlock(int block, quint8& sum)
{
    QByteArray bytes;
    bytes.reserve(P::BlockSize + 1);
    if (block == P::FirstBlock)
        bytes += P::StartCommand;
    const int first = block << P::BlockShift;
    for (int a = first; a < first + P::BlockSize; ++a) {
        const auto byte = static_cast<quint8>(Image.GetByte(a));
        sum = static_cast<quint8>(sum + byte);
        bytes += static_cast<char>(byte);
    }
    // The moment before the write: the block cannot have gone out sooner, whenever this
    // program next gets to look at the clock. A look at the line right after it: a byte
    // that arrives from now on is known to have come after the handover.
    const qint64 handedNs = MonotonicNs();
    Port.LookNow();
    Port.PutString(bytes);
    Port.SendQueued();
    Rules.BlockHandedOver(block, bytes.size(), handedNs);
    Port.LookAt(Rules.EarliestAnswerNs()); // R8: the look that places the answer
    if (const qint64 paceNs = Rules.PaceMomentNs(); paceNs > 0)
        Port.LookAt(paceNs); // R7: the look that shows whether the line keeps its pace
}

TUpdateEngine::TAnswer TUpdateEngine::AwaitAcknowledgement()
{
    using B = TExchangeRules::TByte;
    B answer = B::Dropped;
    const qint64 dueNs = Port.TicksEndNs(P::AcknowledgeTicks);
    Rules.AnswerDue(dueNs);
    const bool came = Port.TakeStamped(dueNs, true, [&](const TStampedByte& byte) {
        answer = Judge(byte);
        return answer == B::Acknowledgement || answer == B::OutOfTurn || answer == B::Unplaced ||
               answer == B::Late;
    });
    if (!came || answer == B::Late)
        return TAnswer::None;
    if (answer == B::Unplaced)
        return TAnswer::Unplaced;
    return answer == B::Acknowledgement ? TAnswer::Acknowledgement : TAnswer::OutOfTurn;
}

bool TUpdateEngine::NothingMoreAnswered()
{
    Port.LookNow();
    for (const char c : Port.TakeReceived())
        if (JudgeTakenNow(c) == TExchangeRules::TByte::OutOfTurn)
            return false;
    return true;
}

bool TUpdateEngine::AwaitChecksum()
{
    using B = TExchangeRules::TByte;
    B first = B::Dropped;
    const qint64 dueNs = Port.TicksEndNs(P::ChecksumTicks);
    Rules.AnswerDue(dueNs);
    const bool came = Port.TakeStamped(dueNs, true, [&](const TStampedByte& byte) {
        first = Judge(byte);
        return first == B::Checksum || first == B::Spoiler || first == B::Late;
    });
    if (Port.WaitsCancelled() || (!came && Port.DeviceGone()))
        return false;
    if (came && first == B::Checksum) {
        // One byte, and then nothing for a while: only then is it the device's checksum
        // (R13). The quiet has passed once the line was watched to its end (R14).
        B next = B::Dropped;
        const bool more = Port.TakeStamped(Rules.QuietEndNs(), true, [&](const TStampedByte& byte) {
            next = Judge(byte);
            return next == B::Spoiler || next == B::Dropped;
        });
        if (Port.WaitsCancelled() || (!more && (Port.DeviceGone() || !Port.Open())))
            return false;
        if (!more)
            Rules.ChecksumStoodAlone();
    }
    // What came with a byte that spoiled the checksum, for the report.
    for (const char c : Port.TakeReceived())
        JudgeTakenNow(c);
    return true;
}

TUpdateOutcome TUpdateEngine::SendImage()
{
    if (Cancelled())
        return FOutcome;
    FBlocksAcknowledged = 0;
    FBlocksSent = 0;
    FSum = -1;
    FReceivedChecksum = -1;
    Observer.TransferStarted();
    quint8 sum = 0;
    for (int block = P::FirstBlock; block <= P::LastBlock; ++block) {
        if (block != P::FirstBlock) {
            const TAnswer answer = AwaitAcknowledgement();
            if (Cancelled())
                return FOutcome;
            if (answer == TAnswer::None && Port.DeviceGone())
                return Lost(TUpdateOutcome::BlockNotAcknowledged, block);
            if (answer == TAnswer::Unplaced) {
                FUnwatchedNs = Rules.UnwatchedNs();
                FUnwatchedBlock = Rules.UnwatchedBlock();
            }
            if (answer != TAnswer::Acknowledgement || !NothingMoreAnswered()) {
                Observer.BlockNotAcknowledged(block);
                return End(TUpdateOutcome::BlockNotAcknowledged);
            }
            ++FBlocksAcknowledged;
        }
        SendBlock(block, sum);
        ++FBlocksSent;
        if (block != P::FirstBlock) {
            // The block is on the line before the front end hears of the acknowledgement
            // that let it go, so the device does not wait for the front end; the next
            // wait's time starts after it.
            Observer.BlockAcknowledged(block, FBlocksAcknowledged);
            QCoreApplication::processEvents();
            if (Cancelled())
                return FOutcome;
        }
    }
    FSum = sum;
    Observer.SumComputed(sum);
    const bool heard = AwaitChecksum();
    if (Cancelled())
        return FOutcome;
    if (!heard)
        return Lost(TUpdateOutcome::ChecksumMissing, 0);
    const TUpdateOutcome verdict = Rules.Verdict(sum);
    if (!Rules.ChecksumBytes().empty())
        FReceivedChecksum = Rules.ChecksumBytes().front();
    if (Rules.ChecksumFault(sum) == TExchangeRules::TChecksumFault::Unwatched) {
        FUnwatchedNs = Rules.UnwatchedNs();
        FUnwatchedBlock = Rules.UnwatchedBlock();
    }
    switch (verdict) {
    case TUpdateOutcome::ChecksumOk:
        Observer.ChecksumMatched();
        break;
    case TUpdateOutcome::ChecksumWrong:
        Observer.ChecksumWrong(FReceivedChecksum);
        break;
    default:
        Observer.ChecksumMissing();
        break;
    }
    return End(verdict);
}

TUpdateOutcome TUpdateEngine::Run()
{
    if (!Connect())
        return FOutcome;
    return SendImage();
}
