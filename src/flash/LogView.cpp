#include "flash/LogView.h"

#include "UpdateEngine/Protocol.h"

#include <QDateTime>

QString TLogView::Timestamp()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ');
}

void TLogView::Write(std::FILE* stream, const QString& line) const
{
    WriteLine(stream, Timestamps ? Timestamp() + line : line);
}

QString TLogView::ProgressLine(int blocksDone)
{
    return QStringLiteral("%1 of %2 blocks acknowledged (%3%)")
        .arg(blocksDone)
        .arg(BelvoranProtocol::BlockCount)
        .arg(blocksDone * 100 / BelvoranProtocol::BlockCount);
}

void TLogView::TDeviceLog::BlockAcknowledged(int nextBlock, int blocksDone)
{
    if (View.Detail == TDetail::EveryBlock) {
        TLogLines::BlockAcknowledged(nextBlock, blocksDone);
        return;
    }
    const int tenths = blocksDone * 10 / BelvoranProtocol::BlockCount;
    if (tenths > TenthsShown) {
        TenthsShown = tenths;
        WriteLine(ProgressLine(blocksDone));
    }
}

void TLogView::Started(const std::vector<TDeviceIdentity>& devices)
{
    for (const TDeviceIdentity& device : devices) {
        Devices.push_back(std::make_unique<TDeviceLog>(*this, devices.size() > 1 ? device.Port : QString()));
    }
    for (std::size_t i = 0; i < Devices.size(); ++i) {
        // Which device the port is, once, where the system knows more than its name.
        const QString details = devices[i].Details();
        if (!details.isEmpty())
            Devices[i]->WriteLine(QStringLiteral("device: ") + details);
        Devices[i]->WriteLine(TLogLines::ConnectingLine());
    }
}

void TLogView::Finished(int index, const TDeviceResult& result)
{
    TDeviceLog& log = *Devices.at(static_cast<std::size_t>(index));
    QString line = EndWithoutVerdict(result);
    // After "TimeOut, keine Verbindung", what to check.
    if (line.isEmpty() && result.Kind == TDeviceResult::TKind::Ended && result.Outcome == TUpdateOutcome::NoContact)
        line = result.NextStep();
    if (line.isEmpty() && (result.Outcome == TUpdateOutcome::DeviceLost || result.Outcome == TUpdateOutcome::ChecksumWrong ||
                           result.Outcome == TUpdateOutcome::ChecksumMissing))
        line = result.Verdict();
    if (!line.isEmpty())
        log.Write(OnStandardError(result) ? stderr : Stream, line);
}
