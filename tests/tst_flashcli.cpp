// belvoran-flash's pieces in-process: the command line, the status rule, the reports, the
// verdicts, the summary, the record and the views, without starting the program. What
// needs a real process (signals, terminals, exit statuses) is tst_flash's.

#include "flash/DeviceIdentity.h"
#include "flash/ExitStatus.h"
#include "flash/FlashJob.h"
#include "flash/FlashOptions.h"
#include "flash/JsonReport.h"
#include "flash/LogView.h"
#include "flash/PortLookup.h"
#include "flash/ProgressView.h"
#include "flash/ReportLog.h"
#include "flash/Station.h"
#include "flash/Summary.h"
#include "ComPort/ComPortErrors.h"
#include "ComPort/NameBytes.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/NextSteps.h"
#include "UpdateEngine/Protocol.h"
#include "testpty.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <cstdio>
#include <functional>
#include <unistd.h>

Q_DECLARE_METATYPE(std::vector<TDeviceResult>)
using MakeView = std::function<std::unique_ptr<TFlashView>(std::FILE* out)>;
Q_DECLARE_METATYPE(MakeView)

namespace P = BelvoranProtocol;

namespace {

TDeviceIdentity Device(const QString& port, const QString& path)
{
    TDeviceIdentity device;
    device.Port = port;
    device.DevicePath = path;
    return device;
}

TDeviceResult Ended(TUpdateOutcome outcome, int acknowledged = 0, int sent = 0, int sum = -1, int received = -1)
{
    TDeviceResult result;
    result.Outcome = outcome;
    result.BlocksAcknowledged = acknowledged;
    result.BlocksSent = sent;
    result.Sum = sum;
    result.ReceivedChecksum = received;
    return result;
}

TDeviceResult Refused(TDeviceResult::TKind kind, const QString& message)
{
    TDeviceResult result;
    result.Kind = kind;
    result.Message = message;
    return result;
}

// What a view wrote into its stream.
class CapturedStream {
public:
    CapturedStream() : File(std::tmpfile()) {}
    ~CapturedStream() { std::fclose(File); }
    std::FILE* Stream() const { return File; }
    QString Text() const
    {
        std::fflush(File);
        std::rewind(File);
        QByteArray bytes;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, File)) > 0)
            bytes.append(buffer, static_cast<qsizetype>(n));
        return QString::fromUtf8(bytes);
    }
    QStringList Lines() const
    {
        QStringList lines = Text().split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

private:
    std::FILE* File;
};

// Text as a terminal would show it, without the cursor movements.
QString WithoutEscapes(QString text) { return text.remove(QRegularExpression("\x1b\\[[0-9]*[A-Z]")); }

// What a view writes on standard error while this lives.
class CapturedStandardError {
public:
    CapturedStandardError()
    {
        std::fflush(stderr);
        Saved = ::dup(STDERR_FILENO);
        ::dup2(::fileno(Captured.Stream()), STDERR_FILENO);
    }
    ~CapturedStandardError() { Restore(); }
    QStringList Lines()
    {
        Restore();
        return Captured.Lines();
    }

private:
    void Restore()
    {
        if (Saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(Saved, STDERR_FILENO);
        ::close(Saved);
        Saved = -1;
    }
    CapturedStream Captured;
    int Saved = -1;
};

// The last redraw of a terminal view: its lines, without the cursor movements.
QStringList LastRedraw(const QString& text)
{
    QStringList rows = WithoutEscapes(text.mid(text.lastIndexOf("\x1b[J") + 3)).split('\n');
    rows.removeAll(QString());
    return rows;
}

// How far up each redraw of a terminal view moved the cursor.
QList<int> CursorMovesUp(const QString& text)
{
    QList<int> moves;
    QRegularExpressionMatchIterator it = QRegularExpression("\x1b\\[([0-9]+)A").globalMatch(text);
    while (it.hasNext())
        moves << it.next().captured(1).toInt();
    return moves;
}

// What a terminal shows after `text` (lines, cursor up "ESC[nA", "\r", clear to the end
// "ESC[J"), for views that write on it and on standard error in turn.
QStringList Screen(const QString& text)
{
    QStringList screen{QString()};
    int row = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == '\x1b') {
            const QRegularExpressionMatch m = QRegularExpression("^\x1b\\[([0-9]*)([AJ])").match(QStringView(text).mid(i));
            if (m.hasMatch()) {
                if (m.captured(2) == "A")
                    row = qMax(0, row - m.captured(1).toInt());
                else
                    screen = screen.mid(0, row + 1), screen[row].clear();
                i += m.capturedLength() - 1;
                continue;
            }
        }
        if (c == '\r')
            screen[row].clear(); // the views write whole lines after it
        else if (c == '\n') {
            ++row;
            if (row >= screen.size())
                screen << QString();
        } else
            screen[row] += c;
    }
    if (screen.last().isEmpty())
        screen.removeLast();
    return screen;
}

} // namespace

class TestFlashCli : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;

