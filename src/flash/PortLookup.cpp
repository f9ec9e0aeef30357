#include "PortLookup.h"

#include "AdPort/LineAddress.h"

namespace {

QString AccessText(const TSerialPortRecord& port)
{
    switch (port.Access) {
    case TSerialPortRecord::TAccess::Free:
        return QStringLiteral("free");
    case TSerialPortRecord::TAccess::Held:
        return port.Holder.Known() ? QStringLiteral("held by ") + port.Holder.Text() : QStringLiteral("held");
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

QString ResolvePort(const QString& port, QString& problem)
{
    if (IsNetworkAddress(port)) {
        try {
            return ParseLineAddress(port).Text; // reached, or refused, when it is opened
        } catch (const std::exception& e) {
            problem = QString::fromLocal8Bit(e.what());
            return {};
        }
    }
    const TPortArgument resolved = ResolvePortArgument(port);
    switch (resolved.Problem) {
    case TPortArgument::TProblem::None:
        return resolved.DevicePath;
    case TPortArgument::TProblem::Missing:
        return port;
    case TPortArgument::TProblem::NotAPort:
        break;
    }
    problem = resolved.ProblemText;
    return {};
}
