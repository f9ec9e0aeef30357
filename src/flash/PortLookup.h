#pragma once

// Which serial ports there are, and which device a PORT argument names: "COMn" by the
// same table as the window's Select Port, or a device path (also /dev/serial/by-id/…).

#include <QList>
#include <QString>

struct TListedPort {
    QString ComName;    // "COM30", or empty when the table has no number for it
    QString DevicePath; // "/dev/ttyUSB19"
    QString Description;
    QString Manufacturer;
    QString SerialNumber;
    QString VidPid;     // "0403:6001", or empty
    QString State;      // "free", "busy", "no permission", …
};

// The ports with a driver, and the table's devices that exist, in device path order.
QList<TListedPort> ListPorts();

// The listing as text, one port a line under a heading.
QString PortListing(const QList<TListedPort>& ports);

// The device path that PORT names, or an empty string with `problem` set when PORT is
// neither COM1…COM50 nor a path.
QString ResolvePort(const QString& port, QString& problem);
