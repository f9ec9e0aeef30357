#include "ComPort/SerialLock.h"

#include "ComPort/WinPortGuard.h"

// Windows keeps a port for the one program that opened it: there is no lock folder, and
// the system does not tell who has a port, only that another program does. A program of
// ours says who it is in the port's guard.

QString SerialLockFilePath(const QString&) { return QString(); }

TSerialLock InspectSerialLock(const QString&) { return {}; }

TPortHolder FindPortHolder(const QString& devicePath)
{
    TPortHolder holder;
    if (WinPortGuardHeld(devicePath, &holder))
        return holder;
    holder.Program = QStringLiteral("another program");
    return holder;
}

TPortHolder FindOtherProcessWithDeviceOpen(const QString&) { return {}; }

QString UserName(uint uid) { return QString::number(uid); }
