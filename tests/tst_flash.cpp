// belvoran-flash end to end: the real program, run as a process, against simulated
// devices on pseudo-terminals.

#include "completelog.h"
#include "firmware.h"
#include "flashprocess.h"
#include "machinewatch.h"
#include "receivedupdate.h"
#include "simdevice.h"
#include "stoppedflash.h"

#include "ComPort/SerialLock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSerialPort>
#include <QStandardPaths>
#include <QtTest>
#include <csignal>
#include <functional>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int Blocks = BelvoranProtocol::BlockCount;

// The terminal that `pid` runs on (its master side) takes a new size, and the program is
// told, as a terminal emulator does.
void ResizeTerminal(int master, qint64 pid, int columns, int rows)
{
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(master, TIOCSWINSZ, &size);
    ::kill(static_cast<pid_t>(pid), SIGWINCH);
}

// A log line without the time that --timestamps puts before it.
QString WithoutTimestamp(const QString& line)
{
    static const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ");
    return QString(line).remove(stamp);
}

QStringList WithoutTimestamps(const QStringList& lines)
{
    QStringList plain;
    for (const QString& line : lines)
        plain << WithoutTimestamp(line);
    return plain;
}

// Runs the program with its standard output on a pseudo-terminal of the given size, and
// returns everything written there, and the exit status. `during` is called with the
// program's process id, the terminal's master side and what was written so far, while
// the program runs.
// Colour is left out (NO_COLOR) unless asked for.
QByteArray RunOnTerminal(const QStringList& args, int columns, int rows, int& status,
                         const std::function<void(qint64, int, const QByteArray&)>& during = {}, bool colour = false)
{
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        qFatal("openpty failed");
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    QProcess process;
    process.setProgram(QStringLiteral(BELVORAN_FLASH));
    process.setArguments(args);
    process.setChildProcessModifier([slave] { ::dup2(slave, STDOUT_FILENO); });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("NO_COLOR"));
    if (!colour)
        env.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
    process.setProcessEnvironment(env);
    process.start();
    if (!process.waitForStarted(5000))
        qFatal("belvoran-flash did not start");
    QByteArray screen;
    const auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(master, buffer, sizeof buffer)) > 0)
            screen.append(buffer, n);
    };
    while (!process.waitForFinished(20)) {
        drain();
        if (during)
            during(process.processId(), master, screen);
    }
    ::close(slave); // the program's copy is gone too: what is left can be read to the end
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            break;
        const qsizetype before = screen.size();
        drain();
        if (screen.size() == before)
            break;
    }
    ::close(master);
    status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return screen;
}

QList<QJsonObject> JsonReports(const QByteArray& out)
{
    QList<QJsonObject> reports;
    for (const QString& line : Finished::Lines(out)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            qWarning("not a JSON object: %s", qPrintable(line));
        reports << doc.object();
    }
    return reports;
}

// Text as a terminal would show it, without the cursor movements.
QString WithoutEscapes(QString text) { return text.remove(QRegularExpression("\x1b\\[[0-9;]*[A-Za-z]")); }

// The reports in a --log file.
QList<QJsonObject> LoggedReports(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? JsonReports(f.readAll()) : QList<QJsonObject>();
}

// The device's --stop-pid-file: the program it is to stop.
bool WritePid(const QString& path, qint64 pid)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(QByteArray::number(pid)) > 0;
}

// A simulated device at the line's pace (9600 baud), as a stopped program's line.
class DeviceAtTheLinePace : public StoppedFlashLine {
public:
    explicit DeviceAtTheLinePace(const QStringList& device) : Device(QStringList(device) << "--baud" << "9600") {}
    QString Port() const override { return Device.Path(); }
    QByteArray Received() override { return Device.Received(); }

private:
    SimulatedDevice Device;
};

} // namespace

