/*
 * A result's name comes from its kind or, for Ended, from its outcome.
 */
#include "flash/DeviceResult.h"

QString TDeviceResult::OutcomeName() const
{
    switch (Kind) {
    case TKind::PortNotOpened:
        return QStringLiteral("port-not-opened");
    case TKind::Error:
        return QStringLiteral("error");
    case TKind::Ended:
        break;
    }
    // Without the :: the member itself, which takes no argument, would be found.
    return QString::fromLatin1(::OutcomeName(Outcome));
}
