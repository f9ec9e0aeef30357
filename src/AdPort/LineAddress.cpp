/*
 * Tells network addresses from other text by their scheme prefix and splits them into host and
 * port, throwing EAPDException on a malformed one.
 */
#include "LineAddress.h"

#include "ComPortErrors.h"

#include <QUrl>

namespace {

bool HasScheme(const QString& text, QLatin1String scheme)
{
    return text.startsWith(scheme, Qt::CaseInsensitive);
}

} // namespace

bool IsNetworkAddress(const QString& text)
{
    return HasScheme(text, QLatin1String("rfc2217://")) || HasScheme(text, QLatin1String("socket://"));
}

TLineAddress ParseLineAddress(const QString& text)
{
    TLineAddress address;
    // Without a network scheme only this is set, unchecked; the other fields keep their defaults.
    address.Text = text;
    if (!IsNetworkAddress(text))
        return address;
    address.Kind = HasScheme(text, QLatin1String("rfc2217://")) ? TLineAddress::TKind::Rfc2217
                                                                : TLineAddress::TKind::Socket;
    const QUrl url(text, QUrl::StrictMode);
    // This is -1 when the text names no port, which the check below refuses along with 0.
    const int port = url.port();
    // Nothing beyond the host and port: a path or a user name would be silently ignored.
    if (!url.isValid() || url.host().isEmpty() || port <= 0 || !url.userInfo().isEmpty() ||
        !(url.path().isEmpty() || url.path() == QLatin1String("/")) || url.hasQuery() || url.hasFragment())
        throw EAPDException(QStringLiteral("%1 is not a network port: give rfc2217://HOST:PORT or socket://HOST:PORT")
                                .arg(text)
                                .toStdString());
    address.Host = url.host();
    // QUrl accepts no port above 65535, so the cast loses nothing.
    address.Port = static_cast<quint16>(port);
    return address;
}
