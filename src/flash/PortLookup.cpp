#include "PortLookup.h"

#include "AdPort/LineAddress.h"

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
    QString text = QStringLiteral("PORT   DEVICE               STATE                ADAPTER\n");
    for (const TSerialPortRecord& p : ports) {
        const QString com = p.ComNumber > 0 ? QStringLiteral("COM%1").arg(p.ComNumber) : QStringLiteral("-");
        const QString details = p.Details().isEmpty() ? QStringLiteral("-") : p.Details();
        text += QStringLiteral("%1 %2 %3 %4").arg(com, -6).arg(p.DevicePath, -20).arg(AccessText(p), -20).arg(details) +
                QLatin1Char('\n');
    }
    return text;
}

QString ResolvePort(const QString& port, QString& problem, QString& identity)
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
