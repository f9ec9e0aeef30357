#pragma once

// How Windows names its serial ports, as rules of text alone: the Windows side of the
// port layer uses them, and they are built and tested on every system.

#include <QString>

namespace WinPortNames {

// The device path of COMn: "\\.\COMn" (the system's device namespace, which also holds
// COM10 and up, unlike the bare name).
QString ComDevicePattern(); // with %1 for the number

// Whether `name` is a name of the system's device namespace: "\\.\" and one device's
// name ("\\.\COM57", "\\.\CNCA0" of a virtual port driver). A bare name ("ttyUSB52") or a
// file's path ("C:\x") is none: the system opens serial ports by these names only.
bool IsDeviceName(const QString& name);

// How a port is shown: "COM5" for "\\.\COM5" (as the user names it); any other name as it is.
QString Shown(const QString& devicePath);

// Why `name` is no port, for the command line and the window's settings.
QString NotAPortText(const QString& name);

} // namespace WinPortNames
