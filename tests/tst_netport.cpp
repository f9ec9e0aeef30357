// The port's rules on every kind of line: a serial device of this machine, and a
// network serial server (ser2net on the loopback interface, RFC 2217 and raw TCP) in
// front of the same kind of device, a pseudo-terminal played by the test. Then what an
// RFC 2217 server answers: a refusal or other settings than asked for fail the opening,
// naming the setting.

#include "ComPort/ComPortErrors.h"
#include "ComPort/Rfc2217Session.h"
#include "ComPort/TApdComPort.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/UpdateEngine.h"
#include "delayrelay.h"
#include "hexrecords.h"
#include "modaldriver.h"
#include "serialserver.h"
#include "simdevice.h"
#include "testclocks.h"
#include "testpty.h"

#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <thread>

namespace {

// A clock that moves one millisecond each time the port looks at it: a wait of a few
// ticks takes no real time.
class StepClock : public TTickClock {
public:
    qint64 Milliseconds() const override { return ++Now; }
    qint64 RealMsUntil(qint64) const override { return 0; }
    mutable qint64 Now = 0;
};

// The device's line, reached as the row's kind says: "local" opens the pseudo-terminal
// itself, "rfc2217" and "socket" a ser2net bridge to it.
class LineUnderTest {
public:
    explicit LineUnderTest(const QString& kind) : Kind(kind)
    {
        if (kind == QLatin1String("local")) {
            Target = Pty.Path();
            return;
        }
        if (!SerialServer::Available())
            return;
        if (!Server.Start({{kind, Pty.Path()}}))
            qFatal("ser2net did not start");
        Target = Server.Url();
    }
    bool Usable() const { return !Target.isEmpty(); }
    // Takes the line away as it goes away in the field: the adapter is unplugged, or the
    // server's station stops.
    void Lose()
    {
        if (Kind == QLatin1String("local"))
            Pty.CloseMaster();
        else
            Server.Kill();
    }

    QString Kind;
    TestPty Pty;
    SerialServer Server;
    QString Target; // what the port is opened by
};

// A Telnet session with no connection: what it puts on the connection and the data it
// takes are kept.
struct BareSession {
    QByteArray toServer;
    QByteArray data;
    TRfc2217Session session{[this](const char* b, qint64 n) { toServer.append(b, n); },
                            [this](const char* b, qint64 n) { data.append(b, n); }};
};
using SessionSteps = std::function<void(TRfc2217Session&)>;

} // namespace

Q_DECLARE_METATYPE(SessionSteps)

class TestNetPort : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<LineUnderTest> line;
    std::unique_ptr<TApdComPort> port;

    // A port for the row's kind of line, not yet open; false (the row skipped) without
    // ser2net.
    bool MakeLine()
    {
        QFETCH(QString, kind);
        line = std::make_unique<LineUnderTest>(kind);
        if (!line->Usable())
            return false;
        port = std::make_unique<TApdComPort>();
        port->SetDevice(line->Target);
        return true;
    }
    // The same, opened.
    bool OpenLine()
    {
        if (!MakeLine())
            return false;
        port->SetOpen(true);
        return port->Open();
    }

    static void Kinds(bool withRaw = true)
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("local") << "local";
        QTest::newRow("rfc2217") << "rfc2217";
        if (withRaw)
            QTest::newRow("socket") << "socket";
    }

