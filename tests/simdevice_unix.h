#pragma once

// Runs the simulated Belvoran device (belvoran-devsim) on a pseudo-terminal for a test.

#include "ownhardware.h"
#include "stopprocess.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <sys/types.h>

class SimulatedDevice {
public:
    explicit SimulatedDevice(const QStringList& options, const QString& link = QString())
    {
        QStringList args = options;
        args << "--record" << dir.filePath("received.bin");
        if (!link.isEmpty())
            args << "--link" << link;
        process.setProgram(QStringLiteral(BELVORAN_DEVSIM));
        process.setArguments(args);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Should the test die (a sanitizer's abort), the device goes with it instead of
        // holding the test runner's output open.
        process.setChildProcessModifier(RunAsOwnHardware);
        process.start();
        if (!process.waitForStarted(5000) || !process.waitForReadyRead(5000))
            qFatal("the simulated device did not start");
        path = QString::fromLocal8Bit(process.readLine()).trimmed();
    }
    ~SimulatedDevice() { Stop(); }

    const QString& Path() const { return path; }

    // The device runs on this test's machine and writes its files (--record, --timing,
    // --stream-gaps) where the test can read them.
    static constexpr bool SharesFiles = true;

    // Everything the device has received so far.
    QByteArray Received() const
    {
        QFile f(dir.filePath("received.bin"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Everything the program has sent the device so far, also what is still on its way:
    // what the program has due to send goes out (a turn of its event loop), then the
    // device takes and records what the line holds, and says when it has.
    QByteArray ReceivedSoFar()
    {
        QCoreApplication::processEvents();
        if (Running() && ::kill(pid_t(process.processId()), SIGUSR1) == 0) {
            bool settled = false;
            while (!settled && (process.canReadLine() || process.waitForReadyRead(10000)))
                while (process.canReadLine())
                    settled = settled || process.readLine().trimmed() == "settled";
        }
        return Received();
    }

    bool Running() const { return process.state() == QProcess::Running; }

    // With --no-board: a board is put into the fixture behind the terminal, or taken out;
    // back when the device says it is (two signals at once would be one).
    void ToggleBoard()
    {
        if (!Running() || ::kill(pid_t(process.processId()), SIGUSR2) != 0)
            return;
        bool done = false;
        while (!done && (process.canReadLine() || process.waitForReadyRead(10000)))
            while (process.canReadLine())
                done = done || process.readLine().trimmed().startsWith("board ");
    }

    void Stop() { StopProcess(process); }

private:
    QTemporaryDir dir;
    QProcess process;
    QString path;
};
