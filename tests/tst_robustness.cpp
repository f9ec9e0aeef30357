// Faults over time: many updates in a row, a device that floods the line, and HEX files
// that are hostile rather than broken. What these cost in time and resident memory on a
// given machine is bench_robustness's to show; here the program's own work is counted.

#include "ComPort/NameBytes.h"
#include "ComPort/SerialLine.h"
#include "formfixture.h"
#include "heapcount.h"
#include "hexrecords.h"
#include "simdevice.h"

#include <QDir>
#include <QMessageBox>
#include <QRandomGenerator>
#include <QtTest>
#include <atomic>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// What each open descriptor of this process refers to ("/dev/pts/3", "socket:[123]", …).
QStringList DescriptorTargets()
{
    QStringList targets;
    for (const QFileInfo& entry : QDir("/proc/self/fd").entryInfoList(QDir::NoDotAndDotDot | QDir::System | QDir::AllEntries))
        targets << entry.symLinkTarget();
    return targets;
}

// Writes `bytes` to a new file at `path`, then extends it to `size` bytes (a sparse end)
// when that is larger; the path, or empty when it could not be written.
QString WrittenFile(const QString& path, const QByteArray& bytes, qint64 size = 0)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return {};
    if (size > bytes.size() && ::ftruncate(f.handle(), size) != 0)
        return {};
    return path;
}

QString LastLine(const QPlainTextEdit* memo) { return memo->toPlainText().section('\n', -1); }

// Whether the event loop turned between any two deliveries of the serial line's data (the
// line's reader hands what it read to the window's thread with ReadyRead): a posted event,
// sent anew after each one, must have been handled before the next. A window that took
// the noise in a loop of its own would get the data without it.
class TurnsBetweenReads : public QObject {
public:
    explicit TurnsBetweenReads(TSerialLine* line)
    {
        connect(line, &TSerialLine::ReadyRead, this, [this] {
            ++reads;
            if (reads > 1 && !turned)
                ++readsWithoutATurn;
            turned = false;
            QMetaObject::invokeMethod(this, [this] { turned = true; }, Qt::QueuedConnection);
        });
    }
    int reads = 0;
    int readsWithoutATurn = 0;

private:
    bool turned = true;
};

} // namespace