private slots:
    void cleanup()
    {
        port.reset();
        line.reset();
    }

    void everyByteValuePassesBothWays_data() { Kinds(); }
    void everyByteValuePassesBothWays()
    {
        if (!OpenLine())
            QSKIP("ser2net is not installed");
        // 0xFF is Telnet's IAC; twice over, so that escaping shows on both ends.
        const QByteArray all = AllByteValues() + QByteArray(300, '\xFF') + AllByteValues();
        port->PutString(all);
        QCOMPARE(line->Pty.Receive(all.size()), all);
        line->Pty.Send(all);
        QVERIFY(port->WaitForString(all, 100, true, false));
    }

    void byteAfterTheMatchStays_data() { Kinds(); }
    void byteAfterTheMatchStays()
    {
        if (!OpenLine())
            QSKIP("ser2net is not installed");
        line->Pty.Send("OK\xFF");
        QVERIFY(port->WaitForString("OK", 100, true, true));
        QCOMPARE(port->WaitForChar(100, true), 0xFF); // a checksum may be IAC
    }

    void aWaitThatDoesNotYieldSendsFirst_data() { Kinds(); }
    void aWaitThatDoesNotYieldSendsFirst()
    {
        if (!OpenLine())
            QSKIP("ser2net is not installed");
        TestPty& pty = line->Pty;
        std::thread device([&pty] {
            if (pty.Receive(2, 5000) == "US")
                pty.Send("OK");
        });
        port->PutString("US");
        const bool answered = port->WaitForString("OK", 36, false, true);
        device.join();
        QVERIFY(answered);
    }

    void openingDiscardsWhatCameBefore_data() { Kinds(); }
    void openingDiscardsWhatCameBefore()
    {
        if (!MakeLine())
            QSKIP("ser2net is not installed");
        line->Pty.Send("OK");
        port->SetOpen(true);
        port->SetTickClock(std::make_shared<StepClock>());
        QVERIFY(!port->WaitForString("OK", 2, true, true));
        line->Pty.Send("OK");
        port->SetTickClock(std::make_shared<TSteadyTickClock>());
        QVERIFY(port->WaitForString("OK", 50, true, true));
    }

    void autoOpenOnSend_data() { Kinds(); }
    void autoOpenOnSend()
    {
        if (!MakeLine())
            QSKIP("ser2net is not installed");
        port->PutString("US");
        QVERIFY(port->Open());
        QCOMPARE(line->Pty.Receive(2), QByteArray("US"));
    }

    // What may wait to be sent is 4096 bytes, whatever the line holds beyond the port:
    // a block that does not fit is refused whole.
    void transmitQueueHolds4096Bytes_data() { Kinds(); }
    void transmitQueueHolds4096Bytes()
    {
        if (!OpenLine())
            QSKIP("ser2net is not installed");
        QVERIFY_THROWS_EXCEPTION(EOutputBufferTooSmall, port->PutString(QByteArray(4097, 'x')));
        port->PutString(QByteArray(4095, 'a'));
        port->PutChar('b');
        try {
            port->PutChar('c');
            QFAIL("a 4097th byte was queued");
        } catch (const EOutputBufferTooSmall& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("Output buffer too small for block"));
        }
        QCOMPARE(line->Pty.Receive(4096), QByteArray(4095, 'a') + "b");
        port->PutChar('d'); // the queue has drained
        QCOMPARE(line->Pty.Receive(1), QByteArray("d"));
    }

    // The device reads nothing until everything between it and the port is full (the
    // pseudo-terminal; for a network line also ser2net and both ends of the connection),
    // and then the port's queue: a full line is no lost device, and every byte comes, in
    // order, once the device reads again.
    void aLineThatStopsTakingKeepsTheOrder_data() { Kinds(); }
    void aLineThatStopsTakingKeepsTheOrder()
    {
        if (!OpenLine())
            QSKIP("ser2net is not installed");
        QByteArray accepted;
        bool queueFull = false;
        for (int i = 0; i < 100000 && !queueFull; ++i) {
            const QByteArray chunk(1000, char('A' + i % 26));
            try {
                port->PutString(chunk);
                accepted += chunk;
            } catch (const EOutputBufferTooSmall&) {
                queueFull = true;
            }
            QCoreApplication::processEvents();
        }
        QVERIFY(queueFull);
        QVERIFY(port->Open());
        QCOMPARE(line->Pty.Receive(accepted.size(), 60000), accepted);
    }

    // Received bytes are gathered while the window shows a modal dialog, and a wait that
    // does not run the event loop finds them afterwards.
    void bytesArriveWhileADialogIsOpen_data() { Kinds(); }
    void bytesArriveWhileADialogIsOpen()
    {
        if (!OpenLine())
            QSKIP("ser2net is not installed");
        WhenModalShown<QMessageBox>([this](QMessageBox* box) {
            line->Pty.Send("OK");
            // Closed once the dialog's own event loop has brought the bytes in.
            auto* look = new QTimer(box);
            connect(look, &QTimer::timeout, box, [this, box] {
                if (port->BytesReceived() >= 2)
                    box->accept();
            });
            look->start(5);
            QTimer::singleShot(10000, box, &QMessageBox::accept); // then the wait below fails
        });
        QMessageBox(QMessageBox::Information, "busy", "a modal dialog").exec();
        QVERIFY(port->WaitForString("OK", 0, false, true));
    }

    void closingDropsWhatIsQueued_data() { Kinds(); }
    void closingDropsWhatIsQueued()
    {
        if (!OpenLine())
            QSKIP("ser2net is not installed");
        port->PutString("never sent");
        port->SetOpen(false);
        QVERIFY(!port->Open());
        port->SetOpen(true); // a new connection for a network line
        port->PutString("US");
        QCOMPARE(line->Pty.Receive(2), QByteArray("US"));
    }

    // The line goes away while a wait runs: the wait ends at once, the port is closed,
    // and nothing opens it again within the update, however the update goes on.
    void aLostLineEndsTheWaitAndIsNotOpenedAgain_data() { Kinds(); }
    void aLostLineEndsTheWaitAndIsNotOpenedAgain()
    {
        if (!OpenLine())
            QSKIP("ser2net is not installed");
        QSignalSpy lost(port.get(), &TApdComPort::DeviceLost);
        QSignalSpy opened(port.get(), &TApdComPort::Opened);
        auto clock = std::make_shared<StandStillClock>();
        port->SetTickClock(clock);
        QTimer::singleShot(50, [this] { line->Lose(); });
        QVERIFY(!port->WaitForString("K", 100, true, true));
        QVERIFY2(!clock->Escaped, "the wait did not notice that the line went away");
        QTRY_COMPARE(lost.count(), 1);
        QVERIFY(!port->Open());
        QVERIFY2(port->LossText().startsWith(line->Target + ": "), qPrintable(port->LossText()));

        // Where the server was, one listens again: the update must not connect there.
        QTcpServer again;
        if (line->Kind != QLatin1String("local"))
            QVERIFY(again.listen(QHostAddress::LocalHost, line->Server.At(0).Port));
        port->PutString("image bytes");
        QVERIFY(!port->WaitForString("K", 50, true, true));
        QVERIFY(port->WaitForChar(50, true) < 0);
        QVERIFY(!clock->Escaped);
        QCOMPARE(opened.count(), 0);
        QCOMPARE(lost.count(), 1);
        if (line->Kind != QLatin1String("local"))
            QVERIFY(!again.waitForNewConnection(100));
    }

    // What the device side sees after the opening: the port's settings (for RFC 2217 sent
    // over the network; the bridge starts at 115200 7E1). A raw TCP server sets the line
    // itself, so it has no row.
    void lineSettingsAsTheDeviceSeesThem_data() { Kinds(false); }
    void lineSettingsAsTheDeviceSeesThem()
    {
        if (!OpenLine())
            QSKIP("ser2net is not installed");
        const termios tio = line->Pty.LineSettings();
        QCOMPARE(cfgetospeed(&tio), speed_t(B9600));
        QCOMPARE(cfgetispeed(&tio), speed_t(B9600));
        QCOMPARE(tio.c_cflag & CSIZE, tcflag_t(CS8));
        QVERIFY(!(tio.c_cflag & PARENB));
        QVERIFY(!(tio.c_cflag & CSTOPB));
        QVERIFY(!(tio.c_cflag & CRTSCTS));
        QVERIFY(!(tio.c_iflag & (IXON | IXOFF)));

        // As an operator at the station reads them.
        QProcess stty;
        stty.start("stty", {"-F", line->Pty.Path(), "-a"});
        QVERIFY(stty.waitForFinished(5000));
        const QString said = QString::fromLocal8Bit(stty.readAllStandardOutput());
        QVERIFY2(said.contains("speed 9600 baud"), qPrintable(said));
        const QStringList flags = said.simplified().split(QLatin1Char(' '));
        for (const char* flag : {"cs8", "-parenb", "-cstopb", "-crtscts", "-ixon", "-ixoff"})
            QVERIFY2(flags.contains(QLatin1String(flag)), qPrintable(flag + (": " + said)));
    }

    // The handshake's numbers are the exchange's, whatever the network: its one-tick wait
    // for "OK" holds a round trip of up to 55 ms; beyond that, more "US" go out before the
    // answer comes, and the "OK" is still taken when it comes.
    void handshakeOverALongerRoundTrip_data()
    {
        QTest::addColumn<int>("roundTripMs");
        QTest::newRow("40 ms") << 40;
        // The late "OK" of the first request comes while the second is out: contact all
        // the same. (With more than one answer in flight, from about 110 ms on, contact
        // depends on the gaps between late answers leaving the line a quiet tick: that is
        // bench_roundtrip's to measure, not a rule a loaded machine keeps.)
        QTest::newRow("100 ms") << 100;
    }
    void handshakeOverALongerRoundTrip()
    {
        QFETCH(int, roundTripMs);
        if (!SerialServer::Available())
            QSKIP("ser2net is not installed");
        QTemporaryDir dir;
        WriteHexFile(dir.filePath("firmware.hex"), RandomBytes(0xF700, 3), 0x0200, 0xF700);
        THexFileToInt image;
        image.LoadFile(dir.filePath("firmware.hex").toStdString());
        SimulatedDevice device({});
        SerialServer server;
        QVERIFY(server.Start({{"rfc2217", device.Path()}}));
        DelayRelay relay(server.At(0).Port, roundTripMs / 2);
        TApdComPort port;
        port.SetDevice(QStringLiteral("rfc2217://127.0.0.1:%1").arg(relay.Port()));
        TUpdateObserver quiet;
        TUpdateEngine engine(port, image, quiet);
        QVERIFY(engine.Connect());
    }

    // Of the bytes on the connection still held, only the device's data count as not
    // sent: Telnet's replies and the second byte of an escaped 0xFF are not image bytes.
    void onlyDataCountsAsNotSent_data()
    {
        QTest::addColumn<SessionSteps>("steps");
        QTest::addColumn<QList<int>>("unsent");   // bytes on the connection not yet gone
        QTest::addColumn<QList<int>>("dataLeft"); // data bytes among them
        const auto data = [](const char* bytes) {
            return SessionSteps([bytes](TRfc2217Session& s) { s.SendData(bytes, qint64(qstrlen(bytes))); });
        };
        const auto then = [](SessionSteps a, SessionSteps b) {
            return SessionSteps([a, b](TRfc2217Session& s) { a(s); b(s); });
        };
        // The server says DO TERMINAL-TYPE: the session answers WONT (3 bytes).
        const SessionSteps askedTerminal = [](TRfc2217Session& s) { s.Receive("\xFF\xFD\x18", 3); };
        QTest::newRow("data only") << data("abcd") << QList<int>{0, 1, 4} << QList<int>{0, 1, 4};
        QTest::newRow("a reply behind the data")
            << then(data("abcd"), askedTerminal) << QList<int>{3, 4, 7} << QList<int>{0, 1, 4};
        QTest::newRow("a reply between data")
            << then(then(data("ab"), askedTerminal), data("cd")) << QList<int>{2, 3, 5, 6, 7}
            << QList<int>{2, 2, 2, 3, 4};
        // 0xFF 0xFF goes as IAC IAC IAC IAC.
        QTest::newRow("escaped 0xFF") << data("\xFF\xFF") << QList<int>{0, 1, 2, 3, 4} << QList<int>{0, 1, 1, 2, 2};
        QTest::newRow("a reply only") << askedTerminal << QList<int>{0, 3} << QList<int>{0, 0};
    }
    void onlyDataCountsAsNotSent()
    {
        QFETCH(SessionSteps, steps);
        QFETCH(QList<int>, unsent);
        QFETCH(QList<int>, dataLeft);
        BareSession bare;
        steps(bare.session);
        // From many bytes held to few, as the line sends them.
        for (qsizetype i = unsent.size() - 1; i >= 0; --i)
            QCOMPARE(bare.session.DataNotSent(unsent.at(i)), qint64(dataLeft.at(i)));
    }

    // A subnegotiation longer than the Telnet layer's buffer is a problem of the line,
    // and neither its rest nor what follows it is the device's data.
    void anOverflowingSubnegotiationIsNoData()
    {
        BareSession bare;
        const QByteArray stream = QByteArray("OK") + QByteArray("\xFF\xFA\x2C") + QByteArray(20000, 'K') +
                                  QByteArray("\xFF\xF0") + QByteArray("KK");
        for (qsizetype at = 0; at < stream.size(); at += 1024)
            bare.session.Receive(stream.constData() + at, qMin<qsizetype>(1024, stream.size() - at));
        QCOMPARE(bare.data, QByteArray("OK"));
        QVERIFY2(bare.session.Problem().startsWith("Telnet protocol error"),
                 qPrintable(bare.session.Problem()));
    }

    // A URL of the wrong kind for its server: the message says which one to give.
    void theWrongKindOfServer_data()
    {
        QTest::addColumn<QString>("given");  // the URL's kind
        QTest::addColumn<QString>("served"); // the bridge's
        QTest::addColumn<QString>("said");   // HOST:PORT stands for the server's
        QTest::newRow("socket:// to a Telnet server")
            << "socket" << "rfc2217"
            << "socket://HOST:PORT: the server speaks Telnet \\(it began with IAC "
               "[A-Z]+ [0-9]+\\): it is an RFC 2217 port; give rfc2217://HOST:PORT$";
        QTest::newRow("rfc2217:// to a raw server")
            << "rfc2217" << "socket"
            << "rfc2217://HOST:PORT: no answer to the offer of RFC 2217 \\(COM-PORT-OPTION\\) within 5 s: the "
               "server answered no Telnet; for a raw TCP port give socket://HOST:PORT$";
    }
    void theWrongKindOfServer()
    {
        QFETCH(QString, given);
        QFETCH(QString, served);
        QFETCH(QString, said);
        if (!SerialServer::Available())
            QSKIP("ser2net is not installed");
        TestPty pty;
        SerialServer server;
        QVERIFY(server.Start({{served, pty.Path()}}));
        const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(server.At(0).Port);
        said.replace("HOST:PORT", QRegularExpression::escape(hostPort));
        TApdComPort port;
        port.SetDevice(given + "://" + hostPort);
        QString outcome;
        try {
            port.SetOpen(true);
        } catch (const std::exception& e) {
            outcome = QString::fromUtf8(e.what());
        }
        QVERIFY2(QRegularExpression("^" + said).match(outcome).hasMatch(), qPrintable(outcome));
        QVERIFY(!port.Open());
    }

    // A server that goes away is said as the server, not as the device; so is a line the
    // Telnet layer ended.
    void aServerThatGoesAwayIsNamed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("rfc2217") << "rfc2217";
        QTest::newRow("socket") << "socket";
    }
    void aServerThatGoesAwayIsNamed()
    {
        QFETCH(QString, kind);
        if (!SerialServer::Available())
            QSKIP("ser2net is not installed");
        LineUnderTest line(kind);
        TApdComPort port;
        port.SetDevice(line.Target);
        port.SetOpen(true);
        QVERIFY(port.Open());
        QCOMPARE(port.LineKind(), TLineKind::Network);
        QSignalSpy lost(&port, &TApdComPort::DeviceLost);
        line.Lose();
        QVERIFY(!port.WaitForString("K", 100, true, true));
        QTRY_COMPARE(lost.count(), 1);
        QCOMPARE(port.LossText(), line.Target + ": the connection to the serial server was dropped (The remote host "
                                                "closed the connection): the server stopped or the network failed, "
                                                "not the device");
    }

    // An RFC 2217 server of the test's own, answering each setting as the row says.
    void serverAnswers_data()
    {
        QTest::addColumn<QByteArray>("answers"); // request code -> value sent back; "refuse": DONT
        QTest::addColumn<QString>("said");       // empty: the port opens
        QTest::newRow("as asked, DTR and RTS unanswered") << QByteArray() << QString();
        QTest::newRow("option refused") << QByteArray("refuse")
                                        << "URL: the server refuses RFC 2217 (COM-PORT-OPTION); for a raw TCP port "
                                           "give socket://";
        QTest::newRow("another baud rate") << QByteArray("\x01\x00\x01\xC2\x00", 5)
                                           << "URL: the server set the baud rate to 115200, not 9600";
        QTest::newRow("7 data bits") << QByteArray("\x02\x07", 2) << "URL: the server set 7 data bits, not 8";
        QTest::newRow("even parity") << QByteArray("\x03\x03", 2) << "URL: the server set the parity to even, not none";
        QTest::newRow("2 stop bits") << QByteArray("\x04\x02", 2) << "URL: the server set the stop bits to code 2, not 1";
        QTest::newRow("hardware flow control")
            << QByteArray("\x05\x03", 2) << "URL: the server set hardware flow control, not no flow control";
        QTest::newRow("DTR off") << QByteArray("\x05\x09", 2) << "URL: the server set DTR off, not DTR on";
        QTest::newRow("silent about the baud rate")
            << QByteArray("\x01", 1) << "URL: no answer to SET-BAUDRATE within 5 s";
    }
    void serverAnswers()
    {
        QFETCH(QByteArray, answers);
        QFETCH(QString, said);
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        const QString url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(server.serverPort());
        said.replace("URL", url);
        QByteArray heard;
        connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket* client = server.nextPendingConnection();
            if (answers != "refuse")
                client->write("\xFF\xFD\x2C"); // DO COM-PORT-OPTION before being asked, as ser2net does
            connect(client, &QIODevice::readyRead, client, [&, client] {
                heard += client->readAll();
                if (answers == "refuse" && heard.contains("\xFF\xFB\x2C")) // WILL COM-PORT-OPTION
                    client->write("\xFF\xFE\x2C");                       // DONT
                // Each complete IAC SB 44 CODE VALUE IAC SE is answered with CODE + 100.
                for (qsizetype start; (start = heard.indexOf("\xFF\xFA\x2C")) >= 0;) {
                    const qsizetype end = heard.indexOf("\xFF\xF0", start);
                    if (end < 0)
                        break;
                    QByteArray request = heard.mid(start + 3, end - start - 3);
                    heard.remove(0, end + 2);
                    const char code = request.at(0);
                    const bool modemLine = code == 5 && (request.at(1) >= 8); // DTR, RTS
                    QByteArray answer = request;
                    if (!answers.isEmpty() && answers.at(0) == code &&
                        (code != 5 || (answers.at(1) >= 8) == modemLine))
                        answer = answers;
                    if (answer.size() == 1 || (modemLine && answer == request))
                        continue; // no answer at all (a server behind a pseudo-terminal: DTR, RTS)
                    answer[0] = char(answer.at(0) + 100);
                    client->write("\xFF\xFA\x2C" + answer + "\xFF\xF0");
                }
            });
        });
        TApdComPort port;
        port.SetDevice(url);
        QString outcome;
        try {
            port.SetOpen(true);
        } catch (const std::exception& e) {
            outcome = QString::fromUtf8(e.what());
        }
        QCOMPARE(outcome, said);
        QCOMPARE(port.Open(), said.isEmpty());
    }
};

QTEST_MAIN(TestNetPort)
#include "tst_netport.moc"
