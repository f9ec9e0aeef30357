#include "mainfrm/LauncherProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace {
// Any object path of the program's own will do; the entry is found by the app_uri.
const QString ObjectPath = QStringLiteral("/com/belvoran/update/LauncherEntry");
const QString Interface = QStringLiteral("com.canonical.Unity.LauncherEntry");
} // namespace

TLauncherProgress::TLauncherProgress(const QString& desktopFileName)
    : AppUri(QStringLiteral("application://") + desktopFileName)
{
}

void TLauncherProgress::Show(double fraction)
{
    fraction = qBound(0.0, fraction, 1.0);
    // One signal per visible step: a dock redraws for each.
    if (FShown && fraction == LastFraction)
        return;
    Send(fraction, true);
    FShown = true;
    LastFraction = fraction;
}

void TLauncherProgress::Hide()
{
    if (!FShown)
        return;
    Send(LastFraction, false);
    FShown = false;
    LastFraction = -1.0;
}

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
