/*
 * Hands the lock's resources from one object to another and derives the path Qt opens.
 */
#include "ComPort/DeviceLock.h"

#include <QTemporaryDir>

TDeviceLock::TDeviceLock() = default;

TDeviceLock::~TDeviceLock() { Release(); }

TDeviceLock::TDeviceLock(TDeviceLock&& other) noexcept { *this = std::move(other); }

TDeviceLock& TDeviceLock::operator=(TDeviceLock&& other) noexcept
{
    if (this != &other) {
        // Must come before the members are overwritten: it needs the old Fd and LockPath.
        Release();
        DevicePath = std::move(other.DevicePath);
        LockPath = std::move(other.LockPath);
        Fd = other.Fd;
        // Keeps the destructor of `other` from closing the descriptor that is ours now.
        other.Fd = -1;
        Alias = std::move(other.Alias);
        SystemGuard = std::move(other.SystemGuard);
    }
    return *this;
}

QString TDeviceLock::OpenPath() const
{
    if (!Alias)
        return DevicePath;
    // Qt names its lock after the path: not under /dev/, so every '/' becomes '_'.
    QString name = DevicePath.startsWith(QLatin1String("/dev/")) ? DevicePath.mid(5) : DevicePath;
    // "/dev/pts/3" gives "pts_3".
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return Alias->filePath(name);
}
