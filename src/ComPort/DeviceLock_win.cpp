#include "ComPort/DeviceLock.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/WinPortGuard.h"
#include "ComPort/WinPortNames.h"

#include <QTemporaryDir>

// Windows gives a port to one program at a time, but Wine does not: our programs take the
// port's guard, so that a second one never sends into an update that runs. There is no
// lock file, and the port is opened by its own name.

TDeviceLock TDeviceLock::Take(const QString& devicePath)
{
    TDeviceLock taken;
    TPortHolder holder;
    taken.SystemGuard = TakeWinPortGuard(devicePath, holder);
    if (!taken.SystemGuard)
        throw EAlreadyOpen(WinPortNames::Shown(devicePath).toStdString(), holder.Text().toStdString(), false);
    taken.DevicePath = devicePath;
    return taken;
}

void TDeviceLock::Release()
{
    SystemGuard.reset();
    Alias.reset();
}
