#pragma once

// What device a port name stands for, in each system's terms (DevicePath_unix.cpp,
// DevicePath_win.cpp): the part of ResolvePortArgument that asks the system.

#include "ComPort/SerialPortList.h"

// `argument` as the user gave it, `path` the device path it names (the table's for a
// COMn, `fromCom`). Fills DevicePath and Identity of `resolved`; or Problem and
// ProblemText, and returns false.
bool ResolveDevicePath(const QString& argument, const QString& path, bool fromCom, TPortArgument& resolved);
