#pragma once

// Tells, before Qt opens a port, whether the device exists and whether we may have it,
// with the system's own error number: Qt folds "busy" and "no permission" into one error.

#include <QString>

enum class TProbeResult {
    Free,         // exists and nobody else holds it
    Busy,         // exists, another program holds it
    NoPermission, // exists, we may not open it
    Missing,      // no such device
    Failed,       // anything else; see Errno
};

struct TPortProbe {
    TProbeResult Result;
    int Errno;
};

TPortProbe ProbePort(const QString& devicePath);

// Whether this user may not read and write the device itself (asked of the system, not
// by opening it: an opening pulses DTR, and some devices reset on that). Never on
// Windows, where a port has no permissions of its own.
bool AccessRefused(const QString& devicePath);

// Whether a device is there now, as a station and the "Select Port" dialog look for one
// being plugged in, without opening it: a path that leads to something (Linux), a COM
// name the system has (Windows, where a port is no file; under Wine, which keeps a name
// whether or not its Unix device is there, the dialog's probe).
bool PortPresent(const QString& devicePath);

// The device a port's path stands for, the same for each of its names: where the links
// lead, empty when nowhere (Linux); the port's name in capitals (Windows, where a COM
// port has one name and no file).
QString PortDevice(const QString& devicePath);

// How a port's device path is shown to the user: the path (Linux); "COM5" for
// "\\.\COM5", as the user names it (Windows).
QString ShownPortPath(const QString& devicePath);

// The system's text for an error number.
QString SystemErrorText(int errorNumber);

// Takes the advisory lock that other serial tools take; false if someone else has it
// (Linux: a Windows port is the holder's alone by the system).
bool LockPortDescriptor(int fd);
