#pragma once

// What Windows' device ids tell of a USB adapter behind a COM port: its vendor and
// product id and its serial number. The port's own device (a function of a composite
// device) may lack the serial number that the USB device above it has, so the parent's
// instance id is asked too (when it has the same VID:PID; a hub's is not the adapter's).
//   instance id  USB\VID_0403&PID_6001\A50285BI         (the serial number last)
//                USB\VID_2341&PID_0043\5&2A8B3C1&0&2     (none: the system made the last part up)
//                USB\VID_2341&PID_8036&MI_00\6&1F2E3D4&0&0000 (a function: none of its own)
//                FTDIBUS\VID_0403+PID_6001+A50285BIA\0000 (FTDI's: the serial and a channel letter)
//   hardware id  USB\VID_0403&PID_6001&REV_0600

#include <QString>
#include <QStringList>
#include <optional>

struct TUsbDeviceIds {
    std::optional<quint16> VendorId;
    std::optional<quint16> ProductId;
    QString SerialNumber; // empty when the device has none
};

TUsbDeviceIds ParseUsbDeviceIds(const QString& instanceId, const QStringList& hardwareIds,
                                const QString& parentInstanceId = QString());
