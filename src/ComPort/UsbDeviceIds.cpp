#include "ComPort/UsbDeviceIds.h"

#include <QRegularExpression>

namespace {

// "VID_0403" and "PID_6001" of one id, joined by '&' (USB) or '+' (FTDI's bus).
bool VendorAndProduct(const QString& id, TUsbDeviceIds& ids)
{
    static const QRegularExpression pattern(QStringLiteral("(?:^|[\\\\&+])VID_([0-9A-F]{4})[&+]PID_([0-9A-F]{4})(?![0-9A-F])"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(id);
    if (!match.hasMatch())
        return false;
    ids.VendorId = static_cast<quint16>(match.captured(1).toUShort(nullptr, 16));
    ids.ProductId = static_cast<quint16>(match.captured(2).toUShort(nullptr, 16));
    return true;
}

// The serial number in a USB device's instance id (USB\VID_xxxx&PID_xxxx\serial): its
// last part, unless the system made that up (it then holds '&') or the id is a
// function's of a composite device.
QString UsbSerial(const QString& instanceId)
{
    const QStringList parts = instanceId.split(QLatin1Char('\\'));
    TUsbDeviceIds ids;
    if (parts.size() != 3 || parts[0].compare(QLatin1String("USB"), Qt::CaseInsensitive) != 0 ||
        !VendorAndProduct(parts[1], ids))
        return {};
    if (parts[1].contains(QLatin1String("&MI_"), Qt::CaseInsensitive))
        return {};
    const QString last = parts[2];
    if (last.isEmpty() || last.contains(QLatin1Char('&')))
        return {};
    return last;
}

// FTDI's bus: "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000", the serial number with the
// chip's channel letter (A, B, …) after it.
QString FtdiSerial(const QString& instanceId)
{
    static const QRegularExpression pattern(QStringLiteral("^FTDIBUS\\\\VID_[0-9A-F]{4}\\+PID_[0-9A-F]{4}\\+([^\\\\]+)[A-Z]\\\\"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(instanceId);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

TUsbDeviceIds ParseUsbDeviceIds(const QString& instanceId, const QStringList& hardwareIds,
                                const QString& parentInstanceId)
{
    TUsbDeviceIds ids;
    for (const QString& id : QStringList{instanceId} + hardwareIds)
        if (VendorAndProduct(id, ids))
            break;
    ids.SerialNumber = UsbSerial(instanceId);
    if (ids.SerialNumber.isEmpty())
        ids.SerialNumber = FtdiSerial(instanceId);
    // The device above: the composite device of this function, or the USB device under
    // FTDI's bus; not a hub (another VID:PID), whose serial number is not the adapter's.
    TUsbDeviceIds parent;
    if (ids.SerialNumber.isEmpty() && VendorAndProduct(parentInstanceId, parent) && parent.VendorId == ids.VendorId &&
        parent.ProductId == ids.ProductId)
        ids.SerialNumber = UsbSerial(parentInstanceId);
    return ids;
}
