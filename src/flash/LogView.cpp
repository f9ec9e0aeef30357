#include "flash/LogView.h"

#include <QDateTime>

QString TLogView::Timestamp()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ');
}

void TLogView::Write(std::FILE* stream, const QString& line) const
{
    WriteLine(stream, Timestamps ? Timestamp() + line : line);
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
