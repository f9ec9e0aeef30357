#pragma once

// belvoran-flash stopped as a whole (SIGSTOP, SIGCONT) by the device as the first byte of
// a block comes, on any kind of line: a pause of the program must not place a byte, and
// the update must not end "Prüfsumme OK". The row shows something only if the update
// got as far as the stop: one that ended before it is flashed again only when the
// computer did not watch the line and the machine's own watch saw it held up as long
// (every attempt must fail all the same); any other early end fails the row.

#include "firmware.h"
#include "flashprocess.h"
#include "machinewatch.h"
#include "receivedupdate.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <functional>
#include <memory>

// One attempt's line: the simulated device (started with the options it is given) and
// whatever stands between it and the program.
class StoppedFlashLine {
public:
    virtual ~StoppedFlashLine() = default;
    // The port to give the program.
    virtual QString Port() const = 0;
    // What the device received so far.
    virtual QByteArray Received() = 0;
};
using MakeStoppedFlashLine = std::function<std::unique_ptr<StoppedFlashLine>(const QStringList& deviceOptions)>;

// The verdict of the last report in a --log file.
inline QString LoggedVerdict(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.last()).object().value(QStringLiteral("message")).toString();
}

// The device received the first byte of `block`: after the handshake's requests (one or
// more), the start command and the blocks before it.
inline bool ReachedBlock(const QByteArray& received, int block)
{
    namespace P = BelvoranProtocol;
    return AfterHandshake(received).size() > 1 + qsizetype(block - P::FirstBlock) * P::BlockSize;
}

// The row's device (its options, "SUM" standing for the image's sum, with --stop-at-block
// and --stop-ms) on the line `makeLine` gives, the image's files in `folder`. Call last:
// a failing check returns.
inline void FlashAnOddDeviceWhileStopped(const QDir& folder, int sum, QStringList device,
                                         const MakeStoppedFlashLine& makeLine)
{
    const Firmware firmware = MakeFirmware(folder.filePath(QStringLiteral("stopped%1.hex").arg(sum)), sum, 9);
    QCOMPARE(firmware.sum, sum);
    const QString pidFile = folder.filePath(QStringLiteral("flash.pid"));
    const QString log = folder.filePath(QStringLiteral("stopped.jsonl"));
    device.replaceInStrings(QStringLiteral("SUM"), QString::number(sum));
    const int stopBlock = device.value(device.indexOf(QStringLiteral("--stop-at-block")) + 1).toInt();
    QVERIFY2(stopBlock > 0, "the row names no block to stop at");
    device << QStringLiteral("--stop-pid-file") << pidFile;
    constexpr int Attempts = 4;
    for (int attempt = 1; attempt <= Attempts; ++attempt) {
        MachineWatch watch;
        QFile::remove(pidFile);
        QFile::remove(log);
        const std::unique_ptr<StoppedFlashLine> line = makeLine(device);
        QVERIFY(line);
        QProcess* flash = StartFlash({"--port", line->Port(), "--log", log, firmware.path});
        QFile file(pidFile); // the program the device stops
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(flash->processId()));
        file.close();
        const Finished f = Await(flash);
        QVERIFY2(f.status != 0, qPrintable(f.OutText() + f.ErrText()));
        QVERIFY2(!f.OutText().contains(QStringLiteral("Prüfsumme OK")), qPrintable(f.OutText()));
        if (ReachedBlock(line->Received(), stopBlock))
            return;
        const QString verdict = LoggedVerdict(log);
        // The device's own fault caught at the stop's block before the device could stop the
        // program (a second "K" judged out of turn as the block went): the row did not happen.
        const QString atTheStop = QStringLiteral("(Sektor %1 FEHLER)").arg(stopBlock, 3, 10, QLatin1Char('0'));
        if (verdict.contains(atTheStop) && !verdict.contains(QStringLiteral("did not watch the line"))) {
            qInfo("attempt %d: the fault was caught at block %d before the stop: %s; flashing again", attempt,
                  stopBlock, qPrintable(verdict));
            continue;
        }
        QVERIFY2(watch.Explains(MachineWatch::UnwatchedNsAtLeast(verdict)),
                 qPrintable(QStringLiteral("the update ended before the stop: ") + verdict + QLatin1Char(' ') +
                            f.ErrText()));
        qInfo("attempt %d ended before the stop: %s; the machine was held up for %.0f ms: flashing again", attempt,
              qPrintable(verdict), watch.LongestMs());
    }
    QSKIP("the update ended before the stop in every attempt");
}