class TestFlash : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    Firmware firmware;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        firmware = MakeFirmware(dir.filePath("firmware.hex"), -1, 7);
    }

    // One row per exit status and message. The devices' faults come from the simulated
    // device; a device that never answers would take 110 s, so its row runs the tick clock
    // fast. Each row says what the device must have received, exactly.
    void exitStatus_data()
    {
        QTest::addColumn<QStringList>("deviceOptions"); // empty: no device
        QTest::addColumn<bool>("held");                 // another program holds the device
        QTest::addColumn<QStringList>("args");          // PORT stands for the device's path
        QTest::addColumn<qint64>("tickSpeedup");
        QTest::addColumn<int>("status");
        // The last line of the errors, or of the output when there are none; PORT: the device's path.
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<QByteArray>("received");

        const QString file = firmware.path;
        const QStringList ok{"--port", "PORT", file};
        const QString usage = "       belvoran-flash --list-ports | --help | --version";
        // What the device received, with the least handshake requests (SameUpdate).
        const QByteArray whole = LeastUpdate(firmware.sent);
        // Blocks 4 to 100 went out; the device answered none from block 100 on.
        const QByteArray upToBlock100 = LeastUpdate(firmware.sent.left((100 - 4 + 1) * 128));
        const QStringList good{"--reply-at", "1"};
        QTest::newRow("every device ok") << good << false << ok << qint64(1) << 0 << "Prüfsumme OK" << whole;
        // Its second "OK" is no acknowledgement: the device's own checksum decides.
        QTest::newRow("device answers the handshake twice") << QStringList{"--reply", "OKOK"} << false << ok << qint64(1)
                                                            << 0 << "Prüfsumme OK" << whole;
        QTest::newRow("usage: unknown option") << good << false << QStringList{"--port", "PORT", "--fast", file}
                                               << qint64(1) << 2 << usage << QByteArray();
        QTest::newRow("usage: no file") << good << false << QStringList{"--port", "PORT"} << qint64(1) << 2 << usage
                                        << QByteArray();
        QTest::newRow("usage: no port") << QStringList() << false << QStringList{file} << qint64(1) << 2 << usage
                                        << QByteArray();
        QTest::newRow("usage: not a port") << QStringList() << false << QStringList{"--port", "COM0", file} << qint64(1)
                                           << 2 << usage << QByteArray();
        QTest::newRow("usage: COM51") << QStringList() << false << QStringList{"--port", "COM51", file} << qint64(1) << 2
                                      << usage << QByteArray();
        QTest::newRow("usage: one device twice") << good << false << QStringList{"--port", "PORT", "--port", "PORT", file}
                                                 << qint64(1) << 2 << usage << QByteArray();
        QTest::newRow("usage: a station's bare pattern") << QStringList() << false
                                                         << QStringList{"--station", "--port", "ttyUSB*", file}
                                                         << qint64(1) << 2 << usage << QByteArray();
        QTest::newRow("usage: --connect-timeout 0") << good << false
                                                    << QStringList{"--connect-timeout", "0", "--port", "PORT", file}
                                                    << qint64(1) << 2 << usage << QByteArray();
        QTest::newRow("file refused") << good << false << QStringList{"--port", "PORT", dir.filePath("bad.hex")}
                                      << qint64(1) << 3
                                      << "belvoran-flash: Bad checksum in line 2 of " + dir.filePath("bad.hex")
                                      << QByteArray();
        QTest::newRow("file missing") << good << false << QStringList{"--port", "PORT", dir.filePath("none.hex")}
                                      << qint64(1) << 3
                                      << "belvoran-flash: Cannot open file " + dir.filePath("none.hex") + ": No such file or directory"
                                      << QByteArray();
        // A missing port names the port, the path tried, what to do and where the ports
        // are listed.
        const QString plugIn = "; plug the device's adapter in, or choose another port (belvoran-flash --list-ports "
                               "shows the ports there are)";
        QTest::newRow("port missing") << QStringList() << false << QStringList{"--port", dir.filePath("no-such-tty"), file}
                                      << qint64(1) << 4
                                      << QStringLiteral("belvoran-flash: no such serial device %1 (tried for %1)")
                                                 .arg(dir.filePath("no-such-tty")) + plugIn
                                      << QByteArray();
        QTest::newRow("-pCOM19, missing") << QStringList() << false << QStringList{"-pCOM19", file} << qint64(1) << 4
                                          << "belvoran-flash: no such serial device /dev/ttyUSB8 (tried for COM19)" + plugIn
                                          << QByteArray();
        QTest::newRow("--port=COM19, missing") << QStringList() << false << QStringList{"--port=COM19", file} << qint64(1)
                                               << 4
                                               << "belvoran-flash: no such serial device /dev/ttyUSB8 (tried for COM19)" + plugIn
                                               << QByteArray();
        // The port, its holder and which program to close.
        QTest::newRow("port held by another program")
            << good << true << ok << qint64(1) << 4
            << QStringLiteral("belvoran-flash: PORT: ie_Open - device already open (held by PID %1, tst_flash); close "
                              "tst_flash (PID %1), or choose another port")
                   .arg(QCoreApplication::applicationPid())
            << QByteArray();
        // Data where the device never receives it: refused before a byte is sent, with
        // the range, the count and what to do.
        QTest::newRow("code linked at 0x0000")
            << good << false << QStringList{"--port", "PORT", dir.filePath("at-zero.hex")} << qint64(1) << 3
            << "belvoran-flash: " + dir.filePath("at-zero.hex") +
                   ": 512 bytes of the file lie outside 0x0200-0xF6FF and are not sent: 0x0000-0x01FF; the firmware "
                   "must be linked at 0x0200 (sdcc --code-loc 0x0200), or pass --allow-outside to send the image "
                   "without them"
            << QByteArray();
        QTest::newRow("data above 0xF6FF")
            << good << false << QStringList{"--port", "PORT", dir.filePath("above.hex")} << qint64(1) << 3
            << "belvoran-flash: " + dir.filePath("above.hex") +
                   ": 16 bytes of the file lie outside 0x0200-0xF6FF and are not sent: 0xFFF0-0xFFFF; keep the "
                   "firmware's code and data below 0xF700, or pass --allow-outside to send the image without them"
            << QByteArray();
        QTest::newRow("code at 0x0000, --allow-outside")
            << good << false << QStringList{"--allow-outside", "--port", "PORT", dir.filePath("at-zero.hex")} << qint64(1)
            << 0 << "Prüfsumme OK" << whole;
        // After the window's line, what to check.
        QTest::newRow("no contact") << QStringList{"--reply-at", "0"} << false << ok << qint64(100) << 5
                                    << "no answer; check the device's power, its cable and the port"
                                    << QByteArray("US").repeated(1000);
        // It takes the requests for image bytes: told within its block's 64 requests, and
        // the operator is told to reset it.
        QTest::newRow("device still in an earlier update")
            << QStringList{"--in-update", "1000"} << false << ok << qint64(2) << 5
            << "The device is still in an earlier update: it takes the requests for image data. Reset the "
               "device (switch it off and on), then start the update again"
            << QByteArray("US").repeated(64);
        // After the log's "Sektor 101 FEHLER", what to do.
        QTest::newRow("block not acknowledged") << QStringList{"--no-ack-after", "100"} << false << ok << qint64(1) << 6
                                                << "reset the device (switch it off and on), then flash it again"
                                                << upToBlock100;
        // Unplugged after block 100: not a missing acknowledgement, an outcome of its own.
        QTest::newRow("device went away") << QStringList{"--vanish-after", "100"} << false << ok << qint64(1) << 9
                                          << "device went away after block 97 of 490 was sent: PORT: unplugged or hung "
                                             "up; plug the device back in, then flash it again"
                                          << upToBlock100;
        const QString reset = QStringLiteral("; reset the device (switch it off and on), then flash it again");
        QTest::newRow("checksum wrong") << QStringList{"--checksum-offset", "1"} << false << ok << qint64(1) << 7
                                        << QStringLiteral("Prüfsumme Fehler: the device sent %1, the sum is %2")
                                                   .arg((firmware.sum + 1) & 0xFF)
                                                   .arg(firmware.sum) + reset
                                        << whole;
        // Only one byte may answer the last block: a stray "K" before the checksum spoils
        // it, and the report says what came.
        QTest::newRow("a K before a wrong checksum")
            << QStringList{"--before-checksum", "K", "--checksum-offset", "1"} << false << ok << qint64(1) << 7
            << QStringLiteral("Prüfsumme Fehler: the device sent 75 and then %1, the sum is %2")
                       .arg((firmware.sum + 1) & 0xFF)
                       .arg(firmware.sum) + reset
            << whole;
        QTest::newRow("checksum missing") << QStringList{"--no-checksum"} << false << ok << qint64(1) << 7
                                          << QStringLiteral("Prüfsumme Fehler: no checksum came, the sum is %1").arg(firmware.sum) + reset
                                          << whole;
    }

    void exitStatus()
    {
        QFETCH(QStringList, deviceOptions);
        QFETCH(bool, held);
        QFETCH(QStringList, args);
        QFETCH(qint64, tickSpeedup);
        QFETCH(int, status);
        QFETCH(QString, lastLine);
        QFETCH(QByteArray, received);

        {
            QFile bad(dir.filePath("bad.hex"));
            QVERIFY(bad.open(QIODevice::WriteOnly));
            bad.write(HexRecord(0x0200, 0, Bytes({1, 2, 3})) + "\n:03021000010203E0\n" + EndOfFile() + "\n");
        }
        // The test's firmware with start-up code at 0x0000-0x01FF (sdcc's default place),
        // and with it and data at the top of the memory.
        QFile whole(firmware.path);
        QVERIFY(whole.open(QIODevice::ReadOnly));
        const QByteArray records = whole.readAll();
        QByteArray startUp;
        for (int a = 0; a < 0x200; a += 16)
            startUp += HexRecord(a, 0, QByteArray(16, '\x02')) + "\n";
        for (const auto& [name, content] : {std::pair{"at-zero.hex", startUp + records},
                                            std::pair{"above.hex", HexRecord(0xFFF0, 0, QByteArray(16, '\0')) + "\n" + records}}) {
            QFile outside(dir.filePath(name));
            QVERIFY(outside.open(QIODevice::WriteOnly));
            outside.write(content);
        }
        std::unique_ptr<SimulatedDevice> device;
        QSerialPort holder; // another program that holds the device
        if (!deviceOptions.isEmpty()) {
            device = std::make_unique<SimulatedDevice>(deviceOptions);
            args.replaceInStrings(QRegularExpression("^PORT$"), device->Path());
            lastLine.replace(QRegularExpression("\\bPORT\\b"), device->Path());
            if (held) {
                holder.setPortName(device->Path());
                QVERIFY(holder.open(QIODevice::ReadWrite));
            }
        }

        const Finished f = RunFlash(args, tickSpeedup);
        QCOMPARE(f.status, status);
        const QStringList lines = f.ErrLines().isEmpty() ? f.OutLines() : f.ErrLines();
        QVERIFY2(!lines.isEmpty(), "the program said nothing");
        QCOMPARE(lines.last(), lastLine);

        if (!device)
            return;
        const QByteArray got = device->ReceivedSoFar();
        if (tickSpeedup > 1) {
            // On the sped-up clock the program closes the port a fraction of a millisecond
            // after its last request, and closing drops what the device had not read yet:
            // it got the first requests, whole. (tst_engine counts them exactly, with the
            // port still open.)
            QVERIFY2(received.startsWith(got) && got.size() % 2 == 0, got.right(40).constData());
            return;
        }
        QVERIFY2(SameUpdate(got, received), Outline(got).constData());
    }

    // --connect-timeout: a silent device is given up after the seconds given, not after
    // 1000 tries. Each try waits at least one tick (55 ms), so one second allows 19.
    void connectTimeout()
    {
        SimulatedDevice silent({"--reply-at", "0"});
        const Finished f = RunFlash({"--connect-timeout", "1", "-p", silent.Path(), firmware.path});
        QCOMPARE(f.status, 5);
        QCOMPARE(f.OutLines().mid(f.OutLines().size() - 2),
                 (QStringList{"TimeOut, keine Verbindung", "no answer; check the device's power, its cable and the port"}));
        QTRY_VERIFY(silent.Received().size() >= 2);
        const QByteArray got = silent.Received();
        QVERIFY2(got.size() <= 2 * 19, got.constData());
        QCOMPARE(got, QByteArray("US").repeated(got.size() / 2));
    }

    // A refused file still gives a pipeline one report per device; nothing is sent.
    void jsonReportsOfARefusedFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message"); // FILE: the file's path
        QTest::addColumn<QString>("nextStep"); // empty: none
        QTest::addColumn<QJsonArray>("notSent");
        QTest::newRow("unreadable") << QByteArray(":03021000010203E0\n") << "Bad checksum in line 1 of FILE" << QString()
                                    << QJsonArray();
        QTest::newRow("code linked at 0x0000")
            << HexRecord(0x0000, 0, Bytes({0x02, 0x02, 0x00})) + "\n" + HexRecord(0x0200, 0, Bytes({1})) + "\n" + EndOfFile()
            << "FILE: 3 bytes of the file lie outside 0x0200-0xF6FF and are not sent: 0x0000-0x0002"
            << "the firmware must be linked at 0x0200 (sdcc --code-loc 0x0200), or pass --allow-outside to send the "
               "image without them"
            << QJsonArray{QJsonObject{{"first", 0}, {"last", 2}, {"bytes", 3}}};
    }
    void jsonReportsOfARefusedFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        QFETCH(QString, nextStep);
        QFETCH(QJsonArray, notSent);
        SimulatedDevice a({});
        const QString bad = dir.filePath("refused.hex");
        {
            QFile f(bad);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        }
        message.replace("FILE", bad);
        const Finished f = RunFlash({"--json", "-p", a.Path(), "-p", "COM19", bad});
        QCOMPARE(f.status, 3);
        const QList<QJsonObject> reports = JsonReports(f.out);
        QCOMPARE(reports.size(), 2);
        QCOMPARE(reports[0].value("port").toString(), a.Path());
        QCOMPARE(reports[1].value("port").toString(), QStringLiteral("COM19"));
        for (const QJsonObject& r : reports) {
            QCOMPARE(r.value("outcome").toString(), QStringLiteral("file-refused"));
            QCOMPARE(r.value("status").toInt(), 3);
            QCOMPARE(r.value("message").toString(), message);
            QCOMPARE(r.value("next_step").toString(), nextStep);
            QCOMPARE(r.value("not_sent").toArray(), notSent);
            QCOMPARE(r.value("blocks_sent").toInt(-1), 0);
        }
        QCOMPARE(f.ErrLines(), QStringList{"belvoran-flash: " + message + (nextStep.isEmpty() ? QString() : "; " + nextStep)});
        QCOMPARE(a.ReceivedSoFar(), QByteArray()); // also what would still be on its way
    }

    // Not on a terminal, with --verbose: exactly the window's log, after the line that says
    // what was loaded.
    void logLinesWhenNotOnATerminal()
    {
        SimulatedDevice device({});
        const Finished f = RunFlash({"--verbose", "--port", device.Path(), firmware.path});
        QCOMPARE(f.status, 0);
        const QStringList lines = f.OutLines();
        QVERIFY(!lines.isEmpty());
        // The file leaves 0xF000..0xF6FF to the erased image.
        QCOMPARE(lines.first(), QStringLiteral("Loaded %1: 60928 of the 62720 bytes sent (0x0200-0xF6FF) come from the "
                                               "file (0x0200-0xEFFF), sum %2")
                                    .arg(firmware.path)
                                    .arg(firmware.sum));
        QCOMPARE(lines.mid(1), CompleteLog(firmware.sum));
        QVERIFY(!f.out.contains('\x1b'));
        QCOMPARE(f.err, QByteArray());
    }

    // In a pipe without --verbose: the contact, a line at every 10 %, the sum and the
    // verdict (and after a failure what to do), for each of several devices (14 lines
    // each, not 493); the reports the same.
    void briefLogInAPipe()
    {
        SimulatedDevice a({});
        SimulatedDevice b({"--no-ack-after", "200"});
        const QString log = dir.filePath("brief.jsonl");
        QFile::remove(log);
        const Finished f = RunFlash({"--no-timestamps", "--log", log, "-p", a.Path(), "-p", b.Path(), firmware.path});
        QCOMPARE(f.status, 6);
        const QStringList lines = f.OutLines();
        const auto own = [&](const SimulatedDevice& d) { return lines.filter(QRegularExpression("^" + QRegularExpression::escape(d.Path() + ": "))); };
        QStringList progress;
        for (int tenth = 1; tenth <= 9; ++tenth) {
            const int done = (tenth * 490 + 9) / 10;
            progress << QStringLiteral("%1 of 490 blocks acknowledged (%2%)").arg(done).arg(done * 100 / 490);
        }
        const auto prefixed = [](const QString& prefix, const QStringList& list) {
            QStringList out;
            for (const QString& line : list)
                out << prefix + line;
            return out;
        };
        QCOMPARE(own(a), prefixed(a.Path() + ": ", QStringList{"Verbindungsaufnahme", "Verbindung mit Belvoran"} + progress +
                                                   QStringList{QString::number(firmware.sum), "Prüfsumme OK"}));
        QCOMPARE(own(b), prefixed(b.Path() + ": ", QStringList{"Verbindungsaufnahme", "Verbindung mit Belvoran"} +
                                                   progress.mid(0, 4) +
                                                   QStringList{"Sektor 201 FEHLER", "reset the device (switch it off and "
                                                                                    "on), then flash it again"}));
        QCOMPARE(lines.filter(QRegularExpression("Sektor \\d+ OK")).size(), 0);
        QVERIFY2(ReceivedUpdates(a.Received(), {firmware.sent}), Outline(a.Received()).constData());
        const QList<QJsonObject> reports = LoggedReports(log);
        QCOMPARE(reports.size(), 2);
        for (const QJsonObject& r : reports)
            QCOMPARE(r.value("outcome").toString(), QString(r.value("port").toString() == a.Path() ? "checksum-ok" : "block-not-acknowledged"));
    }

    // The loaded line counts only what the file wrote, and its span.
    void loadedLineOfAPartialFile()
    {
        SimulatedDevice device({});
        const QString path = dir.filePath("partial.hex");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(HexRecord(0x0180, 0, QByteArray(0x80, '\x01')) + "\n"); // 0x0180..0x01FF is not sent
            f.write(HexRecord(0x0300, 0, QByteArray(0x10, '\x02')) + "\n");
            f.write(HexRecord(0x8000, 0, Bytes({0x03})) + "\n");
            f.write(EndOfFile() + "\n");
        }
        // Refused without --allow-outside (the row "code linked at 0x0000" of exitStatus).
        const Finished f = RunFlash({"--allow-outside", "--port", device.Path(), path});
        QCOMPARE(f.status, 0);
        const int sum = (0x10 * 2 + 3 + (62720 - 17) * 0xFF) & 0xFF;
        QCOMPARE(f.OutLines().value(0), QStringLiteral("Loaded %1: 17 of the 62720 bytes sent (0x0200-0xF6FF) come from "
                                                       "the file (0x0300-0x8000), sum %2; 128 bytes of the file lie outside "
                                                       "0x0200-0xF6FF and are not sent: 0x0180-0x01FF")
                                            .arg(path)
                                            .arg(sum));
        QCOMPARE(f.OutLines().value(f.OutLines().size() - 2), QString::number(sum));
        // The same in the report, as numbers.
        const Finished json = RunFlash({"--json", "--quiet", "--allow-outside", "--port", device.Path(), path});
        QCOMPARE(json.status, 0);
        const QJsonArray notSent{QJsonObject{{"first", 0x0180}, {"last", 0x01FF}, {"bytes", 128}}};
        QCOMPARE(JsonReports(json.out).value(0).value("not_sent").toArray(), notSent);
    }

    // --json: one object per device on standard output, one per line; the log goes to
    // standard error. A port named by a link reports the device behind it.
    void jsonReports()
    {
        SimulatedDevice good({}, dir.filePath("by-id-good"));
        SimulatedDevice bad({"--checksum-byte", QString::number((firmware.sum + 1) & 0xFF)});
        const QString link = dir.filePath("by-id-good");
        const Finished f = RunFlash({"--json", "--port", link, "-p", bad.Path(), firmware.path});
        QCOMPARE(f.status, 7);
        const QList<QJsonObject> reports = JsonReports(f.out);
        QCOMPARE(reports.size(), 2);
        QJsonObject byPort[2];
        for (const QJsonObject& r : reports)
            byPort[r.value("port").toString() == link ? 0 : 1] = r;

        const QJsonObject& ok = byPort[0];
        QCOMPARE(ok.value("port").toString(), link);
        QCOMPARE(ok.value("device").toString(), QFileInfo(good.Path()).canonicalFilePath());
        QCOMPARE(ok.value("file").toString(), firmware.path);
        QCOMPARE(ok.value("sum").toInt(-1), firmware.sum);
        QCOMPARE(ok.value("outcome").toString(), QStringLiteral("checksum-ok"));
        QCOMPARE(ok.value("status").toInt(-1), 0);
        QCOMPARE(ok.value("blocks_acknowledged").toInt(-1), 489);
        QCOMPARE(ok.value("blocks_sent").toInt(-1), 490);
        QVERIFY(ok.value("not_sent").isArray() && ok.value("not_sent").toArray().isEmpty());
        QVERIFY(ok.value("seconds").toDouble(-1) > 0);
        QCOMPARE(ok.value("version").toString(), QStringLiteral(BELVORAN_VERSION));
        QFile hexFile(firmware.path);
        QVERIFY(hexFile.open(QIODevice::ReadOnly));
        QCOMPARE(ok.value("file_sha256").toString(),
                 QString::fromLatin1(QCryptographicHash::hash(hexFile.readAll(), QCryptographicHash::Sha256).toHex()));
        const QDateTime started = QDateTime::fromString(ok.value("started").toString(), Qt::ISODateWithMs);
        QVERIFY(started.isValid());
        QCOMPARE(started.timeSpec(), Qt::UTC);
        QVERIFY(qAbs(started.secsTo(QDateTime::currentDateTimeUtc())) < 600);

        const QJsonObject& wrong = byPort[1];
        QCOMPARE(wrong.value("port").toString(), bad.Path());
        QCOMPARE(wrong.value("outcome").toString(), QStringLiteral("checksum-wrong"));
        QCOMPARE(wrong.value("status").toInt(-1), 7);
        QCOMPARE(wrong.value("sum").toInt(-1), firmware.sum);
        QCOMPARE(wrong.value("received_checksum").toInt(-1), (firmware.sum + 1) & 0xFF);
        // What to do, from the table every view takes it from; none for the good one.
        QCOMPARE(wrong.value("next_step").toString(), QStringLiteral("reset the device (switch it off and on), then flash it again"));
        QVERIFY(!ok.contains("next_step"));

        // The log, prefixed with the ports, is on standard error.
        QVERIFY(WithoutTimestamps(f.ErrLines()).contains(link + ": Prüfsumme OK"));
        QVERIFY(WithoutTimestamps(f.ErrLines()).contains(bad.Path() + ": Prüfsumme Fehler"));
    }

    void jsonReportOfAPortNotOpened()
    {
        const QString missing = dir.filePath("gone");
        const Finished f = RunFlash({"--json", "--quiet", "--port", missing, firmware.path});
        QCOMPARE(f.status, 4);
        const QList<QJsonObject> reports = JsonReports(f.out);
        QCOMPARE(reports.size(), 1);
        const QString message = QStringLiteral("no such serial device %1 (tried for %1)").arg(missing);
        const QString step = "plug the device's adapter in, or choose another port (belvoran-flash --list-ports shows "
                             "the ports there are)";
        QCOMPARE(reports[0].value("outcome").toString(), QStringLiteral("port-not-opened"));
        QCOMPARE(reports[0].value("message").toString(), message);
        QCOMPARE(reports[0].value("next_step").toString(), step);
        QCOMPARE(reports[0].value("device").toString(), missing); // the path tried
        QVERIFY(reports[0].value("sum").isNull());
        QCOMPARE(f.ErrLines(), QStringList{"belvoran-flash: " + missing + ": " + message + "; " + step});
    }

    // On a terminal: a live line per device, redrawn in place, ending in its verdict;
    // none of the log lines.
    void progressLinesOnATerminal()
    {
        SimulatedDevice good({});
        // Named as udev names adapters: longer than the line has room for.
        const QString byId = dir.filePath("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
        SimulatedDevice failing({"--no-ack-after", "50"}, byId);
        int status = -1;
        const QByteArray screen = RunOnTerminal({"-p", good.Path(), "-p", byId, firmware.path}, 80, 24, status);

        QCOMPARE(status, 6);
        QVERIFY(screen.contains("\x1b[2A")); // back up to the first of the two lines
        QVERIFY(screen.contains("\x1b[J"));
        const QString text = QString::fromUtf8(screen);
        QVERIFY(text.contains("Prüfsumme OK"));
        // Blocks 4 to 49 acknowledged, block 50 (the 47th) not; the name keeps its end,
        // and the verdict says which block and the log's sector.
        QVERIFY(text.contains(QRegularExpression("…[^ ]*-if00-port0 +block  47 of 490   9%")));
        QVERIFY(text.contains("block 47 of 490 not acknowledged (Sektor 051 FEHLER)"));
        QVERIFY(!text.contains("Sektor 005 OK"));
        // Every progress line fits the terminal: longer ones would wrap, and the cursor
        // lose them. (The line of what was loaded comes before them and may wrap.)
        const QString rows = text.mid(text.indexOf('\x1b'), text.indexOf("Summary:") - text.indexOf('\x1b'));
        for (const QString& piece : WithoutEscapes(rows).split(QRegularExpression("[\r\n]")))
            QVERIFY2(piece.size() < 80, qPrintable(piece));
    }

    // One device failing on a terminal: its row keeps to the verdict, and what to do
    // follows it once the run is over.
    void nextStepOnATerminal()
    {
        SimulatedDevice bad({"--checksum-offset", "1"});
        int status = -1;
        const QString text = QString::fromUtf8(RunOnTerminal({"-p", bad.Path(), firmware.path}, 120, 24, status));
        QCOMPARE(status, 7);
        QStringList lines = WithoutEscapes(text).split(QRegularExpression("[\r\n]+"));
        lines.removeAll(QString());
        QVERIFY2(lines.size() >= 2, qPrintable(text));
        QCOMPARE(lines.last(), QStringLiteral("reset the device (switch it off and on), then flash it again"));
        QVERIFY2(lines[lines.size() - 2].startsWith(bad.Path() + "  ") &&
                     lines[lines.size() - 2].endsWith(QStringLiteral("Prüfsumme Fehler: the device sent %1, the sum is %2")
                                                           .arg((firmware.sum + 1) & 0xFF)
                                                           .arg(firmware.sum)),
                 qPrintable(lines[lines.size() - 2]));
    }

    // The terminal narrowed from 80 to 40 columns in the middle (SIGWINCH): the rows drawn
    // after it fit the new width.
    void terminalResized()
    {
        SimulatedDevice slow({"--delay", "4"});
        qsizetype resizedAt = -1;
        int status = -1;
        const QString text = QString::fromUtf8(RunOnTerminal(
            {"-p", slow.Path(), firmware.path}, 80, 24, status, [&](qint64 pid, int master, const QByteArray& screen) {
                if (resizedAt >= 0 || !screen.contains(" left"))
                    return;
                resizedAt = screen.size();
                ResizeTerminal(master, pid, 40, 24);
            }));
        QCOMPARE(status, 0);
        QVERIFY(resizedAt > 0);
        const QString before = QString::fromUtf8(text.toUtf8().left(resizedAt));
        QVERIFY(before.contains(" left")); // at 80 columns there was room for the times
        const QString after = QString::fromUtf8(text.toUtf8().mid(resizedAt));
        QVERIFY(after.contains("Prüfsumme OK"));
        // The first redraw after the signal may still be on its way at the old width.
        const QString redrawn = after.mid(after.indexOf("\x1b[J", after.indexOf("\x1b[J") + 1));
        for (const QString& row : WithoutEscapes(redrawn).split(QRegularExpression("[\r\n]")))
            QVERIFY2(row.size() < 40, qPrintable(row));
    }

    // 40 columns and 4 rows, six devices, one with a wrong checksum: the rows fit the
    // width, the verdicts become lines of their own, and the failure's verdict is on the
    // screen whole.
    void smallTerminalManyDevices()
    {
        std::vector<std::unique_ptr<SimulatedDevice>> devices;
        QStringList args;
        for (int i = 0; i < 6; ++i) {
            devices.push_back(std::make_unique<SimulatedDevice>(i == 3 ? QStringList{"--checksum-offset", "1"} : QStringList{}));
            args << "-p" << devices.back()->Path();
        }
        args << firmware.path;
        int status = -1;
        const QString text = QString::fromUtf8(RunOnTerminal(args, 40, 4, status));
        QCOMPARE(status, 7);
        // Each verdict, as a line of its own ("PORT: verdict") or at the end of its row
        // ("PORT  verdict") once the rest have room.
        const auto verdictShown = [&](int i, const QString& verdict) {
            return text.contains(QRegularExpression(QRegularExpression::escape(devices[i]->Path()) + "(: | {2,})" +
                                                    QRegularExpression::escape(verdict)));
        };
        const QString wrong = QStringLiteral("Prüfsumme Fehler: the device sent %1, the sum is %2")
                                  .arg((firmware.sum + 1) & 0xFF)
                                  .arg(firmware.sum);
        QVERIFY2(verdictShown(3, wrong), qPrintable(text.right(600)));
        for (int i = 0; i < 6; ++i)
            if (i != 3)
                QVERIFY2(verdictShown(i, "Prüfsumme OK"), qPrintable(devices[i]->Path()));
        // The live rows, redrawn after each "clear to the end", fit 40 columns; only the
        // failure's verdict is longer, and wraps whole.
        const QStringList redraws = text.mid(text.indexOf('\x1b')).split("\x1b[J");
        for (const QString& redraw : redraws)
            for (const QString& row : WithoutEscapes(redraw).split(QRegularExpression("[\r\n]")))
                if (!row.contains(wrong) && !row.startsWith("Summary") && !row.startsWith("  /") &&
                    !row.startsWith("6 devices"))
                    QVERIFY2(row.size() < 40, qPrintable(row));
        QVERIFY(text.contains("6 devices: 5 OK, 1 checksum wrong"));
    }

    // Not on a terminal with several devices, each line starts with the time (UTC);
    // --no-timestamps leaves it out, --timestamps puts it in for one device too.
    void timestamps_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("devices");
        QTest::addColumn<bool>("stamped");
        QTest::newRow("two devices") << QStringList{} << 2 << true;
        QTest::newRow("two, --no-timestamps") << QStringList{"--no-timestamps"} << 2 << false;
        QTest::newRow("one device") << QStringList{} << 1 << false;
        QTest::newRow("one, --timestamps") << QStringList{"--timestamps"} << 1 << true;
    }

    void timestamps()
    {
        QFETCH(QStringList, options);
        QFETCH(int, devices);
        QFETCH(bool, stamped);
        std::vector<std::unique_ptr<SimulatedDevice>> sims;
        QStringList args = options << "--verbose";
        for (int i = 0; i < devices; ++i) {
            sims.push_back(std::make_unique<SimulatedDevice>(QStringList{}));
            args << "-p" << sims.back()->Path();
        }
        const Finished f = RunFlash(args << firmware.path);
        QCOMPARE(f.status, 0);
        QStringList log = f.OutLines().mid(1); // after the Loaded line
        const int summary = static_cast<int>(log.indexOf("Summary:"));
        if (summary >= 0)
            log = log.mid(0, summary);
        QCOMPARE(log.size(), devices * (2 + 489 + 2));
        const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z ");
        for (const QString& line : log)
            QVERIFY2(stamp.match(line).hasMatch() == stamped, qPrintable(line));
    }

    // Four devices at once; one stops acknowledging. The others get the whole image,
    // and each device's lines, found by their port, are that device's log. A summary
    // ends the output: a line per device and the totals.
    void fourDevicesOneFailing()
    {
        std::vector<std::unique_ptr<SimulatedDevice>> devices;
        for (int i = 0; i < 4; ++i)
            devices.push_back(std::make_unique<SimulatedDevice>(
                i == 2 ? QStringList{"--no-ack-after", "200"} : QStringList{}));
        QStringList args{"--verbose"};
        for (const auto& d : devices)
            args << "--port" << d->Path();
        args << firmware.path;
        const Finished f = RunFlash(args);
        QCOMPARE(f.status, 6);

        const QStringList lines = WithoutTimestamps(f.OutLines());
        for (int i = 0; i < 4; ++i) {
            const QString prefix = devices[i]->Path() + ": ";
            QStringList own;
            for (const QString& line : lines)
                if (line.startsWith(prefix))
                    own << line;
            if (i == 2) {
                const QStringList expected = QStringList{prefix + "Verbindungsaufnahme", prefix + "Verbindung mit Belvoran"} +
                                             SektorLines(5, 200, prefix) +
                                             QStringList{prefix + "Sektor 201 FEHLER",
                                                         prefix + "reset the device (switch it off and on), then flash it again"};
                QCOMPARE(own, expected);
                const QByteArray upTo = LeastUpdate(firmware.sent.left((200 - 4 + 1) * 128));
                QTRY_VERIFY2_WITH_TIMEOUT(SameUpdate(devices[i]->Received(), upTo), Outline(devices[i]->Received()).constData(), 5000);
            } else {
                QCOMPARE(own, CompleteLog(firmware.sum, prefix));
                QTRY_VERIFY2_WITH_TIMEOUT(ReceivedUpdates(devices[i]->Received(), {firmware.sent}),
                                          Outline(devices[i]->Received()).constData(), 5000);
            }
        }
        const int summary = static_cast<int>(lines.indexOf("Summary:"));
        QVERIFY(summary > 0);
        QCOMPARE(lines.size(), summary + 6);
        QVERIFY(lines[summary + 3].startsWith("  " + devices[2]->Path() +
                                              "  block 197 of 490 not acknowledged (Sektor 201 FEHLER); reset the device "
                                              "(switch it off and on), then flash it again  "));
        QCOMPARE(lines.last(), QStringLiteral("4 devices: 3 OK, 1 not acknowledged"));
    }

    // The devices are updated at the same time: one that never answers (its handshake
    // alone takes 110 s) does not hold up another, which ends while the first still calls.
    void devicesDoNotWaitForEachOther()
    {
        SimulatedDevice silent({"--reply-at", "0"});
        SimulatedDevice good({});
        QProcess* process = StartFlash({"-p", silent.Path(), "-p", good.Path(), firmware.path});
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        const QByteArray verdict = (good.Path() + ": Prüfsumme OK\n").toUtf8();
        while (!out.contains(verdict) && waited.elapsed() < 60000) {
            process->waitForReadyRead(100);
            out += process->readAllStandardOutput();
        }
        QVERIFY2(out.contains(verdict), out.right(200).constData());
        QVERIFY(!out.contains(silent.Path().toUtf8() + ": TimeOut"));
        QCOMPARE(::kill(process->processId(), SIGINT), 0);
        const Finished f = Await(process);
        QCOMPARE(f.status, 130);
        const QStringList lines = WithoutTimestamps(Finished::Lines(out + f.out));
        QVERIFY(lines.contains(silent.Path() + ": interrupted, 0 of 490 blocks acknowledged"));
        QCOMPARE(lines.last(), QStringLiteral("2 devices: 1 OK, 1 interrupted"));
        QVERIFY2(ReceivedUpdates(good.Received(), {firmware.sent}), Outline(good.Received()).constData());
    }

    // Several devices failing in different ways give the status of mixed failures; with
    // --quiet each failed one's verdict is a line on standard error, the good one says nothing.
    void differentFailures()
    {
        SimulatedDevice noAck({"--no-ack-after", "4"});
        SimulatedDevice badSum({"--checksum-offset", "1"});
        SimulatedDevice good({});
        const Finished f = RunFlash({"-p", noAck.Path(), "-p", badSum.Path(), "-p", good.Path(), "--quiet", firmware.path});
        QCOMPARE(f.status, 8);
        QCOMPARE(f.out, QByteArray());
        const QString reset = QStringLiteral("; reset the device (switch it off and on), then flash it again");
        QStringList err = f.ErrLines();
        err.sort();
        QStringList expected{
            noAck.Path() + ": not acknowledged: block 1 of 490 not acknowledged (Sektor 005 FEHLER)" + reset,
            badSum.Path() + QStringLiteral(": checksum wrong: Prüfsumme Fehler: the device sent %1, the sum is %2")
                                .arg((firmware.sum + 1) & 0xFF)
                                .arg(firmware.sum) + reset};
        expected.sort();
        QCOMPARE(err, expected);
    }

    // --quiet (a Makefile's `make flash`): each failure keeps its verdict on standard
    // error, one line with the device, the outcome and what to do; an OK device is silent.
    void quietVerdicts_data()
    {
        QTest::addColumn<QStringList>("deviceOptions");
        QTest::addColumn<qint64>("tickSpeedup");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line"); // PORT: the device's path; empty: nothing at all
        const QString reset = QStringLiteral("; reset the device (switch it off and on), then flash it again");
        QTest::newRow("ok") << QStringList{} << qint64(1) << 0 << QString();
        QTest::newRow("no contact") << QStringList{"--reply-at", "0"} << qint64(100) << 5
                                    << "PORT: no contact: TimeOut, keine Verbindung: no answer; check the device's "
                                       "power, its cable and the port";
        QTest::newRow("not acknowledged") << QStringList{"--no-ack-after", "100"} << qint64(1) << 6
                                          << "PORT: not acknowledged: block 97 of 490 not acknowledged (Sektor 101 "
                                             "FEHLER)" + reset;
        QTest::newRow("checksum wrong") << QStringList{"--checksum-offset", "1"} << qint64(1) << 7
                                        << QStringLiteral("PORT: checksum wrong: Prüfsumme Fehler: the device sent %1, "
                                                          "the sum is %2")
                                                   .arg((firmware.sum + 1) & 0xFF)
                                                   .arg(firmware.sum) + reset;
        QTest::newRow("checksum missing") << QStringList{"--no-checksum"} << qint64(1) << 7
                                          << QStringLiteral("PORT: checksum missing: Prüfsumme Fehler: no checksum came, "
                                                            "the sum is %1")
                                                     .arg(firmware.sum) + reset;
        QTest::newRow("device lost") << QStringList{"--vanish-after", "100"} << qint64(1) << 9
                                     << "PORT: device lost: device went away after block 97 of 490 was sent: PORT: "
                                        "unplugged or hung up; plug the device back in, then flash it again";
    }

    void quietVerdicts()
    {
        QFETCH(QStringList, deviceOptions);
        QFETCH(qint64, tickSpeedup);
        QFETCH(int, status);
        QFETCH(QString, line);
        SimulatedDevice device(deviceOptions);
        const Finished f = RunFlash({"-q", "-p", device.Path(), firmware.path}, tickSpeedup);
        QCOMPARE(f.status, status);
        QCOMPARE(f.out, QByteArray());
        const QStringList expected = line.isEmpty() ? QStringList() : QStringList{QString(line).replace("PORT", device.Path())};
        QCOMPARE(f.ErrLines(), expected);
    }

    // Four devices, one of them silent: it is given up after the 10 s that several devices
    // allow by default (not the handshake's 1000 tries), as "no contact" on its own, and
    // the three others are flashed whole meanwhile, their reports first.
    void silentDeviceAmongFour()
    {
        std::vector<std::unique_ptr<SimulatedDevice>> devices;
        QStringList args{"--json", "-q"};
        for (int i = 0; i < 4; ++i) {
            devices.push_back(std::make_unique<SimulatedDevice>(i == 1 ? QStringList{"--reply-at", "0"} : QStringList{}));
            args << "-p" << devices.back()->Path();
        }
        // The 10 s are the tick clock's, which runs twice as fast here: the row is about
        // the limit, not the wait. (A block's acknowledgement then has 1.4 s: five times
        // fast, its 550 ms were too short for the sanitized build on a loaded machine.)
        const Finished f = RunFlash(args << firmware.path, 2);
        QCOMPARE(f.status, 5);
        const QList<QJsonObject> reports = JsonReports(f.out);
        QCOMPARE(reports.size(), 4);
        QCOMPARE(reports.last().value("port").toString(), devices[1]->Path());
        QCOMPARE(reports.last().value("outcome").toString(), QStringLiteral("no-contact"));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(reports[i].value("outcome").toString(), QStringLiteral("checksum-ok"));
        for (int i : {0, 2, 3})
            QVERIFY2(ReceivedUpdates(devices[i]->Received(), {firmware.sent}), Outline(devices[i]->Received()).constData());
        // Each try waits at least one tick (55 ms): 10 s allow no more than 182 of them.
        QTRY_VERIFY(devices[1]->Received().size() >= 2);
        const QByteArray got = devices[1]->Received();
        QVERIFY2(got.size() <= 2 * 182, got.constData());
        QCOMPARE(got, QByteArray("US").repeated(got.size() / 2));
        QCOMPARE(f.ErrLines().last(), devices[1]->Path() + ": no contact: TimeOut, keine Verbindung: no answer; check "
                                                          "the device's power, its cable and the port");
    }

    // A signal in the middle: every update stops, nothing more is sent, the ports are
    // closed, each device's state is printed, and the status says interrupted.
    void interrupted_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("Ctrl-C") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }

    void interrupted()
    {
        QFETCH(int, signalNumber);
        SimulatedDevice slow({"--baud", "9600"});
        SimulatedDevice silent({"--reply-at", "0"});
        QProcess* process = StartFlash({"--json", "--verbose", "-p", slow.Path(), "-p", silent.Path(), firmware.path});
        QByteArray log;
        QElapsedTimer waited;
        waited.start();
        while (!log.contains(": Sektor 010 OK") && waited.elapsed() < 60000) {
            process->waitForReadyRead(100);
            log += process->readAllStandardError();
        }
        QVERIFY2(log.contains(": Sektor 010 OK"), log.constData());
        QCOMPARE(::kill(process->processId(), signalNumber), 0);
        Finished f = Await(process);
        f.err.prepend(log);

        QCOMPARE(f.status, 130);
        const QList<QJsonObject> reports = JsonReports(f.out);
        QCOMPARE(reports.size(), 2);
        int acknowledged = -1;
        for (const QJsonObject& r : reports) {
            QCOMPARE(r.value("outcome").toString(), QStringLiteral("cancelled"));
            QCOMPARE(r.value("status").toInt(), 130);
            if (r.value("port").toString() == slow.Path())
                acknowledged = r.value("blocks_acknowledged").toInt(-1);
        }
        QVERIFY(acknowledged >= 6 && acknowledged < Blocks - 1);
        const QStringList errLines = WithoutTimestamps(f.ErrLines());
        QVERIFY(errLines.contains(
            QStringLiteral("%1: interrupted, %2 of 490 blocks acknowledged: the device is left in the update; reset it "
                           "(switch it off and on) before the next one")
                .arg(slow.Path())
                .arg(acknowledged)));
        QVERIFY(errLines.contains(silent.Path() + ": interrupted, 0 of 490 blocks acknowledged"));

        // The slow device got a part of the update and nothing beyond the block that
        // followed the last acknowledgement.
        const QByteArray got = slow.ReceivedSoFar(); // also what was still on the line
        QVERIFY2(LeadingRequests(got) >= 1, Outline(got).constData());
        const QByteArray update = QByteArray(1, BelvoranProtocol::StartCommand) + firmware.sent;
        const QByteArray sent = AfterHandshake(got);
        QVERIFY(sent.size() <= 1 + (acknowledged + 1) * 128);
        QCOMPARE(sent, update.left(sent.size()));
        const QByteArray requests = silent.ReceivedSoFar();
        QVERIFY(requests.size() % 2 == 0);
        QCOMPARE(requests, QByteArray("US").repeated(requests.size() / 2));

        // Both ports are free again.
        for (const SimulatedDevice* d : {&slow, &silent}) {
            QSerialPort port(d->Path());
            QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
        }
    }

    // --log: every device's report, appended; a second run adds to the first's.
    void logAppends()
    {
        SimulatedDevice a({});
        SimulatedDevice b({"--no-checksum"});
        const QString log = dir.filePath("two-runs.jsonl");
        QFile::remove(log);
        QCOMPARE(RunFlash({"--log", log, "-p", a.Path(), "-p", b.Path(), "--quiet", firmware.path}).status, 7);
        QCOMPARE(RunFlash({"--log", log, "-p", a.Path(), firmware.path}).status, 0);
        const QList<QJsonObject> reports = LoggedReports(log);
        QCOMPARE(reports.size(), 3);
        QStringList seen;
        for (const QJsonObject& r : reports)
            seen << r.value("port").toString() + " " + r.value("outcome").toString();
        QCOMPARE(seen.mid(2), QStringList{a.Path() + " checksum-ok"});
        seen = seen.mid(0, 2);
        seen.sort();
        QStringList expected{a.Path() + " checksum-ok", b.Path() + " checksum-missing"};
        expected.sort();
        QCOMPARE(seen, expected);
    }

    // --log that cannot be written: said on standard error whatever the run ended with; a
    // run that was OK then ends with status 1, a refused file keeps its status.
    void logThatCannotBeWritten_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("status");
        QTest::newRow("a run") << firmware.path << 1;
        QTest::newRow("a refused file") << dir.filePath("none.hex") << 3;
    }

    void logThatCannotBeWritten()
    {
        QFETCH(QString, file);
        QFETCH(int, status);
        SimulatedDevice device({});
        const Finished f = RunFlash({"--log", "/dev/full", "-q", "-p", device.Path(), file});
        QCOMPARE(f.status, status);
        QCOMPARE(f.ErrLines().value(f.ErrLines().size() - 1),
                 QStringLiteral("belvoran-flash: writing the log /dev/full: No space left on device"));
        // Said the moment the device's report could not go in, naming the device.
        const QString missing = "belvoran-flash: writing the log /dev/full: No space left on device; the report of " +
                                device.Path() + " is not in it";
        QCOMPARE(f.ErrLines().count(missing), 1);
        QVERIFY(f.ErrLines().indexOf(missing) < f.ErrLines().size() - 1);
    }

    // In a station, a report the log cannot take is said at once, and the station goes on
    // to the next unit.
    void stationLogThatCannotBeWritten()
    {
        SimulatedDevice device({});
        QProcess* process = StartFlash({"--station", "--log", "/dev/full", "-p", device.Path(), firmware.path});
        const QString missing = "belvoran-flash: writing the log /dev/full: No space left on device; the report of " +
                                device.Path() + " is not in it";
        QByteArray err;
        QTRY_VERIFY_WITH_TIMEOUT((err += process->readAllStandardError()).contains(missing.toUtf8()), 60000);
        QCOMPARE(process->state(), QProcess::Running);
        ::kill(pid_t(process->processId()), SIGTERM);
        const Finished f = Await(process);
        QVERIFY2(ReceivedUpdates(device.Received(), {firmware.sent}), Outline(device.Received()).constData());
        QVERIFY2(f.OutText().contains("1 OK"), f.out.constData());
    }

    // A FIFO or a device named as the HEX file is refused before a byte of it is read
    // (reading would block, or never end): the report carries no hash, no device gets a byte.
    void hexFileThatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("FIFO") << dir.filePath("fifo.hex");
        QTest::newRow("/dev/zero") << QStringLiteral("/dev/zero");
    }
    void hexFileThatIsNoRegularFile()
    {
        QFETCH(QString, file);
        if (file.endsWith("fifo.hex")) {
            QFile::remove(file);
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        }
        SimulatedDevice device({});
        const Finished f = RunFlash({"--json", "-p", device.Path(), file});
        QCOMPARE(f.status, 3);
        QCOMPARE(f.ErrLines(), QStringList{"belvoran-flash: Cannot open file " + file + ": not a regular file"});
        const QList<QJsonObject> reports = JsonReports(f.out);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports[0].value("outcome").toString(), QStringLiteral("file-refused"));
        QVERIFY(reports[0].value("file_sha256").isNull());
        QCOMPARE(device.ReceivedSoFar(), QByteArray());
    }

    // A file name holding a line end and a terminal escape: every line of the output is
    // one of the program's, the name is shown escaped, and the report keeps it exact.
    void fileNameWithControlCharacters()
    {
        const QString file = dir.filePath(QStringLiteral("fw\nPrüfsumme OK\x1b[2J.hex"));
        QFile::remove(file);
        QVERIFY(QFile::copy(firmware.path, file));
        SimulatedDevice device({"--checksum-offset", "1"});
        const QString log = dir.filePath("control.jsonl");
        QFile::remove(log);
        const Finished f = RunFlash({"--log", log, "-p", device.Path(), file});
        QFile::remove(file);
        QCOMPARE(f.status, 7);
        QVERIFY(!f.out.contains('\x1b'));
        const QStringList lines = f.OutLines();
        QVERIFY2(lines.value(0).startsWith("Loaded " + dir.filePath("fw\\nPrüfsumme OK\\e[2J.hex") + ": "),
                 qPrintable(lines.value(0)));
        QCOMPARE(lines.count("Prüfsumme OK"), 0);
        QCOMPARE(lines.value(lines.size() - 2), QStringLiteral("Prüfsumme Fehler"));
        const QList<QJsonObject> reports = LoggedReports(log);
        QCOMPARE(reports.size(), 1);
        QCOMPARE(reports[0].value("file").toString(), file);
    }

    // A device this user may not open: the message names the port as typed and says to
    // log in again after joining dialout, and each view says the port once. The program
    // runs as the unprivileged user "nobody", from a copy that user can reach.
    // The device's group and mode, as udev sets them; the advice (DEVICE: its path) follows
    // them: to join the device's group only where that group may read and write it.
    void permissionDenied_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("twoDevices");
        QTest::addColumn<QString>("group");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("advice");
        // The device's lock file, of root's, as a program of root's left it: "stale" (its
        // program is gone, a crash or a kill), "held" (by a live program, this test);
        // empty: none.
        QTest::addColumn<QString>("lock");
        const QString dialout = "add the user to the dialout group (sudo usermod -aG dialout $USER), then log out and in again";
        QTest::newRow("one device") << QStringList{} << false << "dialout" << 0660 << dialout << QString();
        QTest::newRow("--quiet") << QStringList{"--quiet"} << false << "dialout" << 0660 << dialout << QString();
        QTest::newRow("two devices") << QStringList{} << true << "dialout" << 0660 << dialout << QString();
        QTest::newRow("--json") << QStringList{"--json"} << false << "dialout" << 0660 << dialout << QString();
        QTest::newRow("group uucp") << QStringList{} << false << "uucp" << 0660
                                    << "add the user to the uucp group (sudo usermod -aG uucp $USER), then log out and in again"
                                    << QString();
        const QString noGroup = "the device is root:%1 with mode %2, which lets no group read and write it; ask the "
                                "administrator for access (a udev rule such as GROUP=\"dialout\", MODE=\"0660\", then join "
                                "that group)";
        QTest::newRow("root:root 0600") << QStringList{} << false << "root" << 0600 << noGroup.arg("root", "0600")
                                        << QString();
        QTest::newRow("root:root 0660") << QStringList{} << false << "root" << 0660 << noGroup.arg("root", "0660")
                                        << QString();
        // A device this user may not open is refused as such, whatever its lock file
        // says: the user could not remove root's stale lock, nor use the device held.
        QTest::newRow("a stale lock of root's") << QStringList{} << false << "dialout" << 0660 << dialout << "stale";
        QTest::newRow("a lock held by another program") << QStringList{} << false << "dialout" << 0660 << dialout
                                                        << "held";
        QTest::newRow("root:tty 0620, a terminal's") << QStringList{} << false << "tty" << 0620
                                                     << noGroup.arg("tty", "0620") << QString();
    }

    void permissionDenied()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, twoDevices);
        QFETCH(QString, group);
        QFETCH(int, mode);
        QFETCH(QString, advice);
        QFETCH(QString, lock);
        if (::geteuid() != 0)
            QSKIP("needs root to run the program as an unprivileged user");
        if (QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("setpriv (util-linux) is not installed");
        SimulatedDevice device({}); // a pseudo-terminal of root's, not for others
        const struct group* g = ::getgrnam(group.toLocal8Bit().constData());
        if (!g)
            QSKIP("no such group here");
        QCOMPARE(::chown(QFile::encodeName(device.Path()).constData(), 0, g->gr_gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(device.Path()).constData(), mode_t(mode)), 0);
        const QString lockPath = SerialLockFilePath(device.Path());
        bool planted = false;
        auto removeLock = qScopeGuard([&] {
            if (planted)
                QFile::remove(lockPath);
        });
        if (!lock.isEmpty()) {
            // A program's number that names no process any more, or this test's own.
            qint64 pid = QCoreApplication::applicationPid();
            if (lock == "stale") {
                const pid_t child = ::fork();
                if (child == 0)
                    ::_exit(0);
                QVERIFY(child > 0 && ::waitpid(child, nullptr, 0) == child);
                pid = child;
            }
            QFile file(lockPath);
            QVERIFY(file.open(QIODevice::NewOnly | QIODevice::WriteOnly));
            planted = true;
            file.write(QByteArray::number(pid) + '\n' +
                       QFileInfo(QCoreApplication::applicationFilePath()).fileName().toLocal8Bit() + '\n');
            file.close();
            QCOMPARE(InspectSerialLock(lockPath).State,
                     lock == "stale" ? TSerialLock::TState::Stale : TSerialLock::TState::Held);
        }
        QTemporaryDir place;
        const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther;
        QVERIFY(QFile::setPermissions(place.path(), readable));
        const QString program = place.filePath("belvoran-flash");
        const QString hex = place.filePath("firmware.hex");
        QVERIFY(QFile::copy(QStringLiteral(BELVORAN_FLASH), program) && QFile::copy(firmware.path, hex));
        QVERIFY(QFile::setPermissions(program, readable) && QFile::setPermissions(hex, QFile::ReadOwner | QFile::ReadOther));
        const QString port = place.filePath("belvoran"); // as typed: a link to the device
        QVERIFY(QFile::link(device.Path(), port));
        QStringList args{"--reuid=nobody", "--regid=nogroup", "--clear-groups", program};
        args << options << "-p" << port;
        if (twoDevices)
            args << "-p" << place.filePath("gone");
        QProcess process;
        process.start("setpriv", args << hex);
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 4);
        const QString message = port + ": permission denied opening " + device.Path() + ": " + advice;
        const QStringList errors = WithoutTimestamps(Finished::Lines(process.readAllStandardError()));
        QVERIFY2(errors.filter("permission denied") == QStringList{"belvoran-flash: " + message},
                 qPrintable(errors.join(QLatin1Char('\n'))));
        if (options.contains("--json")) {
            const QList<QJsonObject> reports = JsonReports(process.readAllStandardOutput());
            QCOMPARE(reports.size(), 1);
            QCOMPARE(reports[0].value("port").toString(), port);
            QCOMPARE(reports[0].value("message").toString(), message);
        }
        QCOMPARE(device.Received(), QByteArray());
    }

    // --retry-failed: only the ports whose last report was not OK are flashed again.
    void retryFailed()
    {
        SimulatedDevice good({});
        SimulatedDevice onceBad({"--cycle", "badsum,ok"});
        const QString log = dir.filePath("retry.jsonl");
        QFile::remove(log);
        QCOMPARE(RunFlash({"--log", log, "-p", good.Path(), "-p", onceBad.Path(), "-q", firmware.path}).status, 7);
        QCOMPARE(RunFlash({"--retry-failed", log, "--log", log, "-q", firmware.path}).status, 0);
        QVERIFY2(ReceivedUpdates(good.Received(), {firmware.sent}), Outline(good.Received()).constData()); // once
        QVERIFY2(ReceivedUpdates(onceBad.Received(), {firmware.sent, firmware.sent}), Outline(onceBad.Received()).constData());
        const QList<QJsonObject> reports = LoggedReports(log);
        QCOMPARE(reports.size(), 3);
        QCOMPARE(reports[2].value("port").toString(), onceBad.Path());
        QCOMPARE(reports[2].value("outcome").toString(), QStringLiteral("checksum-ok"));
        // Nothing left to retry.
        const Finished nothing = RunFlash({"--retry-failed", log, firmware.path});
        QCOMPARE(nothing.status, 0);
        QCOMPARE(nothing.ErrLines(),
                 QStringList{"belvoran-flash: nothing to retry: no port's last report in " + log + " failed"});
        QVERIFY2(ReceivedUpdates(onceBad.Received(), {firmware.sent, firmware.sent}), Outline(onceBad.Received()).constData());
        // A report file that is no plain file is refused unread (a FIFO would hang, /dev/zero
        // never end).
        const QString fifo = dir.filePath("reports.fifo");
        QFile::remove(fifo);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        for (const QString& report : {fifo, QStringLiteral("/dev/zero")}) {
            const Finished refused = RunFlash({"--retry-failed", report, firmware.path});
            QCOMPARE(refused.status, 2);
            QCOMPARE(refused.ErrLines().value(0), "belvoran-flash: cannot read " + report + ": not a regular file");
        }
    }

    // A station: links that appear under a watched pattern are plug-ins. Three devices one
    // after another and two at once are each flashed once; those left plugged in are not
    // flashed again while others come; the log holds one report per unit; Ctrl-C ends it
    // with the totals.
    void stationFlashesEachPlugInOnce()
    {
        const QString folder = dir.filePath("station-a");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-a.jsonl");
        QProcess* station = StartFlash({"--station", "--port", folder + "/slot*", "--log", log, firmware.path});
        std::vector<std::unique_ptr<SimulatedDevice>> units;
        const auto plug = [&](int n) {
            units.push_back(std::make_unique<SimulatedDevice>(QStringList{}, folder + QStringLiteral("/slot%1").arg(n)));
        };
        for (int n = 1; n <= 3; ++n) {
            plug(n);
            QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), n, 30000);
        }
        plug(4);
        plug(5);
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 5, 30000);
        plug(6); // the folder changes again with the five still plugged in
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 6, 30000);

        QStringList ports;
        for (const QJsonObject& r : LoggedReports(log)) {
            QCOMPARE(r.value("outcome").toString(), QStringLiteral("checksum-ok"));
            ports << r.value("port").toString();
        }
        ports.sort();
        QStringList expected;
        for (int n = 1; n <= 6; ++n)
            expected << folder + QStringLiteral("/slot%1").arg(n);
        QCOMPARE(ports, expected);
        for (const auto& unit : units)
            QVERIFY2(ReceivedUpdates(unit->Received(), {firmware.sent}), Outline(unit->Received()).constData());

        QCOMPARE(::kill(station->processId(), SIGINT), 0);
        const Finished f = Await(station);
        QCOMPARE(f.status, 0);
        QCOMPARE(WithoutTimestamp(f.OutLines().last()), QStringLiteral("totals: 6 units: 6 OK; 6 attempts"));
        QVERIFY(WithoutTimestamps(f.OutLines()).contains(folder + "/slot2: OK  " +
                                                         QString::number(LoggedReports(log)[1].value("seconds").toDouble(), 'f', 1) + " s"));
        QCOMPARE(LoggedReports(log).size(), 6);
    }

    // Unplugged in the middle of its update and plugged back: flashed again.
    void stationFlashesAgainAfterAnUnplug()
    {
        const QString folder = dir.filePath("station-b");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-b.jsonl");
        QProcess* station = StartFlash({"--station", "--port", folder + "/ttyBelvoran", "--log", log, firmware.path});
        auto first = std::make_unique<SimulatedDevice>(QStringList{"--vanish-after", "100"}, folder + "/ttyBelvoran");
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 1, 30000);
        QCOMPARE(LoggedReports(log)[0].value("outcome").toString(), QStringLiteral("device-lost"));
        QTRY_VERIFY(!first->Running());
        SimulatedDevice back({}, folder + "/ttyBelvoran");
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 2, 30000);
        QCOMPARE(LoggedReports(log)[1].value("outcome").toString(), QStringLiteral("checksum-ok"));
        QVERIFY2(ReceivedUpdates(back.Received(), {firmware.sent}), Outline(back.Received()).constData());

        QCOMPARE(::kill(station->processId(), SIGTERM), 0);
        const Finished f = Await(station);
        // One unit, flashed in its second attempt: OK, and no failure is left to list.
        QCOMPARE(f.status, 0);
        QCOMPARE(WithoutTimestamp(f.OutLines().last()), QStringLiteral("totals: 1 unit: 1 OK; 2 attempts"));
    }

    // Ctrl-C in the middle of an update: it stops as a run's would, the totals are printed,
    // and the status says interrupted.
    void stationInterruptedMidUpdate()
    {
        const QString folder = dir.filePath("station-c");
        QVERIFY(QDir().mkpath(folder));
        QProcess* station = StartFlash({"--station", "--port", folder + "/*", firmware.path});
        SimulatedDevice slow({"--baud", "9600"}, folder + "/ttyUSB0");
        QByteArray out;
        QElapsedTimer waited;
        waited.start();
        while (!out.contains("/ttyUSB0: flashing") && waited.elapsed() < 20000) {
            station->waitForReadyRead(100);
            out += station->readAllStandardOutput();
        }
        QVERIFY2(out.contains("/ttyUSB0: flashing"), out.constData());
        QTRY_VERIFY(slow.Received().size() > 3);
        QCOMPARE(::kill(station->processId(), SIGINT), 0);
        Finished f = Await(station);
        f.out.prepend(out);
        QCOMPARE(f.status, 130);
        const QStringList lines = WithoutTimestamps(f.OutLines());
        // Its row says where it stopped; the end counts it and lists it as interrupted.
        const QRegularExpression stopped("interrupted, \\d+ of 490 blocks acknowledged: the device is left in the update");
        const QString verdict = lines.filter(stopped).value(0).section(": failed: ", 1);
        QVERIFY2(lines.contains(folder + "/ttyUSB0: failed: " + verdict), qPrintable(lines.join('\n')));
        QCOMPARE(lines.mid(lines.size() - 3),
                 (QStringList{"totals: 1 unit: 0 OK, 1 interrupted; 1 attempt", "1 failed unit:",
                              "  " + folder + "/ttyUSB0 (" + slow.Path() + "): interrupted: " +
                                  verdict.section("  ", 0, 0)}));
    }

    // Links that appear and disappear under a watched pattern: each appearance is a new
    // unit, one that stays is left alone while another slot's link goes and comes back.
    void stationFollowsLinksUnderAPattern()
    {
        const QString folder = dir.filePath("station-e");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-e.jsonl");
        QProcess* station = StartFlash({"--station", "--port", folder + "/slot*", "--log", log, firmware.path});
        QByteArray out;
        const auto said = [&](const QString& line) {
            out += station->readAllStandardOutput();
            return WithoutTimestamps(Finished::Lines(out)).contains(line);
        };
        auto first = std::make_unique<SimulatedDevice>(QStringList{}, folder + "/slot1");
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 1, 30000);
        SimulatedDevice stays({}, folder + "/slot2");
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 2, 30000);
        QVERIFY2(ReceivedUpdates(first->Received(), {firmware.sent}), Outline(first->Received()).constData());
        first.reset(); // unplugged: its link goes
        QTRY_VERIFY_WITH_TIMEOUT(said(folder + "/slot1: waiting"), 30000);
        SimulatedDevice second({}, folder + "/slot1");
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 3, 30000);
        QVERIFY2(ReceivedUpdates(second.Received(), {firmware.sent}), Outline(second.Received()).constData());
        QVERIFY2(ReceivedUpdates(stays.Received(), {firmware.sent}), Outline(stays.Received()).constData()); // once
        QStringList ports;
        for (const QJsonObject& r : LoggedReports(log))
            ports << r.value("port").toString() + " " + r.value("outcome").toString();
        QCOMPARE(ports, (QStringList{folder + "/slot1 checksum-ok", folder + "/slot2 checksum-ok",
                                     folder + "/slot1 checksum-ok"}));

        QCOMPARE(::kill(station->processId(), SIGINT), 0);
        const Finished f = Await(station);
        QCOMPARE(f.status, 0);
        QCOMPARE(WithoutTimestamp(f.OutLines().last()), QStringLiteral("totals: 3 units: 3 OK; 3 attempts"));
    }

    // A station on a terminal of five rows, five devices plugged in at once: the rows keep
    // to the terminal's height (a verdict becomes a line of its own, the slots that do not
    // fit share a line), and a resize (SIGWINCH) redraws them at the new size at once.
    void stationOnASmallTerminal()
    {
        const QString folder = dir.filePath("station-f");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-f.jsonl");
        std::vector<std::unique_ptr<SimulatedDevice>> units;
        qsizetype resizedAt = -1;
        bool stopped = false;
        QElapsedTimer since;
        int status = -1;
        const QString text = QString::fromUtf8(RunOnTerminal(
            {"--station", "--port", folder + "/slot*", "--log", log, firmware.path}, 50, 5, status,
            [&](qint64 pid, int master, const QByteArray& screen) {
                if (units.empty() && screen.contains("waiting for devices")) {
                    for (int n = 1; n <= 5; ++n)
                        units.push_back(std::make_unique<SimulatedDevice>(QStringList{},
                                                                          folder + QStringLiteral("/slot%1").arg(n)));
                } else if (resizedAt < 0 && LoggedReports(log).size() == 5 && screen.endsWith("5 OK; 5 attempts\r\n")) {
                    resizedAt = screen.size();
                    since.start();
                    ResizeTerminal(master, pid, 40, 3);
                } else if (resizedAt >= 0 && !stopped && (screen.size() > resizedAt || since.elapsed() > 20000)) {
                    stopped = true;
                    ::kill(static_cast<pid_t>(pid), SIGINT);
                }
            }));
        QCOMPARE(status, 0);
        QVERIFY(resizedAt > 0);
        const QString before = QString::fromUtf8(text.toUtf8().left(resizedAt));
        const QString after = QString::fromUtf8(text.toUtf8().mid(resizedAt));
        // The cursor never goes above the rows it drew: 4 lines, then 2.
        QRegularExpressionMatchIterator up = QRegularExpression("\x1b\\[([0-9]+)A").globalMatch(before);
        while (up.hasNext())
            QVERIFY2(up.next().captured(1).toInt() <= 4, qPrintable(WithoutEscapes(before)));
        // Each verdict, as a line of its own ("PATH: OK") or in its row ("PATH  OK") once the
        // rest had room.
        for (int n = 1; n <= 5; ++n)
            QVERIFY2(before.contains(QRegularExpression(QStringLiteral("/slot%1(: |  )OK\r\n").arg(n))),
                     qPrintable(WithoutEscapes(before)));
        QVERIFY2(before.contains(QRegularExpression("\\+\\d more: ")), qPrintable(WithoutEscapes(before)));
        // Redrawn at the resize, not only at the end: the lines before Ctrl-C's totals.
        const QStringList redraws = after.split("\x1b[J");
        QVERIFY2(redraws.size() >= 3, qPrintable(WithoutEscapes(after)));
        for (const QString& redraw : redraws.mid(1)) {
            QStringList rows = WithoutEscapes(redraw).split(QRegularExpression("[\r\n]"));
            rows.removeAll(QString());
            rows.removeIf([](const QString& row) { return row.contains(QRegularExpression("/slot\\d: OK$")); });
            QVERIFY2(rows.size() <= 2, qPrintable(redraw));
            for (const QString& row : rows)
                QVERIFY2(row.size() < 40, qPrintable(row));
        }
        QVERIFY(after.endsWith("totals: 5 units: 5 OK; 5 attempts\r\n"));
    }

    // A station at 40×10 with eight units, two of which fail: one is unplugged in the middle
    // of its update, one sends a wrong checksum. Both rows stay on screen with their slot,
    // reason and next step once all have ended (the OK ones fold away first), also after
    // the terminal shrinks to 40×8; the lost one as "device lost" though its link is gone.
    // At Ctrl-C the totals count units and attempts, then the failed units are listed.
    void stationKeepsFailuresInSight()
    {
        const QString folder = dir.filePath("station-g");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-g.jsonl");
        std::vector<std::unique_ptr<SimulatedDevice>> units;
        const auto slot = [&](int n) { return folder + QStringLiteral("/slot%1").arg(n); };
        qsizetype endedAt = -1;
        qsizetype resizedAt = -1;
        bool stopped = false;
        QElapsedTimer since;
        QElapsedTimer overall;
        overall.start();
        int status = -1;
        const QString text = QString::fromUtf8(RunOnTerminal(
            {"--station", "--port", folder + "/slot*", "--log", log, firmware.path}, 40, 10, status,
            [&](qint64 pid, int master, const QByteArray& screen) {
                if (units.empty() && screen.contains("waiting for devices")) {
                    for (int n = 1; n <= 8; ++n) {
                        const QStringList options = n == 3   ? QStringList{"--vanish-after", "100"}
                                                    : n == 6 ? QStringList{"--checksum-offset", "1"}
                                                             : QStringList{};
                        units.push_back(std::make_unique<SimulatedDevice>(options, slot(n)));
                    }
                } else if (endedAt < 0 && LoggedReports(log).size() == 8 && screen.endsWith("8 attempts\r\n")) {
                    endedAt = screen.size();
                    since.start();
                } else if (endedAt >= 0 && resizedAt < 0 && since.elapsed() > 1000) {
                    // The rows are redrawn four times a second while units run, at once on a resize.
                    endedAt = screen.size();
                    resizedAt = screen.size();
                    since.start();
                    ResizeTerminal(master, pid, 40, 8);
                } else if (resizedAt >= 0 && !stopped && (screen.size() > resizedAt || since.elapsed() > 20000)) {
                    stopped = true;
                    ::kill(static_cast<pid_t>(pid), SIGINT);
                } else if (!stopped && overall.elapsed() > 120000) {
                    stopped = true; // what came so far shows below
                    ::kill(static_cast<pid_t>(pid), SIGINT);
                }
            }));
        QVERIFY2(resizedAt > 0, qPrintable(WithoutEscapes(text.right(1500))));
        QCOMPARE(status, 8); // two units failed, in different ways
        // The last screen before the resize, and the first after it: both failures in
        // their rows, within the terminal's lines.
        // (A redraw is one write; what was read up to a moment may end in the middle of one.)
        // The positions are of the bytes read.
        const auto upTo = [&text](qsizetype at) { return QString::fromUtf8(text.toUtf8().left(at)); };
        const auto from = [&text](qsizetype at) { return QString::fromUtf8(text.toUtf8().mid(at)); };
        QStringList before = upTo(endedAt).split("\x1b[J");
        before.removeIf([](const QString& redraw) { return !redraw.endsWith("attempts\r\n"); });
        const QString atEnd = WithoutEscapes(before.value(before.size() - 1));
        const QString resized = WithoutEscapes(from(resizedAt).split("\x1b[J").value(1));
        for (const auto& [screen, lines] : {std::pair{atEnd, 10}, std::pair{resized, 8}}) {
            QVERIFY2(screen.contains(QRegularExpression("slot3  failed: device lost; re-plug to retry\r\n")),
                     qPrintable(screen));
            QVERIFY2(screen.contains(QRegularExpression("slot6  failed: checksum wrong; re-plug to retry\r\n")),
                     qPrintable(screen));
            int used = 0; // the live rows' lines, below the OK units printed as lines of their own
            for (const QString& row : screen.split("\r\n"))
                if (!row.contains(QRegularExpression("/slot\\d: OK$")))
                    used += qMax(1, int((row.size() + 39) / 40));
            QVERIFY2(used <= lines, qPrintable(screen));
        }
        // The end of the shift: the totals, then each failed unit with its slot and reason.
        QStringList end = WithoutEscapes(from(resizedAt)).split("\r\n");
        end.removeAll(QString());
        QCOMPARE(end.mid(end.size() - 4, 2), (QStringList{"totals: 8 units: 6 OK, 1 device lost, 1 checksum wrong; 8 attempts", "2 failed units:"}));
        QVERIFY2(end[end.size() - 2].startsWith("  " + slot(3)), qPrintable(end[end.size() - 2]));
        QVERIFY2(end[end.size() - 2].contains(": device lost: device went away after block 97 of 490 was sent"),
                 qPrintable(end[end.size() - 2]));
        QVERIFY2(end.last().startsWith("  " + slot(6)), qPrintable(end.last()));
        QVERIFY2(end.last().endsWith(QStringLiteral(": checksum wrong: Prüfsumme Fehler: the device sent %1, the sum is %2")
                                         .arg((firmware.sum + 1) & 0xFF)
                                         .arg(firmware.sum)),
                 qPrintable(end.last()));
    }

    // --quiet: a station says nothing on standard output; each failed unit's line and, at
    // the end, the totals and the failed units go to standard error.
    void stationQuiet()
    {
        const QString folder = dir.filePath("station-i");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-i.jsonl");
        QProcess* station = StartFlash({"--station", "-q", "--port", folder + "/slot*", "--log", log, firmware.path});
        SimulatedDevice good({}, folder + "/slot1");
        SimulatedDevice bad({"--checksum-offset", "1"}, folder + "/slot2");
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 2, 30000);
        QCOMPARE(::kill(station->processId(), SIGTERM), 0);
        const Finished f = Await(station);
        QCOMPARE(f.status, 7);
        QCOMPARE(f.out, QByteArray());
        const QString verdict = QStringLiteral("checksum wrong: Prüfsumme Fehler: the device sent %1, the sum is %2")
                                    .arg((firmware.sum + 1) & 0xFF)
                                    .arg(firmware.sum);
        QCOMPARE(f.ErrLines(), (QStringList{folder + "/slot2: " + verdict + "; re-plug to retry",
                                            "totals: 2 units: 1 OK, 1 checksum wrong; 2 attempts", "1 failed unit:",
                                            "  " + folder + "/slot2 (" + bad.Path() + "): " + verdict}));
    }

    // belvoran-flash stopped as a whole (SIGSTOP, then SIGCONT) by the device, at the line's
    // real pace, as the first byte of one of the last two blocks comes, while a byte that
    // could pass for the answer arrives (rules R1, R9, R12 of the exchange): it must not
    // end "Prüfsumme OK". The rows show something only if the update got to the stop.
    void programStoppedAtAHandoverNeverPasses_data()
    {
        QTest::addColumn<int>("sum");            // the image's sum
        QTest::addColumn<QStringList>("device"); // SUM stands for the image's sum
        // 491 acknowledged twice (the second "K" 20 ms late), the program stopped as it
        // hands over 492, the device slow on 492 and losing 493; sum 0x4B.
        const QStringList twice{"--ack-again", "20", "--ack-again-block", "491", "--slow-block", "492",
                                "--slow-delay", "1000", "--lose-block", "493", "--stop-at-block", "492"};
        QTest::newRow("second K of 491, stopped 150 ms at 492") << 0x4B << (QStringList(twice) << "--stop-ms" << "150");
        QTest::newRow("second K of 491, stopped 2.5 s at 492") << 0x4B << (QStringList(twice) << "--stop-ms" << "2500");
        // The sum's byte 20 ms after the last acknowledgement (493 still on the wire), the
        // program stopped as it hands over 493, then no checksum, or a wrong one late.
        const QStringList early{"--early-byte", "SUM", "--early-delay", "20", "--stop-at-block", "493"};
        QTest::newRow("the sum's byte early, stopped 0.3 s at 493, no checksum")
            << 0x31 << (QStringList(early) << "--no-checksum" << "--stop-ms" << "300");
        QTest::newRow("the sum's byte early, stopped 3 s at 493, a wrong checksum 600 ms late")
            << 0x31
            << (QStringList(early) << "--checksum-offset" << "1" << "--slow-block" << "493" << "--slow-delay" << "600"
                                   << "--stop-ms" << "3000");
    }
    void programStoppedAtAHandoverNeverPasses()
    {
        QFETCH(int, sum);
        QFETCH(QStringList, device);
        FlashAnOddDeviceWhileStopped(QDir(dir.path()), sum, device, [](const QStringList& options) {
            return std::make_unique<DeviceAtTheLinePace>(options);
        });
    }

    // A station with two such units at once, each stopping it for 1.5 s at its own handover
    // of 493: no pause passes a unit, and the station does not end well.
    void stationStoppedAtHandoversPassesNoUnit()
    {
        const QString folder = dir.filePath("station-stopped");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-stopped.jsonl");
        const int sum = 0x31;
        const Firmware image = MakeFirmware(dir.filePath(QStringLiteral("station-stopped.hex")), sum, 9);
        QCOMPARE(image.sum, sum);
        const QString pidFile = dir.filePath(QStringLiteral("station.pid"));
        QFile::remove(pidFile);
        MachineWatch watch;
        QProcess* station = StartFlash({"--station", "--port", folder + "/slot*", "--log", log, image.path});
        QVERIFY(WritePid(pidFile, station->processId()));
        const QStringList device{"--baud", "9600", "--early-byte", QString::number(sum), "--early-delay", "20",
                                 "--no-checksum", "--stop-at-block", "493", "--stop-ms", "1500",
                                 "--stop-pid-file", pidFile};
        SimulatedDevice first(device, folder + "/slot1");
        SimulatedDevice second(device, folder + "/slot2");
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 2, 240000);
        for (const QJsonObject& r : LoggedReports(log))
            QVERIFY2(r.value("outcome").toString() != QStringLiteral("checksum-ok"),
                     qPrintable(QJsonDocument(r).toJson(QJsonDocument::Compact)));
        // The unit that first reached its stop stopped the station for both: the other may
        // have been anywhere in its update then, and ends there, unwatched for as long
        // (or it was held up by the machine itself, as the watch saw).
        int stopped = 0;
        for (const QJsonObject& r : LoggedReports(log)) {
            const QString port = r.value("port").toString();
            const SimulatedDevice& unit = port.endsWith(QStringLiteral("slot1")) ? first : second;
            if (ReachedBlock(unit.Received(), 493)) {
                ++stopped;
                continue;
            }
            const QString verdict = r.value("message").toString();
            const qint64 unwatchedNs = MachineWatch::UnwatchedNsAtLeast(verdict);
            QVERIFY2(unwatchedNs >= 1'400'000'000 || watch.Explains(unwatchedNs),
                     qPrintable(port + QStringLiteral(" ended before the stop: ") + verdict));
        }
        if (stopped == 0) {
            ::kill(station->processId(), SIGTERM);
            Await(station);
            QSKIP("the computer was held up before either stop");
        }
        QCOMPARE(::kill(station->processId(), SIGTERM), 0);
        const Finished f = Await(station);
        QVERIFY2(f.status != 0, qPrintable(f.OutText() + f.ErrText()));
        QVERIFY2(!f.OutText().contains(QStringLiteral(": OK")), qPrintable(f.OutText()));
    }

    // A unit whose port another program holds: re-plugging does not free the port, so the
    // station names the program to close instead.
    void stationNamesTheProgramThatHoldsThePort()
    {
        const QString folder = dir.filePath("station-held");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-held.jsonl");
        SimulatedDevice unit({});
        QSerialPort holder(unit.Path()); // this test is the other program
        QVERIFY(holder.open(QIODevice::ReadWrite));
        QVERIFY(QFile::link(unit.Path(), folder + "/slot1")); // plugged in, held already
        QProcess* station = StartFlash({"--station", "-q", "--port", folder + "/slot*", "--log", log, firmware.path});
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 1, 30000);
        QCOMPARE(::kill(station->processId(), SIGTERM), 0);
        const Finished f = Await(station);
        QCOMPARE(f.status, 4);
        const QString pid = QString::number(QCoreApplication::applicationPid());
        QCOMPARE(f.ErrLines().value(0), folder + "/slot1: port not opened: ie_Open - device already open (held by PID " +
                                            pid + ", tst_flash); close tst_flash (PID " + pid + "), or choose another port");
        QVERIFY2(!f.ErrText().contains("re-plug"), qPrintable(f.ErrText()));
        QCOMPARE(LoggedReports(log).value(0).value("next_step").toString(),
                 "close tst_flash (PID " + pid + "), or choose another port");
        QCOMPARE(unit.Received(), QByteArray());
    }

    // A failure stays until the slot's next unit is plugged in, and that unit, plugged back
    // after it went away, is one unit of two attempts.
    void stationFailureStaysUntilTheNextUnit()
    {
        const QString folder = dir.filePath("station-h");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-h.jsonl");
        const QString path = folder + "/ttyBelvoran";
        std::unique_ptr<SimulatedDevice> unit;
        qsizetype lostAt = -1;
        qsizetype backAt = -1;
        bool replugged = false;
        bool stopped = false;
        QElapsedTimer since;
        int status = -1;
        const QString text = QString::fromUtf8(RunOnTerminal(
            {"--station", "--port", path, "--log", log, firmware.path}, 80, 24, status,
            [&](qint64 pid, int, const QByteArray& screen) {
                if (!unit && lostAt < 0 && screen.contains("waiting")) {
                    unit = std::make_unique<SimulatedDevice>(QStringList{"--vanish-after", "100"}, path);
                } else if (lostAt < 0 && LoggedReports(log).size() == 1 && screen.endsWith("1 attempt\r\n")) {
                    lostAt = screen.size();
                    since.start();
                } else if (lostAt >= 0 && !replugged && since.elapsed() > 500) {
                    replugged = true;
                    unit.reset(); // its link goes
                    unit = std::make_unique<SimulatedDevice>(QStringList{}, path);
                } else if (replugged && backAt < 0 && LoggedReports(log).size() == 2) {
                    backAt = screen.size();
                } else if (backAt >= 0 && !stopped && screen.endsWith("2 attempts\r\n")) {
                    stopped = true;
                    ::kill(static_cast<pid_t>(pid), SIGINT);
                }
            }));
        QCOMPARE(status, 0);
        QVERIFY(backAt > lostAt && lostAt > 0);
        // The verdict in full is longer than the row: the reason in short.
        const QString failure = "ttyBelvoran  failed: device lost; re-plug to retry";
        const QByteArray bytes = text.toUtf8(); // the positions are of the bytes read
        const QString before = QString::fromUtf8(bytes.left(lostAt));
        QVERIFY2(WithoutEscapes(before.split("\x1b[J").last()).contains(failure), qPrintable(before.right(600)));
        // The failure is on every screen until the unit is plugged in again; from then on on none.
        const QStringList redraws = QString::fromUtf8(bytes.mid(lostAt)).split("\x1b[J");
        int plugged = -1;
        for (int i = 1; i < redraws.size(); ++i) {
            const QString screen = WithoutEscapes(redraws[i]);
            if (plugged < 0 && screen.contains(QRegularExpression("ttyBelvoran  (plugged in|flashing)")))
                plugged = i;
            QVERIFY2(screen.contains(failure) == (plugged < 0), qPrintable(screen));
        }
        QVERIFY(plugged > 0);
        QVERIFY(WithoutEscapes(text).endsWith("totals: 1 unit: 1 OK; 2 attempts\r\n"));
    }

    // A fixture whose adapter stays: no board behind it for longer than a handshake's
    // limit, and the port keeps calling, "waiting for a board", no unit and no report;
    // a board put in is flashed; left in, it is not flashed again; taken out, the slot
    // calls again, and the next board is a unit of its own.
    void stationFixtureFlashesBoardAfterBoard()
    {
        const QString folder = dir.filePath("station-j");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-j.jsonl");
        const QString path = folder + "/ttyFixture";
        // The board answers every call while it is in, as long as it waits for a start.
        SimulatedDevice fixture({"--no-board", "--reply-every"}, path);
        QProcess* station = StartFlash(
            {"--station", "--fixture", "--connect-timeout", "1", "--port", path, "--log", log, firmware.path});
        QByteArray out;
        const auto said = [&](const QString& line) {
            out += station->readAllStandardOutput();
            return WithoutTimestamps(Finished::Lines(out)).filter(line).size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(said(path + ": waiting for a board") == 1, 30000);
        QTest::qWait(2500); // two handshake limits and more, with nothing behind the adapter
        QCOMPARE(LoggedReports(log).size(), 0);
        const auto flashed = [&](int boards) {
            const QByteArray received = fixture.Received();
            int at = -1;
            for (int n = 0; n < boards; ++n)
                if ((at = received.indexOf("O" + firmware.sent, at + 1)) < 0)
                    return false;
            return true;
        };
        fixture.ToggleBoard(); // the first board goes in
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 1, 60000);
        QCOMPARE(LoggedReports(log)[0].value("outcome").toString(), QStringLiteral("checksum-ok"));
        QVERIFY(flashed(1));
        QTest::qWait(3000); // it stays, and keeps answering: the same board, not flashed again
        QCOMPARE(LoggedReports(log).size(), 1);
        QVERIFY(!flashed(2));
        QCOMPARE(said(path + ": waiting for a board"), 1);
        fixture.ToggleBoard(); // taken out: silence frees the slot
        QTRY_VERIFY_WITH_TIMEOUT(said(path + ": waiting for a board") == 2, 30000);
        fixture.ToggleBoard(); // the next board
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 2, 60000);
        QCOMPARE(LoggedReports(log)[1].value("outcome").toString(), QStringLiteral("checksum-ok"));
        QVERIFY(flashed(2));

        QCOMPARE(::kill(station->processId(), SIGINT), 0);
        Finished f = Await(station);
        f.out.prepend(out);
        QCOMPARE(f.status, 0);
        const QStringList lines = WithoutTimestamps(f.OutLines());
        QCOMPARE(lines.last(), QStringLiteral("totals: 2 units: 2 OK; 2 attempts"));
        QVERIFY2(lines.filter("no contact").isEmpty(), qPrintable(lines.join('\n')));
        QCOMPARE(LoggedReports(log).size(), 2);
    }

    // A fixture's board that fails: its failure stays in its row and in the list at the
    // end; it falls silent (it answers one call after its update, then waits for a start
    // command), which frees the slot; the next board is a unit of its own, not a retry.
    void stationFixtureAfterAFailure()
    {
        const QString folder = dir.filePath("station-n");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-n.jsonl");
        const QString path = folder + "/ttyFixture";
        SimulatedDevice fixture({"--no-board", "--cycle", "badsum,ok"}, path);
        QProcess* station = StartFlash({"--station", "--fixture", "--port", path, "--log", log, firmware.path});
        QByteArray out;
        const auto said = [&](const QString& line) {
            out += station->readAllStandardOutput();
            return WithoutTimestamps(Finished::Lines(out)).filter(line).size();
        };
        QTRY_VERIFY_WITH_TIMEOUT(said(path + ": waiting for a board") == 1, 30000);
        fixture.ToggleBoard();
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 1, 60000);
        QCOMPARE(LoggedReports(log)[0].value("outcome").toString(), QStringLiteral("checksum-wrong"));
        QTRY_VERIFY_WITH_TIMEOUT(said(path + ": waiting for a board") == 2, 30000);
        fixture.ToggleBoard(); // out
        fixture.ToggleBoard(); // the next board in
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 2, 60000);
        QCOMPARE(LoggedReports(log)[1].value("outcome").toString(), QStringLiteral("checksum-ok"));

        QCOMPARE(::kill(station->processId(), SIGINT), 0);
        Finished f = Await(station);
        f.out.prepend(out);
        QCOMPARE(f.status, 7);
        const QStringList lines = WithoutTimestamps(f.OutLines());
        QCOMPARE(lines.mid(lines.size() - 3, 2),
                 (QStringList{"totals: 2 units: 1 OK, 1 checksum wrong; 2 attempts", "1 failed unit:"}));
        QVERIFY2(lines.last().startsWith("  " + path + " (" + fixture.Path() + "): checksum wrong: "),
                 qPrintable(lines.last()));
    }

    // A unit that failed is re-plugged into its slot and flashed again: the same device
    // is one unit of two attempts, listed once at the end (with its attempts, when its
    // last one failed too); another device in its place is a unit of its own.
    void stationReplugIsOneUnit_data()
    {
        QTest::addColumn<QString>("cycle");
        QTest::addColumn<bool>("sameDevice");
        QTest::addColumn<QStringList>("end");
        const QString verdict = QStringLiteral("checksum wrong: Prüfsumme Fehler: the device sent %1, the sum is %2")
                                    .arg((firmware.sum + 1) & 0xFF)
                                    .arg(firmware.sum);
        QTest::newRow("failed, then OK") << "badsum,ok" << true
                                         << QStringList{"totals: 1 unit: 1 OK; 2 attempts"};
        QTest::newRow("failed twice") << "badsum,badsum" << true
                                      << QStringList{"totals: 1 unit: 0 OK, 1 checksum wrong; 2 attempts",
                                                     "1 failed unit:", "  SLOT (DEVICE): " + verdict + " (2 attempts)"};
        QTest::newRow("another device in its place")
            << "badsum,ok" << false
            << QStringList{"totals: 2 units: 1 OK, 1 checksum wrong; 2 attempts", "1 failed unit:",
                           "  SLOT (DEVICE): " + verdict};
    }
    void stationReplugIsOneUnit()
    {
        QFETCH(QString, cycle);
        QFETCH(bool, sameDevice);
        QFETCH(QStringList, end);
        const QString folder = dir.filePath(QStringLiteral("station-k%1").arg(QTest::currentDataTag()).remove(' '));
        QVERIFY(QDir().mkpath(folder));
        const QString log = folder + ".jsonl";
        const QString slot = folder + "/ttyBelvoran";
        auto unit = std::make_unique<SimulatedDevice>(QStringList{"--cycle", cycle}, slot);
        const QString firstDevice = unit->Path();
        QProcess* station = StartFlash({"--station", "--port", slot, "--log", log, firmware.path});
        QByteArray out;
        const auto said = [&](const QString& line) {
            out += station->readAllStandardOutput();
            return WithoutTimestamps(Finished::Lines(out)).filter(line).size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 1, 60000);
        QCOMPARE(LoggedReports(log)[0].value("outcome").toString(), QStringLiteral("checksum-wrong"));
        // Unplugged: its link goes; plugged back: the same device, or another one.
        QVERIFY(QFile::remove(slot));
        QTRY_VERIFY_WITH_TIMEOUT(said(slot + ": waiting") >= 2, 30000);
        std::unique_ptr<SimulatedDevice> other;
        if (sameDevice) {
            QVERIFY(QFile::link(firstDevice, slot));
        } else {
            other = std::make_unique<SimulatedDevice>(QStringList{}, slot);
        }
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 2, 60000);

        QCOMPARE(::kill(station->processId(), SIGINT), 0);
        Finished f = Await(station);
        f.out.prepend(out);
        const QStringList lines = WithoutTimestamps(f.OutLines());
        end.replaceInStrings("SLOT", slot).replaceInStrings("DEVICE", firstDevice);
        QCOMPARE(lines.mid(lines.size() - end.size()), end);
        QCOMPARE(f.status, end.size() == 1 ? 0 : 7);
    }

    // Eight units fail at 40×6: the rows that do not fit are not pushed off the screen
    // unseen; a last row says how many more failed, and which.
    void stationSmallTerminalCountsTheFailedItCannotShow()
    {
        const QString folder = dir.filePath("station-l");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-l.jsonl");
        std::vector<std::unique_ptr<SimulatedDevice>> units;
        qsizetype endedAt = -1;
        bool stopped = false;
        QElapsedTimer overall;
        overall.start();
        int status = -1;
        const QString text = QString::fromUtf8(RunOnTerminal(
            {"--station", "--port", folder + "/slot*", "--log", log, firmware.path}, 40, 6, status,
            [&](qint64 pid, int, const QByteArray& screen) {
                if (units.empty() && screen.contains("waiting for devices")) {
                    for (int n = 1; n <= 8; ++n)
                        units.push_back(std::make_unique<SimulatedDevice>(QStringList{"--checksum-offset", "1"},
                                                                          folder + QStringLiteral("/slot%1").arg(n)));
                } else if (endedAt < 0 && LoggedReports(log).size() == 8 && screen.endsWith("8 attempts\r\n")) {
                    endedAt = screen.size();
                    stopped = true;
                    ::kill(static_cast<pid_t>(pid), SIGINT);
                } else if (!stopped && overall.elapsed() > 120000) {
                    stopped = true;
                    ::kill(static_cast<pid_t>(pid), SIGINT);
                }
            }));
        QVERIFY2(endedAt > 0, qPrintable(WithoutEscapes(text.right(1500))));
        // All wrong checksums, unless a loaded machine made one of them fail otherwise.
        QVERIFY2(status == 7 || status == 8, qPrintable(QString::number(status)));
        QStringList redraws = QString::fromUtf8(text.toUtf8().left(endedAt)).split("\x1b[J");
        const QString last = WithoutEscapes(redraws.last());
        QStringList rows = last.split("\r\n");
        rows.removeAll(QString());
        int lines = 0;
        for (const QString& row : rows)
            lines += qMax(1, int((row.size() + 39) / 40));
        QVERIFY2(lines <= 5, qPrintable(last));
        const QStringList shown = rows.filter(QRegularExpression("slot\\d  failed: "));
        const QRegularExpression more("^\\+(\\d) more failed: (.*)$");
        const QRegularExpressionMatch m = more.match(rows.filter(more).value(0));
        QVERIFY2(m.hasMatch(), qPrintable(last));
        QVERIFY2(!shown.isEmpty(), qPrintable(last));
        QCOMPARE(m.captured(1).toInt() + shown.size(), 8);
        // The first hidden slot is named, after the last one shown.
        QVERIFY2(m.captured(2).startsWith(QStringLiteral("slot%1").arg(shown.size() + 1)), qPrintable(last));
        // At the end all eight are listed.
        QStringList end = WithoutEscapes(QString::fromUtf8(text.toUtf8().mid(endedAt))).split("\r\n");
        end.removeAll(QString());
        QCOMPARE(end.mid(end.size() - 9, 1), QStringList{"8 failed units:"});
        for (int n = 1; n <= 8; ++n)
            QVERIFY2(end[end.size() - 9 + n].startsWith(QStringLiteral("  %1/slot%2 ").arg(folder).arg(n)),
                     qPrintable(end.join('\n')));
    }

    // The HEX file changes on disk while the station runs: it says so once, and goes on
    // flashing the image it loaded at its start.
    void stationSaysTheFileChanged()
    {
        const QString folder = dir.filePath("station-m");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("station-m.jsonl");
        const QString file = folder + "/fw.hex";
        QVERIFY(QFile::copy(firmware.path, file));
        QFile original(file);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QString sha256 = QCryptographicHash::hash(original.readAll(), QCryptographicHash::Sha256).toHex();
        original.close();
        QProcess* station = StartFlash({"--station", "--port", folder + "/slot*", "--log", log, file});
        QByteArray out;
        QTRY_VERIFY_WITH_TIMEOUT((out += station->readAllStandardOutput()).contains("waiting"), 30000);
        const Firmware other = MakeFirmware(folder + "/new.hex", -1, 8);
        // A build writes the new file and renames it over the old one, then touches it again.
        QVERIFY(::rename(QFile::encodeName(other.path).constData(), QFile::encodeName(file).constData()) == 0);
        QByteArray err;
        QTRY_VERIFY2_WITH_TIMEOUT((err += station->readAllStandardError()).contains("restart"), err.constData(), 30000);
        {
            QFile again(file);
            QVERIFY(again.open(QIODevice::Append));
            again.write(":00000001FF\r\n");
        }
        SimulatedDevice unit({}, folder + "/slot1");
        QTRY_COMPARE_WITH_TIMEOUT(LoggedReports(log).size(), 1, 60000);
        QVERIFY(ReceivedUpdates(unit.Received(), {firmware.sent})); // the image loaded at the start
        QCOMPARE(LoggedReports(log)[0].value("file_sha256").toString(), sha256);

        QCOMPARE(::kill(station->processId(), SIGINT), 0);
        Finished f = Await(station);
        f.err.prepend(err);
        QCOMPARE(f.status, 0);
        const QRegularExpression notice(
            "^" + QRegularExpression::escape(file) + " changed at \\d\\d:\\d\\d; still flashing the image loaded at \\d\\d:\\d\\d, sha256 " +
            sha256.left(16) + "; restart to take the new one$");
        QCOMPARE(f.ErrLines().filter(notice).size(), 1);
        QCOMPARE(f.ErrLines().filter("changed at").size(), 1); // once
    }

    // Green OK and red failures on a terminal, in a run's rows and a station's; none with
    // NO_COLOR.
    void colourOnATerminal_data()
    {
        QTest::addColumn<bool>("colour");
        QTest::newRow("colour") << true;
        QTest::newRow("NO_COLOR") << false;
    }

    void colourOnATerminal()
    {
        QFETCH(bool, colour);
        SimulatedDevice good({});
        SimulatedDevice bad({"--checksum-offset", "1"});
        int status = -1;
        const QString text = QString::fromUtf8(
            RunOnTerminal({"-p", good.Path(), "-p", bad.Path(), firmware.path}, 100, 20, status, {}, colour));
        QCOMPARE(status, 7);
        const QString green = QRegularExpression::escape("\x1b[32m" + good.Path()) + "[^\x1b]*Prüfsumme OK[^\x1b]*\x1b\\[0m";
        const QString red = QRegularExpression::escape("\x1b[31m" + bad.Path()) + "[^\x1b]*Prüfsumme Fehler[^\x1b]*\x1b\\[0m";
        QCOMPARE(text.contains(QRegularExpression(green)), colour);
        QCOMPARE(text.contains(QRegularExpression(red)), colour);
        if (!colour)
            QVERIFY2(!text.contains(QRegularExpression("\x1b\\[[0-9;]*m")), qPrintable(text));
    }

    // Names that are no device's port are refused before anything is opened: status 2
    // and why. DEVICE, LINK (a link to it) and TERMINAL (a pseudo-terminal of the test)
    // stand for paths; the program runs in a folder where "l2" is a link to the device.
    void refusedPortName_data()
    {
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<int>("terminalIs"); // the terminal is this program's: standard stream 0-2, 3 its controlling terminal, -1 neither
        QTest::addColumn<QString>("message");
        const QString twice = QStringLiteral(" is named twice (%1): one device takes one update at a time");
        QTest::newRow("a bare name, a link to the device here") << QStringList{"l2"} << -1
                                                                << "l2 is not a port: give COM1 … COM50 or a device path";
        QTest::newRow("a bare device name") << QStringList{"ttyUSB0"} << -1
                                            << "ttyUSB0 is not a port: give COM1 … COM50 or a device path";
        QTest::newRow("/dev/tty") << QStringList{"/dev/tty"} << -1
                                  << "/dev/tty is the terminal this program runs in, not a device's port";
        QTest::newRow("the controlling terminal by its name") << QStringList{"TERMINAL"} << 3
                                                              << "TERMINAL is the terminal this program runs in, not a device's port";
        QTest::newRow("standard output") << QStringList{"TERMINAL"} << 1
                                         << "TERMINAL is this program's standard output, not a device's port";
        QTest::newRow("/dev/stdin") << QStringList{"/dev/stdin"} << 0
                                    << "/dev/stdin is this program's standard input, not a device's port";
        QTest::newRow("one device by two names") << QStringList{"DEVICE", "LINK"} << -1 << "LINK" + twice.arg("DEVICE");
        QTest::newRow("a missing COM port by two spellings") << QStringList{"COM33", "com33"} << -1
                                                             << "com33" + twice.arg("/dev/ttyACM2");
    }
    void refusedPortName()
    {
        QFETCH(QStringList, ports);
        QFETCH(int, terminalIs);
        QFETCH(QString, message);
        QTemporaryDir here;
        SimulatedDevice device({}, here.filePath("LINK"));
        QVERIFY(QFile::link(device.Path(), here.filePath("l2")));
        int master = -1, slave = -1;
        char name[256] = {};
        QVERIFY(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
        const QMap<QString, QString> paths{
            {"DEVICE", device.Path()}, {"LINK", here.filePath("LINK")}, {"TERMINAL", QString::fromLocal8Bit(name)}};
        QStringList args;
        for (const QString& port : ports)
            args << "--port" << paths.value(port, port);
        for (auto it = paths.begin(); it != paths.end(); ++it)
            message.replace(it.key(), it.value());

        QProcess process;
        process.setProgram(QStringLiteral(BELVORAN_FLASH));
        process.setArguments(args << firmware.path);
        process.setWorkingDirectory(here.path());
        process.setChildProcessModifier([slave, terminalIs] {
            if (terminalIs == 3) {
                ::setsid();
                ::ioctl(slave, TIOCSCTTY, 0);
            } else if (terminalIs >= 0) {
                ::dup2(slave, terminalIs);
            }
        });
        process.start();
        QVERIFY(process.waitForFinished(30000));
        ::close(slave);
        ::close(master);
        QCOMPARE(process.exitCode(), 2);
        QCOMPARE(Finished::Lines(process.readAllStandardError()).value(0), "belvoran-flash: " + message);
        QCOMPARE(device.ReceivedSoFar(), QByteArray()); // also what would still be on its way
    }

    // Started with standard descriptors closed, as some supervisors start programs: the
    // update runs to its end as with them open.
    void closedStandardDescriptors_data()
    {
        QTest::addColumn<QList<int>>("closed");
        QTest::newRow("<&- >&-") << QList<int>{0, 1};
        QTest::newRow("<&- >&- 2>&-") << QList<int>{0, 1, 2};
        QTest::newRow("2>&-, --json") << QList<int>{2};
    }
    void closedStandardDescriptors()
    {
        QFETCH(QList<int>, closed);
        SimulatedDevice device({});
        QProcess process;
        process.setProgram(QStringLiteral(BELVORAN_FLASH));
        process.setArguments({"--json", "--port", device.Path(), firmware.path});
        process.setChildProcessModifier([closed] {
            for (int fd : closed)
                ::close(fd);
        });
        process.start();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(ReceivedUpdates(device.Received(), {firmware.sent}), Outline(device.Received()).constData(),
                                  5000);
        if (!closed.contains(1))
            QCOMPARE(JsonReports(process.readAllStandardOutput()).value(0).value("outcome").toString(), "checksum-ok");
    }

    // Output that cannot be written (a full disk, a reader gone) does not stop the update;
    // the program then ends with status 1 and says so on the stream that still works.
    void outputThatCannotBeWritten_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("stream");  // 1 or 2, or 3 for both
        QTest::addColumn<bool>("full");   // on /dev/full; else a pipe that nobody reads
        QTest::addColumn<QString>("said"); // the last line of the other stream
        const QString out = "belvoran-flash: cannot write to standard output: %1; the output of this run is incomplete";
        const QString err = "belvoran-flash: cannot write to standard error: %1; the output of this run is incomplete";
        QTest::newRow("--json > /dev/full") << QStringList{"--json"} << 1 << true << out.arg("No space left on device");
        QTest::newRow("--json | a reader gone") << QStringList{"--json"} << 1 << false << out.arg("Broken pipe");
        QTest::newRow("log lines > /dev/full") << QStringList() << 1 << true << out.arg("No space left on device");
        QTest::newRow("--json 2> /dev/full") << QStringList{"--json"} << 2 << true << err.arg("No space left on device");
        QTest::newRow("log lines > /dev/full 2>&1") << QStringList() << 3 << true << QString();
    }
    void outputThatCannotBeWritten()
    {
        QFETCH(QStringList, options);
        QFETCH(int, stream);
        QFETCH(bool, full);
        QFETCH(QString, said);
        SimulatedDevice device({"--checksum-offset", "1"}); // the device's own failure gives way to the output's
        QProcess process;
        process.setProgram(QStringLiteral(BELVORAN_FLASH));
        process.setArguments(options << "--port" << device.Path() << firmware.path);
        process.setChildProcessModifier([stream, full] {
            int broken = -1;
            if (full) {
                broken = ::open("/dev/full", O_WRONLY);
            } else {
                int pipe[2];
                if (::pipe(pipe) == 0) {
                    ::close(pipe[0]);
                    broken = pipe[1];
                }
            }
            for (int fd : {1, 2})
                if (stream & fd)
                    ::dup2(broken, fd);
        });
        process.start();
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QTRY_VERIFY2_WITH_TIMEOUT(ReceivedUpdates(device.Received(), {firmware.sent}), Outline(device.Received()).constData(),
                                  5000);
        const QStringList other = Finished::Lines(stream == 1 ? process.readAllStandardError() : process.readAllStandardOutput());
        QCOMPARE(other.value(other.size() - 1), said);
    }

    // Names are bytes: a file or a link whose name is not UTF-8 is found. (The shell
    // makes the bytes; a QProcess argument is text.)
    void namesThatAreNotText_data()
    {
        QTest::addColumn<QByteArray>("file"); // a copy of the firmware, in the test's folder
        QTest::addColumn<QByteArray>("link"); // to the device; empty: its own path
        QTest::newRow("file name in Latin-1") << QByteArray("fw-\xE9t\xE9.hex") << QByteArray();
        QTest::newRow("link name with a byte 0xFF") << QByteArray("copy.hex") << QByteArray("port-\xFF");
    }
    void namesThatAreNotText()
    {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, link);
        SimulatedDevice device({});
        const QByteArray folder = QFile::encodeName(dir.path()) + "/";
        QFile::remove(dir.filePath("copy.hex"));
        QVERIFY(QFile::copy(firmware.path, dir.filePath("copy.hex")));
        if (file != "copy.hex")
            QCOMPARE(::rename(QFile::encodeName(dir.filePath("copy.hex")).constData(), (folder + file).constData()), 0);
        if (!link.isEmpty())
            QCOMPARE(::symlink(QFile::encodeName(device.Path()).constData(), (folder + link).constData()), 0);
        const auto octal = [](const QByteArray& bytes) {
            QString text;
            for (const char c : bytes)
                text += QString::asprintf("\\%03o", static_cast<unsigned char>(c));
            return text;
        };
        const Finished f = Await([&] {
            auto* process = new QProcess;
            process->start("sh", {"-c", R"sh(exec "$0" --port "$(printf "$1")" "$(printf "$2")")sh", QStringLiteral(BELVORAN_FLASH),
                                  link.isEmpty() ? device.Path() : octal(folder + link), octal(folder + file)});
            return process;
        }());
        if (!link.isEmpty())
            ::unlink((folder + link).constData());
        ::unlink((folder + file).constData());
        QCOMPARE(f.status, 0);
        QVERIFY2(f.OutLines().value(0).startsWith("Loaded " + QFile::decodeName(folder + file) + ": "), f.out.left(200).constData());
        QVERIFY2(ReceivedUpdates(device.Received(), {firmware.sent}), Outline(device.Received()).constData());
    }

    void helpAndVersion()
    {
        const Finished help = RunFlash({"--help"});
        QCOMPARE(help.status, 0);
        for (const char* status : {"  0 ", "  2 ", "  3 ", "  4 ", "  5 ", "  6 ", "  7 ", "  8 ", "  9 ", "  130 "})
            QVERIFY2(help.out.contains(status), status);
        const Finished version = RunFlash({"--version"});
        QCOMPARE(version.status, 0);
        QCOMPARE(version.out, QByteArray("belvoran-flash " BELVORAN_VERSION "\n"));
    }

    // Without --port: the ports there are, and the usage status.
    void listPorts()
    {
        const Finished list = RunFlash({"--list-ports"});
        QCOMPARE(list.status, 0);
        QVERIFY(list.out.startsWith("PORT   DEVICE") || list.out == "No serial ports found.\n");
        const Finished none = RunFlash({firmware.path});
        QCOMPARE(none.status, 2);
        QVERIFY(none.err.startsWith("belvoran-flash: no --port given. The serial ports there are:\n"));
        QVERIFY(none.err.contains("PORT   DEVICE") || none.err.contains("No serial ports found.\n"));
        QVERIFY(none.err.endsWith("belvoran-flash --list-ports | --help | --version\n"));
    }
};

QTEST_GUILESS_MAIN(TestFlash)
#include "tst_flash.moc"
