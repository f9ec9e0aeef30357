// belvoran-flash's pieces in-process: the command line, the status rule, the reports and
// the views, without starting the program. What needs a real process (signals, terminals,
// exit statuses) is tst_flash's.

#include "flash/ExitStatus.h"
#include "flash/FlashOptions.h"
#include "flash/JsonReport.h"
#include "flash/LogView.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>
#include <cstdio>

Q_DECLARE_METATYPE(std::vector<TDeviceResult>)

namespace {

TDeviceResult Ended(TUpdateOutcome outcome)
{
    TDeviceResult result;
    result.Outcome = outcome;
    return result;
}

TDeviceResult NotOpened()
{
    TDeviceResult result;
    result.Kind = TDeviceResult::TKind::PortNotOpened;
    result.Message = QStringLiteral("ie_BadId - Specified comport doesn't exist");
    return result;
}

// What a view wrote into its stream.
class CapturedStream {
public:
    CapturedStream() : File(std::tmpfile()) {}
    ~CapturedStream() { std::fclose(File); }
    std::FILE* Stream() const { return File; }
    QStringList Lines() const
    {
        std::fflush(File);
        std::rewind(File);
        QByteArray bytes;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, File)) > 0)
            bytes.append(buffer, static_cast<qsizetype>(n));
        QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }

private:
    std::FILE* File;
};

} // namespace

class TestFlashCli : public QObject {
    Q_OBJECT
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
        QTest::newRow("--port=PORT") << QStringList{"--port=COM19", "a.hex"} << QStringList{"COM19"} << "a.hex" << "";
        QTest::newRow("file first") << QStringList{"a.hex", "--port", "COM19"} << QStringList{"COM19"} << "a.hex" << "";
        QTest::newRow("file after --") << QStringList{"--port", "COM19", "--", "-a.hex"} << QStringList{"COM19"} << "-a.hex"
                                       << "";
        QTest::newRow("no port: the list") << QStringList{"a.hex"} << QStringList{} << "" << "";
        QTest::newRow("unknown option") << QStringList{"--port", "COM19", "--fast", "a.hex"} << QStringList{} << ""
                                        << "unknown option --fast";
        QTest::newRow("no file") << QStringList{"--port", "COM19"} << QStringList{} << "" << "no HEX file given";
        QTest::newRow("two files") << QStringList{"--port", "COM19", "a.hex", "b.hex"} << QStringList{} << ""
                                   << "give one HEX file only";
        QTest::newRow("--port without a value") << QStringList{"a.hex", "--port"} << QStringList{} << ""
                                                << "--port needs a port, such as COM30 or /dev/ttyUSB0";
        QTest::newRow("--list-ports with a file") << QStringList{"--list-ports", "a.hex"} << QStringList{} << ""
                                                  << "--list-ports takes no port and no file";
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
        QTest::newRow("all ok") << std::vector<TDeviceResult>{ok, ok} << false << ExitStatus::Success;
        QTest::newRow("one silent") << std::vector<TDeviceResult>{ok, silent} << false << ExitStatus::NoContact;
        QTest::newRow("wrong and missing sum: one way") << std::vector<TDeviceResult>{wrong, missing, ok} << false
                                                        << ExitStatus::ChecksumBad;
        QTest::newRow("two ways") << std::vector<TDeviceResult>{silent, wrong} << false << ExitStatus::MixedFailures;
        QTest::newRow("not opened") << std::vector<TDeviceResult>{NotOpened(), ok} << false << ExitStatus::PortNotOpened;
        QTest::newRow("interrupted") << std::vector<TDeviceResult>{ok, ok} << true << ExitStatus::Interrupted;
    }

    void runStatus()
    {
        QFETCH(std::vector<TDeviceResult>, results);
        QFETCH(bool, interrupted);
        QFETCH(int, status);
        QCOMPARE(ExitStatus::OfRun(results, interrupted), status);
    }

    void jsonReportOfAWrongChecksum()
    {
        TDeviceResult result = Ended(TUpdateOutcome::ChecksumWrong);
        result.BlocksAcknowledged = 489;
        result.Sum = 0x4B;
        result.Seconds = 1.23456;
        const QByteArray line = JsonReport({"COM21", "/dev/ttyUSB10", "fw.hex"}, result);
        QVERIFY(line.endsWith('\n'));
        QCOMPARE(line.count('\n'), 1);
        const QJsonObject report = QJsonDocument::fromJson(line).object();
        QCOMPARE(report.value("port").toString(), QStringLiteral("COM21"));
        QCOMPARE(report.value("device").toString(), QStringLiteral("/dev/ttyUSB10"));
        QCOMPARE(report.value("outcome").toString(), QStringLiteral("checksum-wrong"));
        QCOMPARE(report.value("status").toInt(), ExitStatus::ChecksumBad);
        QCOMPARE(report.value("sum").toInt(), 0x4B);
        QCOMPARE(report.value("blocks_acknowledged").toInt(), 489);
        QCOMPARE(report.value("seconds").toDouble(), 1.235);
    }

    // Not on a terminal, several devices: each line carries its port, in the window's words.
    void logViewPrefixesThePorts()
    {
        CapturedStream out;
        TLogView view(out.Stream());
        view.Started({"COM1", "COM2"});
        view.Observer(0).ContactMade();
        view.Observer(1).NoContact();
        view.Observer(0).BlockAcknowledged(5, 1);
        view.Observer(0).BlockNotAcknowledged(6);
        QCOMPARE(out.Lines(), (QStringList{"COM1: Verbindungsaufnahme", "COM2: Verbindungsaufnahme",
                                           "COM1: Verbindung mit Belvoran", "COM2: TimeOut, keine Verbindung",
                                           "COM1: Sektor 005 OK", "COM1: Sektor 006 FEHLER"}));
    }
};

QTEST_GUILESS_MAIN(TestFlashCli)
#include "tst_flashcli.moc"
