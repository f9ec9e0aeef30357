/*
 * Gathers what the system knows of a serial device and puts it into one line of text.
 * IdentifyDevice() fills the fields from the device's links and Qt's port list; Details() joins
 * those that are not empty.
 */
#include "flash/DeviceIdentity.h"

#include <QFileInfo>
#include <QSerialPortInfo>
#include <QStringList>

QString TDeviceIdentity::Details() const
{
    QStringList parts;
    if (!SerialNumber.isEmpty())
        parts << QStringLiteral("serial ") + SerialNumber;
    if (!VidPid.isEmpty())
        parts << VidPid;
    if (!Links.Slot().isEmpty())
        parts << QStringLiteral("slot ") + Links.Slot();
    if (!DevicePath.isEmpty() && DevicePath != Port)
        parts << DevicePath;
    return parts.join(QStringLiteral(", "));
}

TDeviceIdentity IdentifyDevice(const QString& port, const QString& devicePath, const QString& serialFolder)
{
    TDeviceIdentity identity;
    identity.Port = port;
    identity.DevicePath = devicePath;
    identity.Links = FindUdevLinks(devicePath, serialFolder);
    // Both sides are compared with symbolic links resolved, so a link to /dev/ttyUSB0 matches the
    // port Qt lists under that name. The result is empty when the path does not exist; then the
    // port, path and links are all that is filled in.
    const QString canonical = QFileInfo(devicePath).canonicalFilePath();
    if (canonical.isEmpty())
        return identity;
    // Qt knows the USB descriptors of the devices that have a driver in sysfs (not of
    // pseudo-terminals).
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (QFileInfo(info.systemLocation()).canonicalFilePath() != canonical)
            continue;
        identity.SerialNumber = info.serialNumber();
        // Four hex digits each, filled with zeros: 0x403 and 0x6001 give "0403:6001".
        if (info.hasVendorIdentifier() && info.hasProductIdentifier())
            identity.VidPid = QStringLiteral("%1:%2")
                                  .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                                  .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
        break;
    }
    return identity;
}
