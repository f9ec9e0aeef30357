// belvoran-flash through a model of a USB serial adapter (tools/usbmodel) at 9600 baud,
// on a line said to be physical (BELVORAN_LINE_KIND=physical, as for an FTDI adapter):
// the kernel hands what is written to the adapter at once, the chip holds 128 bytes and
// puts them on the wire at the set rate, and the device's answers come back in USB
// packets on the latency timer. A good device is flashed byte-exact at a 16 ms and a 1 ms
// timer; a device that answers out of turn before a wrong checksum never gets
// "Prüfsumme OK".

#include "firmware.h"
#include "flashprocess.h"
#include "machinewatch.h"
#include "receivedupdate.h"
#include "stoppedflash.h"
#include "usbadapter.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <memory>

namespace {
// The device behind the adapter model, as a stopped program's line.
class AdapterLine : public StoppedFlashLine {
public:
    AdapterLine(const QStringList& device, int latencyMs) : Adapter(device, latencyMs) {}
    QString Port() const override { return Adapter.Path(); }
    QByteArray Received() override { return Adapter.Device().Received(); }

private:
    DeviceBehindAdapter Adapter;
};
} // namespace

class TestUsbAdapter : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;

    // The row's device through the adapter: the update must not end "Prüfsumme OK".
    void FlashAnOddDevice()
    {
        QFETCH(int, latencyMs);
        QFETCH(int, sum);
        QFETCH(QStringList, device);
        const Firmware firmware = MakeFirmware(dir.filePath(QStringLiteral("sum%1.hex").arg(sum)), sum, 9);
        QCOMPARE(firmware.sum, sum);
        device.replaceInStrings(QStringLiteral("SUM"), QString::number(sum));
        DeviceBehindAdapter adapter(device, latencyMs);
        const Finished f = RunFlash({"--port", adapter.Path(), firmware.path});
        QVERIFY2(f.status != 0, qPrintable(f.OutText() + f.ErrText()));
        QVERIFY2(!f.OutText().contains(QStringLiteral("Prüfsumme OK")), qPrintable(f.OutText()));
    }

    // The same, with belvoran-flash stopped by the device at a block (stoppedflash.h).
    void FlashAnOddDeviceWhileStopped()
    {
        QFETCH(int, latencyMs);
        QFETCH(int, sum);
        QFETCH(QStringList, device);
        ::FlashAnOddDeviceWhileStopped(QDir(dir.path()), sum, device, [latencyMs](const QStringList& options) {
            return std::make_unique<AdapterLine>(options, latencyMs);
        });
    }

    static void OddDeviceColumns()
    {
        QTest::addColumn<int>("latencyMs");
        QTest::addColumn<int>("sum");            // the image's sum
        QTest::addColumn<QStringList>("device"); // SUM stands for the image's sum
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        qputenv("BELVORAN_LINE_KIND", "physical");
    }

    void goodUpdates_data()
    {
        QTest::addColumn<int>("latencyMs");
        QTest::addColumn<QStringList>("device");
        QTest::newRow("16 ms timer") << 16 << QStringList();
        QTest::newRow("1 ms timer") << 1 << QStringList();
        // Answers twice to the handshake: still contact, and the right checksum is OK.
        QTest::newRow("OKOK device, 16 ms timer") << 16 << QStringList{"--reply", "OKOK"};
    }
    // Flashed again (a few times at most) only after the verdict that the computer did not
    // watch the line, and only when the machine's own watch saw two processors held up for
    // as long in the same update; any other failure fails the row.
    void goodUpdates()
    {
        QFETCH(int, latencyMs);
        QFETCH(QStringList, device);
        const Firmware firmware = MakeFirmware(dir.filePath("good.hex"), -1, 7);
        const QString log = dir.filePath(QStringLiteral("good.jsonl"));
        constexpr int Attempts = 4;
        for (int attempt = 1; attempt <= Attempts; ++attempt) {
            MachineWatch watch;
            DeviceBehindAdapter adapter(device, latencyMs);
            QFile::remove(log);
            const Finished f = RunFlash({"--port", adapter.Path(), "--log", log, firmware.path});
            const QString verdict = LoggedVerdict(log);
            if (f.status != 0 && watch.Explains(MachineWatch::UnwatchedNsAtLeast(verdict))) {
                qInfo("attempt %d: %s; the machine was held up for %.0f ms: flashing again", attempt, qPrintable(verdict),
                      watch.LongestMs());
                continue;
            }
            QVERIFY2(f.status == 0, qPrintable(f.OutText() + f.ErrText() + verdict));
            QCOMPARE(f.LastOutLine(), QStringLiteral("Prüfsumme OK"));
            QTRY_VERIFY2(ReceivedUpdates(adapter.Device().Received(), {firmware.sent}),
                         Outline(adapter.Device().Received()).constData());
            return;
        }
        QSKIP("the computer was held up in every attempt");
    }

    // Each ends with a wrong checksum after a byte that could pass for the right one.
    void oddDevicesNeverPass_data()
    {
        OddDeviceColumns();
        QTest::newRow("the sum's byte early, 1 ms timer")
            << 1 << 0x31 << QStringList{"--early-byte", "SUM", "--early-delay", "20", "--checksum-offset", "1"};
        QTest::newRow("the sum's byte early, 16 ms timer")
            << 16 << 0x31 << QStringList{"--early-byte", "SUM", "--early-delay", "20", "--checksum-offset", "1"};
        QTest::newRow("a stray K before the checksum, sum 0x4B, 16 ms timer")
            << 16 << 0x4B << QStringList{"--before-checksum", "K", "--checksum-offset", "1"};
    }
    void oddDevicesNeverPass() { FlashAnOddDevice(); }

    // The last acknowledged block (492) acknowledged a second time, 20 to 60 ms late,
    // while the device still lacks the last block; then a wrong checksum. At the chip's
    // timers the second "K" comes in the packet of the first, or in one of its own.
    void lateSecondAcknowledgementNeverPasses_data()
    {
        OddDeviceColumns();
        const auto again = [](int ms) {
            return QStringList{"--ack-again", QString::number(ms), "--ack-again-block", "492", "--checksum-offset", "1"};
        };
        QTest::newRow("20 ms late, 16 ms timer") << 16 << 0x31 << again(20);
        QTest::newRow("40 ms late, 16 ms timer") << 16 << 0x31 << again(40);
        QTest::newRow("60 ms late, 1 ms timer") << 1 << 0x31 << again(60);
        QTest::newRow("30 ms late, byte by byte") << 0 << 0x31 << again(30);
    }
    void lateSecondAcknowledgementNeverPasses() { FlashAnOddDevice(); }

    // The model ends when its device's line goes (the terminal then reads EIO at every
    // poll: it must not spin on it) and when it is told to stop, at once.
    void modelEnds_data()
    {
        QTest::addColumn<bool>("deviceGoes");
        QTest::newRow("its device goes") << true;
        QTest::newRow("SIGTERM") << false;
    }
    void modelEnds()
    {
        QFETCH(bool, deviceGoes);
        auto device = std::make_unique<SimulatedDevice>(QStringList{});
        QProcess model;
        model.start(QStringLiteral(BELVORAN_USBMODEL), {"--device", device->Path()});
        QVERIFY(model.waitForStarted(5000));
        QVERIFY(model.waitForReadyRead(5000)); // the terminal's path: it runs, its signals taken
        if (deviceGoes)
            device.reset();
        else
            model.terminate();
        QVERIFY2(model.waitForFinished(10000), "the model runs on");
        QCOMPARE(model.exitStatus(), QProcess::NormalExit);
        QCOMPARE(model.exitCode(), 0);
    }

    // The program stopped at the handover of one of the last two blocks, while a byte that
    // could pass for the answer arrives (rules R1, R9, R12 of the exchange).
    void programStoppedAtAHandoverNeverPasses_data()
    {
        OddDeviceColumns();
        // 491 acknowledged twice (the second "K" 20 ms late), the program stopped as it
        // hands over 492, the device slow on 492 and losing 493; sum 0x4B.
        const QStringList twice{"--ack-again", "20", "--ack-again-block", "491", "--slow-block", "492",
                                "--slow-delay", "1000", "--lose-block", "493", "--stop-at-block", "492"};
        QTest::newRow("second K of 491, stopped 1.2 s at 492, 16 ms timer")
            << 16 << 0x4B << (QStringList(twice) << "--stop-ms" << "1200");
        QTest::newRow("second K of 491, stopped 150 ms at 492, 1 ms timer")
            << 1 << 0x4B << (QStringList(twice) << "--stop-ms" << "150");
        // The sum's byte 20 ms after the last acknowledgement (493 still on the wire), the
        // program stopped as it hands over 493, then no checksum.
        QTest::newRow("the sum's byte early, stopped 1.5 s at 493, 16 ms timer")
            << 16 << 0x31
            << QStringList{"--early-byte", "SUM", "--early-delay", "20", "--no-checksum", "--stop-at-block", "493",
                           "--stop-ms", "1500"};
    }
    void programStoppedAtAHandoverNeverPasses() { FlashAnOddDeviceWhileStopped(); }
};

QTEST_GUILESS_MAIN(TestUsbAdapter)
#include "tst_usbadapter.moc"
