// belvoran-flash through a real network serial server: ser2net on the loopback
// interface bridges TCP ports to simulated devices on pseudo-terminals, and the program
// flashes them by URL, rfc2217:// and socket://, and fails with the URL in its message
// when the server cannot be reached, is held, or goes away mid-update.

#include "firmware.h"
#include "flashprocess.h"
#include "machinewatch.h"
#include "receivedupdate.h"
#include "serialserver.h"
#include "simdevice.h"
#include "stoppedflash.h"
#include "telnetinjector.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Every image byte 0xFF, as an erased device holds it: every byte is escaped on a
// Telnet connection.
Firmware AllErased(const QString& path)
{
    using namespace BelvoranProtocol;
    const QByteArray image(EndAddress, '\xFF');
    WriteHexFile(path, image, FirstAddress, EndAddress);
    return {path, image.mid(FirstAddress), (ImageBytes * 0xFF) & 0xFF};
}

// The device behind a network serial server of its own, as a stopped program's line.
class ServedDevice : public StoppedFlashLine {
public:
    explicit ServedDevice(const QStringList& device) : Device(device) {}
    bool Start(const QString& kind) { return Server.Start({{kind, Device.Path()}}); }
    QString Port() const override { return Server.Url(); }
    QByteArray Received() override { return Device.Received(); }

private:
    SimulatedDevice Device;
    SerialServer Server;
};

} // namespace

// What a row of notOpened stands in front of: a device, a server for it, and sockets that
// play a silent host, a client that holds the server, and one that fills a backlog.
struct Scene {
    SimulatedDevice device{QStringList{}};
    SerialServer server;
    QTcpServer silent;
    QTcpSocket holder;
    QTcpSocket filler;
};
using SetUpServer = std::function<QString(Scene&, const QString& kind)>;
Q_DECLARE_METATYPE(SetUpServer)
using MakeImage = std::function<Firmware(const QDir&)>;
Q_DECLARE_METATYPE(MakeImage)

class TestNetFlash : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    Firmware firmware;

    // A good device at the line's pace (9600 baud), as a device behind a server is, on a
    // server of its own of `kind`, flashed with `image`: the update ends "Prüfsumme OK" and
    // the device holds the image exactly. (The program takes a network line to keep the
    // pace its first answers showed: a device that answers at once, but whose first answer
    // came late while the machine was held up, would look ahead of the program later.) It
    // is flashed again (a few times at most) only after the verdict that the computer did
    // not watch the line, when the machine's own watch saw two processors held up for as
    // long in the same update; any other end fails the row.
    void FlashAGoodDevice(const QString& kind, const Firmware& image)
    {
        const QString log = dir.filePath(kind + QStringLiteral("-good.jsonl"));
        constexpr int Attempts = 4;
        for (int attempt = 1; attempt <= Attempts; ++attempt) {
            MachineWatch watch;
            SimulatedDevice device({"--baud", "9600"});
            SerialServer server;
            QVERIFY(server.Start({{kind, device.Path()}}));
            QFile::remove(log);
            const Finished f = RunFlash({"--port", server.Url(), "--log", log, image.path});
            const QString verdict = LoggedVerdict(log);
            if (f.status != 0 && watch.Explains(MachineWatch::UnwatchedNsAtLeast(verdict))) {
                qInfo("attempt %d: %s; the machine was held up for %.0f ms: flashing again", attempt,
                      qPrintable(verdict), watch.LongestMs());
                continue;
            }
            QVERIFY2(f.status == 0, qPrintable(f.OutText() + f.ErrText() + verdict));
            QCOMPARE(f.LastOutLine(), QStringLiteral("Prüfsumme OK"));
            QVERIFY(f.OutText().contains(QStringLiteral("\n%1\n").arg(image.sum)));
            QTRY_VERIFY2(ReceivedUpdates(device.Received(), {image.sent}), Outline(device.Received()).constData());
            return;
        }
        QSKIP("the computer was held up in every attempt");
    }