using MakeFile = std::function<QString(const QDir&)>;
Q_DECLARE_METATYPE(MakeFile)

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
        // The line is made when the port opens.
        std::unique_ptr<TurnsBetweenReads> counted;
        connect(form->ComPort, &TApdComPort::Opened, this, [&] {
            if (auto* line = form->ComPort->findChild<TSerialLine*>(); line && !counted)
                counted = std::make_unique<TurnsBetweenReads>(line);
        });
        const std::size_t heldBefore = HeapCount::Held();
        HeapCount::ResetPeak();
        form->AnswerNextOpenDialog(firmware);
        form->btnUpdate->click();
        const QString last = LastLine(form->memLog);
        const qint64 peakGrowth = qint64(HeapCount::Peak()) - qint64(heldBefore);
        QVERIFY(counted);
        const TurnsBetweenReads& turns = *counted;
        qInfo("ended with \"%s\"; %d deliveries of the line's data; the heap grew by at most %lld KiB",
              qPrintable(last), turns.reads, peakGrowth / 1024);
        if (mustSucceed)
            QCOMPARE(last, QStringLiteral("Prüfsumme OK"));
        else
            QVERIFY2(last == "Prüfsumme OK" || last == "Prüfsumme Fehler" || last == "TimeOut, keine Verbindung" ||
                         (last.startsWith("Sektor ") && last.endsWith(" FEHLER")),
                     qPrintable(last));
        QVERIFY(boxes.isEmpty());
        // The window kept taking events while the noise came in.
        QVERIFY(turns.reads > 1);
        QCOMPARE(turns.readsWithoutATurn, 0);
        // The noise went through a bounded buffer: at no time did the program hold even a
        // mebibyte of it (the image and the log come to a few hundred KiB).
        if (HeapCount::Counting())
            QVERIFY2(peakGrowth < 1024 * 1024, qPrintable(QString("the heap grew by %1 KiB").arg(peakGrowth / 1024)));
    }

    void hostileFiles_data()
    {
        QTest::addColumn<MakeFile>("make"); // writes the file into the folder; its path
        QTest::addColumn<QString>("message"); // %1: the path as shown (escaped); %2: it with .hex for .elf
        // The size alone refuses it, before a byte is read: a sparse file has the size.
        QTest::newRow("100 MB file") << MakeFile([](const QDir& dir) {
            return WrittenFile(dir.filePath("huge.hex"), {}, 100'000'000);
        }) << "File larger than 32 MiB, too large for a 64 KiB image: %1";
        QTest::newRow("one 10 MB line") << MakeFile([](const QDir& dir) {
            return WrittenFile(dir.filePath("longline.hex"), ":" + QByteArray(10'000'000, 'A') + "\n");
        }) << "Extra characters after the checksum in line 1 of %1";
        QTest::newRow("binary file named .hex") << MakeFile([](const QDir& dir) {
            QByteArray bytes(4096, '\0');
            QRandomGenerator random(5);
            for (char& c : bytes)
                c = char(random.bounded(1, 256));
            bytes[0] = '\x7F';
            return WrittenFile(dir.filePath("binary.hex"), bytes);
        }) << "Missing start code ':' in line 1 of %1";
        QTest::newRow("FIFO") << MakeFile([](const QDir& dir) {
            const QString path = dir.filePath("fifo.hex");
            return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0 ? path : QString();
        }) << "Cannot open file %1: not a regular file";
        QTest::newRow("device") << MakeFile([](const QDir&) { return QStringLiteral("/dev/zero"); })
                                << "Cannot open file %1: not a regular file";
        // A name's line end and escape are shown escaped in the box (%1 is the name so shown).
        QTest::newRow("name with a line end and an escape") << MakeFile([](const QDir& dir) {
            return WrittenFile(dir.filePath(QStringLiteral("fw\nPrüfsumme OK\x1b[2J.hex")), "0102000012EB\n");
        }) << "Missing start code ':' in line 1 of %1";
        QTest::newRow("ELF file") << MakeFile([](const QDir& dir) {
            return WrittenFile(dir.filePath("fw.elf"), QByteArray("\x7F" "ELF\x01\x01\x01\0", 8) + QByteArray(100, '\x55'));
        }) << "%1 is an ELF file, not Intel HEX: convert it with objcopy -O ihex %1 %2";
    }
    void hostileFiles()
    {
        QFETCH(MakeFile, make);
        QFETCH(QString, message);
        const QString path = make(QDir(dir.path()));
        QVERIFY(!path.isEmpty());
        form->AnswerNextOpenDialog(path);
        form->btnLoadHexFile->click();
        const QString said = message.contains("%2") ? message.arg(Printable(path), QString(path).replace(".elf", ".hex"))
                                                    : message.arg(Printable(path));
        QCOMPARE(boxes, QStringList{said + "."});
        // The label and its tooltip show the name on one line, its escape as text.
        for (const QString& shown : {form->lblFileName->text(), form->lblFileName->toolTip()})
            QVERIFY2(!shown.contains('\n') && !shown.contains('\x1b'), qPrintable(Printable(shown)));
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
        QTRY_VERIFY(QFileInfo(path).size() > 0); // the writer has begun
        form->AnswerNextOpenDialog(path);
        form->btnLoadHexFile->click();
        stop = true;
        writer.join();
        qInfo("growing file: %s", boxes.isEmpty() ? "loaded" : qPrintable(boxes.first()));
        // Either what was there when reading ended loaded, or a clear refusal.
        if (boxes.isEmpty())
            QCOMPARE(form->HexFile->GetByte(0x0300), 0x11);
        else
            QVERIFY2(boxes.first().contains(path), qPrintable(boxes.first()));
    }
};

QTEST_MAIN(TestRobustness)
#include "tst_robustness.moc"
