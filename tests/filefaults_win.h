#pragma once

#include <QDateTime>
#include <QFileInfo>
#include <QThread>

#include <windows.h>

namespace FileFaults {

// The reader opens a file so that no other program may change it meanwhile.
constexpr bool ReaderKeepsWritersOut = true;

// A change made now must get a later time than the file's last one.
inline void WaitForANewTimeStamp(const QString& path)
{
    const QDateTime last = QFileInfo(path).lastModified();
    while (QDateTime::currentDateTime() <= last.addMSecs(1))
        QThread::msleep(1);
}

inline bool RenameOnto(const QString& from, const QString& to)
{
    return ::MoveFileExW(reinterpret_cast<const wchar_t*>(from.utf16()), reinterpret_cast<const wchar_t*>(to.utf16()),
                         MOVEFILE_REPLACE_EXISTING) != 0;
}

inline bool RewriteKeepingTimes(const QString& path, const QByteArray& content)
{
    const QDateTime before = QFileInfo(path).lastModified();
    if (!Rewrite(path, content))
        return false;
    QFile f(path);
    return f.open(QIODevice::ReadWrite) && f.setFileTime(before, QFileDevice::FileModificationTime);
}

inline QStringList SpecialFiles() { return {QStringLiteral("NUL")}; }

inline QString ThroughAFileReason() { return QStringLiteral("No such file or directory"); }

// A file's rights on Windows are not the owner's mode bits: not tried.
inline bool MadeUnreadable(const QString&) { return false; }

} // namespace FileFaults