private slots:
    // Each row: the arguments, and what they mean or why they are refused.
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("ports");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("problem"); // empty: taken

        QTest::newRow("--port PORT") << QStringList{"--port", "COM19", "a.hex"} << QStringList{"COM19"} << "a.hex" << "";
        QTest::newRow("-p PORT twice") << QStringList{"-p", "COM19", "-p", "/dev/ttyUSB0", "a.hex"}
                                       << QStringList{"COM19", "/dev/ttyUSB0"} << "a.hex" << "";
        QTest::newRow("-pCOM19") << QStringList{"-pCOM19", "a.hex"} << QStringList{"COM19"} << "a.hex" << "";
        QTest::newRow("--port=PORT") << QStringList{"--port=COM19", "a.hex"} << QStringList{"COM19"} << "a.hex" << "";
        QTest::newRow("file first") << QStringList{"a.hex", "--port", "COM19"} << QStringList{"COM19"} << "a.hex" << "";
        QTest::newRow("file after --") << QStringList{"--port", "COM19", "--", "-a.hex"} << QStringList{"COM19"} << "-a.hex"
                                       << "";
        QTest::newRow("no port: the list") << QStringList{"a.hex"} << QStringList{} << "" << "";
        QTest::newRow("unknown option") << QStringList{"--port", "COM19", "--fast", "a.hex"} << QStringList{} << ""
                                        << "Unknown option 'fast'.";
        QTest::newRow("no file") << QStringList{"--port", "COM19"} << QStringList{} << "" << "no HEX file given";
        QTest::newRow("two files") << QStringList{"--port", "COM19", "a.hex", "b.hex"} << QStringList{} << ""
                                   << "give one HEX file only";
        QTest::newRow("--port without a value") << QStringList{"a.hex", "--port"} << QStringList{} << ""
                                                << "--port needs a port, such as COM30 or /dev/ttyUSB0";
        QTest::newRow("--list-ports with a file") << QStringList{"--list-ports", "a.hex"} << QStringList{} << ""
                                                  << "--list-ports takes no port and no file";
        QTest::newRow("--connect-timeout 0") << QStringList{"-pCOM1", "--connect-timeout", "0", "a.hex"}
                                             << QStringList{} << ""
                                             << "--connect-timeout needs a number of seconds above 0, such as 5";
        QTest::newRow("--connect-timeout x") << QStringList{"-pCOM1", "--connect-timeout=x", "a.hex"} << QStringList{}
                                             << "" << "--connect-timeout needs a number of seconds above 0, such as 5";
        QTest::newRow("--station without a pattern") << QStringList{"--station", "a.hex"} << QStringList{} << ""
                                                     << "--station needs the ports to watch: --port PATTERN, such as "
                                                        "/dev/ttyUSB*";
        QTest::newRow("--station with patterns") << QStringList{"--station", "-p", "/dev/ttyUSB*", "-p", "COM31", "a.hex"}
                                                 << QStringList{"/dev/ttyUSB*", "COM31"} << "a.hex" << "";
        QTest::newRow("--fixture without --station") << QStringList{"--fixture", "-p", "/dev/ttyUSB0", "a.hex"}
                                                     << QStringList{} << ""
                                                     << "--fixture and --fixture-port are for a station: give --station";
        QTest::newRow("--fixture-port is watched too")
            << QStringList{"--station", "-p", "/dev/ttyUSB*", "--fixture-port", "/dev/ttyACM0", "a.hex"}
            << QStringList{"/dev/ttyUSB*", "/dev/ttyACM0"} << "a.hex" << "";
        QTest::newRow("--retry-failed needs no port") << QStringList{"--retry-failed", "r.jsonl", "a.hex"}
                                                      << QStringList{} << "a.hex" << "";
        QTest::newRow("--timestamps and --no-timestamps") << QStringList{"-pCOM1", "--timestamps", "--no-timestamps", "a.hex"}
                                                          << QStringList{} << ""
                                                          << "give --timestamps or --no-timestamps, not both";
        QTest::newRow("--quiet and --verbose") << QStringList{"-pCOM1", "-q", "--verbose", "a.hex"} << QStringList{} << ""
                                               << "give --quiet or --verbose, not both";
        QTest::newRow("-v") << QStringList{"-pCOM1", "-v", "a.hex"} << QStringList{"COM1"} << "a.hex" << "";
    }

    void options()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, ports);
        QFETCH(QString, file);
        QFETCH(QString, problem);

        TFlashOptions options;
        QString said;
        const bool taken = ParseFlashOptions(arguments, options, said);
        QCOMPARE(said, problem);
        QCOMPARE(taken, problem.isEmpty());
        if (!taken)
            return;
        QCOMPARE(options.Ports, ports);
        QCOMPARE(options.File, file);
    }

    void optionValues()
    {
        TFlashOptions options;
        QString problem;
        QVERIFY(ParseFlashOptions({"-pCOM1", "--connect-timeout", "2.5", "--log", "units.jsonl", "a.hex"}, options, problem));
        QCOMPARE(options.ConnectTimeoutSeconds, 2.5);
        QCOMPARE(options.LogFile, QStringLiteral("units.jsonl"));
        // Timestamps: by default with several devices (or a station), or when asked.
        QVERIFY(!options.TimestampsFor(1));
        QVERIFY(options.TimestampsFor(2));
        QVERIFY(ParseFlashOptions({"-pCOM1", "--timestamps", "a.hex"}, options, problem));
        QVERIFY(options.TimestampsFor(1));
        TFlashOptions off;
        QVERIFY(ParseFlashOptions({"-pCOM1", "--no-timestamps", "a.hex"}, off, problem));
        QVERIFY(!off.TimestampsFor(4));
    }

    // The run's status from its devices' ends.
    void runStatus_data()
    {
        QTest::addColumn<std::vector<TDeviceResult>>("results");
        QTest::addColumn<bool>("interrupted");
        QTest::addColumn<int>("status");

        const TDeviceResult ok = Ended(TUpdateOutcome::ChecksumOk);
        const TDeviceResult silent = Ended(TUpdateOutcome::NoContact);
        const TDeviceResult wrong = Ended(TUpdateOutcome::ChecksumWrong);
        const TDeviceResult missing = Ended(TUpdateOutcome::ChecksumMissing);
        const TDeviceResult lost = Ended(TUpdateOutcome::DeviceLost);
        const TDeviceResult noAck = Ended(TUpdateOutcome::BlockNotAcknowledged);
        QTest::newRow("all ok") << std::vector<TDeviceResult>{ok, ok} << false << ExitStatus::Success;
        QTest::newRow("one silent") << std::vector<TDeviceResult>{ok, silent} << false << ExitStatus::NoContact;
        QTest::newRow("wrong and missing sum: one way") << std::vector<TDeviceResult>{wrong, missing, ok} << false
                                                        << ExitStatus::ChecksumBad;
        QTest::newRow("two ways") << std::vector<TDeviceResult>{silent, wrong} << false << ExitStatus::MixedFailures;
        QTest::newRow("gone") << std::vector<TDeviceResult>{lost, ok} << false << ExitStatus::DeviceLost;
        QTest::newRow("gone is not unacknowledged") << std::vector<TDeviceResult>{lost, noAck} << false
                                                    << ExitStatus::MixedFailures;
        QTest::newRow("not opened") << std::vector<TDeviceResult>{Refused(TDeviceResult::TKind::PortNotOpened, "x"), ok}
                                    << false << ExitStatus::PortNotOpened;
        QTest::newRow("file refused") << std::vector<TDeviceResult>{Refused(TDeviceResult::TKind::FileRefused, "x")}
                                      << false << ExitStatus::FileRefused;
        QTest::newRow("interrupted") << std::vector<TDeviceResult>{ok, ok} << true << ExitStatus::Interrupted;
    }

    void runStatus()
    {
        QFETCH(std::vector<TDeviceResult>, results);
        QFETCH(bool, interrupted);
        QFETCH(int, status);
        QCOMPARE(ExitStatus::OfRun(results, interrupted), status);
    }

    // What each outcome says: the block by its number of 490 and the log's sector, the byte
    // that came and the sum, a device that went away.
    void verdicts_data()
    {
        QTest::addColumn<TDeviceResult>("result");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<QString>("nextStep"); // what every view tells the user to do

        QTest::newRow("ok") << Ended(TUpdateOutcome::ChecksumOk, 489, 490, 75, 75) << "Prüfsumme OK" << "checksum-ok" << QString();
        // After no contact and after an update stopped half-way: what to do next.
        QTest::newRow("no contact") << Ended(TUpdateOutcome::NoContact) << "TimeOut, keine Verbindung: no answer; check the device's power, its cable and the port" << "no-contact" << "check the device's power, its cable and the port";
        TDeviceResult inEarlierUpdate = Ended(TUpdateOutcome::NoContact);
        inEarlierUpdate.Message = "The device is still in an earlier update: it takes the requests for image data. "
                                  "Reset the device (switch it off and on), then start the update again";
        QTest::newRow("no contact, still in an earlier update")
            << inEarlierUpdate << "TimeOut, keine Verbindung: " + inEarlierUpdate.Message << "no-contact"
            << "reset the device (switch it off and on), then start the update again";
        QTest::newRow("block 97 unacknowledged") << Ended(TUpdateOutcome::BlockNotAcknowledged, 96, 97)
                                                 << "block 97 of 490 not acknowledged (Sektor 101 FEHLER)"
                                                 << "block-not-acknowledged" << "reset the device (switch it off and on), then flash it again";
        QTest::newRow("wrong checksum") << Ended(TUpdateOutcome::ChecksumWrong, 489, 490, 75, 76)
                                        << "Prüfsumme Fehler: the device sent 76, the sum is 75" << "checksum-wrong" << "reset the device (switch it off and on), then flash it again";
        QTest::newRow("missing checksum") << Ended(TUpdateOutcome::ChecksumMissing, 489, 490, 75)
                                          << "Prüfsumme Fehler: no checksum came, the sum is 75" << "checksum-missing" << "reset the device (switch it off and on), then flash it again";
        QTest::newRow("gone mid-image") << Ended(TUpdateOutcome::DeviceLost, 96, 97)
                                        << "device went away (unplugged or hung up) after block 97 of 490 was sent"
                                        << "device-lost" << "plug the device back in, then flash it again";
        QTest::newRow("gone in the handshake") << Ended(TUpdateOutcome::DeviceLost)
                                               << "device went away (unplugged or hung up) before the handshake ended"
                                               << "device-lost" << "plug the device back in, then flash it again";
        QTest::newRow("interrupted") << Ended(TUpdateOutcome::Cancelled, 12, 13)
                                     << "interrupted, 12 of 490 blocks acknowledged: the device is left in the update; "
                                        "reset it (switch it off and on) before the next one"
                                     << "cancelled" << "the device is left in the update; reset it (switch it off and on) before the next one";
        QTest::newRow("interrupted before a block was sent")
            << Ended(TUpdateOutcome::Cancelled) << "interrupted, 0 of 490 blocks acknowledged" << "cancelled" << QString();
        QTest::newRow("file refused") << Refused(TDeviceResult::TKind::FileRefused, "Bad checksum in line 2 of a.hex")
                                      << "Bad checksum in line 2 of a.hex" << "file-refused" << QString();
    }

    void verdicts()
    {
        QFETCH(TDeviceResult, result);
        QFETCH(QString, verdict);
        QFETCH(QString, outcome);
        QFETCH(QString, nextStep);
        QCOMPARE(result.Verdict(), verdict);
        QCOMPARE(result.OutcomeName(), outcome);
        QCOMPARE(result.NextStep(), nextStep);
        // A verdict that says the step already does not get it twice.
        if (!nextStep.isEmpty())
            QCOMPARE(result.WithNextStep(verdict).count(nextStep, Qt::CaseInsensitive), 1);
    }

    // A device's report names everything known of it and of the run.
    void jsonReportOfAWrongChecksum()
    {
        TDeviceReport device;
        device.Device.Port = "COM21";
        device.Device.DevicePath = "/dev/ttyUSB10";
        device.Device.Links = {"/dev/serial/by-id/usb-FTDI_A50285BI-if00-port0",
                               "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"};
        device.Device.SerialNumber = "A50285BI";
        device.Device.UnitNumber = "1042";
        device.Device.VidPid = "0403:6001";
        device.Result = Ended(TUpdateOutcome::ChecksumWrong, 489, 490, 0x4B, 0x4C);
        device.Result.Seconds = 1.23456;
        device.Started = QDateTime(QDate(2026, 12, 16), QTime(19, 5, 1, 250), Qt::UTC);
        const QByteArray line = JsonReport({"fw.hex", "ab12", "0.2"}, device);
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1);
        const QJsonObject report = QJsonDocument::fromJson(line).object();
        const QJsonObject expected{
            {"port", "COM21"},
            {"device", "/dev/ttyUSB10"},
            {"by_id", "/dev/serial/by-id/usb-FTDI_A50285BI-if00-port0"},
            {"by_path", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0"},
            {"serial", "1042"}, // the unit's number, not the adapter's
            {"adapter_serial", "A50285BI"},
            {"vid_pid", "0403:6001"},
            {"file", "fw.hex"},
            {"file_sha256", "ab12"},
            {"version", "0.2"},
            {"started", "2026-12-16T19:05:01.250Z"},
            {"sum", 0x4B},
            {"received_checksum", 0x4C},
            {"outcome", "checksum-wrong"},
            {"status", ExitStatus::ChecksumBad},
            {"blocks_sent", 490},
            {"blocks_acknowledged", 489},
            {"seconds", 1.235},
            {"not_sent", QJsonArray()},
            {"message", "Prüfsumme Fehler: the device sent 76, the sum is 75"},
            {"next_step", "reset the device (switch it off and on), then flash it again"},
        };
        QCOMPARE(report, expected);
    }

    // The udev names that lead to the device, found by following the links.
    void identityFromTheUdevLinks()
    {
        TestPty pty;
        TestPty other;
        const QString serial = dir.filePath("serial");
        QVERIFY(QDir().mkpath(serial + "/by-id") && QDir().mkpath(serial + "/by-path"));
        const QString byId = serial + "/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        const QString byPath = serial + "/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0";
        QVERIFY(QFile::link(other.Path(), serial + "/by-id/usb-other-if00-port0"));
        QVERIFY(QFile::link(pty.Path(), byId));
        QVERIFY(QFile::link(pty.Path(), byPath));
        QVERIFY(QFile::link(other.Path(), serial + "/by-path/pci-0000:00:14.0-usb-0:1.3:1.0-port0"));

        const TDeviceIdentity id = IdentifyDevice("COM21", pty.Path(), serial);
        QCOMPARE(id.Links.ById, byId);
        QCOMPARE(id.Links.ByPath, byPath);
        QCOMPARE(id.Links.Slot(), QStringLiteral("pci-0000:00:14.0-usb-0:1.2:1.0-port0"));
        QCOMPARE(id.Details(), QStringLiteral("slot pci-0000:00:14.0-usb-0:1.2:1.0-port0, ") + pty.Path());
        // Named by its link, it is the same device.
        QCOMPARE(IdentifyDevice(byPath, pty.Path(), serial).Links.ById, byId);
        QCOMPARE(IdentifyDevice("COM22", dir.filePath("none"), serial).Links.ById, QString());
    }

    // Not on a terminal, several devices: each line carries its port, in the window's words;
    // what the German line leaves out follows it in plain words, with what to do.
    void logViewPrefixesThePorts()
    {
        CapturedStream out;
        TLogView view(out.Stream());
        view.Started({Device("COM1", "COM1"), Device("COM2", "COM2")});
        view.Observer(0).ContactMade();
        view.Observer(1).NoContact();
        view.Observer(0).BlockAcknowledged(5, 1);
        view.Observer(0).DeviceLost(TUpdateOutcome::BlockNotAcknowledged, 6);
        view.Finished(0, Ended(TUpdateOutcome::DeviceLost, 1, 2));
        QCOMPARE(out.Lines(), (QStringList{"COM1: Verbindungsaufnahme", "COM2: Verbindungsaufnahme",
                                           "COM1: Verbindung mit Belvoran", "COM2: TimeOut, keine Verbindung",
                                           "COM1: Sektor 005 OK", "COM1: Sektor 006 FEHLER",
                                           "COM1: device went away (unplugged or hung up) after block 2 of 490 was sent; "
                                           "plug the device back in, then flash it again"}));
    }

    // In brief (a pipe): a device's contact, a line at each tenth of the blocks, its sum
    // and verdict; a failing one up to where it failed, and what to do. Every block's line with EveryBlock.
    void logViewBrief()
    {
        CapturedStream out;
        TLogView view(out.Stream(), false, TLogView::TDetail::Brief);
        view.Started({Device("COM1", "COM1"), Device("COM2", "COM2")});
        view.Observer(0).ContactMade();
        view.Observer(1).ContactMade();
        for (int done = 1; done <= P::BlockCount - 1; ++done) {
            view.Observer(0).BlockAcknowledged(P::FirstBlock + done, done);
            if (done <= 120)
                view.Observer(1).BlockAcknowledged(P::FirstBlock + done, done);
        }
        view.Observer(1).BlockNotAcknowledged(P::FirstBlock + 121);
        view.Finished(1, Ended(TUpdateOutcome::BlockNotAcknowledged, 120, 121));
        view.Observer(0).SumComputed(75);
        view.Observer(0).ChecksumMatched();
        view.Finished(0, Ended(TUpdateOutcome::ChecksumOk, 489, 490, 75, 75));
        QStringList first{"COM1: Verbindungsaufnahme", "COM1: Verbindung mit Belvoran"};
        for (const int done : {49, 98, 147, 196, 245, 294, 343, 392, 441})
            first << QStringLiteral("COM1: %1 of 490 blocks acknowledged (%2%)").arg(done).arg(done * 100 / 490);
        first << "COM1: 75" << "COM1: Prüfsumme OK";
        const QStringList second{"COM2: Verbindungsaufnahme", "COM2: Verbindung mit Belvoran",
                                 "COM2: 49 of 490 blocks acknowledged (10%)", "COM2: 98 of 490 blocks acknowledged (20%)",
                                 "COM2: Sektor 125 FEHLER",
                                 "COM2: reset the device (switch it off and on), then flash it again"};
        const QStringList lines = out.Lines();
        QCOMPARE(lines.filter(QRegularExpression("^COM1: ")), first);
        QCOMPARE(lines.filter(QRegularExpression("^COM2: ")), second);
        QCOMPARE(lines.size(), first.size() + second.size());
    }

    void logViewTimestamps()
    {
        CapturedStream out;
        TLogView view(out.Stream(), true);
        view.Started({Device("COM1", "COM1")});
        view.Observer(0).ContactMade();
        const QStringList lines = out.Lines();
        QCOMPARE(lines.size(), 2);
        const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (.*)$");
        QCOMPARE(stamp.match(lines[0]).captured(1), QStringLiteral("Verbindungsaufnahme"));
        QCOMPARE(stamp.match(lines[1]).captured(1), QStringLiteral("Verbindung mit Belvoran"));
    }

    // A row fits its width: the optional pieces go first, then the label is cut; the
    // verdict stays whole.
    void fitRow_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<QString>("row");

        const QString bad = "Prüfsumme Fehler: the device sent 76, the sum is 75";
        QTest::newRow("90 columns") << 90 << "" << "/dev/serial/by-id/usb-FTDI_A5-if00  block 489 of 490  99%  1:05 elapsed  0:01 left";
        QTest::newRow("80 columns: no time left") << 80 << "" << "/dev/serial/by-id/usb-FTDI_A5-if00  block 489 of 490  99%  1:05 elapsed";
        QTest::newRow("60 columns: no times") << 60 << "" << "/dev/serial/by-id/usb-FTDI_A5-if00  block 489 of 490  99%";
        QTest::newRow("40 columns: label cut") << 40 << "" << "…usb-FTDI_A5-if00  block 489 of 490  99%";
        QTest::newRow("40 columns, a verdict") << 39 << "Prüfsumme OK" << "…l/by-id/usb-FTDI_A5-if00  Prüfsumme OK";
        QTest::newRow("40 columns, a long verdict") << 39 << bad << "…A5-if00  " + bad; // the label's shortest
    }

    void fitRow()
    {
        QFETCH(int, width);
        QFETCH(QString, verdict);
        QFETCH(QString, row);
        const QString label = "/dev/serial/by-id/usb-FTDI_A5-if00";
        const QString fitted = TProgressView::FitRow(label, verdict.isEmpty() ? "block 489 of 490  99%" : "",
                                                     {"1:05 elapsed", "0:01 left"}, verdict, width);
        QCOMPARE(fitted, row);
        QVERIFY(fitted.endsWith(verdict));
    }

    // Six devices on a terminal of four rows: a verdict becomes a line of its own when the
    // device ends, and only running devices keep a live row; the live rows fit 40 columns.
    void progressOnAShortNarrowTerminal()
    {
        CapturedStream out;
        TProgressView view(out.Stream(), 110);
        view.SetTerminalSize([] { return QSize(40, 4); });
        std::vector<TDeviceIdentity> devices;
        for (int i = 0; i < 6; ++i)
            devices.push_back(Device(QStringLiteral("/dev/ttyUSB%1").arg(i), QStringLiteral("/dev/ttyUSB%1").arg(i)));
        view.Started(devices);
        for (int i = 0; i < 6; ++i) {
            view.Observer(i).ContactMade();
            view.Observer(i).TransferStarted();
            view.Observer(i).BlockAcknowledged(P::FirstBlock + 1 + i, 1 + i);
        }
        view.Finished(2, Ended(TUpdateOutcome::ChecksumWrong, 489, 490, 75, 76));
        const QString text = out.Text();
        QVERIFY2(text.contains("/dev/ttyUSB2: Prüfsumme Fehler: the device sent 76, the sum is 75"), qPrintable(text));
        // The last redraw: the verdict's permanent line, then the live rows of running
        // devices in the three rows left above the cursor.
        const QString last = WithoutEscapes(text.mid(text.lastIndexOf("\x1b[J") + 3));
        QStringList rows = last.split('\n');
        rows.removeAll(QString());
        QCOMPARE(rows.size(), 4);
        QVERIFY(rows[0].startsWith("/dev/ttyUSB2: Prüfsumme Fehler"));
        QVERIFY(rows[1].startsWith("/dev/ttyUSB0  block   2 of 490"));
        QVERIFY(rows[2].startsWith("/dev/ttyUSB1  block   3 of 490"));
        QCOMPARE(rows[3], QStringLiteral("+3 more running, 0%–1%"));
        // Nothing follows the live rows.
        QVERIFY(text.endsWith("0%–1%\n"));
        for (const QString& piece : WithoutEscapes(text).split('\n'))
            if (!piece.contains("Prüfsumme Fehler"))
                QVERIFY2(piece.size() < 40, qPrintable(piece));
    }

    // With room for every device, the rows stay in place and end in their verdicts.
    void progressWithRoomKeepsEveryRow()
    {
        CapturedStream out;
        TProgressView view(out.Stream(), 110);
        view.SetTerminalSize([] { return QSize(120, 24); });
        view.Started({Device("COM1", "COM1"), Device("COM2", "COM2")});
        view.Finished(1, Ended(TUpdateOutcome::NoContact));
        const QString text = out.Text();
        const QString last = WithoutEscapes(text.mid(text.lastIndexOf("\x1b[J") + 3));
        QVERIFY2(last.startsWith("COM1  Verbindungsaufnahme  gives up in 1:"), qPrintable(last));
        QVERIFY2(last.contains("\nCOM2  0:00  TimeOut, keine Verbindung: no answer; check the device's power, its cable and the port\n"), qPrintable(last));
    }

    // One line per device with its verdict and what to do, then the totals.
    void summary()
    {
        std::vector<TDeviceReport> reports(4);
        reports[0].Device = Device("COM11", "/dev/ttyUSB0");
        reports[0].Result = Ended(TUpdateOutcome::ChecksumOk);
        reports[0].Result.Seconds = 66.04;
        reports[1].Device = Device("COM12", "/dev/ttyUSB1");
        reports[1].Result = Ended(TUpdateOutcome::NoContact);
        reports[2].Device = Device("COM13", "/dev/ttyUSB2");
        reports[2].Result = Ended(TUpdateOutcome::ChecksumWrong, 489, 490, 75, 76);
        reports[3].Device = Device("/dev/ttyUSB3", "/dev/ttyUSB3");
        reports[3].Result = Ended(TUpdateOutcome::ChecksumOk);
        QCOMPARE(SummaryLines(reports),
                 (QStringList{"Summary:", "  COM11 (/dev/ttyUSB0)  OK  66.0 s",
                              "  COM12 (/dev/ttyUSB1)  TimeOut, keine Verbindung: no answer; check the device's power, its cable and the port  0.0 s",
                              "  COM13 (/dev/ttyUSB2)  Prüfsumme Fehler: the device sent 76, the sum is 75; reset the device "
                              "(switch it off and on), then flash it again  0.0 s",
                              "  /dev/ttyUSB3  OK  0.0 s", "4 devices: 2 OK, 1 no contact, 1 checksum wrong"}));
    }

    // --list-ports: columns as wide as their longest entry, whatever a holder's name; the
    // slot is the by-path link's name.
    void portListing()
    {
        std::vector<TSerialPortRecord> ports(2);
        ports[0].DevicePath = "/dev/ttyUSB0";
        ports[0].ComNumber = 11;
        ports[0].Access = TSerialPortRecord::TAccess::Held;
        ports[0].Holder.Pid = 4242;
        ports[0].Holder.Program = "a-very-long-terminal-program-name";
        ports[0].Links.ByPath = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0";
        ports[0].SerialNumber = "A50285BI";
        ports[1].DevicePath = "/dev/ttyACM0";
        ports[1].ComNumber = 31;
        const QStringList lines = PortListing(ports).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith("PORT   DEVICE"));
        const auto column = [&](const QString& heading) { return lines[0].indexOf(heading); };
        QCOMPARE(lines[1].mid(column("SLOT")), QStringLiteral("pci-0000:00:14.0-usb-0:1.2:1.0-port0 serial A50285BI"));
        QCOMPARE(lines[2].mid(column("SLOT")), QStringLiteral("-").leftJustified(37) + "-");
        QCOMPARE(lines[1].mid(column("STATE"), 9), QStringLiteral("held by P"));
        QCOMPARE(lines[2].mid(column("STATE")).left(5), QStringLiteral("free "));
        QCOMPARE(lines[1].mid(column("DEVICE"), 12), QStringLiteral("/dev/ttyUSB0"));
    }

    // --log: two runs append, each report one line.
    void logAppends()
    {
        const QString path = dir.filePath("units.jsonl");
        for (const char* line : {"{\"port\":\"COM1\"}\n", "{\"port\":\"COM2\"}\n"}) {
            TReportLog log;
            QString problem;
            QVERIFY2(log.Open(path, problem), qPrintable(problem));
            QVERIFY(log.Append(line));
            QVERIFY(log.Close());
        }
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{\"port\":\"COM1\"}\n{\"port\":\"COM2\"}\n"));
        TReportLog nowhere;
        QString problem;
        QVERIFY(!nowhere.Open(dir.filePath("no/such/folder/log"), problem));
        QVERIFY(problem.startsWith("cannot open the log " + dir.filePath("no/such/folder/log") + ": "));
    }

    // --log on a disk that fills up: a report goes in whole or not at all. The file may
    // grow by only part of the next line (a size limit, as a full disk cuts a write): the
    // part is cut off again, the failure is kept, and the next report that fits is a line
    // of its own.
    void logTakesAReportWholeOrNotAtAll()
    {
        const QString path = dir.filePath("full-disk.jsonl");
        QFile::remove(path);
        const QByteArray first = "{\"port\":\"COM1\",\"outcome\":\"checksum-ok\"}\n";
        const QByteArray second = "{\"port\":\"COM2\",\"outcome\":\"checksum-wrong\",\"message\":\"" + QByteArray(200, 'x') + "\"}\n";
        const QByteArray third = "{\"port\":\"COM3\",\"outcome\":\"no-contact\"}\n";
        TReportLog log;
        QString problem;
        QVERIFY2(log.Open(path, problem), qPrintable(problem));
        QVERIFY(log.Append(first));
        rlimit saved{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = rlim_t(first.size() + 50); // room for 50 bytes of the second line
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const bool appended = log.Append(second);
        const QString failure = log.LastProblem();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(!appended);
        QCOMPARE(failure, "writing the log " + path + ": " + QString::fromLocal8Bit(std::strerror(EFBIG)));
        QCOMPARE(QFileInfo(path).size(), qint64(first.size()));
        QVERIFY(log.Append(third));
        QVERIFY(!log.Close()); // the run is told that a report is missing
        QCOMPARE(log.Problem(), failure);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), first + third);
        QCOMPARE(PortsToRetry(first + third), QStringList{"COM3"});
    }

    // Names and texts from outside, as they may be shown: control characters escaped,
    // everything else as it is.
    void printable_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0"
                               << "/dev/serial/by-id/usb-FTDI_FT232R_A50285BI-if00-port0";
        QTest::newRow("not ASCII") << "fw-été-Prüfsumme.hex" << "fw-été-Prüfsumme.hex";
        QTest::newRow("a backslash stays") << "C:\\fw\\x41.hex" << "C:\\fw\\x41.hex";
        QTest::newRow("line end") << "fw\nPrüfsumme OK.hex" << "fw\\nPrüfsumme OK.hex";
        QTest::newRow("carriage return") << "fw.hex\rPrüfsumme OK" << "fw.hex\\rPrüfsumme OK";
        QTest::newRow("tab") << "a\tb" << "a\\tb";
        QTest::newRow("screen cleared") << "fw\x1b[2J\x1b[H.hex" << "fw\\e[2J\\e[H.hex";
        QTest::newRow("NUL, BEL, DEL") << QString::fromLatin1("a\0b\x07" "c\x7F", 6) << "a\\x00b\\x07c\\x7F";
        QTest::newRow("C1 controls") << QString("a") + QChar(0x9B) + "2J" + QChar(0x85) << "a\\x9B2J\\x85";
        QTest::newRow("Unicode line separators") << QString("a") + QChar(0x2028) + "b" + QChar(0x2029) << "a\\u2028b\\u2029";
    }
    void printable()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(Printable(text), shown);
    }

    // A port and a device's identity from outside reach every view as one line each: a
    // name with a line end cannot print a line that reads "Prüfsumme OK", an escape in a
    // serial number cannot clear the screen, in standard output and standard error.
    void viewsKeepNamesOnTheirLines_data()
    {
        QTest::addColumn<MakeView>("makeView");
        QTest::addColumn<int>("lines"); // on standard output
        QTest::newRow("quiet") << MakeView([](std::FILE*) -> std::unique_ptr<TFlashView> { return std::make_unique<TQuietView>(); })
                               << 0;
        QTest::newRow("log") << MakeView([](std::FILE* out) -> std::unique_ptr<TFlashView> { return std::make_unique<TLogView>(out); })
                             << 6;
        QTest::newRow("terminal") << MakeView([](std::FILE* out) -> std::unique_ptr<TFlashView> {
            auto progress = std::make_unique<TProgressView>(out, 110);
            progress->SetTerminalSize([] { return QSize(200, 24); });
            return progress;
        }) << 2;
    }
    void viewsKeepNamesOnTheirLines()
    {
        QFETCH(MakeView, makeView);
        QFETCH(int, lines);
        const QString port = "/tmp/port\nPrüfsumme OK\n";
        TDeviceIdentity other = Device("COM2", "/dev/ttyUSB2");
        other.SerialNumber = "A5\x1b[2J\x1b[H";
        CapturedStream out;
        const std::unique_ptr<TFlashView> view = makeView(out.Stream());
        CapturedStandardError err;
        view->Started({Device(port, "/dev/ttyUSB1"), other});
        view->Observer(1).ContactMade();
        view->Finished(0, Refused(TDeviceResult::TKind::PortNotOpened, "no such serial device /dev/ttyUSB1 (tried for " +
                                                                            port + ")"));
        view->Finished(1, Ended(TUpdateOutcome::ChecksumWrong, 489, 490, 75, 76));
        QStringList errors = err.Lines();
        // --quiet also keeps the failed device's verdict there.
        if (lines == 0)
            QCOMPARE(errors.takeLast(), QStringLiteral("COM2: checksum wrong: Prüfsumme Fehler: the device sent 76, the sum "
                                                       "is 75; reset the device (switch it off and on), then flash it again"));
        QCOMPARE(errors, QStringList{"belvoran-flash: /tmp/port\\nPrüfsumme OK\\n: no such serial device /dev/ttyUSB1 (tried for "
                                     "/tmp/port\\nPrüfsumme OK\\n)"});
        const QString text = out.Text();
        QVERIFY2(!text.contains("\x1b[2J") && !text.contains("\x1b[H"), qPrintable(text));
        const QStringList shown = lines == 2 ? LastRedraw(text) : out.Lines();
        QCOMPARE(shown.size(), lines);
        for (const QString& line : shown) {
            QVERIFY2(!line.startsWith("Prüfsumme OK"), qPrintable(line));
            for (const QChar c : line)
                QVERIFY2(c.unicode() >= 0x20 || c == '\x1b', qPrintable(line));
        }
        if (lines > 0)
            QVERIFY2(text.contains("A5\\e[2J\\e[H"), qPrintable(text));
    }

    // A line said while the run goes on (a report the log could not take) on the terminal
    // the live rows are on: it stays on the screen above the rows, which are drawn again
    // below it and go on from there.
    void noticeAboveTheLiveRows()
    {
        CapturedStandardError err; // the terminal: the view writes on standard error too
        {
            TProgressView view(stderr, 110);
            // Wide enough for the verdict and its next step on one line (the screen here
            // does not wrap lines as a terminal does).
            view.SetTerminalSize([] { return QSize(160, 24); });
            view.Started({Device("COM1", "COM1"), Device("COM2", "COM2")});
            view.Finished(1, Ended(TUpdateOutcome::ChecksumWrong, 489, 490, 75, 76));
            view.Notice("belvoran-flash: writing the log units.jsonl: No space left on device; the report of COM2 is not in it");
            view.Observer(0).ContactMade();
            view.Resized();
        }
        const QStringList screen = Screen(err.Lines().join('\n') + '\n');
        QCOMPARE(screen.size(), 3);
        QCOMPARE(screen[0], QStringLiteral("belvoran-flash: writing the log units.jsonl: No space left on device; the report "
                                           "of COM2 is not in it"));
        QVERIFY2(screen[1].startsWith("COM1  Verbindung mit Belvoran"), qPrintable(screen[1]));
        QVERIFY2(screen[2].startsWith("COM2  ") && screen[2].contains("Prüfsumme Fehler"), qPrintable(screen[2]));
    }

    // --retry-failed: the ports whose last report was not OK.
    void portsToRetry_data()
    {
        QTest::addColumn<QByteArray>("reports");
        QTest::addColumn<QStringList>("ports");
        const QByteArray ok1 = R"({"port":"COM1","outcome":"checksum-ok"})";
        const QByteArray bad1 = R"({"port":"COM1","outcome":"no-contact"})";
        const QByteArray bad2 = R"({"port":"COM2","outcome":"checksum-wrong"})";
        const QByteArray ok2 = R"({"port":"COM2","outcome":"checksum-ok"})";
        QTest::newRow("one failed") << ok1 + "\n" + bad2 + "\n" << QStringList{"COM2"};
        QTest::newRow("failed, then ok") << bad1 + "\n" + ok1 + "\n" + bad2 << QStringList{"COM2"};
        QTest::newRow("ok, then failed") << ok1 + "\n" + ok2 + "\n" + bad1 + "\n" << QStringList{"COM1"};
        QTest::newRow("all ok") << ok1 + "\n" + ok2 + "\n" << QStringList{};
        QTest::newRow("other lines skipped") << "Loaded x\n" + bad2 + "\n{}\n" << QStringList{"COM2"};
    }

    void portsToRetry()
    {
        QFETCH(QByteArray, reports);
        QFETCH(QStringList, ports);
        QCOMPARE(PortsToRetry(reports), ports);
    }

    // Why a port was not opened, in the command line's words: the dialout group only for
    // a device this user may not open, not for a lock file it may not create; the rest in
    // the port layer's words. (A device refused is tst_flash's: it needs another user.)
    void portProblem_data()
    {
        QTest::addColumn<int>("error"); // of an EInOutError; 0: the port is held
        QTest::addColumn<QString>("said");
        const QString lock = "I/O error 13: Permission denied creating lock file /run/lock/LCK..pts_7";
        QTest::newRow("lock file refused") << int(EACCES) << lock;
        QTest::newRow("lock file not permitted") << int(EPERM) << lock;
        QTest::newRow("another error") << int(EIO) << "I/O error 5: Input/output error opening PATH";
        // The port's own words do not name it.
        QTest::newRow("held") << 0 << "COM19: ie_Open - device already open (held by PID 42, minicom)";
    }

    void portProblem()
    {
        QFETCH(int, error);
        QFETCH(QString, said);
        TestPty pty; // a device this user may open
        said.replace("PATH", pty.Path());
        const TDeviceIdentity device = Device("COM19", pty.Path());
        const QString problem = error != 0 ? PortProblem(device, EInOutError(error, said.toStdString()))
                                           : PortProblem(device, EAlreadyOpen("PID 42, minicom"));
        QCOMPARE(problem, said);
    }

    // What to do about a held port names the program to close as far as the system tells it.
    void heldPortNextStep_data()
    {
        QTest::addColumn<qint64>("pid"); // 0: unknown
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("step");
        QTest::newRow("a program") << qint64(4711) << "cat" << "" << "close cat (PID 4711), or choose another port";
        QTest::newRow("a PID alone") << qint64(4711) << "" << ""
                                     << "close the program with PID 4711, or choose another port";
        QTest::newRow("another host's lock") << qint64(4242) << "" << "belvoran-lab"
                                             << "close the program with PID 4242 on host belvoran-lab, or choose another port";
        QTest::newRow("unknown") << qint64(0) << "" << "" << "close the program that holds it, or choose another port";
    }
    void heldPortNextStep()
    {
        QFETCH(qint64, pid);
        QFETCH(QString, program);
        QFETCH(QString, host);
        QFETCH(QString, step);
        TPortHolder holder;
        holder.Pid = pid;
        holder.Program = program;
        holder.Host = host;
        QCOMPARE(NextSteps::PortHeld(holder), step);
        // As the command line's views say it, after the port's message.
        TDeviceResult held = Refused(TDeviceResult::TKind::PortNotOpened,
                                     "COM19: " + QString::fromUtf8(EAlreadyOpen(holder, true).what()));
        held.Advice = NextSteps::PortHeld(holder);
        QCOMPARE(TFlashView::StandardErrorLine("COM19", held),
                 "belvoran-flash: COM19: " + QString::fromUtf8(EAlreadyOpen(holder, true).what()) + "; " + step);
    }

    // The port is named once in every view, also where the message names it first itself
    // (the permission message); on a terminal the message goes to standard error too, and
    // the progress row says only that the port was not opened.
    void portProblemNamesThePortOnce_data()
    {
        QTest::addColumn<MakeView>("makeView"); // the view, writing its standard output to the stream
        QTest::addColumn<bool>("onTerminal");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("error"); // the line on standard error
        const QString denied = "COM19: permission denied opening /dev/ttyUSB8: add the user to the dialout group "
                               "(sudo usermod -aG dialout $USER), then log out and in again";
        const QString missing = "no such serial device /dev/ttyUSB8 (tried for COM19); belvoran-flash --list-ports "
                                "shows the ports there are";
        const std::pair<const char*, MakeView> views[] = {
            {"quiet", [](std::FILE*) -> std::unique_ptr<TFlashView> { return std::make_unique<TQuietView>(); }},
            {"log", [](std::FILE* out) -> std::unique_ptr<TFlashView> { return std::make_unique<TLogView>(out); }},
            {"terminal", [](std::FILE* out) -> std::unique_ptr<TFlashView> {
                 auto progress = std::make_unique<TProgressView>(out, 110);
                 progress->SetTerminalSize([] { return QSize(80, 24); });
                 return progress;
             }},
        };
        for (const auto& [name, makeView] : views) {
            const bool onTerminal = QByteArray(name) == "terminal";
            // The program's own line, with its name first.
            QTest::addRow("%s, permission", name) << makeView << onTerminal << denied << "belvoran-flash: " + denied;
            QTest::addRow("%s, missing", name) << makeView << onTerminal << missing << "belvoran-flash: COM19: " + missing;
        }
    }

    void portProblemNamesThePortOnce()
    {
        QFETCH(MakeView, makeView);
        QFETCH(bool, onTerminal);
        QFETCH(QString, message);
        QFETCH(QString, error);
        CapturedStream out;
        const std::unique_ptr<TFlashView> shown = makeView(out.Stream());
        CapturedStandardError err;
        shown->Started({Device("COM19", "/dev/ttyUSB8"), Device("COM1", "COM1")});
        shown->Finished(0, Refused(TDeviceResult::TKind::PortNotOpened, message));
        QCOMPARE(err.Lines(), QStringList{error});
        const QString text = out.Text();
        QVERIFY2(!text.contains(message.right(30)), qPrintable(text)); // not on standard output
        if (onTerminal) {
            const QStringList rows = LastRedraw(text);
            QCOMPARE(rows.size(), 2);
            QVERIFY2(rows[0].startsWith("COM19  /dev/ttyUSB8  ") && rows[0].endsWith("  port not opened"),
                     qPrintable(rows[0]));
            QVERIFY2(rows[1].startsWith("COM1   ") && rows[1].contains("Verbindungsaufnahme"), qPrintable(rows[1]));
        }
    }

    // A device's live row carries what the system knows of it beyond the port's name; as
    // the terminal narrows, the time left goes first, then the identity, then the elapsed
    // time; a verdict is never cut. (Times show as T.)
    void progressRowCarriesTheIdentity_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("devicePath");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("columns");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<QString>("row");

        const QString usb = "serial A50285BI, /dev/ttyUSB10";
        QTest::newRow("wide") << "COM21" << "/dev/ttyUSB10" << "A50285BI" << 100 << false
                              << "COM21  " + usb + "  block  97 of 490  19%  T elapsed  T left";
        QTest::newRow("no time left") << "COM21" << "/dev/ttyUSB10" << "A50285BI" << 80 << false
                                      << "COM21  " + usb + "  block  97 of 490  19%  T elapsed";
        QTest::newRow("no identity") << "COM21" << "/dev/ttyUSB10" << "A50285BI" << 70 << false
                                     << "COM21  block  97 of 490  19%  T elapsed";
        QTest::newRow("40 columns") << "COM21" << "/dev/ttyUSB10" << "A50285BI" << 40 << false
                                    << "COM21  block  97 of 490  19%";
        QTest::newRow("ended, wide") << "COM21" << "/dev/ttyUSB10" << "A50285BI" << 100 << true
                                     << "COM21  " + usb + "  block  97 of 490 100%  T elapsed  Prüfsumme OK";
        QTest::newRow("ended, narrow") << "COM21" << "/dev/ttyUSB10" << "A50285BI" << 60 << true
                                       << "COM21  block  97 of 490 100%  T elapsed  Prüfsumme OK";
        // A pseudo-terminal has only its path, shown when it is not the port as given.
        QTest::newRow("a link to a pseudo-terminal") << "./link" << "/dev/pts/7" << "" << 100 << false
                                                     << "./link  /dev/pts/7  block  97 of 490  19%  T elapsed  T left";
        QTest::newRow("a pseudo-terminal") << "/dev/pts/7" << "/dev/pts/7" << "" << 100 << false
                                           << "/dev/pts/7  block  97 of 490  19%  T elapsed  T left";
    }

    void progressRowCarriesTheIdentity()
    {
        QFETCH(QString, port);
        QFETCH(QString, devicePath);
        QFETCH(QString, serial);
        QFETCH(int, columns);
        QFETCH(bool, ended);
        QFETCH(QString, row);
        CapturedStream out;
        TProgressView view(out.Stream(), 110);
        view.SetTerminalSize([columns] { return QSize(columns, 24); });
        TDeviceIdentity device = Device(port, devicePath);
        device.SerialNumber = serial;
        view.Started({device});
        view.Observer(0).ContactMade();
        view.Observer(0).TransferStarted();
        view.Observer(0).BlockAcknowledged(P::FirstBlock + 96, 96);
        if (ended)
            view.Finished(0, Ended(TUpdateOutcome::ChecksumOk, 489, 490, 75, 75));
        else
            view.Resized();
        const QStringList rows = LastRedraw(out.Text());
        QCOMPARE(rows.size(), 1);
        QCOMPARE(QString(rows[0]).replace(QRegularExpression("\\d+:\\d\\d"), "T"), row);
        QVERIFY(rows[0].size() < columns);
    }

    // Three devices on four rows: they fit as rows, but a long verdict wraps to a second
    // line. The rows are counted in the terminal's lines: the verdict becomes a permanent
    // line, and the cursor never moves above the rows drawn.
    void progressCountsWrappedLines()
    {
        CapturedStream out;
        TProgressView view(out.Stream(), 110);
        view.SetTerminalSize([] { return QSize(40, 4); });
        view.Started({Device("COM1", "COM1"), Device("COM2", "COM2"), Device("COM3", "COM3")});
        view.Finished(1, Ended(TUpdateOutcome::ChecksumWrong, 489, 490, 75, 76));
        view.Resized();
        const QString text = out.Text();
        for (int up : CursorMovesUp(text))
            QVERIFY2(up <= 3, qPrintable(QStringLiteral("moved up %1 lines of 3").arg(up)));
        QVERIFY(text.contains("COM2: Prüfsumme Fehler: the device sent 76, the sum is 75"));
        const QStringList rows = LastRedraw(text);
        QCOMPARE(rows.size(), 2);
        QVERIFY2(rows[0].startsWith("COM1  Verbindungsaufnahme"), qPrintable(rows[0]));
        QVERIFY2(rows[1].startsWith("COM3  Verbindungsaufnahme"), qPrintable(rows[1]));
    }

    // Patterns the station does not take: a bare pattern (it would be looked for in the
    // current folder, as a bare port name would) and a network port (nothing is plugged
    // into it).
    void stationRefusesPatterns_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("problem");
        const QString local = " is a network port: a station watches the devices of this machine; give COM1 … COM50, "
                              "a device path or a pattern of paths such as /dev/ttyUSB*";
        QTest::newRow("a bare pattern") << "ttyUSB*"
                                        << "ttyUSB* is not a port pattern: give a pattern of device paths, such as "
                                           "/dev/ttyUSB*";
        QTest::newRow("a bare name") << "l2" << "l2 is not a port: give COM1 … COM50 or a device path";
        QTest::newRow("rfc2217") << "rfc2217://localhost:4001" << "rfc2217://localhost:4001" + local;
        QTest::newRow("socket") << "socket://localhost:4001" << "socket://localhost:4001" + local;
        QTest::newRow("a pattern of folders") << "/dev/tty*/x"
                                              << "/dev/tty*/x: only the last part of a port pattern may have * ? or [ ]";
    }

    void stationRefusesPatterns()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, problem);
        CapturedStream out;
        TStation station({"/dev/ttyUSB*", pattern}, std::make_shared<THexFileToInt>(), {}, {}, out.Stream(), false,
                         false);
        QString said;
        QVERIFY(!station.Start(said));
        QCOMPARE(said, problem);
    }

    // Stopped just after an update ended, its verdict not yet handled: nothing was
    // interrupted, and the station ends with that unit's status, not 130.
    void stationStoppedAsAnUpdateEnds()
    {
        TestPty silent; // a device that never answers the handshake
        const auto openedHere = [&] {
            int n = 0;
            for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::NoDotAndDotDot))
                n += fd.symLinkTarget() == silent.Path();
            return n - 1; // the test's own side of the line
        };
        CapturedStream out;
        TJobSettings settings;
        settings.HandshakeLimitMs = 2000;
        std::vector<TDeviceReport> reports;
        TStation station({silent.Path()}, std::make_shared<THexFileToInt>(), settings,
                         [&](const TDeviceReport& report) { reports.push_back(report); }, out.Stream(), false, false);
        QSignalSpy done(&station, &TStation::Done);
        QString problem;
        QVERIFY2(station.Start(problem), qPrintable(problem));
        QTRY_VERIFY_WITH_TIMEOUT(openedHere() > 0, 10000); // its update runs
        // Without this thread's events: the update gives up and closes the port, and its
        // verdict waits in the queue.
        QElapsedTimer waited;
        waited.start();
        while (openedHere() > 0 && waited.elapsed() < 30000)
            QThread::msleep(5);
        QCOMPARE(openedHere(), 0);
        station.Stop();
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(done[0][0].toInt(), ExitStatus::NoContact);
        QCOMPARE(reports.size(), std::size_t(1));
        QCOMPARE(reports[0].Result.OutcomeName(), QStringLiteral("no-contact"));
        // The totals, then the unit that failed: its slot and why.
        const QStringList lines = out.Lines();
        QCOMPARE(lines.mid(lines.size() - 3, 2),
                 (QStringList{"totals: 1 unit: 0 OK, 1 no contact; 1 attempt", "1 failed unit:"}));
        QVERIFY2(lines.last().startsWith("  " + silent.Path()), qPrintable(lines.last()));
        QVERIFY2(lines.last().contains(": no contact: TimeOut, keine Verbindung"), qPrintable(lines.last()));
    }

    // A fixture's port with no board behind it calls round after round, each longer than
    // the handshake's limit: no round is a unit or a report, and stopping it is no
    // interrupted update.
    void stationFixtureWaitingIsNoUnit()
    {
        TestPty silent; // an adapter with no board behind it
        CapturedStream out;
        TJobSettings settings;
        settings.HandshakeLimitMs = 300;
        std::vector<TDeviceReport> reports;
        TStation station({silent.Path()}, std::make_shared<THexFileToInt>(), settings,
                         [&](const TDeviceReport& report) { reports.push_back(report); }, out.Stream(), false, false);
        station.SetFixtures({silent.Path()});
        QSignalSpy done(&station, &TStation::Done);
        QString problem;
        QVERIFY2(station.Start(problem), qPrintable(problem));
        QTRY_VERIFY_WITH_TIMEOUT(out.Lines().contains(silent.Path() + ": waiting for a board"), 10000);
        QTest::qWait(1500); // several handshake limits
        QVERIFY(reports.empty());
        station.Stop();
        QTRY_COMPARE(done.size(), 1);
        QCOMPARE(done[0][0].toInt(), ExitStatus::Success);
        QVERIFY(reports.empty());
        QCOMPARE(out.Lines().last(), QStringLiteral("totals: 0 units: 0 OK; 0 attempts"));
        QVERIFY2(out.Lines().filter("no contact").isEmpty(), qPrintable(out.Lines().join('\n')));
    }

};

QTEST_GUILESS_MAIN(TestFlashCli)
#include "tst_flashcli.moc"
