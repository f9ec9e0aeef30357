#pragma once

// Where a port leads: a serial device of this machine by its path, or a serial server on
// the network by URL ("rfc2217://HOST:PORT", "socket://HOST:PORT").

#include <QString>

struct TLineAddress {
    enum class TKind {
        Local,   // a device path
        Rfc2217, // Telnet with RFC 2217's COM-PORT-OPTION: the line is set from here
        Socket,  // raw TCP: the line is set on the server
    };
    TKind Kind = TKind::Local;
    QString Text; // as given: the device path, or the URL
    QString Host;
    quint16 Port = 0;
};

// True when the text is a URL (SCHEME://...): a network port, well formed or not, of a
// kind this program knows or not. A device path never is.
bool IsNetworkAddress(const QString& text);

// The address the text names. A URL that is not rfc2217://HOST:PORT or
// socket://HOST:PORT raises EAPDException naming the URL; anything else is a device path.
TLineAddress ParseLineAddress(const QString& text);
