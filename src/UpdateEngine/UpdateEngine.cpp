#include "UpdateEngine/UpdateEngine.h"

#include "ComPort/TApdComPort.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/Protocol.h"

#include <QCoreApplication>
#include <utility>

namespace P = BelvoranProtocol;

// Which byte answers what. The device answers a request with "OK", a block with "K", and
// the last block with its checksum; nothing else is an answer:
//  - After the "OK" that ends the handshake the line must go quiet (no byte for a tick,
//    within a few ticks), and what came meanwhile is dropped: late or repeated answers to
//    earlier requests are no acknowledgement. A line that does not go quiet carries no
//    device's answer, but a stream: no contact.
//  - A "K" right after an "O" ends a late answer to a request: no acknowledgement.
//  - A byte that comes before the block has left the port (BytesNotSent), or, on a line
//    that keeps to its baud rate, sooner than the block could have crossed it (TLinePace),
//    cannot be the device's answer to that block. A "K" then is a breach of the exchange
//    (a second acknowledgement, a device ahead of us) and the update fails at that block;
//    any other byte is noise and is dropped.
//  - A "K" among what came after an acknowledgement and before the next block goes is a
//    second acknowledgement of one block: the update fails there.
//  - So no block goes out before the device has answered the one before, and the port
//    never holds more than one block.
//  - The checksum is the first byte that can be the answer to the last block; what came
//    before it (an acknowledgement still owed, noise) is not compared.
//  - A request answered by a lone "K", on a line that has carried nothing but "K" since the
//    handshake began, comes from a device still in an earlier update, which takes the
//    requests for image bytes: the handshake ends at once.

namespace {
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr qint64 QuietTicks = 1; // of silence after the handshake's reply
constexpr qint64 QuietLimitTicks = 4;
} // namespace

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
    : Port(port), Image(image), Observer(observer), Pace(port.Baud())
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

char TUpdateEngine::Previous(char c) { return std::exchange(LastTaken, Upper(c)); }

bool TUpdateEngine::Connect()
{
    FBlocksAcknowledged = 0;
    FBlocksSent = 0;
    FSum = -1;
    FReceivedChecksum = -1;
    FInEarlierUpdate = false;
    FOnlyAcknowledgementsSoFar = true;
    Pace = TLinePace(Port.Baud());
    End(TUpdateOutcome::NoContact);
    Port.SetOpen(true);
    const qint64 startMs = Port.ClockMs();
    for (int attempt = 0; attempt < P::HandshakeTries; ++attempt) {
        if (HandshakeLimitMs >= 0 && attempt > 0 && Port.ClockMs() - startMs >= HandshakeLimitMs)
            break;
        if (Cancelled())
            return false;
        if (TryHandshake()) {
            // Late and repeated answers still on their way are dropped with the rest.
            const bool quiet = Port.WaitForQuiet(QuietTicks * P::TickMs, QuietLimitTicks * P::TickMs);
            if (Cancelled())
                return false;
            if (!quiet)
                break;
            LastTaken = 0;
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
    QElapsedTimer sent;
    sent.start();
    qint64 taken = 0;
    char first = 0;
    char previous = 0;
    bool inOnePiece = false; // what came with the last byte taken
    const bool answered = Port.TakeBytes(P::HandshakeTicks, true, [&](char c) {
        c = Upper(c);
        if (++taken == 1)
            first = c;
        if (c != P::Acknowledgement[0])
            FOnlyAcknowledgementsSoFar = false;
        const bool reply = previous == P::HandshakeReply[0] && c == P::HandshakeReply[1];
        if (!reply)
            inOnePiece = Port.BytesReceived() > 0;
        previous = c;
        return reply;
    });
    if (answered) {
        Pace.HandshakeAnswered(sent.nsecsElapsed(), taken, inOnePiece);
        return true;
    }
    // A device in the middle of an update answers its 128th byte, and nothing else: a lone
    // "K" on a line that has carried nothing but acknowledgements. (Noise that happens to
    // hold a lone "K" in one try has carried other bytes too.)
    FInEarlierUpdate = taken == 1 && first == P::Acknowledgement[0] && FOnlyAcknowledgementsSoFar;
    return false;
}

bool TUpdateEngine::InTurn() const
{
    return Port.BytesNotSent() == 0 && Pace.CanBeAnswer(SinceHandedOver.nsecsElapsed());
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
    Port.PutString(bytes);
    Port.SendQueued();
    SinceHandedOver.start();
}

TUpdateEngine::TAnswer TUpdateEngine::AwaitAcknowledgement(bool firstBlock)
{
    TAnswer answer = TAnswer::None;
    qint64 taken = 0;
    const bool inTime = Port.TakeBytes(P::AcknowledgeTicks, true, [&](char c) {
        ++taken;
        const char before = Previous(c);
        if (Upper(c) != P::Acknowledgement[0] || before == P::HandshakeReply[0])
            return false; // noise, or the end of a late "OK"
        answer = InTurn() ? TAnswer::Acknowledgement : TAnswer::OutOfTurn;
        return true;
    });
    if (!inTime)
        return TAnswer::None;
    if (firstBlock && answer == TAnswer::Acknowledgement)
        Pace.FirstBlockAnswered(SinceHandedOver.nsecsElapsed(), taken);
    return answer;
}

bool TUpdateEngine::NothingMoreAnswered()
{
    for (const char c : Port.TakeReceived()) {
        const char before = Previous(c);
        if (Upper(c) == P::Acknowledgement[0] && before != P::HandshakeReply[0])
            return false;
    }
    return true;
}

int TUpdateEngine::AwaitChecksum()
{
    int reply = -1;
    const bool inTime = Port.TakeBytes(P::ChecksumTicks, true, [&](char c) {
        if (!InTurn())
            return false; // sent before the device had the last block: not its checksum
        reply = static_cast<unsigned char>(c);
        return true;
    });
    return inTime ? reply : -1;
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
            const TAnswer answer = AwaitAcknowledgement(block - 1 == P::FirstBlock);
            if (Cancelled())
                return FOutcome;
            if (answer == TAnswer::None && Port.DeviceGone())
                return Lost(TUpdateOutcome::BlockNotAcknowledged, block);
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
    const int reply = AwaitChecksum();
    if (Cancelled())
        return FOutcome;
    if (reply < 0) {
        if (Port.DeviceGone())
            return Lost(TUpdateOutcome::ChecksumMissing, 0);
        Observer.ChecksumMissing();
        return End(TUpdateOutcome::ChecksumMissing);
    }
    FReceivedChecksum = reply;
    if (reply != sum) {
        Observer.ChecksumWrong(reply);
        return End(TUpdateOutcome::ChecksumWrong);
    }
    Observer.ChecksumMatched();
    return End(TUpdateOutcome::ChecksumOk);
}

TUpdateOutcome TUpdateEngine::Run()
{
    if (!Connect())
        return FOutcome;
    return SendImage();
}
