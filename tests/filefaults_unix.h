#pragma once

#include <QtTest>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileFaults {

// The reader opens a file so that no other program may change it meanwhile.
constexpr bool ReaderKeepsWritersOut = false;

inline QByteArray Encoded(const QString& path) { return QFile::encodeName(path); }

// File systems stamp a change with a coarse clock: a rewrite within the tick of the last
// change would keep the file's times. Wait until a change made now gets a later time.
inline void WaitForANewTimeStamp(const QString& path)
{
    struct stat info {};
    if (::stat(Encoded(path).constData(), &info) != 0)
        qFatal("cannot stat %s", qPrintable(path));
    const auto later = [](const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
    };
    const timespec last = later(info.st_ctim, info.st_mtim) ? info.st_ctim : info.st_mtim;
    timespec now {};
    do {
        ::usleep(1000);
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (!later(now, last));
}

inline bool RenameOnto(const QString& from, const QString& to)
{
    return ::rename(Encoded(from).constData(), Encoded(to).constData()) == 0;
}

// Rewritten, and its modification time put back: the change time, which no program can
// set, still tells.
inline bool RewriteKeepingTimes(const QString& path, const QByteArray& content)
{
    struct stat before {};
    if (::stat(Encoded(path).constData(), &before) != 0 || !Rewrite(path, content))
        return false;
    const timespec times[2] = {before.st_atim, before.st_mtim};
    return ::utimensat(AT_FDCWD, Encoded(path).constData(), times, 0) == 0;
}

// Files that are no plain files: one that gives bytes for ever, one that gives none.
inline QStringList SpecialFiles() { return {QStringLiteral("/dev/zero"), QStringLiteral("/dev/null")}; }

// The system's words for a path that goes on through a file as if it were a folder.
inline QString ThroughAFileReason() { return QStringLiteral("Not a directory"); }

// False where this user may read the file all the same (root).
inline bool MadeUnreadable(const QString& path)
{
    return QFile::setPermissions(path, QFileDevice::WriteOwner) && ::access(Encoded(path).constData(), R_OK) != 0;
}

} // namespace FileFaults
