#pragma once

// A TCP relay on the loopback interface that holds every chunk for a fixed time in each
// direction, as a long network path does: a connection to Port() reaches the target
// with a round trip longer by twice the delay. Runs on the event loop of the thread that
// made it (the port's waits run that loop).

#include <QElapsedTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class DelayRelay : public QObject {
public:
    DelayRelay(quint16 targetPort, int oneWayMs) : Target(targetPort), DelayMs(oneWayMs)
    {
        if (!Server.listen(QHostAddress::LocalHost, 0))
            qFatal("the relay cannot listen");
        connect(&Server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* near = Server.nextPendingConnection();
            auto* far = new QTcpSocket(near);
            far->connectToHost(QHostAddress::LocalHost, Target);
            Pass(near, far);
            Pass(far, near);
            connect(near, &QTcpSocket::disconnected, far, [far] { Later(far, [far] { far->disconnectFromHost(); }); });
            connect(far, &QTcpSocket::disconnected, near, [near] { Later(near, [near] { near->disconnectFromHost(); }); });
        });
    }
    quint16 Port() const { return Server.serverPort(); }

private:
    template <typename F> static void Later(QObject* context, F f) { QTimer::singleShot(0, context, f); }

    void Pass(QTcpSocket* from, QTcpSocket* to)
    {
        connect(from, &QIODevice::readyRead, to, [this, from, to] {
            const QByteArray chunk = from->readAll();
            QPointer<QTcpSocket> target = to;
            QTimer::singleShot(DelayMs, Qt::PreciseTimer, to, [target, chunk] {
                if (target && target->state() == QAbstractSocket::ConnectedState)
                    target->write(chunk);
            });
        });
    }

    QTcpServer Server;
    quint16 Target;
    int DelayMs;
};
