#pragma once

// Which physical device a port is: what the user typed, the device opened, its udev
// names and the adapter's own serial number and VID:PID. Every line, row and report of a
// device carries it, so that a failing unit is found without matching COM numbers by hand.

#include "ComPort/PortTable.h"
#include "ComPort/UdevLinks.h"

#include <QString>

struct TDeviceIdentity {
    QString Port;       // as given on the command line (or as the station found it)
    QString DevicePath; // the device that is opened
    TUdevLinks Links;
    QString SerialNumber; // the adapter's, where the system knows it
    // The number written into the image of the unit on this port (--serial-at), in
    // decimal; empty when the run writes none. The unit's, not the adapter's.
    QString UnitNumber;
    QString VidPid;       // "0403:6001"

    // "unit 1042, serial A50285BI, 0403:6001, slot pci-0000:00:14.0-usb-0:1.2:1.0-port0, /dev/ttyUSB0":
    // what is known beyond the port's name; empty when nothing is.
    QString Details() const;
};

// The identity of a resolved port, with the adapters' list that the caller keeps for
// all its ports. serialFolder is where udev's by-id and by-path folders are (tests give
// their own).
TDeviceIdentity IdentifyDevice(const QString& port, const QString& devicePath, TSystemAdapters& adapters,
                               const QString& serialFolder = QStringLiteral("/dev/serial"));
// The same for one port alone.
TDeviceIdentity IdentifyDevice(const QString& port, const QString& devicePath,
                               const QString& serialFolder = QStringLiteral("/dev/serial"));
