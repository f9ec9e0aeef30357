// The production line's numbers and record, end to end: the real program against
// simulated devices, on a SQLite file and on a PostgreSQL server of the test's own.

#include "firmware.h"
#include "flashprocess.h"
#include "hexrecords.h"
#include "pgserver.h"
#include "simdevice.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>
#include <csignal>
#include <memory>
#include <vector>

namespace {

namespace P = BelvoranProtocol;

// A firmware whose file leaves 0x0200-0x03FF and 0xF000-0xF6FF without data: room for the
// number in the first block sent and near the last.
Firmware GapFirmware(const QString& path)
{
    QByteArray image = RandomBytes(P::EndAddress, 7);
    image.replace(0x0200, 0x0200, QByteArray(0x0200, '\xFF'));
    image.replace(0xF000, P::EndAddress - 0xF000, QByteArray(P::EndAddress - 0xF000, '\xFF'));
    WriteHexFile(path, image, 0x0400, 0xF000);
    return {path, image.mid(P::FirstAddress), 0};
}

// The image bytes the device received after the start command.
QByteArray ImageReceived(SimulatedDevice& device)
{
    const QByteArray received = device.ReceivedSoFar();
    const qsizetype start = received.indexOf(P::StartCommand);
    return start < 0 ? QByteArray() : received.mid(start + 1);
}

QByteArray WithField(QByteArray sent, int address, const QByteArray& field)
{
    return sent.replace(address - P::FirstAddress, field.size(), field);
}

QList<QJsonObject> JsonLines(const QByteArray& text)
{
    QList<QJsonObject> objects;
    for (const QByteArray& line : text.split('\n'))
        if (!line.trimmed().isEmpty())
            objects << QJsonDocument::fromJson(line).object();
    return objects;
}

// What the record holds, as --units --json lists it, by number.
// The reports a --log file holds so far (none while it does not exist).
QList<QJsonObject> LoggedReports(const QString& log)
{
    QFile f(log);
    return f.open(QIODevice::ReadOnly) ? JsonLines(f.readAll()) : QList<QJsonObject>();
}

QMap<QString, QJsonObject> Recorded(const QString& record)
{
    const Finished listed = RunFlash({"--units", record, "--json"});
    if (listed.status != 0)
        qWarning("--units failed: %s", listed.err.constData());
    QMap<QString, QJsonObject> units;
    for (const QJsonObject& unit : JsonLines(listed.out))
        units.insert(unit.value("serial").toString(), unit);
    return units;
}

// What the program said of its own, and its summary: why a run failed, without the log lines.
QString Said(const Finished& run)
{
    QStringList said{QStringLiteral("status %1").arg(run.status)};
    bool summary = false;
    for (const QString& line : run.ErrLines()) {
        summary = summary || line == QLatin1String("Summary:");
        if (summary || line.startsWith(QLatin1String("belvoran-flash:")))
            said << line;
    }
    return said.join(QLatin1Char('\n'));
}

QStringList DevicePorts(const std::vector<std::unique_ptr<SimulatedDevice>>& devices)
{
    QStringList args;
    for (const auto& device : devices)
        args << "--port" << device->Path();
    return args;
}

std::vector<std::unique_ptr<SimulatedDevice>> Devices(int count, const QStringList& options = {})
{
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    for (int i = 0; i < count; ++i)
        devices.push_back(std::make_unique<SimulatedDevice>(options));
    return devices;
}

// Each device got the file's image with its own number (u32le at `address`), the rest
// byte-exact; the numbers, as the reports say them.
QList<quint64> NumbersReceived(const std::vector<std::unique_ptr<SimulatedDevice>>& devices, const Firmware& firmware,
                               int address, const QList<QJsonObject>& reports)
{
    QList<quint64> numbers;
    for (const auto& device : devices) {
        const QByteArray image = ImageReceived(*device);
        const QByteArray field = image.mid(address - P::FirstAddress, 4);
        quint64 number = 0;
        for (int i = 3; i >= 0; --i)
            number = number << 8 | quint8(field[i]);
        if (image != WithField(firmware.sent, address, field))
            qWarning("%s: the image is not the file's with the number", qPrintable(device->Path()));
        else
            numbers << number;
        for (const QJsonObject& report : reports)
            if (report.value("port").toString() == device->Path() &&
                report.value("serial").toString() != QString::number(number))
                qWarning("%s: the report says %s, the image %llu", qPrintable(device->Path()),
                         qPrintable(report.value("serial").toString()), number);
    }
    return numbers;
}

} // namespace

