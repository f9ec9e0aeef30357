// The port list that "Select Port" and the command line show, and how a port named on
// the command line is found, against pseudo-terminals and real holders.

#include "ComPort/SerialLock.h"
#include "ComPort/SerialPortList.h"
#include "testpty.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Exercises the listing of serial ports and the lookup of a port argument on pseudo-terminals that
// real child processes keep busy. initTestCase brings three terminals into different busy states,
// and they must stay so until cleanupTestCase, since the expected texts carry the PIDs of the
// running children. Table() builds the shared port table afresh for each use; the tests pass it to
// ListSerialPorts or ResolvePortArgument and compare the results with literal text and paths.
TAdapterInfo Adapter(const QString& path, const QString& description)
{
    TAdapterInfo adapter;
    adapter.DevicePath = path;
    adapter.Description = description;
    adapter.Manufacturer = "FTDI";
    adapter.SerialNumber = "A50285BI";
    // The two IDs are expected back from Details() as four hex digits each, 0403:6001. Only path
    // and description differ between adapters, so the tests can share one details string.
    adapter.VendorId = 0x0403;
    adapter.ProductId = 0x6001;
    return adapter;
}

// One line per record, so that a whole list compares at once.
QStringList Lines(const std::vector<TSerialPortRecord>& records)
{
    QStringList lines;
    for (const TSerialPortRecord& r : records) {
        // For a held port the wording comes from the holder itself, which is how "held by PID …"
        // and "open in PID …" stay distinguishable in the compared lines.
        const QString access = r.Access == TSerialPortRecord::TAccess::Free   ? QStringLiteral("free")
                               : r.Access == TSerialPortRecord::TAccess::Held ? r.Holder.State()
                                                                                : QStringLiteral("forbidden");
        // The three strings go in through a single arg() call, so a percent sign in a path or
        // description is not taken for a further placeholder.
        lines << QStringLiteral("COM%1 %2 [%3] %4").arg(r.ComNumber).arg(r.DevicePath, r.Details(), access);
    }
    return lines;
}

} // namespace

class TestPortList : public QObject {
    Q_OBJECT
private:
    TestPty free, heldByProgram, heldByLock, unnumbered, openByReader, beyondFifty;
    QProcess holder;  // holds heldByProgram as this tool does
    QProcess reader;  // has openByReader open without any lock, as "cat /dev/ttyUSB0 &" does
    QProcess sleeper; // "holds" heldByLock by a lock file with its PID, as other serial tools do
    QString lockOfHeldByLock;

