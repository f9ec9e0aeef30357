/*
 * Turns the recorded end of one device's update into a fixed name, a verdict, a category to count
 * by and the next step. Kind decides first: unless it is Ended, Message and Advice supply the
 * words and Outcome is not consulted; OutcomeVerdict alone skips that test. With Ended, Outcome
 * picks the sentence, and the block counts, checksum fields and Loss fill it in. The functions
 * only read the fields, so they may be called in any order.
 */
#include "ProductionRecord/DeviceResult.h"

#include "UpdateEngine/LogLines.h"
#include "UpdateEngine/NextSteps.h"
#include "UpdateEngine/Protocol.h"

#include <QStringList>

namespace P = BelvoranProtocol;

QString TDeviceResult::OutcomeName() const
{
    switch (Kind) {
    case TKind::PortNotOpened:
        return QStringLiteral("port-not-opened");
    case TKind::Error:
        return QStringLiteral("error");
    case TKind::FileRefused:
        return QStringLiteral("file-refused");
    case TKind::NoNumber:
        return QStringLiteral("no-number");
    case TKind::Ended:
        break;
    }
    // The leading :: reaches the free function; without it the member of the same name would hide
    // it.
    return QString::fromLatin1(::OutcomeName(Outcome));
}

QString TDeviceResult::Verdict() const
{
    if (Kind != TKind::Ended)
        return Message;
    const QString verdict = OutcomeVerdict();
    // A matching checksum shows that the image arrived, so a gap in watching is mentioned only
    // with a failure.
    if (UnwatchedNs <= 0 || Outcome == TUpdateOutcome::ChecksumOk)
        return verdict;
    // Gaps under 0.1 s get three decimals, because one decimal could show them as 0.0: 45,000,000
    // ns reads "0.045", 2,340,000,000 ns reads "2.3".
    return QStringLiteral("%1: the computer did not watch the line for %2 s while block %3 was sent; flash again")
        .arg(verdict)
        .arg(UnwatchedNs / 1e9, 0, 'f', UnwatchedNs < 100'000'000 ? 3 : 1)
        .arg(UnwatchedBlock);
}

QString TDeviceResult::OutcomeVerdict() const
{
    // The block that went unanswered, counted 1 … 490 as the progress counts, and the
    // log's line, which names the sector that would have followed it.
    const int block = BlocksAcknowledged + 1;
    switch (Outcome) {
    case TUpdateOutcome::ChecksumOk:
        return TLogLines::ChecksumMatchedLine();
    case TUpdateOutcome::NoContact:
        // A device still in an earlier update has its own words (Message).
        return TLogLines::NoContactLine() + QStringLiteral(": ") +
               (Message.isEmpty() ? QStringLiteral("no answer; ") + NextStep() : Message);
    case TUpdateOutcome::BlockNotAcknowledged:
        // With 96 blocks acknowledged this says block 97, while the log's line in brackets gets
        // FirstBlock + 97.
        return QStringLiteral("block %1 of %2 not acknowledged (%3)")
            .arg(block)
            .arg(P::BlockCount)
            .arg(TLogLines::BlockNotAcknowledgedLine(P::FirstBlock + block));
    case TUpdateOutcome::ChecksumWrong: {
        QStringList sent;
        for (const int byte : ChecksumBytes)
            sent << QString::number(byte);
        // Falls back to the single checksum byte, which also keeps the list from being empty for
        // first() and last() below.
        if (sent.isEmpty())
            sent << QString::number(ReceivedChecksum);
        // Bytes 10, 20 and 30 read "10, 20 and then 30"; a single byte stands alone.
        const QString what = sent.size() > 1 ? QStringList(sent.mid(0, sent.size() - 1)).join(QStringLiteral(", ")) +
                                                   QStringLiteral(" and then ") + sent.last()
                                             : sent.first();
        const QString early = ChecksumFault == TExchangeRules::TChecksumFault::Early
                                  ? QStringLiteral(" before it can have had the last block")
                                  : QString();
        return QStringLiteral("%1: the device sent %2%3, the sum is %4")
            .arg(TLogLines::ChecksumWrongLine(), what, early)
            .arg(Sum);
    }
    case TUpdateOutcome::ChecksumMissing:
        return QStringLiteral("%1: no checksum came, the sum is %2").arg(TLogLines::ChecksumWrongLine()).arg(Sum);
    case TUpdateOutcome::DeviceLost: {
        // BlocksSent, not BlocksAcknowledged, is used: a block may have gone out without an
        // answer.
        const QString when = BlocksSent == 0 ? QStringLiteral("before the handshake ended")
                                             : QStringLiteral("after block %1 of %2 was sent").arg(BlocksSent).arg(P::BlockCount);
        // A server that stopped, or a network that failed, is not the device.
        if (!Loss.isEmpty())
            return QStringLiteral("%1 went away %2: %3")
                .arg(OverNetwork ? QStringLiteral("connection") : QStringLiteral("device"), when, Loss);
        return QStringLiteral("device went away (unplugged or hung up) %1").arg(when);
    }
    case TUpdateOutcome::Cancelled: {
        const QString stopped =
            QStringLiteral("interrupted, %1 of %2 blocks acknowledged").arg(BlocksAcknowledged).arg(P::BlockCount);
        // The next step is added only once a block was sent; before that the count alone is the
        // verdict.
        return BlocksSent == 0 ? stopped : stopped + QStringLiteral(": ") + NextStep();
    }
    }
    // The switch has no default, so a compiler can point out an outcome without a case; this
    // return serves only values outside the enumeration.
    return {};
}

