/*
 * Answers whether a port exists, is free and may be used by asking the system directly. The probe
 * opens the device, checks that it is a terminal and tries the advisory lock, while the permission
 * and presence checks open nothing.
 */
#include "ComPort/PortProbe.h"

#include <cerrno>
#include <cstring>

#include "ComPort/NameBytes.h"

#include <QFileInfo>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

QString SystemErrorText(int errorNumber) { return QString::fromLocal8Bit(std::strerror(errorNumber)); }

// LOCK_NB makes a held lock fail at once instead of waiting for its holder.
bool LockPortDescriptor(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

TPortProbe ProbePort(const QString& devicePath)
{
    // Non-blocking, or the open could wait for a carrier that never comes.
    const int fd = ::open(devicePath.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept at once, since a later call could overwrite errno.
        const int error = errno;
        switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
            return {TProbeResult::Missing, error};
        case EBUSY:
            return {TProbeResult::Busy, error};
        case EACCES:
        case EPERM:
            return {TProbeResult::NoPermission, error};
        default:
            return {TProbeResult::Failed, error};
        }
    }
    // The terminal check comes before the lock, so a path that leads to an ordinary file reports
    // ENOTTY and is never locked.
    TPortProbe probe{TProbeResult::Free, 0};
    if (!::isatty(fd))
        probe = {TProbeResult::Failed, ENOTTY};
    else if (!LockPortDescriptor(fd))
        probe = {TProbeResult::Busy, EWOULDBLOCK};
    ::close(fd); // also drops the probe's own lock
    return probe;
}

bool AccessRefused(const QString& devicePath)
{
    // AT_EACCESS asks for the effective user, the one an opening is judged by. A missing device
    // also fails here, but with another errno, so it does not count as refused.
    return ::faccessat(AT_FDCWD, EncodeName(devicePath).constData(), R_OK | W_OK, AT_EACCESS) != 0 &&
           (errno == EACCES || errno == EPERM);
}

bool PortPresent(const QString& devicePath) { return !PortDevice(devicePath).isEmpty(); }

// canonicalFilePath is empty for a missing file or a dangling link, which is what PortPresent
// relies on.
QString PortDevice(const QString& devicePath) { return QFileInfo(devicePath).canonicalFilePath(); }

QString ShownPortPath(const QString& devicePath) { return devicePath; }
