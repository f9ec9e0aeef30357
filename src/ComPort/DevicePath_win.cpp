#include "ComPort/DevicePath.h"

bool ResolveDevicePath(const QString&, const QString& path, bool, TPortArgument& resolved)
{
    // The system's device namespace: "\\.\COMn" names the port, in any letter case;
    // whether it is there, the opening says.
    resolved.DevicePath = path;
    resolved.Identity = path.toUpper();
    return true;
}