    TPortTable Table() const
    {
        TPortTable table;
        table.Set(1, free.Path());
        // COM2 has a number but no device: the listing must leave it out, while resolving it must
        // report a missing device and the path tried.
        table.Set(2, QStringLiteral("/dev/ttyBelvoranMissing"));
        table.Set(3, heldByProgram.Path());
        table.Set(5, heldByLock.Path());
        table.Set(7, openByReader.Path());
        // The three adapters cover three cases: one also in the table, one present without a COM
        // number (listed as COM0), and one whose device does not exist and must not be listed.
        table.SetAdapters({Adapter(free.Path(), "FT232R USB UART"), Adapter(unnumbered.Path(), "CP2102"),
                           Adapter(QStringLiteral("/dev/ttyBelvoranGone"), "unplugged")});
        return table;
    }

private slots:
    void initTestCase()
    {
        holder.start(QStringLiteral(BELVORAN_OPEN_HELPER), {"--hold", heldByProgram.Path()});
        // Waits until the helper reports the port open; a listing made earlier could still see the
        // port as free.
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("opened"));
        reader.setStandardInputFile(openByReader.Path());
        reader.start("cat");
        QVERIFY(reader.waitForStarted());
        // A started process does not yet prove that the lookup finds it under its name, so this
        // polls until it does.
        QTRY_COMPARE(FindOtherProcessWithDeviceOpen(openByReader.Path()).Program, QStringLiteral("cat"));
        // The sleeper never touches the terminal. It only has to stay alive, for up to 120
        // seconds, so that the PID in the lock file belongs to a running process.
        sleeper.start("sleep", {"120"});
        QVERIFY(sleeper.waitForStarted());
        lockOfHeldByLock = SerialLockFilePath(heldByLock.Path());
        QFile::remove(lockOfHeldByLock); // left by an earlier user of the same terminal number
        QFile lock(lockOfHeldByLock);
        // NewOnly fails if the file exists, so the removal above has to come first.
        QVERIFY(lock.open(QIODevice::NewOnly | QIODevice::WriteOnly));
        // The PID is padded to ten characters plus a newline: 1234 becomes six spaces, 1234 and
        // the line end. The file holds no program name, so the "sleep" expected later has to come
        // from the PID. The data is flushed when lock goes out of scope.
        lock.write(QByteArray::number(sleeper.processId()).rightJustified(10, ' ') + "\n");
    }
    void cleanupTestCase()
    {
        QFile::remove(lockOfHeldByLock);
        sleeper.kill();
        sleeper.waitForFinished();
        // The helper is not killed like the other two; it gets the end of its input and is then
        // waited for.
        holder.closeWriteChannel();
        holder.waitForFinished();
        reader.kill();
        reader.waitForFinished();
    }

    void listsWhatExistsWithWhatTheSystemKnows()
    {
        const QString helper = QStringLiteral("PID %1, portopen_helper").arg(holder.processId());
        const QString sleep = QStringLiteral("PID %1, sleep").arg(sleeper.processId());
        const QString cat = QStringLiteral("PID %1, cat").arg(reader.processId());
        const QString details = "FTDI, serial A50285BI, 0403:6001";
        const QStringList table = {
            "COM1 " + free.Path() + " [FT232R USB UART, " + details + "] free",
            "COM3 " + heldByProgram.Path() + " [] held by " + helper,
            "COM5 " + heldByLock.Path() + " [] held by " + sleep,
            "COM7 " + openByReader.Path() + " [] open in " + cat,
        };
        QCOMPARE(Lines(ListSerialPorts(Table(), TPortScope::TableOnly)), table);
        // With the system's other devices: those that exist, after the table's.
        QCOMPARE(Lines(ListSerialPorts(Table(), TPortScope::All)),
                 table + QStringList{"COM0 " + unnumbered.Path() + " [CP2102, " + details + "] free"});
    }

    // A table that takes every COM number (as Windows' does) finds a port beyond the
    // dialog's fifty, by its COM name and by its path, and lists it with its number.
    void anyComNumberBeyondTheTable()
    {
        QTemporaryDir names;
        QVERIFY(QFile::link(beyondFifty.Path(), names.filePath("com57")));
        TPortTable table = Table();
        // The pattern turns a number into a path, so 57 gives the link com57 made above and 58 a
        // path that does not exist.
        table.SetAnyComNumber(names.filePath("com%1"));
        table.SetAdapters({Adapter(names.filePath("com57"), "CH340"), Adapter(unnumbered.Path(), "CP2102")});
        for (const QString& name : {QStringLiteral("COM57"), QStringLiteral("com57"), names.filePath("com57")}) {
            const TPortArgument resolved = ResolvePortArgument(name, table);
            QCOMPARE(resolved.ProblemText, QString());
            // Resolving follows the link to the terminal, while the listing below shows the link's
            // own path.
            QCOMPARE(resolved.DevicePath, beyondFifty.Path());
            QCOMPARE(resolved.ComNumber, 57);
        }
        const TPortArgument missing = ResolvePortArgument("COM58", table);
        QCOMPARE(missing.Problem, TPortArgument::TProblem::Missing);
        QCOMPARE(missing.DevicePath, names.filePath("com58"));
        QCOMPARE(ResolvePortArgument("COM0", table).ProblemText,
                 QStringLiteral("COM0 is not a port: COM ports are numbered from COM1 (--list-ports lists them)"));
        const QStringList listed = Lines(ListSerialPorts(table, TPortScope::All));
        const QString details = "FTDI, serial A50285BI, 0403:6001";
        // The first four rows are COM1, COM3, COM5 and COM7, as COM2 has no device; mid(4) leaves
        // what follows the table.
        QCOMPARE(listed.mid(4), (QStringList{"COM57 " + names.filePath("com57") + " [CH340, " + details + "] free",
                                             "COM0 " + unnumbered.Path() + " [CP2102, " + details + "] free"}));
    }

    void resolve_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("devicePath"); // empty: refused; for a missing device, the path tried
        QTest::addColumn<int>("comNumber");
        QTest::addColumn<QString>("problem");
        QTest::newRow("COM1") << "COM1" << free.Path() << 1 << QString();
        QTest::newRow("com1") << "com1" << free.Path() << 1 << QString();
        QTest::newRow("device path of COM3") << heldByProgram.Path() << heldByProgram.Path() << 3 << QString();
        QTest::newRow("device path without number") << unnumbered.Path() << unnumbered.Path() << 0 << QString();
        QTest::newRow("bare device name") << "ttyS0" << QString() << 0
                                          << "ttyS0 is not a port: give COM1 … COM50 or a device path";
        // Cutting the five characters of "/dev/" turns /dev/pts/3 into pts/3. The slash makes it a
        // path, unlike the bare ttyS0 above, which is refused as no port.
        const QString underDev = unnumbered.Path().mid(5); // pts/N: a path, of the current folder
        QTest::newRow("relative path, not looked for in /dev")
            << underDev << QDir::currentPath() + "/" + underDev << 0 << "No such serial device: " + underDev;
        // LINK is a placeholder: resolve() swaps it for a link in a temporary folder that exists
        // only while that row runs.
        QTest::newRow("link to COM1 (as in /dev/serial/by-id)") << "LINK" << free.Path() << 1 << QString();
        QTest::newRow("COM0") << "COM0" << QString() << 0 << "COM0 is not a port of this program (COM1 to COM50)";
        QTest::newRow("COM51") << "COM51" << QString() << 0 << "COM51 is not a port of this program (COM1 to COM50)";
        QTest::newRow("COM4, no device for it") << "COM4" << QString() << 0
                                                << "COM4 is not a port of this program (COM1 to COM50)";
        // Unlike COM4, COM2 is in the table, so the path tried is returned, but with number 0.
        QTest::newRow("COM2, device missing") << "COM2" << "/dev/ttyBelvoranMissing" << 0
                                              << "No such serial device: /dev/ttyBelvoranMissing (COM2)";
        QTest::newRow("missing path") << "/dev/ttyBelvoranMissing" << "/dev/ttyBelvoranMissing" << 0
                                      << "No such serial device: /dev/ttyBelvoranMissing";
        QTest::newRow("missing bare name") << "ttyBelvoranMissing" << QString() << 0
                                           << "ttyBelvoranMissing is not a port: give COM1 … COM50 or a device path";
        QTest::newRow("the terminal of this program") << "/dev/tty" << QString() << 0
                                                      << "/dev/tty is the terminal this program runs in, not a device's port";
        // Network addresses come back unchanged, with no number and no complaint that a device is
        // missing.
        QTest::newRow("a network port, handed on") << "rfc2217://127.0.0.1:4001" << "rfc2217://127.0.0.1:4001" << 0 << QString();
        QTest::newRow("a raw network port, handed on") << "socket://station-4:2000" << "socket://station-4:2000" << 0 << QString();
    }
    void resolve()
    {
        QFETCH(QString, argument);
        QFETCH(QString, devicePath);
        QFETCH(int, comNumber);
        QFETCH(QString, problem);
        QTemporaryDir byId;
        if (argument == "LINK") {
            argument = byId.filePath("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
            QVERIFY(QFile::link(free.Path(), argument));
        }
        const TPortArgument resolved = ResolvePortArgument(argument, Table());
        QCOMPARE(resolved.ProblemText, problem);
        QCOMPARE(resolved.Problem == TPortArgument::TProblem::None, problem.isEmpty());
        QCOMPARE(resolved.DevicePath, devicePath);
        QCOMPARE(resolved.ComNumber, comNumber);
        // Every name of a device is that device.
        if (problem.isEmpty())
            QCOMPARE(resolved.Identity, ResolvePortArgument(devicePath, Table()).Identity);
        // A missing device still has an identity; only an argument that is no port at all has
        // none. So COM2 has one here and COM4 does not.
        QCOMPARE(resolved.Identity.isEmpty(), resolved.Problem == TPortArgument::TProblem::NotAPort);
    }
};

QTEST_MAIN(TestPortList)
#include "tst_portlist.moc"
