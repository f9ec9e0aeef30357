#pragma once

// belvoran-flash as a process: started with arguments, awaited, and what it printed and
// how it ended. The program is the one built beside the tests (BELVORAN_FLASH).

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// What the program printed and how it ended.
struct Finished {
    int status = -1;
    QByteArray out;
    QByteArray err;
    QStringList OutLines() const { return Lines(out); }
    QStringList ErrLines() const { return Lines(err); }
    QString OutText() const { return QString::fromUtf8(out); }
    QString ErrText() const { return QString::fromUtf8(err); }
    QString LastOutLine() const { return OutLines().value(OutLines().size() - 1); }
    static QStringList Lines(const QByteArray& bytes)
    {
        QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
};

// Starts the program with no display; with a tick speedup its port's clock runs that
// many times faster than real time (a test-only setting).
inline QProcess* StartFlash(const QStringList& args, qint64 tickSpeedup = 1)
{
    auto* process = new QProcess;
    process->setProgram(QStringLiteral(BELVORAN_FLASH));
    process->setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (tickSpeedup > 1)
        env.insert(QStringLiteral("BELVORAN_TEST_TICK_SPEEDUP"), QString::number(tickSpeedup));
    process->setProcessEnvironment(env);
    process->start();
    if (!process->waitForStarted(5000))
        qFatal("belvoran-flash did not start");
    return process;
}

inline Finished Await(QProcess* process)
{
    process->waitForFinished(300000);
    Finished f;
    f.status = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    f.out = process->readAllStandardOutput();
    f.err = process->readAllStandardError();
    delete process;
    return f;
}

inline Finished RunFlash(const QStringList& args, qint64 tickSpeedup = 1)
{
    return Await(StartFlash(args, tickSpeedup));
}
