#include "JsonReport.h"

#include "ExitStatus.h"
#include "Hexfiletorom/Hexfiletorom.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The file's data outside the sent range: [{"first": 0, "last": 511, "bytes": 512}, …],
// below the range, then above it; empty when there is none.
QJsonArray NotSent(const THexFileToInt& image)
{
    const THexFileToInt::TNotSent notSent = image.NotSent();
    QJsonArray parts;
    for (const THexFileToInt::TWritten& part : {notSent.Below, notSent.Above})
        if (part.Count > 0)
            parts.append(QJsonObject{{QStringLiteral("first"), part.Lowest},
                                     {QStringLiteral("last"), part.Highest},
                                     {QStringLiteral("bytes"), part.Count}});
    return parts;
}

} // namespace

QByteArray JsonReport(const TDeviceIdentity& device, const TDeviceResult& result, const THexFileToInt& image)
{
    QJsonObject report{
        {QStringLiteral("port"), device.Port},
        {QStringLiteral("device"), device.DevicePath},
        {QStringLiteral("file"), device.File},
        {QStringLiteral("sum"), result.Sum >= 0 ? QJsonValue(result.Sum) : QJsonValue()},
        {QStringLiteral("outcome"), result.OutcomeName()},
        {QStringLiteral("status"), ExitStatus::Of(result)},
        {QStringLiteral("blocks_acknowledged"), result.BlocksAcknowledged},
        {QStringLiteral("seconds"), qRound(result.Seconds * 1000) / 1000.0},
        {QStringLiteral("not_sent"), NotSent(image)},
    };
    if (!result.Message.isEmpty())
        report.insert(QStringLiteral("message"), result.Message);
    return QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
}
