#include "ComPort/PortTable.h"

#include <QSerialPortInfo>

TPortTable TPortTable::SystemPorts()
{
    TPortTable table;
    for (int n = FirstPort; n <= LastPort; ++n) {
#ifdef Q_OS_WIN
        table.Set(n, QStringLiteral("\\\\.\\COM%1").arg(n));
#else
        if (n <= 10)
            table.Set(n, QStringLiteral("/dev/ttyS%1").arg(n - 1));
        else if (n <= 30)
            table.Set(n, QStringLiteral("/dev/ttyUSB%1").arg(n - 11));
        else
            table.Set(n, QStringLiteral("/dev/ttyACM%1").arg(n - 31));
#endif
    }
    return table;
}

void TPortTable::Set(int comNumber, const QString& devicePath) { Paths[comNumber] = devicePath; }

QString TPortTable::DevicePath(int comNumber) const
{
    const auto it = Paths.find(comNumber);
    return it == Paths.end() ? QString() : it->second;
}

std::vector<TAdapterInfo> TPortTable::Adapters() const
{
    if (AdapterList)
        return *AdapterList;
    std::vector<TAdapterInfo> adapters;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        TAdapterInfo adapter;
        adapter.DevicePath = info.systemLocation();
        adapter.Description = info.description();
        adapter.Manufacturer = info.manufacturer();
        adapter.SerialNumber = info.serialNumber();
        if (info.hasVendorIdentifier())
            adapter.VendorId = info.vendorIdentifier();
        if (info.hasProductIdentifier())
            adapter.ProductId = info.productIdentifier();
        adapters.push_back(adapter);
    }
    return adapters;
}
