// Faults over time: many updates in a row, a device that floods the line, and HEX files
// that are hostile rather than broken.

#include "formfixture.h"
#include "hexrecords.h"
#include "simdevice.h"

#include <QDir>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QtTest>
#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define BELVORAN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BELVORAN_ASAN 1
#endif
#endif

namespace {

qint64 StatusKiB(const char* field)
{
    QFile f("/proc/self/status");
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// What each open descriptor of this process refers to ("/dev/pts/3", "socket:[123]", …).
QStringList DescriptorTargets()
{
    QStringList targets;
    for (const QFileInfo& entry : QDir("/proc/self/fd").entryInfoList(QDir::NoDotAndDotDot | QDir::System | QDir::AllEntries))
        targets << entry.symLinkTarget();
    return targets;
}

QString LastLine(const QPlainTextEdit* memo) { return memo->toPlainText().section('\n', -1); }

// Measures the longest time the event loop went without running a 1 ms timer.
class GapMeter : public QObject {
public:
    GapMeter()
    {
        timer.setInterval(1);
        connect(&timer, &QTimer::timeout, this, [this] {
            longest = qMax(longest, clock.restart());
        });
        clock.start();
        timer.start();
    }
    qint64 longest = 0;

private:
    QTimer timer;
    QElapsedTimer clock;
};

} // namespace

class TestRobustness : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    FormFixture fixture;
    QStringList& boxes = fixture.boxes;
    std::unique_ptr<TForm1>& form = fixture.form;

    void UseDevice(const QString& path) { fixture.UseDevice(path); }

private slots:
    void init() { fixture.Start(); }
    void cleanup() { fixture.Stop(); }

    void soakTwentyUpdates()
    {
        SimulatedDevice device({"--cycle", "ok,noack,badsum,silent"});
        UseDevice(device.Path());
        const QString firmware = WriteRandomFirmware(dir.filePath("soak.hex"), 3);
        const QStringList ends{"Prüfsumme OK", "Sektor 005 FEHLER", "Prüfsumme Fehler", "TimeOut, keine Verbindung"};
        const qint64 speedups[] = {2, 2, 2, 1000}; // the silent device is asked 1000 times
        qint64 rssAfterFirstRound = 0;
        // Counting every descriptor is not exact: Qt's own threads and the event loop
        // open and close some of theirs at times of their choosing. What an update can
        // leak is its own: the serial line and the HEX file.
        const QString line = QFileInfo(device.Path()).canonicalFilePath();
        const QString file = QFileInfo(firmware).canonicalFilePath();
        QStringList descriptorsAfterFirst;
        for (int update = 0; update < 20; ++update) {
            form->ComPort->SetTickClock(std::make_shared<TFastTickClock>(speedups[update % 4]));
            form->AnswerNextOpenDialog(firmware);
            form->btnUpdate->click();
            QVERIFY2(LastLine(form->memLog) == ends[update % 4], qPrintable(QString("update %1: %2").arg(update).arg(LastLine(form->memLog))));
            const QStringList targets = DescriptorTargets();
            QCOMPARE(targets.count(line), 1); // the port, open for the next update
            QCOMPARE(targets.count(file), 0);
            if (update == 0)
                descriptorsAfterFirst = targets;
            if (update == 3)
                rssAfterFirstRound = StatusKiB("VmRSS:");
        }
        QVERIFY(boxes.isEmpty());
        QStringList came = DescriptorTargets(), went = descriptorsAfterFirst;
        for (const QString& t : descriptorsAfterFirst)
            came.removeOne(t);
        for (const QString& t : DescriptorTargets())
            went.removeOne(t);
        if (!came.isEmpty() || !went.isEmpty())
            qInfo("descriptors of Qt's own since update 1: came %s, went %s", qPrintable(came.join(' ')),
                  qPrintable(went.join(' ')));
        const qint64 rssAfterLast = StatusKiB("VmRSS:");
        qInfo("resident memory after the first four updates %lld KiB, after twenty %lld KiB", rssAfterFirstRound,
              rssAfterLast);
#ifndef BELVORAN_ASAN // its quarantine holds freed memory on purpose; leaks are its own check
        QVERIFY2(rssAfterLast - rssAfterFirstRound < 2048, "resident memory grew over the updates");
#endif
    }

