#pragma once

// A TCP relay on the loopback interface in front of a network serial server that adds
// bytes of its own to what the server sends, as a server or a path between could: once
// the client has sent `afterBytes`, `script` goes to the client between two of the
// server's chunks. Runs on the event loop of the thread that made it.

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

class TelnetInjector : public QObject {
public:
    TelnetInjector(quint16 targetPort, qint64 afterBytes, QByteArray script)
        : Target(targetPort), AfterBytes(afterBytes), Script(std::move(script))
    {
        if (!Server.listen(QHostAddress::LocalHost, 0))
            qFatal("the injector cannot listen");
        connect(&Server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* client = Server.nextPendingConnection();
            auto* server = new QTcpSocket(client);
            server->connectToHost(QHostAddress::LocalHost, Target);
            connect(client, &QIODevice::readyRead, server, [this, client, server] {
                FromClient += client->bytesAvailable();
                server->write(client->readAll());
                if (!Injected && FromClient >= AfterBytes) {
                    Injected = true;
                    client->write(Script);
                }
            });
            connect(server, &QIODevice::readyRead, client, [client, server] { client->write(server->readAll()); });
            connect(client, &QTcpSocket::disconnected, server, &QTcpSocket::disconnectFromHost);
            connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
        });
    }
    quint16 Port() const { return Server.serverPort(); }
    QString Url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(Port()); }
    bool Injected = false;

private:
    QTcpServer Server;
    quint16 Target;
    qint64 AfterBytes;
    QByteArray Script;
    qint64 FromClient = 0;
};