class TestRecord : public QObject {
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    // The field, the counter and the list are refused before a byte is sent, and the
    // record is not even made.
    void refusedBeforeAByteIsSent_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("list");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("over the file's data") << QStringList{"--serial-at", "0x0500"} << QByteArray()
                                              << "the serial number's field 0x0500-0x0503 (u32le) lies over the "
                                                 "file's own data: 0x0500-0x0503, written in line 17 of ";
        QTest::newRow("over the file's first byte")
            << QStringList{"--serial-at", "0x03FE"} << QByteArray() << "0x03FE-0x0401 (u32le) lies over the file's own "
                                                                       "data: 0x0400-0x0401, written in line 1 of ";
        QTest::newRow("past the image") << QStringList{"--serial-at", "0xF6FE", "--serial-format", "u32be"}
                                        << QByteArray() << "field 0xF6FE-0xF701 (u32be) runs past the image";
        QTest::newRow("below the sent range") << QStringList{"--serial-at", "0x01FF"} << QByteArray()
                                              << "--serial-at needs an address inside 0x0200-0xF6FF";
        QTest::newRow("first does not fit u16")
            << QStringList{"--serial-at", "0xF000", "--serial-format", "u16le", "--serial-first", "65536"}
            << QByteArray() << "--serial-first 65536 does not fit the serial number's format u16le (at most 65535)";
        QTest::newRow("last does not fit dec:3")
            << QStringList{"--serial-at", "0xF000", "--serial-format", "dec:3", "--serial-last", "1000"}
            << QByteArray() << "--serial-last 1000 does not fit the serial number's format dec:3 (at most 999)";
        QTest::newRow("a format there is not") << QStringList{"--serial-at", "0xF000", "--serial-format", "u24le"}
                                               << QByteArray() << "--serial-format takes u16le";
        QTest::newRow("list value does not fit")
            << QStringList{"--serial-at", "0xF000", "--serial-format", "u16be"} << QByteArray("7\n\n65535\n65536\n")
            << "line 4 of LIST: 65536 does not fit the serial number's format u16be (at most 65535)";
        QTest::newRow("list line no number") << QStringList{"--serial-at", "0xF000"} << QByteArray("5\n6x\n")
                                             << "line 2 of LIST: \"6x\" is not a number";
        QTest::newRow("list value twice") << QStringList{"--serial-at", "0xF000"} << QByteArray("5\n0x6\n6\n")
                                          << "line 3 of LIST: 6 is in the list twice";
        QTest::newRow("no record") << QStringList{"--serial-at", "0xF000", "--no-record"} << QByteArray()
                                   << "--serial-at needs --record DB";
    }
    void refusedBeforeAByteIsSent()
    {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, list);
        QFETCH(QString, refusal);
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        const QString record = dir.filePath(QStringLiteral("refused-%1.db").arg(QTest::currentDataTag()).replace(' ', '-'));
        QStringList args = options;
        if (!args.removeAll("--no-record"))
            args << "--record" << record;
        const QString listFile = dir.filePath("list.txt");
        if (!list.isEmpty()) {
            QFile f(listFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(list);
            args << "--serial-list" << listFile;
        }
        SimulatedDevice device({});
        const Finished run = RunFlash(args << "--port" << device.Path() << firmware.path);
        QCOMPARE(run.status, 2);
        QVERIFY2(run.ErrText().contains(QString(refusal).replace("LIST", listFile)), run.err.constData());
        QCOMPARE(device.ReceivedSoFar(), QByteArray());
        QVERIFY(!QFileInfo::exists(record));
    }

    // Several units at once get distinct numbers, each in its image at the field in the
    // format asked for, the rest byte-exact; the reports and the summary carry them; the
    // next run goes on where the record stands.
    void eachUnitItsNumber_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("address");
        QTest::addColumn<QStringList>("counter");
        QTest::addColumn<QList<QByteArray>>("fields"); // of the first run's three units, then the next run's one
        QTest::newRow("u32le in the first block")
            << "u32le" << 0x0200 << QStringList{}
            << QList<QByteArray>{Bytes({1, 0, 0, 0}), Bytes({2, 0, 0, 0}), Bytes({3, 0, 0, 0}), Bytes({4, 0, 0, 0})};
        QTest::newRow("u16be counted in tens") << "u16be" << 0xF000 << QStringList{"--serial-first", "0x1234", "--serial-step", "10"}
                                               << QList<QByteArray>{Bytes({0x12, 0x34}), Bytes({0x12, 0x3E}),
                                                                    Bytes({0x12, 0x48}), Bytes({0x12, 0x52})};
        QTest::newRow("u64be") << "u64be" << 0xF6F8 << QStringList{"--serial-first", "4294967296"}
                               << QList<QByteArray>{Bytes({0, 0, 0, 1, 0, 0, 0, 0}), Bytes({0, 0, 0, 1, 0, 0, 0, 1}),
                                                    Bytes({0, 0, 0, 1, 0, 0, 0, 2}), Bytes({0, 0, 0, 1, 0, 0, 0, 3})};
        QTest::newRow("dec:8") << "dec:8" << 0x0300 << QStringList{"--serial-first", "990", "--serial-step", "5"}
                               << QList<QByteArray>{"00000990", "00000995", "00001000", "00001005"};
    }
    void eachUnitItsNumber()
    {
        QFETCH(QString, format);
        QFETCH(int, address);
        QFETCH(QStringList, counter);
        QFETCH(QList<QByteArray>, fields);
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        const QString record = dir.filePath(QStringLiteral("each-%1.db").arg(format).replace(':', '-'));
        const QStringList serial = QStringList{"--serial-at", QString::number(address), "--serial-format", format,
                                               "--record", record} + counter;
        auto devices = Devices(3);
        const Finished run = RunFlash(serial + DevicePorts(devices) + QStringList{"--json", firmware.path});
        QCOMPARE(run.status, 0);
        QSet<QByteArray> expected(fields.begin(), fields.begin() + 3);
        QSet<QByteArray> got;
        for (const auto& device : devices) {
            const QByteArray image = ImageReceived(*device);
            const QByteArray field = image.mid(address - P::FirstAddress, fields.first().size());
            QCOMPARE(image, WithField(firmware.sent, address, field));
            got.insert(field);
        }
        QCOMPARE(got, expected);
        // The report and the summary name each unit's number.
        for (const QJsonObject& report : JsonLines(run.out)) {
            const QString number = report.value("serial").toString();
            QVERIFY(!number.isEmpty());
            QVERIFY2(run.ErrText().contains(QStringLiteral("%1 (unit %2)").arg(report.value("port").toString(), number)),
                     run.err.constData());
        }

        auto next = Devices(1);
        QCOMPARE(RunFlash(serial + DevicePorts(next) + QStringList{firmware.path}).status, 0);
        QCOMPARE(ImageReceived(*next[0]), WithField(firmware.sent, address, fields[3]));
        const QMap<QString, QJsonObject> units = Recorded(record);
        QCOMPARE(units.size(), 4);
        for (const QJsonObject& unit : units) {
            QCOMPARE(unit.value("state").toString(), QStringLiteral("ok"));
            QCOMPARE(unit.value("verdict").toString(), QStringLiteral("Prüfsumme OK"));
            QCOMPARE(unit.value("attempts").toInt(), 1);
            QCOMPARE(unit.value("file").toString(), firmware.path);
            QCOMPARE(unit.value("file_sha256").toString().size(), 64);
        }
        // The rows end with the totals; the spreadsheet has a header and a line per unit.
        const Finished rows = RunFlash({"--units", record});
        QCOMPARE(rows.status, 0);
        QCOMPARE(rows.OutLines().size(), 5);
        QCOMPARE(rows.OutLines().last(), QStringLiteral("4 units: 4 ok"));
        const Finished csv = RunFlash({"--units", record, "--csv"});
        QCOMPARE(csv.status, 0);
        const QStringList lines = QString::fromUtf8(csv.out).split("\r\n", Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 5);
        QVERIFY(lines[0].startsWith("serial,state,sent,outcome,verdict,"));
        QVERIFY2(lines[1].contains(",ok,1,checksum-ok,Prüfsumme OK,"), qPrintable(lines[1]));
    }

    // A number that went to the line is the unit's for good: a failed unit's number is
    // never given to another, and its retry gets it back; one that never left (no contact,
    // a failure before its block) goes back to the pool.
    void failedUnitKeepsItsNumber()
    {
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        const QString record = dir.filePath("failed.db");
        const QString log = dir.filePath("failed.jsonl");
        // The field's block is block 480 (0xF000): one unit fails after it, one before.
        const QStringList serial{"--serial-at", "0xF000", "--record", record, "--log", log};
        const QString afterLink = dir.filePath("after");
        {
            SimulatedDevice after({"--no-ack-after", "485"}, afterLink);
            SimulatedDevice before({"--no-ack-after", "100"});
            const Finished run = RunFlash(serial + QStringList{"--port", afterLink, "--port", before.Path(), firmware.path});
            QCOMPARE(run.status, 6);
        }
        const QList<QJsonObject> first = JsonLines([&] {
            QFile f(log);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }());
        QCOMPARE(first.size(), 2);
        const bool afterFirst = first[0].value("port").toString() == afterLink;
        const QString kept = first[afterFirst ? 0 : 1].value("serial").toString();
        const QString back = first[afterFirst ? 1 : 0].value("serial").toString();
        QCOMPARE(QSet<QString>({kept, back}), QSet<QString>({"1", "2"}));
        QMap<QString, QJsonObject> units = Recorded(record);
        QCOMPARE(units.value(kept).value("state").toString(), QStringLiteral("failed"));
        QCOMPARE(units.value(kept).value("sent").toBool(), true);
        QCOMPARE(units.value(back).value("state").toString(), QStringLiteral("free"));

        // A new unit gets the number that went back, never the failed unit's.
        auto fresh = Devices(1);
        QCOMPARE(RunFlash(serial + DevicePorts(fresh) + QStringList{"--json", firmware.path}).status, 0);
        QCOMPARE(ImageReceived(*fresh[0]).mid(0xF000 - P::FirstAddress, 4), Bytes({back.toInt(), 0, 0, 0}));

        // The failed unit, retried, gets its own number again: one unit, two attempts.
        SimulatedDevice retried({}, afterLink);
        const Finished retry = RunFlash(QStringList{"--serial-at", "0xF000", "--record", record, "--retry-failed", log,
                                                    "--port", afterLink, "--json", firmware.path});
        QCOMPARE(retry.status, 0);
        QCOMPARE(JsonLines(retry.out).value(0).value("serial").toString(), kept);
        QCOMPARE(ImageReceived(retried).mid(0xF000 - P::FirstAddress, 4), Bytes({kept.toInt(), 0, 0, 0}));
        units = Recorded(record);
        QCOMPARE(units.value(kept).value("state").toString(), QStringLiteral("ok"));
        QCOMPARE(units.value(kept).value("attempts").toInt(), 2);
        QCOMPARE(units.size(), 2);
    }

    // A list file's numbers, each once, in order; when they run out no unit starts, and
    // the unit says why.
    void listRunsOut()
    {
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        const QString record = dir.filePath("list.db");
        const QString list = dir.filePath("numbers.txt");
        {
            QFile f(list);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("700\n0x2BD\n\n9\n"); // 700, 701, 9
        }
        auto devices = Devices(4);
        const Finished run = RunFlash(QStringList{"--serial-at", "0xF000", "--record", record, "--serial-list", list,
                                                  "--json"} + DevicePorts(devices) + QStringList{firmware.path});
        QCOMPARE(run.status, 1); // three OK, one not flashed
        QMap<QString, QString> byPort;
        for (const QJsonObject& report : JsonLines(run.out))
            byPort.insert(report.value("port").toString(), report.value("serial").toString());
        QCOMPARE(QSet<QString>(byPort.begin(), byPort.end()), QSet<QString>({"700", "701", "9", ""}));
        const QString unnumbered = byPort.key("");
        for (const auto& device : devices)
            if (device->Path() == unnumbered)
                QCOMPARE(device->ReceivedSoFar(), QByteArray());
        QVERIFY2(run.ErrText().contains("no serial number for it: every number of " + list + " is taken"), run.err.constData());
    }

    // A station numbers each unit as it is plugged in; one that went away after its
    // number was sent and comes back to its slot is that unit again, with its own number;
    // when the numbers run out the next unit is not flashed, and the station says so once.
    void stationNumbersEachUnit()
    {
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        const QString folder = dir.filePath("station");
        QVERIFY(QDir().mkpath(folder));
        const QString record = dir.filePath("station.db");
        const QString log = dir.filePath("station.jsonl");
        const auto logged = [&] { return LoggedReports(log); };
        QProcess* station = StartFlash({"--station", "--port", folder + "/slot*", "--serial-at", "0xF000",
                                        "--serial-last", "3", "--record", record, "--log", log, firmware.path});
        const QString slot = folder + "/slot%1";
        auto first = std::make_unique<SimulatedDevice>(QStringList{}, slot.arg(1));
        QTRY_COMPARE_WITH_TIMEOUT(logged().size(), 1, 30000);
        auto lost = std::make_unique<SimulatedDevice>(QStringList{"--vanish-after", "485"}, slot.arg(2));
        QTRY_COMPARE_WITH_TIMEOUT(logged().size(), 2, 30000);
        QCOMPARE(logged()[1].value("outcome").toString(), QStringLiteral("device-lost"));
        QTRY_VERIFY(!lost->Running());
        SimulatedDevice back({}, slot.arg(2));
        QTRY_COMPARE_WITH_TIMEOUT(logged().size(), 3, 30000);
        SimulatedDevice third({}, slot.arg(3));
        QTRY_COMPARE_WITH_TIMEOUT(logged().size(), 4, 30000);
        SimulatedDevice fourth({}, slot.arg(4));
        QTest::qWait(2000); // settled and turned away
        QCOMPARE(fourth.ReceivedSoFar(), QByteArray());

        QCOMPARE(::kill(pid_t(station->processId()), SIGINT), 0);
        const Finished f = Await(station);
        const QList<QJsonObject> reports = logged();
        QCOMPARE(reports.size(), 4);
        QCOMPARE(reports[0].value("serial").toString(), QStringLiteral("1"));
        QCOMPARE(reports[1].value("serial").toString(), QStringLiteral("2"));
        QCOMPARE(reports[2].value("serial").toString(), QStringLiteral("2")); // the same unit, back
        QCOMPARE(reports[3].value("serial").toString(), QStringLiteral("3"));
        QCOMPARE(ImageReceived(back).mid(0xF000 - P::FirstAddress, 4), Bytes({2, 0, 0, 0}));
        QCOMPARE(ImageReceived(third).mid(0xF000 - P::FirstAddress, 4), Bytes({3, 0, 0, 0}));
        QCOMPARE(f.ErrText().count("the station takes no new unit"), 1);
        const QMap<QString, QJsonObject> units = Recorded(record);
        QCOMPARE(units.keys(), QStringList({"1", "2", "3"}));
        QCOMPARE(units.value("2").value("attempts").toInt(), 2);
        for (const QJsonObject& unit : units)
            QCOMPARE(unit.value("state").toString(), QStringLiteral("ok"));
    }

    // A fixture calls while no board is in, and each call takes a number: one that never
    // left for the line goes back, so the first board gets number 1 and the next number 2,
    // whatever the calls before them took; the record holds those two units alone.
    void fixtureCallsGiveTheirNumbersBack()
    {
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        const QString folder = dir.filePath("fixture");
        QVERIFY(QDir().mkpath(folder));
        const QString record = dir.filePath("fixture.db");
        const QString log = dir.filePath("fixture.jsonl");
        const auto logged = [&] { return LoggedReports(log); };
        const QString path = folder + "/ttyFixture";
        SimulatedDevice fixture({"--no-board", "--reply-every"}, path);
        QProcess* station = StartFlash({"--station", "--fixture", "--connect-timeout", "1", "--port", path,
                                        "--serial-at", "0xF000", "--record", record, "--log", log, firmware.path});
        QTest::qWait(3500); // calls that no board answers, each with a number taken
        QCOMPARE(logged().size(), 0);
        fixture.ToggleBoard(); // the first board goes in
        QTRY_COMPARE_WITH_TIMEOUT(logged().size(), 1, 60000);
        fixture.ToggleBoard(); // taken out: silence frees the slot
        QTest::qWait(3500);
        fixture.ToggleBoard(); // the next board
        QTRY_COMPARE_WITH_TIMEOUT(logged().size(), 2, 60000);

        QCOMPARE(::kill(pid_t(station->processId()), SIGINT), 0);
        const Finished f = Await(station);
        QCOMPARE(f.status, 0);
        const QList<QJsonObject> reports = logged();
        QCOMPARE(reports[0].value("serial").toString(), QStringLiteral("1"));
        QCOMPARE(reports[1].value("serial").toString(), QStringLiteral("2"));
        const QByteArray received = fixture.Received();
        QVERIFY(received.contains("O" + WithField(firmware.sent, 0xF000, Bytes({1, 0, 0, 0}))));
        QVERIFY(received.contains("O" + WithField(firmware.sent, 0xF000, Bytes({2, 0, 0, 0}))));
        const QMap<QString, QJsonObject> units = Recorded(record);
        QCOMPARE(units.keys(), QStringList({"1", "2"}));
        for (const QJsonObject& unit : units)
            QCOMPARE(unit.value("state").toString(), QStringLiteral("ok"));
    }

    // Two programs on one record at the same time, eight units each: sixteen distinct
    // numbers, each in its unit's image, all recorded.
    void twoProgramsOneRecord_data()
    {
        QTest::addColumn<bool>("postgres");
        QTest::newRow("SQLite file") << false;
        QTest::newRow("PostgreSQL") << true;
    }
    void twoProgramsOneRecord()
    {
        QFETCH(bool, postgres);
        std::unique_ptr<PostgresServer> server;
        if (postgres) {
            server = std::make_unique<PostgresServer>();
            if (!(server->Available() && server->Start()))
                QSKIP("no PostgreSQL server (Debian: postgresql)");
        }
        const QString record = postgres ? server->Url() : dir.filePath("two.db");
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        auto first = Devices(8);
        auto second = Devices(8);
        const QStringList serial{"--serial-at", "0xF000", "--record", record, "--json"};
        QProcess* a = StartFlash(serial + DevicePorts(first) + QStringList{firmware.path});
        QProcess* b = StartFlash(serial + DevicePorts(second) + QStringList{firmware.path});
        const Finished ra = Await(a);
        const Finished rb = Await(b);
        QVERIFY2(ra.status == 0, qPrintable(Said(ra)));
        QVERIFY2(rb.status == 0, qPrintable(Said(rb)));
        QList<quint64> numbers = NumbersReceived(first, firmware, 0xF000, JsonLines(ra.out)) +
                                 NumbersReceived(second, firmware, 0xF000, JsonLines(rb.out));
        std::sort(numbers.begin(), numbers.end());
        QList<quint64> oneToSixteen;
        for (quint64 n = 1; n <= 16; ++n)
            oneToSixteen << n;
        QCOMPARE(numbers, oneToSixteen);
        const QMap<QString, QJsonObject> units = Recorded(record);
        QCOMPARE(units.size(), 16);
        for (const QJsonObject& unit : units)
            QCOMPARE(unit.value("state").toString(), QStringLiteral("ok"));
    }

    // The server stopped in the middle of a shift and started again: the running updates
    // end, their results wait and are written when it is back; a program started while it
    // is gone flashes nothing; no number is given twice.
    void serverStoppedMidShift()
    {
        PostgresServer server;
        if (!(server.Available() && server.Start()))
            QSKIP("no PostgreSQL server (Debian: postgresql)");
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        const QString log = dir.filePath("midshift.jsonl");
        // Slow devices: every acknowledgement 6 ms late, some 3 s an update.
        auto first = Devices(8, {"--delay", "6"});
        auto second = Devices(8, {"--delay", "6"});
        const QStringList serial{"--serial-at", "0xF000", "--record", server.Url(), "--json", "--log", log};
        QProcess* a = StartFlash(serial + DevicePorts(first) + QStringList{firmware.path});
        QProcess* b = StartFlash(serial + DevicePorts(second) + QStringList{firmware.path});
        // Every unit has its number and its image is on its way.
        QDeadlineTimer deadline(60000);
        const auto allStarted = [&] {
            for (const auto* devices : {&first, &second})
                for (const auto& device : *devices)
                    if (ImageReceived(*device).isEmpty())
                        return false;
            return true;
        };
        while (!allStarted() && !deadline.hasExpired())
            QTest::qWait(50);
        QVERIFY(allStarted());
        QVERIFY(server.StopImmediately());

        SimulatedDevice meanwhile({});
        const Finished refused = RunFlash(QStringList{"--serial-at", "0xF000", "--record", server.Url(), "--port",
                                                      meanwhile.Path(), firmware.path});
        QCOMPARE(refused.status, 1);
        QVERIFY2(refused.ErrText().contains("the record cannot be used"), refused.err.constData());
        QCOMPARE(meanwhile.ReceivedSoFar(), QByteArray());

        QTest::qWait(1000);
        QVERIFY(server.Start());
        const Finished ra = Await(a);
        const Finished rb = Await(b);
        QVERIFY2(ra.status == 0, qPrintable(Said(ra)));
        QVERIFY2(rb.status == 0, qPrintable(Said(rb)));
        QList<quint64> numbers = NumbersReceived(first, firmware, 0xF000, JsonLines(ra.out)) +
                                 NumbersReceived(second, firmware, 0xF000, JsonLines(rb.out));
        QCOMPARE(QSet<quint64>(numbers.begin(), numbers.end()).size(), 16);
        const QMap<QString, QJsonObject> units = Recorded(server.Url());
        QCOMPARE(units.size(), 16);
        for (const quint64 n : numbers)
            QCOMPARE(units.value(QString::number(n)).value("state").toString(), QStringLiteral("ok"));
    }

    // A station whose record went away starts no new unit, and says so; the unit waits
    // and is flashed, with the next number, once the record is back.
    void stationWaitsForTheRecord()
    {
        PostgresServer server;
        if (!(server.Available() && server.Start()))
            QSKIP("no PostgreSQL server (Debian: postgresql)");
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        const QString folder = dir.filePath("waiting");
        QVERIFY(QDir().mkpath(folder));
        const QString log = dir.filePath("waiting.jsonl");
        const auto logged = [&] { return LoggedReports(log); };
        QProcess* station = StartFlash({"--station", "--port", folder + "/slot*", "--serial-at", "0xF000", "--record",
                                        server.Url(), "--log", log, firmware.path});
        SimulatedDevice first({}, folder + "/slot1");
        QTRY_COMPARE_WITH_TIMEOUT(logged().size(), 1, 30000);
        QVERIFY(server.StopImmediately());
        SimulatedDevice second({}, folder + "/slot2");
        QTest::qWait(3000); // settled, and tried more than once
        QCOMPARE(second.ReceivedSoFar(), QByteArray());
        QVERIFY(server.Start());
        QTRY_COMPARE_WITH_TIMEOUT(logged().size(), 2, 30000);
        QCOMPARE(::kill(pid_t(station->processId()), SIGINT), 0);
        const Finished f = Await(station);
        QCOMPARE(f.status, 0);
        QCOMPARE(f.ErrText().count("belvoran-flash: no new unit starts: "), 1);
        QCOMPARE(logged()[1].value("serial").toString(), QStringLiteral("2"));
        QCOMPARE(ImageReceived(second).mid(0xF000 - P::FirstAddress, 4), Bytes({2, 0, 0, 0}));
        const QMap<QString, QJsonObject> units = Recorded(server.Url());
        QCOMPARE(units.keys(), QStringList({"1", "2"}));
    }

    // SIGKILL at every phase of an update: afterwards no number is held by two units, the
    // record says what became of each, and the next program says which it left interrupted.
    void killedAtEveryPhase_data()
    {
        QTest::addColumn<QStringList>("device");
        QTest::addColumn<int>("phase");
        QTest::addColumn<bool>("taken");
        // 0: waiting for the record, 1: in the handshake, 2: after the field's block (the
        // first) went out, 3: the image sent, waiting for the checksum.
        QTest::newRow("before the number") << QStringList{} << 0 << false;
        QTest::newRow("after the number was taken") << QStringList{"--reply-at", "0"} << 1 << true;
        QTest::newRow("after the field's block left") << QStringList{"--delay", "20"} << 2 << true;
        QTest::newRow("before the verdict was written") << QStringList{"--no-checksum"} << 3 << true;
    }
    void killedAtEveryPhase()
    {
        QFETCH(QStringList, device);
        QFETCH(int, phase);
        QFETCH(bool, taken);
        const Firmware firmware = GapFirmware(dir.filePath("gap.hex"));
        const QString record = dir.filePath(QStringLiteral("killed-%1.db").arg(phase));
        const QStringList serial{"--serial-at", "0x0200", "--record", record};
        // The record made, and for the first phase held by another writer.
        auto made = Devices(1);
        QCOMPARE(RunFlash(serial + DevicePorts(made) + QStringList{firmware.path}).status, 0); // number 1
        std::unique_ptr<QSqlDatabase> holder;
        if (phase == 0) {
            holder = std::make_unique<QSqlDatabase>(QSqlDatabase::addDatabase("QSQLITE", "holder"));
            holder->setDatabaseName(record);
            QVERIFY(holder->open());
            QVERIFY(QSqlQuery(*holder).exec("BEGIN IMMEDIATE"));
        }
        SimulatedDevice unit(device);
        QProcess* killed = StartFlash(serial + QStringList{"--port", unit.Path(), firmware.path});
        QDeadlineTimer deadline(30000);
        const auto reached = [&] {
            switch (phase) {
            case 0:
                return QTest::qWait(1000), true;
            case 1:
                return unit.ReceivedSoFar().startsWith("USUS");
            case 2:
                return ImageReceived(unit).size() > P::BlockSize;
            default:
                return ImageReceived(unit).size() == P::ImageBytes;
            }
        };
        while (!reached() && !deadline.hasExpired())
            QTest::qWait(20);
        QVERIFY(!deadline.hasExpired());
        // Once the field's block is on the line, the record says so before the kill.
        if (phase >= 2)
            QTRY_VERIFY_WITH_TIMEOUT(Recorded(record).value("2").value("sent").toBool(), 20000);
        killed->kill();
        Await(killed);
        if (holder) {
            QSqlQuery(*holder).exec("ROLLBACK");
            holder->close();
            holder.reset();
            QSqlDatabase::removeDatabase("holder");
        }

        // The next program on the record.
        auto next = Devices(1);
        const Finished after = RunFlash(serial + DevicePorts(next) + QStringList{"--json", firmware.path});
        QCOMPARE(after.status, 0);
        const QString number = JsonLines(after.out).value(0).value("serial").toString();
        const QMap<QString, QJsonObject> units = Recorded(record);
        QCOMPARE(units.value("1").value("state").toString(), QStringLiteral("ok"));
        QCOMPARE(units.value(number).value("state").toString(), QStringLiteral("ok"));
        if (taken) {
            // Number 2 went with the killed program: interrupted, said, and not given again.
            QCOMPARE(number, QStringLiteral("3"));
            QCOMPARE(units.value("2").value("state").toString(), QStringLiteral("interrupted"));
            QVERIFY2(after.ErrText().contains(phase >= 2 ? "ended without the verdict of number 2 (sent): marked interrupted"
                                                         : "ended without the verdict of number 2: marked interrupted"),
                     after.err.constData());
            QCOMPARE(units.value("2").value("sent").toBool(), phase >= 2);
            QCOMPARE(units.size(), 3);
        } else {
            QCOMPARE(number, QStringLiteral("2"));
            QVERIFY2(!after.ErrText().contains("interrupted"), after.err.constData());
            QCOMPARE(units.size(), 2);
        }
        QCOMPARE(ImageReceived(*next[0]).left(4), Bytes({number.toInt(), 0, 0, 0}));
    }
};

QTEST_GUILESS_MAIN(TestRecord)
#include "tst_record.moc"
