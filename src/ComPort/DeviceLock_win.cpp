#include "ComPort/DeviceLock.h"

#include <QTemporaryDir>

// Windows gives a port to one program at a time: there is no lock file to take, and
// the port is opened by its own name.

TDeviceLock TDeviceLock::Take(const QString& devicePath)
{
    TDeviceLock taken;
    taken.DevicePath = devicePath;
    return taken;
}

void TDeviceLock::Release() { Alias.reset(); }
