#pragma once

// A real network serial server (ser2net) on the loopback interface for a test, bridging
// TCP ports to serial devices of this machine (pseudo-terminals of a simulated device).
// Each bridge is "rfc2217" (Telnet with RFC 2217) or "socket" (raw TCP).

#include "ownhardware.h"
#include "stopprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>
#include <csignal>

class SerialServer {
public:
    struct Bridge {
        QString Kind;   // "rfc2217" or "socket"
        QString Device; // the serial device it serves
        quint16 Port = 0;
        QString Url() const { return QStringLiteral("%1://127.0.0.1:%2").arg(Kind).arg(Port); }
    };

    static bool Available() { return !QStandardPaths::findExecutable(QStringLiteral("ser2net")).isEmpty(); }

    // A TCP port of the loopback interface that was free a moment ago: nothing listens
    // there, and a connection to it is refused.
    static quint16 FreePort()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0))
            qFatal("no free TCP port on the loopback interface");
        return probe.serverPort();
    }

    // Starts ser2net with one bridge per (kind, device); fails the test when it does not
    // come up. Ports are picked free and, should another program take one in between,
    // picked again.
    bool Start(const QList<QPair<QString, QString>>& kindsAndDevices)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            bridges.clear();
            for (const auto& [kind, device] : kindsAndDevices)
                bridges.push_back({kind, device, FreePort()});
            if (Launch())
                return true;
            Stop();
        }
        return false;
    }

    const Bridge& At(int i) const { return bridges.at(i); }
    QString Url(int i = 0) const { return bridges.at(i).Url(); }

    // Whether the server has the serial device open: ser2net opens it when it takes a
    // client, and from then on tells further clients that the port is in use.
    bool HasOpen(const QString& device) const
    {
        const QString wanted = QFileInfo(device).canonicalFilePath();
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(process.processId()));
        for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
            if (!wanted.isEmpty() && QFile::symLinkTarget(fds.filePath(fd)) == wanted)
                return true;
        return false;
    }

    // Stops the server as a crash or an unplugged station would: every connection goes.
    void Kill()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.kill();
        process.waitForFinished(5000);
    }

    void Stop() { StopProcess(process); }

    ~SerialServer() { Stop(); }

private:
    // Whether something listens on the TCP port of the loopback interface (read from the
    // system's table, so that looking does not make a client connection).
    static bool Listening(quint16 port)
    {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            QFile file(QString::fromLatin1(table));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QList<QByteArray> lines = file.readAll().split('\n');
            for (const QByteArray& line : lines) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                if (fields.size() < 4 || fields[3] != "0A") // 0A: listening
                    continue;
                bool ok = false;
                if (fields[1].split(':').value(1).toUInt(&ok, 16) == port && ok)
                    return true;
            }
        }
        return false;
    }

    bool Launch()
    {
        QFile config(dir.filePath("ser2net.yaml"));
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        QTextStream out(&config);
        for (int i = 0; i < bridges.size(); ++i) {
            const Bridge& b = bridges[i];
            const QString accepter = b.Kind == QLatin1String("rfc2217")
                                         ? QStringLiteral("telnet(rfc2217),tcp,127.0.0.1,%1").arg(b.Port)
                                         : QStringLiteral("tcp,127.0.0.1,%1").arg(b.Port);
            // The device side starts at other settings than the device's, so that a test
            // sees the RFC 2217 negotiation change them.
            const QString settings = b.Kind == QLatin1String("rfc2217") ? QStringLiteral("115200e71")
                                                                         : QStringLiteral("9600n81");
            // No chardelay: by default ser2net holds what the device sends for two character
            // times (at least 1 ms) to gather more, and the device's one-byte answers wait.
            out << "connection: &bridge" << i << "\n"
                << "  accepter: " << accepter << "\n"
                << "  connector: serialdev," << b.Device << "," << settings << ",local\n"
                << "  options:\n"
                << "    chardelay: false\n";
        }
        out.flush();
        config.close();
        process.setProgram(QStringLiteral("ser2net"));
        process.setArguments({"-n", "-d", "-c", config.fileName()});
        process.setProcessChannelMode(QProcess::MergedChannels); // "Unable to start mdns" and the like
        process.setChildProcessModifier(RunAsOwnHardware);
        process.start();
        if (!process.waitForStarted(5000))
            return false;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000) {
            bool all = true;
            for (const Bridge& b : bridges)
                all = all && Listening(b.Port);
            if (all)
                return true;
            if (process.state() == QProcess::NotRunning)
                return false; // a port was taken after all
            QTest::qWait(10);
        }
        return false;
    }

    QTemporaryDir dir;
    QProcess process;
    QList<Bridge> bridges;
};
