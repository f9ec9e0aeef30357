/*
 * Gathers what tells one physical port from another and words it for output. The udev links come
 * from the device path; serial number and VID:PID come from the adapter whose device matches.
 * Details joins only the parts that were found, and UnitNumber is not set here.
 */
#include "ProductionRecord/DeviceIdentity.h"

#include "ComPort/PortProbe.h"

#include <QStringList>

QString TDeviceIdentity::Details() const
{
    QStringList parts;
    if (!UnitNumber.isEmpty())
        parts << QStringLiteral("unit ") + UnitNumber;
    if (!SerialNumber.isEmpty())
        parts << QStringLiteral("serial ") + SerialNumber;
    if (!VidPid.isEmpty())
        parts << VidPid;
    if (!Links.Slot().isEmpty())
        parts << QStringLiteral("slot ") + Links.Slot();
    const QString shown = ShownPortPath(DevicePath);
    // The path is left out when it would only repeat the port's name; case is ignored, so com3 and
    // COM3 count as one.
    if (!shown.isEmpty() && shown.compare(Port, Qt::CaseInsensitive) != 0 && DevicePath != Port)
        parts << shown;
    return parts.join(QStringLiteral(", "));
}

TDeviceIdentity IdentifyDevice(const QString& port, const QString& devicePath, const QString& serialFolder)
{
    TSystemAdapters adapters;
    return IdentifyDevice(port, devicePath, adapters, serialFolder);
}

TDeviceIdentity IdentifyDevice(const QString& port, const QString& devicePath, TSystemAdapters& adapters,
                               const QString& serialFolder)
{
    TDeviceIdentity identity;
    identity.Port = port;
    identity.DevicePath = devicePath;
    identity.Links = FindUdevLinks(devicePath, serialFolder);
    // Both sides of the comparison below pass through PortDevice; when it gives nothing, the
    // identity keeps only its links.
    const QString canonical = PortDevice(devicePath);
    if (canonical.isEmpty())
        return identity;
    // The system knows the USB descriptors of the devices that have a driver in sysfs
    // (not of pseudo-terminals).
    for (const TAdapterInfo& info : adapters.List()) {
        if (PortDevice(info.DevicePath) != canonical)
            continue;
        identity.SerialNumber = info.SerialNumber;
        // Half a pair is not shown. Padding to four digits turns 0x403 into "0403".
        if (info.VendorId && info.ProductId)
            identity.VidPid = QStringLiteral("%1:%2")
                                  .arg(*info.VendorId, 4, 16, QLatin1Char('0'))
                                  .arg(*info.ProductId, 4, 16, QLatin1Char('0'));
        break;
    }
    return identity;
}
