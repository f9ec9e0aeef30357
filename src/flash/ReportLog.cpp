/*
 * Reads saved JSON report lines back: both functions walk them from first to last, so a port's
 * later report overrides its earlier ones.
 */
#include "flash/ReportLog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>

QStringList PortsToRetry(const QByteArray& jsonLines)
{
    // QMap iterates by key, so the order of first appearance is kept apart here.
    QStringList order;
    QMap<QString, bool> lastOk;
    for (const QByteArray& line : jsonLines.split('\n')) {
        // An empty or broken line parses to an empty object, which the port check below skips.
        const QJsonObject report = QJsonDocument::fromJson(line).object();
        const QString port = report.value(QStringLiteral("port")).toString();
        if (port.isEmpty() || !report.contains(QStringLiteral("outcome")))
            continue;
        if (!lastOk.contains(port))
            order << port;
        // The last report wins: "checksum-ok" followed by another outcome leaves false, and the
        // port is listed.
        lastOk[port] = report.value(QStringLiteral("outcome")).toString() == QLatin1String("checksum-ok");
    }
    QStringList failed;
    for (const QString& port : order)
        if (!lastOk.value(port))
            failed << port;
    return failed;
}

QMap<QString, QString> UnitNumbersOf(const QByteArray& jsonLines)
{
    QMap<QString, QString> numbers;
    for (const QByteArray& line : jsonLines.split('\n')) {
        const QJsonObject report = QJsonDocument::fromJson(line).object();
        const QString port = report.value(QStringLiteral("port")).toString();
        if (port.isEmpty() || !report.contains(QStringLiteral("outcome")))
            continue;
        const QString number = report.value(QStringLiteral("serial")).toString();
        // A later report without a number drops the one an earlier report gave.
        if (number.isEmpty())
            numbers.remove(port);
        else
            numbers[port] = number;
    }
    return numbers;
}
