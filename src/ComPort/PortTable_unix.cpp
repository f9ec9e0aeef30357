/*
 * Supplies the Linux side of the port table: fixed device paths for the COM numbers, and the
 * adapters as Qt lists them.
 */
#include "ComPort/PortTable.h"

#include <QSerialPortInfo>

TPortTable TPortTable::SystemPorts()
{
    // COM1-10 = /dev/ttyS0-9, COM11-30 = /dev/ttyUSB0-19, COM31-50 = /dev/ttyACM0-19.
    TPortTable table;
    for (int n = FirstPort; n <= LastPort; ++n) {
        if (n <= 10)
            table.Set(n, QStringLiteral("/dev/ttyS%1").arg(n - 1));
        else if (n <= 30)
            table.Set(n, QStringLiteral("/dev/ttyUSB%1").arg(n - 11));
        else
            table.Set(n, QStringLiteral("/dev/ttyACM%1").arg(n - 31));
    }
    // No pattern for other numbers is set, so COM51 has no device path here.
    return table;
}

std::vector<TAdapterInfo> SystemAdapters()
{
    std::vector<TAdapterInfo> adapters;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        TAdapterInfo adapter;
        // The full path ("/dev/ttyUSB0"), not the bare port name, so that it compares with the
        // table's paths.
        adapter.DevicePath = info.systemLocation();
        adapter.Description = info.description();
        adapter.Manufacturer = info.manufacturer();
        adapter.SerialNumber = info.serialNumber();
        // An adapter without USB identifiers keeps these unset, which stays distinct from an
        // identifier of 0.
        if (info.hasVendorIdentifier())
            adapter.VendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            adapter.ProductId = info.productIdentifier();
        adapters.push_back(adapter);
    }
    return adapters;
}
