#include "PortLookup.h"

#include "AdPort/PortProbe.h"
#include "AdPort/PortTable.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <map>

namespace {

QString StateOf(const QString& devicePath)
{
    switch (ProbePort(devicePath).Result) {
    case TProbeResult::Free:
        return QStringLiteral("free");
    case TProbeResult::Busy:
        return QStringLiteral("busy");
    case TProbeResult::NoPermission:
        return QStringLiteral("no permission");
    case TProbeResult::Missing:
        return QStringLiteral("missing");
    case TProbeResult::Failed:
        break;
    }
    return QStringLiteral("not usable");
}

QString Canonical(const QString& path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

} // namespace

QList<TListedPort> ListPorts()
{
    const TPortTable table = TPortTable::SystemPorts();
    std::map<QString, int> comNumbers; // device → n of COMn
    for (int n = TPortTable::FirstPort; n <= TPortTable::LastPort; ++n) {
        const QString path = table.DevicePath(n);
        if (QFileInfo::exists(path))
            comNumbers.emplace(Canonical(path), n);
    }

    std::map<QString, TListedPort> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        TListedPort port;
        port.DevicePath = info.systemLocation();
        port.Description = info.description();
        port.Manufacturer = info.manufacturer();
        port.SerialNumber = info.serialNumber();
        if (info.hasVendorIdentifier() && info.hasProductIdentifier())
            port.VidPid = QStringLiteral("%1:%2")
                              .arg(info.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                              .arg(info.productIdentifier(), 4, 16, QLatin1Char('0'));
        ports[Canonical(port.DevicePath)] = port;
    }
    // A table device that the system does not list (a link to a pseudo-terminal, say).
    for (const auto& [device, n] : comNumbers)
        if (!ports.count(device))
            ports[device].DevicePath = device;
    // The table's ports first, in COM order, then the others by device path.
    std::multimap<int, TListedPort> ordered;
    for (auto& [device, port] : ports) {
        const auto com = comNumbers.find(device);
        const int n = com != comNumbers.end() ? com->second : TPortTable::LastPort + 1;
        if (n <= TPortTable::LastPort)
            port.ComName = QStringLiteral("COM%1").arg(n);
        port.State = StateOf(port.DevicePath);
        ordered.emplace(n, port);
    }
    QList<TListedPort> list;
    for (const auto& entry : ordered)
        list << entry.second;
    return list;
}

QString PortListing(const QList<TListedPort>& ports)
{
    if (ports.isEmpty())
        return QStringLiteral("No serial ports found.\n");
    QString text = QStringLiteral("PORT   DEVICE               STATE          VID:PID    DESCRIPTION (MAKER, SERIAL)\n");
    for (const TListedPort& p : ports) {
        QString about = p.Description;
        QStringList more;
        if (!p.Manufacturer.isEmpty())
            more << p.Manufacturer;
        if (!p.SerialNumber.isEmpty())
            more << p.SerialNumber;
        if (!more.isEmpty())
            about += QStringLiteral(" (%1)").arg(more.join(QStringLiteral(", ")));
        text += QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(p.ComName.isEmpty() ? QStringLiteral("-") : p.ComName, -6)
                    .arg(p.DevicePath, -20)
                    .arg(p.State, -14)
                    .arg(p.VidPid.isEmpty() ? QStringLiteral("-") : p.VidPid, -10)
                    .arg(about)
                    .trimmed() +
                QLatin1Char('\n');
    }
    return text;
}

QString ResolvePort(const QString& port, QString& problem)
{
    static const QRegularExpression com(QStringLiteral("^COM([0-9]+)$"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = com.match(port);
    if (match.hasMatch()) {
        const int n = match.captured(1).toInt();
        const QString path = TPortTable::SystemPorts().DevicePath(n);
        if (n < TPortTable::FirstPort || n > TPortTable::LastPort || path.isEmpty()) {
            problem = QStringLiteral("%1 is not a port: the ports are COM%2 to COM%3, or a device path")
                          .arg(port)
                          .arg(TPortTable::FirstPort)
                          .arg(TPortTable::LastPort);
            return {};
        }
        return Canonical(path);
    }
    if (!port.contains(QLatin1Char('/'))) {
        problem = QStringLiteral("%1 is not a port: give COMn or a device path such as /dev/ttyUSB0").arg(port);
        return {};
    }
    return Canonical(port);
}
