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
    // A write cut short (a signal, a disk that is filling up) goes on with the rest; the
    // one that then fails says why.
    qsizetype written = 0;
    int error = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(static_cast<int>(Fd), line.constData() + written, static_cast<std::size_t>(line.size() - written));
        if (n > 0)
            written += n;
        else if (n == 0)
            error = ENOSPC;
        else if (errno != EINTR)
            error = errno;
        if (error != 0)
            break;
    }
    if (error == 0)
        return true;
    if (written > 0) {
        // Half a line would glue the next report to it: what was written of it is cut off
        // again. The file is appended to, so the line's bytes end at the file offset.
        const off_t end = ::lseek(static_cast<int>(Fd), 0, SEEK_CUR);
        if (end >= written)
            while (::ftruncate(static_cast<int>(Fd), end - written) != 0 && errno == EINTR) {
            }
    }
    FLastProblem = QStringLiteral("writing the log %1: %2").arg(Path, QString::fromLocal8Bit(std::strerror(error)));
    if (FProblem.isEmpty())
        FProblem = FLastProblem;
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
