#include "mainfrm/LauncherProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace {
// Any object path of the program's own will do; the entry is found by the app_uri.
const QString ObjectPath = QStringLiteral("/com/belvoran/update/LauncherEntry");
const QString Interface = QStringLiteral("com.canonical.Unity.LauncherEntry");
} // namespace

namespace {
// The properties change on the entry; those left out keep their values.
void SendProperties(const QString& appUri, const QVariantMap& properties)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(ObjectPath, Interface, QStringLiteral("Update"));
    signal << appUri << properties;
    bus.send(signal);
}
} // namespace

void TLauncherProgress::Send(double fraction, bool visible)
{
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), fraction);
    properties.insert(QStringLiteral("progress-visible"), visible);
    SendProperties(AppUri, properties);
}

void TLauncherProgress::SendUrgent(bool urgent) { SendProperties(AppUri, {{QStringLiteral("urgent"), urgent}}); }
