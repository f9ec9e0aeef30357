#include "ComPort/PortTable.h"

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
    return SystemAdapters();
}

const std::vector<TAdapterInfo>& TSystemAdapters::List()
{
    if (!Known)
        Known = SystemAdapters();
    return *Known;
}
