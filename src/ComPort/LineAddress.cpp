#include "ComPort/LineAddress.h"

#include "ComPort/ComPortErrors.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

bool HasScheme(const QString& text, QLatin1String scheme)
{
    return text.startsWith(scheme, Qt::CaseInsensitive);
}

} // namespace

bool IsNetworkAddress(const QString& text)
{
    // Anchored at a leading letter, so "/dev/ttyS0" cannot match.
    static const QRegularExpression url(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return url.match(text).hasMatch();
}

TLineAddress ParseLineAddress(const QString& text)
{
    TLineAddress address;
    address.Text = text;
    // Kind stays Local, Host empty and Port 0.
    if (!IsNetworkAddress(text))
        return address;
    const QString known = QStringLiteral("give rfc2217://HOST:PORT or socket://HOST:PORT");
    if (HasScheme(text, QLatin1String("rfc2217://")))
        address.Kind = TLineAddress::TKind::Rfc2217;
    else if (HasScheme(text, QLatin1String("socket://")))
        address.Kind = TLineAddress::TKind::Socket;
    else
        throw EAPDException(QStringLiteral("%1 is not a kind of port this program knows: %2").arg(text, known).toStdString());
    const QUrl url(text, QUrl::StrictMode);
    // Gives -1 where the URL names no port, so the test for port <= 0 refuses a missing port and
    // port 0 alike.
    const int port = url.port();
    // Nothing beyond the host and port: a path or a user name would be silently ignored.
    if (!url.isValid() || url.host().isEmpty() || port <= 0 || !url.userInfo().isEmpty() ||
        !(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() || url.hasFragment())
        throw EAPDException(QStringLiteral("%1 is not a network port: %2").arg(text, known).toStdString());
    address.Host = url.host();
    // The cast loses nothing: QUrl holds a URL with a port above 65535 invalid.
    address.Port = static_cast<quint16>(port);
    return address;
}
