/*
 * Turns one device's result, together with the facts of the run, into a JSON object on a line of
 * its own. Most details that may be unknown keep their key and become null, so a reader finds the
 * same keys in each report. The exceptions are the message, left out when there is no text for it,
 * and the next step, present only for failures.
 */
#include "flash/JsonReport.h"

#include "flash/ExitStatus.h"
#include "Hexfiletorom/Hexfiletorom.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

QJsonValue TextOrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }
// Zero is a real value and is kept; a negative number means unknown, so -1 becomes null.
QJsonValue NumberOrNull(int n) { return n >= 0 ? QJsonValue(n) : QJsonValue(); }

// The file's data outside the sent range: [{"first": 0, "last": 511, "bytes": 512}, …],
// below the range, then above it; empty when there is none.
QJsonArray NotSent(const THexFileToInt* image)
{
    QJsonArray parts;
    // Without an image the report still carries an array, an empty one, not null.
    if (!image)
        return parts;
    const THexFileToInt::TNotSent notSent = image->NotSent();
    for (const THexFileToInt::TWritten& part : {notSent.Below, notSent.Above})
        if (part.Count > 0)
            parts.append(QJsonObject{{QStringLiteral("first"), part.Lowest},
                                     {QStringLiteral("last"), part.Highest},
                                     {QStringLiteral("bytes"), part.Count}});
    return parts;
}

} // namespace

QByteArray JsonReport(const TRunFacts& run, const TDeviceReport& device)
{
    const TDeviceResult& result = device.Result;
    const TDeviceIdentity& id = device.Device;
    // QJsonObject keeps its keys sorted, so the order written here is not the order in the output.
    // Seconds are rounded to milliseconds: 12.34567 becomes 12346 and then 12.346.
    QJsonObject report{
        {QStringLiteral("port"), id.Port},
        {QStringLiteral("device"), TextOrNull(id.DevicePath)},
        {QStringLiteral("by_id"), TextOrNull(id.Links.ById)},
        {QStringLiteral("by_path"), TextOrNull(id.Links.ByPath)},
        // The unit's number in its image; the adapter's own serial number is apart.
        {QStringLiteral("serial"), TextOrNull(id.UnitNumber)},
        {QStringLiteral("adapter_serial"), TextOrNull(id.SerialNumber)},
        {QStringLiteral("vid_pid"), TextOrNull(id.VidPid)},
        {QStringLiteral("file"), run.File},
        {QStringLiteral("file_sha256"), TextOrNull(run.FileSha256)},
        {QStringLiteral("version"), run.Version},
        {QStringLiteral("started"), device.Started.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("sum"), NumberOrNull(result.Sum)},
        {QStringLiteral("received_checksum"), NumberOrNull(result.ReceivedChecksum)},
        {QStringLiteral("outcome"), result.OutcomeName()},
        {QStringLiteral("status"), ExitStatus::Of(result)},
        {QStringLiteral("blocks_sent"), result.BlocksSent},
        {QStringLiteral("blocks_acknowledged"), result.BlocksAcknowledged},
        {QStringLiteral("seconds"), qRound(result.Seconds * 1000) / 1000.0},
        {QStringLiteral("not_sent"), NotSent(run.Image)},
    };
    // The result's own message wins; a failure without one falls back to its verdict, and a
    // success without one gets no message key.
    if (!result.Message.isEmpty())
        report.insert(QStringLiteral("message"), result.Message);
    else if (!result.Ok() && !result.Verdict().isEmpty())
        report.insert(QStringLiteral("message"), result.Verdict());
    // What to do about a failure, from the same table as every other view's step.
    if (!result.Ok())
        report.insert(QStringLiteral("next_step"), TextOrNull(result.NextStep()));
    // Compact output has no line breaks, and those inside strings are escaped, so the added
    // newline alone ends the record.
    return QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
}
