#pragma once

// The names udev gives a serial adapter under /dev/serial: by-id (maker, model and the
// adapter's serial number: the same adapter in any socket) and by-path (the USB socket it
// is in: the slot of a fixture on a hub, whatever adapter sits there).

#include <QString>

struct TUdevLinks {
    QString ById;   // the link's full path; empty when there is none
    QString ByPath; // the link's full path; empty when there is none

    // The by-path link's own name ("pci-0000:00:14.0-usb-0:1.2:1.0-port0"), as a slot.
    QString Slot() const;
};

// The links in serialFolder/by-id and serialFolder/by-path that lead to devicePath.
TUdevLinks FindUdevLinks(const QString& devicePath, const QString& serialFolder = QStringLiteral("/dev/serial"));
