/*
 * Gives each unit a number from the record, puts it into a copy of the image and writes the
 * attempt's end back. A run goes through Take, ImageFor and Ended in that order. An end the record
 * refuses goes into Pending, which Take, Ended and Flush share: while it holds anything, Take
 * gives no number, and later ends queue behind the first. Flush empties it, called by the timer
 * through Retry, by Take, or from outside with a waiting time.
 */
#include "ProductionRecord/UnitNumbers.h"

#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/Protocol.h"

#include <QElapsedTimer>
#include <QThread>

namespace P = BelvoranProtocol;

TUnitStart UnitStartOf(const TDeviceIdentity& device, const TRunFacts& facts, const QString& station,
                       const QDateTime& started)
{
    TUnitStart start;
    start.Station = station;
    start.Port = device.Port;
    start.AdapterById = device.Links.ById;
    start.AdapterSerial = device.SerialNumber;
    start.File = facts.File;
    start.FileSha256 = facts.FileSha256;
    start.Started = started;
    return start;
}

// The timer is only set up here: Ended starts it when a result has to wait, and Flush stops it
// once nothing does.
TUnitNumbers::TUnitNumbers(std::unique_ptr<TUnitRecord> record, TSerialPlan plan, QString station)
    : FRecord(std::move(record)), FPlan(std::move(plan)), FStation(std::move(station))
{
    RetryTimer.setInterval(RetryMs);
    connect(&RetryTimer, &QTimer::timeout, this, &TUnitNumbers::Retry);
}

TUnitNumbers::~TUnitNumbers()
{
    // A program that ends with results still waiting does not sign off: the next program
    // on the record finds it gone and marks those numbers interrupted (their results are
    // in the --log file), so that none is left taken for ever.
    if (Pending.empty())
        FRecord->Close();
}

TTakenNumber TUnitNumbers::Take(const TDeviceIdentity& device, const TRunFacts& facts, const QString& earlier)
{
    // One pass over the waiting results without sleeping; a number is given only when that pass
    // writes them all.
    if (!Pending.empty() && !Flush()) {
        TTakenNumber waiting;
        waiting.Kind = TTakenNumber::TKind::Unavailable;
        waiting.Problem = QStringLiteral("%1 result%2 wait%3 to be written to the record: %4")
                              .arg(Pending.size())
                              .arg(Pending.size() == 1 ? "" : "s", Pending.size() == 1 ? "s" : "",
                                   FRecord->LastProblem());
        return waiting;
    }
    const TUnitStart start = UnitStartOf(device, facts, FStation, QDateTime::currentDateTimeUtc());
    quint64 number = 0;
    // A retry asks for its old number first. Unavailable is returned too, so a record that cannot
    // be reached does not cost the unit a second number.
    if (!earlier.isEmpty() && ParseSerialNumber(earlier, number)) {
        const TTakenNumber back = FRecord->TakeBack(number, start);
        // Not this unit's any more (it passed, another holds it): a new one.
        if (back.Kind != TTakenNumber::TKind::RunOut)
            return back;
    }
    return FRecord->Take(FPlan, start);
}

std::shared_ptr<const THexFileToInt> TUnitNumbers::ImageFor(const THexFileToInt& image, quint64 number) const
{
    // The loaded image is const and shared by all units; the number goes into the copy that
    // WithBytes returns.
    const QByteArray bytes = FPlan.Field.Bytes(number);
    return image.WithBytes(FPlan.Field.Address, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

int TUnitNumbers::FieldBlock() const { return FPlan.Field.Address >> P::BlockShift; }

// With blocks counted from 4, a field in block 10 needs more than 10 - 4 = 6 blocks sent, so it
// counts from the seventh on.
bool TUnitNumbers::FieldSent(const TDeviceResult& result) const
{
    // The blocks go in order from 0x0200: the field's first block is sent once that many are.
    return result.BlocksSent > FieldBlock() - P::FirstBlock;
}

bool TUnitNumbers::Ended(const TDeviceReport& report, const TRunFacts& facts)
{
    quint64 number = 0;
    // A unit without a readable number has nothing to write, which counts as done.
    if (report.Device.UnitNumber.isEmpty() || !ParseSerialNumber(report.Device.UnitNumber, number))
        return true;
    const TDeviceResult& result = report.Result;
    TUnitEnd end;
    end.Number = number;
    end.Attempt = report.Attempt;
    end.FieldSent = FieldSent(result);
    const bool interrupted = result.Kind == TDeviceResult::TKind::Ended && result.Outcome == TUpdateOutcome::Cancelled;
    // A number goes back as Free only from a first attempt that ended before the field's block. On
    // a later attempt it stays the unit's even if this attempt sent nothing.
    if (result.Ok())
        end.State = TUnitEnd::TState::Ok;
    else if (end.FieldSent || report.Attempt > 1)
        // From the block that holds it on, the number is the unit's for good.
        end.State = interrupted ? TUnitEnd::TState::Interrupted : TUnitEnd::TState::Failed;
    else
        end.State = TUnitEnd::TState::Free; // it never left for the line
    end.Outcome = result.OutcomeName();
    end.Verdict = result.Verdict();
    end.ReceivedChecksum = result.ReceivedChecksum;
    end.ImageSum = result.Sum;
    end.Start = UnitStartOf(report.Device, facts, FStation, report.Started);
    end.Ended = QDateTime::currentDateTimeUtc();
    // The record is tried only when nothing waits, so that results reach it in the order the
    // attempts ended.
    if (Pending.empty() && FRecord->End(end))
        return true;
    if (Pending.empty())
        Say(QStringLiteral("belvoran-flash: the record %1 cannot be written (%2): no new unit starts until it can; "
                           "the result of number %3 (%4) is kept and written to it then")
                .arg(FRecord->Name(), FRecord->LastProblem())
                .arg(number)
                .arg(report.Device.Port));
    else
        Say(QStringLiteral("belvoran-flash: the result of number %1 (%2) waits for the record %3 too")
                .arg(number)
                .arg(report.Device.Port, FRecord->Name()));
    Pending.push_back(end);
    RetryTimer.start();
    return false;
}

// Blocks the calling thread between passes. The time is checked after a pass, so 0 means one pass,
// and 1200 means passes at about 0, 500, 1000 and 1500 ms.
bool TUnitNumbers::Flush(int waitMs)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const std::size_t before = Pending.size();
        // An entry is erased only after the record took it; the first refusal ends the pass and
        // keeps the rest in order.
        while (!Pending.empty() && FRecord->End(Pending.front()))
            Pending.erase(Pending.begin());
        if (before > 0 && Pending.empty())
            Say(QStringLiteral("belvoran-flash: the record %1 is written again: the %2 result%3 that waited %4 in it")
                    .arg(FRecord->Name())
                    .arg(before)
                    .arg(before == 1 ? "" : "s", before == 1 ? "is" : "are"));
        if (Pending.empty()) {
            RetryTimer.stop();
            return true;
        }
        if (waited.elapsed() >= waitMs)
            return false;
        QThread::msleep(RetryMs);
    }
}

void TUnitNumbers::Retry() { Flush(); }
