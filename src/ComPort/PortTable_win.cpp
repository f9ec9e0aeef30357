#include "ComPort/PortTable.h"

TPortTable TPortTable::SystemPorts()
{
    // COMn is the system's COMn.
    TPortTable table;
    for (int n = FirstPort; n <= LastPort; ++n)
        table.Set(n, QStringLiteral("\\\\.\\COM%1").arg(n));
    return table;
}

// The USB descriptors of an adapter are not read on Windows: the port list shows the
// COM names only.
std::vector<TAdapterInfo> SystemAdapters() { return {}; }
