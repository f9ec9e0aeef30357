/*
 * Reads a device's owner, group and mode with one stat() and turns them into advice on gaining
 * access.
 */
#include "ComPort/DeviceAccess.h"

#include "ComPort/NameBytes.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

TDeviceAccess DeviceAccess(const QString& devicePath)
{
    TDeviceAccess access;
    struct stat info {};
    // Follows symbolic links, so a link is judged by its target. On failure Known stays false and
    // Advice() is empty.
    if (::stat(EncodeName(devicePath).constData(), &info) != 0)
        return access;
    access.Known = true;
    const passwd* owner = ::getpwuid(info.st_uid);
    access.Owner = owner && owner->pw_name ? QString::fromLocal8Bit(owner->pw_name) : QString::number(info.st_uid);
    const group* g = ::getgrgid(info.st_gid);
    access.Group = g && g->gr_name ? QString::fromLocal8Bit(g->gr_name) : QString::number(info.st_gid);
    access.Mode = QString::asprintf("%04o", unsigned(info.st_mode & 07777));
    // Both bits are needed: 0660 masks to 0060 and passes, 0620 masks to 0020 and fails.
    access.GroupMayReadAndWrite = info.st_gid != 0 && (info.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    return access;
}

QString TDeviceAccess::Advice() const
{
    if (!Known)
        return {};
    if (GroupMayReadAndWrite)
        return QStringLiteral("add the user to the %1 group").arg(Group);
    return QStringLiteral("the device is %1:%2 with mode %3, which lets no group read and write it").arg(Owner, Group, Mode);
}
