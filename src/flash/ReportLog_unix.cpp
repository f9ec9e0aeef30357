#include "flash/ReportLog.h"

#include <QFile>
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
        n = ::write(static_cast<int>(Fd), line.constData(), static_cast<std::size_t>(line.size()));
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
    if (::fsync(static_cast<int>(Fd)) != 0 && FProblem.isEmpty())
        FProblem = QStringLiteral("syncing the log %1: %2").arg(Path, QString::fromLocal8Bit(std::strerror(errno)));
    if (::close(static_cast<int>(Fd)) != 0 && FProblem.isEmpty())
        FProblem = QStringLiteral("closing the log %1: %2").arg(Path, QString::fromLocal8Bit(std::strerror(errno)));
    Fd = -1;
    return FProblem.isEmpty();
}
