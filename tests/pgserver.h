#pragma once

// A PostgreSQL server of the test's own, from Debian's postgresql package: a cluster made
// by initdb in a temporary folder, run by pg_ctl as the unprivileged postgres user when
// the test runs as root, listening on the loopback interface only, on a free port; stopped
// when the test ends. Missing binaries: Available() is false and the test is skipped.

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <pwd.h>
#include <unistd.h>

class PostgresServer {
public:
    PostgresServer()
    {
        // The newest installed server's binaries.
        const QStringList versions = QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString& v : versions)
            if (QFileInfo::exists(QStringLiteral("/usr/lib/postgresql/%1/bin/pg_ctl").arg(v)))
                bin = QStringLiteral("/usr/lib/postgresql/%1/bin/").arg(v);
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam("postgres");
            if (!user)
                bin.clear();
            else if (::chown(QFile::encodeName(dir.path()).constData(), user->pw_uid, user->pw_gid) != 0)
                bin.clear();
        }
        if (bin.isEmpty())
            return;
        QTcpServer probe; // a port that is free now
        if (!probe.listen(QHostAddress::LocalHost))
            return;
        port = probe.serverPort();
        probe.close();
        made = Run({bin + "initdb", "-D", Data(), "-A", "trust", "-U", "belvoran", "--no-sync", "-E", "UTF8"});
    }
    ~PostgresServer()
    {
        if (running)
            Run({bin + "pg_ctl", "-D", Data(), "-m", "immediate", "-w", "stop"});
    }

    bool Available() const { return made; }
    QString Url() const { return QStringLiteral("postgresql://belvoran@127.0.0.1:%1/postgres").arg(port); }

    bool Start()
    {
        running = made && Run({bin + "pg_ctl", "-D", Data(), "-l", dir.filePath("server.log"), "-w", "-t", "60", "-o",
                               QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -k %2").arg(port).arg(dir.path()),
                               "start"});
        return running;
    }
    // As a power cut or a killed server would: no shutdown, the clients' connections drop.
    bool StopImmediately()
    {
        running = !Run({bin + "pg_ctl", "-D", Data(), "-m", "immediate", "-w", "stop"});
        return !running;
    }

private:
    QString Data() const { return dir.filePath("data"); }
    bool Run(QStringList command)
    {
        QProcess process;
        if (::geteuid() == 0)
            command = QStringList{"runuser", "-u", "postgres", "--"} + command;
        process.setWorkingDirectory(dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(command.takeFirst(), command);
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            qWarning("%s", process.readAll().constData());
            return false;
        }
        return true;
    }

    QTemporaryDir dir;
    QString bin;
    quint16 port = 0;
    bool made = false;
    bool running = false;
};
