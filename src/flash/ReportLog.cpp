#include "flash/ReportLog.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

bool TReportLog::Open(const QString& path, QString& problem)
{
    Path = path;
    Fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (Fd < 0) {
        problem = QStringLiteral("cannot open the log %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

bool TReportLog::Append(const QByteArray& line)
{
    if (Fd < 0)
        return false;
    ssize_t n;
    do
        n = ::write(Fd, line.constData(), static_cast<std::size_t>(line.size()));
    while (n < 0 && errno == EINTR);
    if (n == line.size())
        return true;
    if (FProblem.isEmpty())
        FProblem = QStringLiteral("writing the log %1: %2")
                       .arg(Path, n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("short write"));
    return false;
}

bool TReportLog::Close()
{
    if (Fd < 0)
        return FProblem.isEmpty();
    if (::fsync(Fd) != 0 && FProblem.isEmpty())
        FProblem = QStringLiteral("syncing the log %1: %2").arg(Path, QString::fromLocal8Bit(std::strerror(errno)));
    if (::close(Fd) != 0 && FProblem.isEmpty())
        FProblem = QStringLiteral("closing the log %1: %2").arg(Path, QString::fromLocal8Bit(std::strerror(errno)));
    Fd = -1;
    return FProblem.isEmpty();
}

QStringList PortsToRetry(const QByteArray& jsonLines)
{
    QStringList order;
    QMap<QString, bool> lastOk;
    for (const QByteArray& line : jsonLines.split('\n')) {
        const QJsonObject report = QJsonDocument::fromJson(line).object();
        const QString port = report.value(QStringLiteral("port")).toString();
        if (port.isEmpty() || !report.contains(QStringLiteral("outcome")))
            continue;
        if (!lastOk.contains(port))
            order << port;
        lastOk[port] = report.value(QStringLiteral("outcome")).toString() == QLatin1String("checksum-ok");
    }
    QStringList failed;
    for (const QString& port : order)
        if (!lastOk.value(port))
            failed << port;
    return failed;
}
