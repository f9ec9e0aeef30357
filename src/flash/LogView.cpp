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
    if (OnStandardError(result)) {
        // The program's own line; the port's message names the port.
        Write(stderr, QStringLiteral("belvoran-flash: ") + log.Prefixed(result.WithNextStep(result.Message)));
        return;
    }
    QString line = EndWithoutVerdict(result);
    // After "TimeOut, keine Verbindung", what to check.
    if (line.isEmpty() && result.Kind == TDeviceResult::TKind::Ended && result.Outcome == TUpdateOutcome::NoContact)
        line = QStringLiteral("no answer");
    if (line.isEmpty() && (result.Outcome == TUpdateOutcome::DeviceLost || result.Outcome == TUpdateOutcome::ChecksumWrong ||
                           result.Outcome == TUpdateOutcome::ChecksumMissing))
        line = result.Verdict();
    // The device's last line says what to do: after "Sektor 101 FEHLER" on a line of its own.
    line = line.isEmpty() ? result.NextStep() : result.WithNextStep(line);
    if (!line.isEmpty())
        log.Write(Stream, line);
}