private slots:
    void initTestCase()
    {
        if (!SerialServer::Available())
            QSKIP("ser2net is not installed");
        QVERIFY(dir.isValid());
        firmware = MakeFirmware(dir.filePath("firmware.hex"), -1, 11);
    }

    // Each image through the server byte-exact, a whole update at the device's real pace
    // (9600 baud, 65 s: the rows run side by side).
    void flashesByteExact_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<MakeImage>("image");
        QTest::addColumn<int>("sum"); // -1: whatever the random image gives
        const MakeImage random = [this](const QDir&) { return firmware; };
        // The device's checksum byte is then IAC itself.
        const MakeImage sumFF = [](const QDir& dir) { return MakeFirmware(dir.filePath("sumff.hex"), 0xFF, 3); };
        const MakeImage erased = [](const QDir& dir) { return AllErased(dir.filePath("erased.hex")); };
        for (const char* kind : {"rfc2217", "socket"}) {
            QTest::addRow("%s, random", kind) << kind << random << -1;
            QTest::addRow("%s, sum 0xFF", kind) << kind << sumFF << 0xFF;
            QTest::addRow("%s, all 0xFF", kind) << kind << erased << -1;
        }
    }
    void flashesByteExact()
    {
        QFETCH(QString, kind);
        QFETCH(MakeImage, image);
        QFETCH(int, sum);
        const Firmware sent = image(QDir(dir.path()));
        if (sum >= 0)
            QCOMPARE(sent.sum, sum);
        FlashAGoodDevice(kind, sent);
    }

    // A whole update through the server at the device's real pace (9600 baud), end to end.
    void wholeUpdateAtTheLinePace_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("rfc2217") << "rfc2217";
        QTest::newRow("socket") << "socket";
    }
    void wholeUpdateAtTheLinePace()
    {
        QFETCH(QString, kind);
        FlashAGoodDevice(kind, firmware);
    }

    // A stray "K" right before a wrong checksum, with an image whose sum is "K": through a
    // server as on a local line, only one byte may answer the last block.
    void strayBeforeAWrongChecksum_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("rfc2217") << "rfc2217";
        QTest::newRow("socket") << "socket";
    }
    void strayBeforeAWrongChecksum()
    {
        QFETCH(QString, kind);
        const Firmware sumK = MakeFirmware(dir.filePath("sum4b.hex"), 0x4B, 5);
        SimulatedDevice device({"--before-checksum", "K", "--checksum-offset", "1"});
        SerialServer server;
        QVERIFY(server.Start({{kind, device.Path()}}));
        const Finished f = RunFlash({"--port", server.Url(), sumK.path});
        QVERIFY2(f.status == 7, qPrintable(f.OutText() + f.ErrText()));
        QCOMPARE(f.LastOutLine(), QStringLiteral("Prüfsumme Fehler: the device sent 75 and then 76, the sum is 75; reset the "
                                                 "device (switch it off and on), then flash it again"));
    }

    // The program stopped as a whole (SIGSTOP, SIGCONT, by the device) as it hands over one
    // of the last two blocks, while a byte that could pass for the answer comes through the
    // server: the line's reader looks when the answer can first come, and a byte it could
    // not place never lets the update pass (rules R1, R9, R12 of the exchange).
    void programStoppedAtAHandoverNeverPasses_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("sum");            // the image's sum
        QTest::addColumn<QStringList>("device"); // SUM stands for the image's sum
        // Each device takes and sends bytes at 9600 baud, so that the line's pace is judged
        // and a byte can be early. 491 acknowledged twice (the second "K" 20 ms late), the
        // device slow on 492 and losing 493; sum 0x4B.
        const QStringList twice{"--baud", "9600", "--ack-again", "20", "--ack-again-block", "491", "--slow-block",
                                "492", "--slow-delay", "1000", "--lose-block", "493", "--stop-at-block", "492",
                                "--stop-ms", "1200"};
        // The sum's byte 20 ms after the last acknowledgement (493 still on its way), then
        // no checksum.
        const QStringList early{"--baud", "9600", "--early-byte", "SUM", "--early-delay", "20", "--no-checksum",
                                "--stop-at-block", "493", "--stop-ms", "1500"};
        // A stray "K" 145 ms after 491's, just after 492 can first be answered (its 128
        // bytes take 133 ms), hides the device's answer, a second late; 493 lost while busy.
        const QStringList hidden{"--baud", "9600", "--ack-again", "145", "--ack-again-block", "491", "--slow-block",
                                 "492", "--slow-delay", "1000", "--lose-block", "493", "--stop-at-block", "492",
                                 "--stop-ms", "300"};
        for (const char* kind : {"rfc2217", "socket"}) {
            QTest::addRow("%s, second K of 491, stopped 1.2 s at 492", kind) << kind << 0x4B << twice;
            QTest::addRow("%s, the sum's byte early, stopped 1.5 s at 493", kind) << kind << 0x31 << early;
            QTest::addRow("%s, a stray K hides a slow 492, stopped 300 ms at 492", kind) << kind << 0x4B << hidden;
        }
    }
    void programStoppedAtAHandoverNeverPasses()
    {
        QFETCH(QString, kind);
        QFETCH(int, sum);
        QFETCH(QStringList, device);
        FlashAnOddDeviceWhileStopped(QDir(dir.path()), sum, device, [kind](const QStringList& options) {
            auto line = std::make_unique<ServedDevice>(options);
            return line->Start(kind) ? std::move(line) : nullptr;
        });
    }

    // Local ports and URLs in one run, each device on a thread of its own.
    void localAndNetworkPortsInOneRun()
    {
        SimulatedDevice local({});
        SimulatedDevice overTelnet({});
        SimulatedDevice overTcp({});
        SerialServer server;
        QVERIFY(server.Start({{"rfc2217", overTelnet.Path()}, {"socket", overTcp.Path()}}));
        const Finished f = RunFlash({"-p", local.Path(), "-p", server.Url(0), "-p", server.Url(1), "--json",
                                     firmware.path});
        QVERIFY2(f.status == 0, qPrintable(f.OutText() + f.ErrText()));
        QCOMPARE(f.OutText().count(QStringLiteral("\"outcome\":\"checksum-ok\"")), 3);
        QVERIFY(f.OutText().contains(server.Url(0)) && f.OutText().contains(server.Url(1)));
        for (SimulatedDevice* device : {&local, &overTelnet, &overTcp})
            QTRY_VERIFY2(ReceivedUpdates(device->Received(), {firmware.sent}), Outline(device->Received()).constData());
    }

    // A port that is not opened ends with status 4, and says why with the URL.
    void notOpened_data()
    {
        QTest::addColumn<SetUpServer>("setUp"); // makes the situation; the URL to give
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said"); // URL stands for the port's URL
        // The port's clock runs this many times fast where the row is about the time-out
        // itself and nothing on the line can answer: a connection nobody takes waits a
        // quarter of a second, not 5 s. (A server that takes the connection, and then says
        // nothing, is given its 5 s: the connection must be seen first, however busy the
        // machine.)
        QTest::addColumn<qint64>("tickSpeedup");
        const SetUpServer refused = [](Scene&, const QString& kind) {
            return QStringLiteral("%1://127.0.0.1:%2").arg(kind).arg(SerialServer::FreePort());
        };
        const SetUpServer held = [](Scene& scene, const QString& kind) {
            if (!scene.server.Start({{kind, scene.device.Path()}}))
                return QString();
            scene.holder.connectToHost(QHostAddress::LocalHost, scene.server.At(0).Port);
            if (!scene.holder.waitForConnected(5000))
                return QString();
            // The server has taken the first client and given it the device.
            if (!QTest::qWaitFor([&] { return scene.server.HasOpen(scene.device.Path()); }, 10000))
                return QString();
            return scene.server.Url();
        };
        const SetUpServer unresolved = [](Scene&, const QString& kind) {
            return kind + "://belvoran-station.invalid:2000";
        };
        // A host that drops the connection's first packet, as one that is down or behind a
        // firewall does: the system takes no more than one connection into a backlog of 0
        // that nobody accepts from, and drops the requests that come after it.
        const SetUpServer unanswered = [](Scene& scene, const QString& kind) {
            scene.silent.setListenBacklogSize(0);
            if (!scene.silent.listen(QHostAddress::LocalHost, 0))
                return QString();
            scene.silent.pauseAccepting();
            scene.filler.connectToHost(QHostAddress::LocalHost, scene.silent.serverPort());
            if (!scene.filler.waitForConnected(5000))
                return QString();
            return QStringLiteral("%1://127.0.0.1:%2").arg(kind).arg(scene.silent.serverPort());
        };
        // Takes connections (the system does, even while the test does not look) and never
        // says a word.
        const SetUpServer silent = [](Scene& scene, const QString& kind) {
            if (!scene.silent.listen(QHostAddress::LocalHost, 0))
                return QString();
            return QStringLiteral("%1://127.0.0.1:%2").arg(kind).arg(scene.silent.serverPort());
        };
        for (const char* kind : {"rfc2217", "socket"}) {
            QTest::addRow("refused, %s", kind) << refused << kind << 4
                                               << "URL: connection refused: no serial server takes connections on port"
                                               << qint64(1);
            QTest::addRow("held by another client, %s", kind)
                << held << kind << 4 << "URL: the server is held by another client (it said \"Port" << qint64(1);
            QTest::addRow("no such host, %s", kind)
                << unresolved << kind << 4 << "URL: name resolution failed: no host belvoran-station.invalid is known"
                << qint64(1);
            QTest::addRow("no answer, %s", kind) << unanswered << kind << 4 << "URL: no answer within 5 s" << qint64(20);
        }
        QTest::addRow("no answer to RFC 2217")
            << silent << "rfc2217" << 4 << "URL: no answer to the offer of RFC 2217 (COM-PORT-OPTION) within 5 s"
            << qint64(1);
        // Refused as usage, before anything is opened.
        QTest::addRow("not a URL of a port")
            << SetUpServer([](Scene&, const QString&) { return QStringLiteral("rfc2217://127.0.0.1"); }) << "rfc2217"
            << 2 << "URL is not a network port: give rfc2217://HOST:PORT or socket://HOST:PORT" << qint64(1);
    }
    void notOpened()
    {
        QFETCH(SetUpServer, setUp);
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, said);
        QFETCH(qint64, tickSpeedup);
        Scene scene;
        const QString url = setUp(scene, kind);
        QVERIFY(!url.isEmpty());
        said.replace("URL", url);
        const Finished f = RunFlash({"--port", url, firmware.path}, tickSpeedup);
        QCOMPARE(f.status, status);
        QVERIFY2(f.ErrText().contains(said) || f.OutText().contains(said), qPrintable(f.OutText() + f.ErrText()));
        QCOMPARE(scene.device.Received(), QByteArray()); // the device was never reached
    }

    // The server goes away mid-update: the step in progress fails with its line, as with
    // an unplugged device, and the program does not connect again within the update. The
    // line that follows it and the JSON report say where (the URL) and why.
    void serverStoppedMidUpdate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("rfc2217") << "rfc2217";
        QTest::newRow("socket") << "socket";
    }
    void serverStoppedMidUpdate()
    {
        QFETCH(QString, kind);
        SimulatedDevice device({"--baud", "9600"});
        SerialServer server;
        QVERIFY(server.Start({{kind, device.Path()}}));
        const QString log = dir.filePath(kind + "-stopped.jsonl");
        QProcess* flash = StartFlash({"--port", server.Url(), "--log", log, firmware.path});
        QTRY_VERIFY_WITH_TIMEOUT(device.Received().size() > 5000, 30000);
        server.Kill();
        // A server on the same port again: the update must not find its way back to it.
        QTcpServer again;
        QVERIFY(again.listen(QHostAddress::LocalHost, server.At(0).Port));
        const Finished f = Await(flash);
        QVERIFY2(f.status == 9, qPrintable(f.OutText() + f.ErrText())); // the line went away
        QVERIFY2(f.OutText().contains(QStringLiteral(" FEHLER\n")), qPrintable(f.OutText() + f.ErrText()));
        // "connection went away after block 43 of 490 was sent: socket://127.0.0.1:4001: the
        // connection to the serial server was dropped (The remote host closed the
        // connection): the server stopped or the network failed, not the device", and what
        // to do: not to plug the device in, which never went away.
        const QString lostText =
            QStringLiteral("^connection went away after block [1-9][0-9]* of 490 was sent: %1: the connection to the serial "
                           "server was dropped \\(.+\\): the server stopped or the network failed, not the device")
                .arg(QRegularExpression::escape(server.Url()));
        const QString step = "check the serial server and its network, reset the device (switch it off and on), then "
                             "flash it again";
        const QRegularExpression lost(lostText + "$");
        const QStringList lines = f.OutLines() + f.ErrLines();
        QVERIFY2(lines.indexOf(QRegularExpression(lostText + "; " + QRegularExpression::escape(step) + "$")) >= 0,
                 qPrintable(f.OutText() + f.ErrText()));
        QFile report(log);
        QVERIFY(report.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(report.readAll()).object();
        const QString message = json.value("message").toString();
        QVERIFY2(lost.match(message).hasMatch(), qPrintable(message));
        QCOMPARE(json.value("next_step").toString(), step);
        QVERIFY(!again.waitForNewConnection(200));
    }

    // Telnet from the server in the middle of an update (after 20,000 image bytes): what
    // the Telnet layer cannot take ends the line, naming the URL, and never reaches the
    // exchange as the device's bytes; negotiation is answered, and the program's answers
    // are no image bytes.
    void telnetFromTheServerMidUpdate_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("said"); // URL stands for the injector's URL
        // 20,000 bytes of "K" between IAC SB and IAC SE: more than the Telnet layer holds,
        // whose rest it would otherwise hand over as data.
        QTest::newRow("overflowing subnegotiation")
            << QByteArray("\xFF\xFA\x2C") + QByteArray(20000, 'K') + QByteArray("\xFF\xF0") << 9
            << "URL: the line was ended: Telnet protocol error from the server (";
        QByteArray burst;
        for (const unsigned char option : {1, 3, 5, 24, 31, 32, 33, 39})
            for (const unsigned char command : {0xFB, 0xFC, 0xFD, 0xFE}) // WILL WONT DO DONT
                burst += QByteArray("\xFF") + char(command) + char(option);
        QTest::newRow("negotiation burst") << burst << 0 << QString();
    }
    void telnetFromTheServerMidUpdate()
    {
        QFETCH(QByteArray, script);
        QFETCH(int, status);
        QFETCH(QString, said);
        SimulatedDevice device({});
        SerialServer server;
        QVERIFY(server.Start({{"rfc2217", device.Path()}}));
        TelnetInjector injector(server.At(0).Port, 20000, script);
        said.replace("URL", injector.Url());
        QProcess* flash = StartFlash({"--port", injector.Url(), firmware.path});
        QVERIFY(QTest::qWaitFor([&] { return flash->state() == QProcess::NotRunning; }, 120000));
        const Finished f = Await(flash);
        QVERIFY2(injector.Injected, qPrintable(QStringLiteral("status %1: ").arg(f.status) + f.OutText() + f.ErrText()));
        QVERIFY2(f.status == status, qPrintable(f.OutText() + f.ErrText()));
        if (status == 0) {
            QCOMPARE(f.LastOutLine(), QStringLiteral("Prüfsumme OK"));
            QTRY_VERIFY2(ReceivedUpdates(device.Received(), {firmware.sent}), Outline(device.Received()).constData());
        } else {
            QVERIFY2(!f.OutText().contains(QStringLiteral("Prüfsumme OK")), qPrintable(f.OutText()));
            QVERIFY2(f.OutText().contains(said) || f.ErrText().contains(said), qPrintable(f.OutText() + f.ErrText()));
        }
    }
};

QTEST_GUILESS_MAIN(TestNetFlash)
#include "tst_netflash.moc"
