#include "JsonReport.h"

#include "ExitStatus.h"

#include <QJsonDocument>
#include <QJsonObject>

QByteArray JsonReport(const TDeviceIdentity& device, const TDeviceResult& result)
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
    };
    if (!result.Message.isEmpty())
        report.insert(QStringLiteral("message"), result.Message);
    return QJsonDocument(report).toJson(QJsonDocument::Compact) + '\n';
}
