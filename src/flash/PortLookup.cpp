#include "flash/PortLookup.h"

#include "ComPort/LineAddress.h"
#include "ComPort/NameBytes.h"
#include "ComPort/PortProbe.h"
#include <QStringList>

namespace {

QString AccessText(const TSerialPortRecord& port)
{
    switch (port.Access) {
    case TSerialPortRecord::TAccess::Free:
        return QStringLiteral("free");
    case TSerialPortRecord::TAccess::Held:
        return port.Holder.State(); // "held by PID 1234, minicom", "open in PID 1234, cat"
    case TSerialPortRecord::TAccess::NoPermission:
        return QStringLiteral("no permission");
    }
    return {};
}

} // namespace

QString PortListing(const std::vector<TSerialPortRecord>& ports)
{
    if (ports.empty())
        return QStringLiteral("No serial ports found.\n");
    // Columns as wide as their longest entry, so that a long holder or device name
    // never pushes the next column out of line.
    QStringList rows[5] = {{QStringLiteral("PORT")}, {QStringLiteral("DEVICE")}, {QStringLiteral("STATE")},
                           {QStringLiteral("SLOT")}, {QStringLiteral("ADAPTER")}};
    for (const TSerialPortRecord& p : ports) {
        rows[0] << (p.ComNumber > 0 ? QStringLiteral("COM%1").arg(p.ComNumber) : QStringLiteral("-"));
        // (On Windows the device of COMn is COMn: shown once.)
        const QString port = rows[0].last();
        const QString device = ShownPortPath(p.DevicePath);
        rows[1] << (device.compare(port, Qt::CaseInsensitive) == 0 ? QStringLiteral("-") : Printable(device));
        rows[2] << Printable(AccessText(p));
        rows[3] << (p.Links.Slot().isEmpty() ? QStringLiteral("-") : Printable(p.Links.Slot()));
        rows[4] << (p.Details().isEmpty() ? QStringLiteral("-") : Printable(p.Details()));
    }
    int widths[4] = {};
    for (int c = 0; c < 4; ++c)
        for (const QString& cell : rows[c])
            widths[c] = qMax(widths[c], static_cast<int>(cell.size()));
    QString text;
    for (int r = 0; r < rows[0].size(); ++r) {
        QString line;
        for (int c = 0; c < 4; ++c)
            line += rows[c][r].leftJustified(c == 0 ? qMax(widths[c] + 1, 7) : widths[c] + 1);
        text += line + rows[4][r] + QLatin1Char('\n');
    }
    return text;
}

QString ResolvePort(const QString& port, QString& problem, QString& identity, bool* missing)
{
    if (IsNetworkAddress(port)) {
        try {
            identity = port;
            return ParseLineAddress(port).Text; // reached, or refused, when it is opened
        } catch (const std::exception& e) {
            problem = QString::fromLocal8Bit(e.what());
            return {};
        }
    }
    const TPortArgument resolved = ResolvePortArgument(port);
    identity = resolved.Identity;
    if (missing)
        *missing = resolved.Problem == TPortArgument::TProblem::Missing;
    switch (resolved.Problem) {
    case TPortArgument::TProblem::None:
    case TPortArgument::TProblem::Missing: // the path tried, never a bare name
        return resolved.DevicePath;
    case TPortArgument::TProblem::NotAPort:
        break;
    }
    problem = resolved.ProblemText;
    return {};
}