    void flood_data()
    {
        QTest::addColumn<qint64>("speedup");
        QTest::addColumn<bool>("mustSucceed");
        QTest::newRow("replies come through") << 1ll << true;
        QTest::newRow("replies may drown") << 200ll << false;
    }
    void flood()
    {
        QFETCH(qint64, speedup);
        QFETCH(bool, mustSucceed);
        // A mebibyte of noise at the handshake and again at the start of the transfer.
        SimulatedDevice device({"--flood", "1048576"});
        UseDevice(device.Path());
        form->ComPort->SetTickClock(std::make_shared<TFastTickClock>(speedup));
        const QString firmware = WriteRandomFirmware(dir.filePath("flood.hex"), 4);
        const qint64 peakBefore = StatusKiB("VmHWM:");
        GapMeter gaps;
        form->AnswerNextOpenDialog(firmware);
        form->btnUpdate->click();
        const QString last = LastLine(form->memLog);
        qInfo("ended with \"%s\"; longest time without events %lld ms; peak memory grew %lld KiB", qPrintable(last),
              gaps.longest, StatusKiB("VmHWM:") - peakBefore);
        if (mustSucceed)
            QCOMPARE(last, QStringLiteral("Prüfsumme OK"));
        else
            QVERIFY2(last == "Prüfsumme OK" || last == "Prüfsumme Fehler" || last == "TimeOut, keine Verbindung" ||
                         (last.startsWith("Sektor ") && last.endsWith(" FEHLER")),
                     qPrintable(last));
        QVERIFY(boxes.isEmpty());
        QVERIFY2(gaps.longest < 500, "the window stopped taking events");
#ifndef BELVORAN_ASAN
        QVERIFY2(StatusKiB("VmHWM:") - peakBefore < 16 * 1024, "the noise was buffered without bound");
#endif
    }

    void hostileFiles_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message"); // %1: the path
        QTest::newRow("100 MB file") << "huge" << "File larger than 32 MiB, too large for a 64 KiB image: %1";
        QTest::newRow("one 10 MB line") << "longline" << "Extra characters after the checksum in line 1 of %1";
        QTest::newRow("binary file named .hex") << "binary" << "Missing start code ':' in line 1 of %1";
        QTest::newRow("FIFO") << "fifo" << "Cannot open file %1: not a regular file";
        QTest::newRow("device") << "device" << "Cannot open file %1: not a regular file";
    }
    void hostileFiles()
    {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QString path = dir.filePath(kind + ".hex");
        if (kind == "huge") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            const QByteArray record = HexRecord(0x0200, 0, QByteArray(16, '\x5A')) + "\n";
            const QByteArray chunk = record.repeated(int((1 << 20) / record.size()));
            while (f.size() < 100'000'000)
                f.write(chunk);
        } else if (kind == "longline") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(":" + QByteArray(10'000'000, 'A') + "\n");
        } else if (kind == "binary") {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray bytes(4096, '\0');
            QRandomGenerator random(5);
            for (char& c : bytes)
                c = char(random.bounded(1, 256));
            bytes[0] = '\x7F';
            f.write(bytes);
        } else if (kind == "fifo") {
            QVERIFY(::mkfifo(path.toLocal8Bit().constData(), 0600) == 0);
        } else {
            path = QStringLiteral("/dev/zero");
        }
        const qint64 peakBefore = StatusKiB("VmHWM:");
        QElapsedTimer took;
        took.start();
        form->AnswerNextOpenDialog(path);
        form->btnLoadHexFile->click();
        qInfo("%s: %lld ms, peak memory grew %lld KiB", qPrintable(kind), took.elapsed(),
              StatusKiB("VmHWM:") - peakBefore);
        QCOMPARE(boxes, QStringList{message.arg(path) + "."});
        QCOMPARE(form->HexFile->GetByte(0x0200), 0xFF); // nothing of it was loaded
    }

    void fileChangingWhileRead()
    {
        // Another program keeps appending to the file while it is read.
        const QString path = dir.filePath("growing.hex");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            const QByteArray chunk = (HexRecord(0x0300, 0, QByteArray(16, '\x11')) + "\n").repeated(4096);
            while (!stop && f.size() < 200'000'000) {
                f.write(chunk);
                f.flush();
            }
        });
        QTest::qWait(20);
        QElapsedTimer took;
        took.start();
        form->AnswerNextOpenDialog(path);
        form->btnLoadHexFile->click();
        const qint64 ms = took.elapsed();
        stop = true;
        writer.join();
        qInfo("growing file: %lld ms, %s", ms, boxes.isEmpty() ? "loaded" : qPrintable(boxes.first()));
        // Either what was there when reading ended loaded, or a clear refusal.
        if (boxes.isEmpty())
            QCOMPARE(form->HexFile->GetByte(0x0300), 0x11);
        else
            QVERIFY2(boxes.first().contains(path), qPrintable(boxes.first()));
    }
};

QTEST_MAIN(TestRobustness)
#include "tst_robustness.moc"