QString TDeviceResult::NextStep() const
{
    if (Kind != TKind::Ended)
        return Advice;
    // A Message with NoContact marks a device still in an earlier update. This has to come before
    // the general table, which is given only the outcome and the blocks sent and could not tell
    // the two apart.
    if (Outcome == TUpdateOutcome::NoContact && !Message.isEmpty())
        return NextSteps::InEarlierUpdate();
    if (Outcome == TUpdateOutcome::DeviceLost && OverNetwork) // the connection, not the device
        return NextSteps::AfterConnectionLost(BlocksSent);
    return NextSteps::AfterOutcome(Outcome, BlocksSent);
}

QString TDeviceResult::WithNextStep(const QString& text) const
{
    const QString step = NextStep();
    // Some verdicts already end in the step, such as no contact without a Message; the test keeps
    // it from appearing twice.
    if (step.isEmpty() || text.contains(step, Qt::CaseInsensitive))
        return text;
    return text + QStringLiteral("; ") + step;
}

QString TDeviceResult::Category() const
{
    // A new kind needs a case here and in OutcomeName; without one it would drop through and be
    // counted under whatever Outcome holds.
    switch (Kind) {
    case TKind::PortNotOpened:
        return QStringLiteral("port not opened");
    case TKind::Error:
        return QStringLiteral("error");
    case TKind::FileRefused:
        return QStringLiteral("file refused");
    case TKind::NoNumber:
        return QStringLiteral("no number");
    case TKind::Ended:
        break;
    }
    switch (Outcome) {
    case TUpdateOutcome::ChecksumOk:
        return QStringLiteral("OK");
    case TUpdateOutcome::NoContact:
        return QStringLiteral("no contact");
    case TUpdateOutcome::BlockNotAcknowledged:
        return QStringLiteral("not acknowledged");
    case TUpdateOutcome::ChecksumWrong:
        return QStringLiteral("checksum wrong");
    case TUpdateOutcome::ChecksumMissing:
        return QStringLiteral("checksum missing");
    case TUpdateOutcome::DeviceLost:
        return QStringLiteral("device lost");
    case TUpdateOutcome::Cancelled:
        return QStringLiteral("interrupted");
    }
    return {};
}
