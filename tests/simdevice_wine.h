#pragma once

// The simulated device of a test under Wine. The device (belvoran-devsim) is a Linux
// program: the device service (tests/windows/devsim-service.py), started beside Wine,
// runs it on the pseudo-terminal that Wine maps to the tests' COM port, one at a time,
// for as long as this object's connection to it lasts. BELVORAN_DEVSIM_SERVICE names the
// service's port on the loopback interface. A link of its own (the second argument on
// Linux) is not offered: every device appears at the same COM port.

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QtTest>

class SimulatedDevice {
public:
    explicit SimulatedDevice(const QStringList& options, const QString& link = QString())
    {
        if (!link.isEmpty())
            qFatal("the device service offers no links of their own");
        const quint16 port = quint16(qEnvironmentVariableIntValue("BELVORAN_DEVSIM_SERVICE"));
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (port == 0 || !socket.waitForConnected(10000))
            qFatal("no device service at BELVORAN_DEVSIM_SERVICE=%d", int(port));
        const QByteArray reply = Ask("start\t" + options.join(QLatin1Char('\t')).toUtf8());
        if (!reply.startsWith("ready "))
            qFatal("the simulated device did not start: %s", reply.constData());
        path = QStringLiteral("\\\\.\\") + QString::fromUtf8(reply.mid(6));
    }
    ~SimulatedDevice() { Stop(); }

    const QString& Path() const { return path; }

    // The device is the service's: a file named by this test's (Windows) path is not one
    // it can write.
    static constexpr bool SharesFiles = false;

    // Everything the device has received so far.
    QByteArray Received() { return Bytes("received"); }

    // Also what is still on its way: the program's due writes go out (a turn of its event
    // loop), then the device takes what the line holds before it answers.
    QByteArray ReceivedSoFar()
    {
        QCoreApplication::processEvents();
        return Bytes("settle");
    }

    bool Running() { return socket.state() == QAbstractSocket::ConnectedState && Ask("running") == "yes"; }

    void Stop()
    {
        if (socket.state() == QAbstractSocket::ConnectedState)
            Ask("stop");
        socket.close();
    }

private:
    // One request, one line of answer.
    QByteArray Ask(const QByteArray& request)
    {
        socket.write(request + '\n');
        while (!socket.canReadLine())
            if (!socket.waitForReadyRead(15000))
                qFatal("the device service did not answer \"%s\"", request.left(40).constData());
        return socket.readLine().trimmed();
    }
    QByteArray Bytes(const QByteArray& request)
    {
        const QByteArray header = Ask(request);
        if (!header.startsWith("bytes "))
            qFatal("the device service answered \"%s\" to \"%s\"", header.constData(), request.constData());
        const qsizetype size = header.mid(6).toLongLong();
        while (socket.bytesAvailable() < size)
            if (!socket.waitForReadyRead(15000))
                qFatal("the device service sent too few bytes");
        return socket.read(size);
    }

    QTcpSocket socket;
    QString path;
};
