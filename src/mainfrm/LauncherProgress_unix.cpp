#include "mainfrm/LauncherProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace {
// Any object path of the program's own will do; the entry is found by the app_uri.
const QString ObjectPath = QStringLiteral("/com/belvoran/update/LauncherEntry");
const QString Interface = QStringLiteral("com.canonical.Unity.LauncherEntry");
} // namespace

void TLauncherProgress::Send(double fraction, bool visible)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(ObjectPath, Interface, QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), fraction);
    properties.insert(QStringLiteral("progress-visible"), visible);
    signal << AppUri << properties;
    bus.send(signal);
}
