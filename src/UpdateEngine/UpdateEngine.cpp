#include "UpdateEngine.h"

#include "AdPort/TApdComPort.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "Protocol.h"

#include <QCoreApplication>

namespace P = BelvoranProtocol;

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
    : Port(port), Image(image), Observer(observer)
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

bool TUpdateEngine::Connect()
{
    FBlocksAcknowledged = 0;
    FBlocksSent = 0;
    FSum = -1;
    FReceivedChecksum = -1;
    End(TUpdateOutcome::NoContact);
    Port.SetOpen(true);
    const qint64 startMs = Port.ClockMs();
    for (int attempt = 0; attempt < P::HandshakeTries; ++attempt) {
        if (HandshakeLimitMs >= 0 && attempt > 0 && Port.ClockMs() - startMs >= HandshakeLimitMs)
            break;
        if (Cancelled())
            return false;
        Port.PutString(P::HandshakeRequest);
        if (Port.WaitForString(P::HandshakeReply, P::HandshakeTicks, true, true)) {
            Observer.ContactMade();
            return true;
        }
        if (Cancelled())
            return false;
        if (!Port.Open()) { // the device went away: no later try can reach it
            if (Port.DeviceGone()) {
                Lost(TUpdateOutcome::NoContact, 0);
                return false;
            }
            break;
        }
    }
    Observer.NoContact();
    return false;
}

TUpdateOutcome TUpdateEngine::SendImage()
{
    if (Cancelled())
        return FOutcome;
    FBlocksAcknowledged = 0;
    FBlocksSent = 0;
    FSum = -1;
    FReceivedChecksum = -1;
    Port.PutChar(P::StartCommand);
    Observer.TransferStarted();
    quint8 sum = 0;
    for (int block = P::FirstBlock; block <= P::LastBlock; ++block) {
        if (block != P::FirstBlock) {
            const bool acknowledged = Port.WaitForString(P::Acknowledgement, P::AcknowledgeTicks, true, true);
            if (Cancelled())
                return FOutcome;
            if (!acknowledged) {
                if (Port.DeviceGone())
                    return Lost(TUpdateOutcome::BlockNotAcknowledged, block);
                Observer.BlockNotAcknowledged(block);
                return End(TUpdateOutcome::BlockNotAcknowledged);
            }
            ++FBlocksAcknowledged;
            Observer.BlockAcknowledged(block, FBlocksAcknowledged);
            if (Cancelled())
                return FOutcome;
            // The device's answer to the last block is its checksum: whatever came before
            // that block was queued (noise, a stray acknowledgement) is not that answer.
            if (block == P::LastBlock)
                Port.FlushInBuffer();
        }
        const int first = block << P::BlockShift;
        for (int a = first; a < first + P::BlockSize; ++a) {
            const auto byte = static_cast<quint8>(Image.GetByte(a));
            sum = static_cast<quint8>(sum + byte);
            Port.PutChar(static_cast<char>(byte));
        }
        ++FBlocksSent;
        if (block != P::FirstBlock) {
            // The block is on the line before the front end's events are handled, so the
            // device does not wait for them; the next wait's time starts after them.
            Port.SendQueued();
            Observer.BlockSent(block);
            QCoreApplication::processEvents();
            if (Cancelled())
                return FOutcome;
        }
    }
    FSum = sum;
    Observer.SumComputed(sum);
    // The first byte after the image is the device's checksum, compared exactly.
    const int reply = Port.WaitForChar(P::ChecksumTicks, true);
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
