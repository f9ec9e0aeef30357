#include "ComPort/DevicePath.h"

#include "ComPort/NameBytes.h"

#include <QDir>
#include <QFile>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The device number of the terminal that controls this program, from the system's
// record of the process; 0 when it has none.
dev_t ControllingTerminal()
{
    QFile record(QStringLiteral("/proc/self/stat"));
    if (!record.open(QIODevice::ReadOnly))
        return 0;
    // "pid (name) state ppid pgrp session tty_nr ...": the name may hold spaces and ')'.
    const QByteArray text = record.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
    if (fields.size() < 5)
        return 0;
    const unsigned long long number = fields[4].toULongLong();
    return makedev((number >> 8) & 0xFFF, (number & 0xFF) | ((number >> 12) & 0xFFF00));
}

// Why the file at `info` is no port: this program's own terminal or one of its standard
// streams, where an update would set the user's terminal raw and write into the
// program's own input or output. Empty when it is neither.
QString OwnStreamOrTerminal(const QString& name, const struct stat& info)
{
    const bool device = S_ISCHR(info.st_mode);
    const dev_t terminal = ControllingTerminal();
    if (device && (info.st_rdev == makedev(5, 0) || (terminal != 0 && info.st_rdev == terminal)))
        return QStringLiteral("%1 is the terminal this program runs in, not a device's port").arg(name);
    static const char* const streams[] = {"standard input", "standard output", "standard error"};
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat stream {};
        if (::fstat(fd, &stream) != 0)
            continue;
        const bool same = device ? S_ISCHR(stream.st_mode) && stream.st_rdev == info.st_rdev
                                 : stream.st_dev == info.st_dev && stream.st_ino == info.st_ino;
        if (same)
            return QStringLiteral("%1 is this program's %2, not a device's port").arg(name, QLatin1String(streams[fd]));
    }
    return {};
}

} // namespace

bool ResolveDevicePath(const QString& argument, const QString& path, bool fromCom, TPortArgument& resolved)
{
    if (!fromCom && !argument.contains(QLatin1Char('/'))) {
        // Qt would look for it in /dev, and a probe in the current folder: neither is asked for.
        resolved.Problem = TPortArgument::TProblem::NotAPort;
        resolved.ProblemText = QStringLiteral("%1 is not a port: give COM%2 … COM%3 or a device path")
                                   .arg(ShownName(argument))
                                   .arg(TPortTable::FirstPort)
                                   .arg(TPortTable::LastPort);
        return false;
    }
    const QByteArray bytes = EncodeName(path);
    struct stat info {};
    if (::stat(bytes.constData(), &info) != 0) {
        resolved.Problem = TPortArgument::TProblem::Missing;
        resolved.DevicePath = QDir::cleanPath(QDir::current().absoluteFilePath(path));
        resolved.Identity = resolved.DevicePath;
        resolved.ProblemText = fromCom
                                   ? QStringLiteral("No such serial device: %1 (%2)").arg(path, argument.toUpper())
                                   : QStringLiteral("No such serial device: %1").arg(ShownName(path));
        return false;
    }
    resolved.ProblemText = OwnStreamOrTerminal(ShownName(argument), info);
    if (!resolved.ProblemText.isEmpty()) {
        resolved.Problem = TPortArgument::TProblem::NotAPort;
        return false;
    }
    // The device's own name: Qt names its lock file after it, as other serial tools do.
    if (char* real = ::realpath(bytes.constData(), nullptr)) {
        resolved.DevicePath = DecodeName(real);
        std::free(real);
    } else {
        resolved.DevicePath = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    }
    resolved.Identity = S_ISCHR(info.st_mode)
                            ? QStringLiteral("device %1:%2").arg(major(info.st_rdev)).arg(minor(info.st_rdev))
                            : QStringLiteral("file %1:%2").arg(info.st_dev).arg(info.st_ino);
    return true;
}
