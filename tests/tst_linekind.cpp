// What a local line is, told from its tty's driver (on a made-up sysfs tree), and the
// test rig's word that overrides it; the adapter's low-latency request on a line whose
// driver does not offer it.

#include "ComPort/TApdComPort.h"
#include "ComPort/TtyDriver.h"
#include "testpty.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>

// Checks how a local serial line is classed as physical or unpaced. The classing tests build a
// throwaway tree in place of /dev and /sys and pass its paths to TtyDriverName and LocalLineKind,
// so the results don't depend on the machine's own ports. The variable BELVORAN_LINE_KIND is state
// of the whole process: it is cleared before each test and set through a scope object. The last
// two tests open a real port on a pseudo-terminal instead. Registering TLineKind as a metatype
// lets the data tables carry it as a column.
Q_DECLARE_METATYPE(TLineKind)

namespace {

// A device node and the sysfs tree that names its driver, as the kernel lays them out:
// <root>/dev/ttyT0 (reached through <root>/dev/serial/by-id/adapter, a link) and
// <root>/sys/class/tty/ttyT0/device/driver -> <root>/sys/bus/usb-serial/drivers/<driver>.
class FakeTty {
public:
    // An empty driver name still gets the device directory but no driver link in it, which is how
    // the "no driver" rows are made.
    explicit FakeTty(const QString& driver)
    {
        const QString root = Dir.path();
        QDir().mkpath(root + "/dev/serial/by-id");
        QFile node(root + "/dev/ttyT0");
        // Opening for writing is what creates the node, as an empty ordinary file.
        node.open(QIODevice::WriteOnly);
        // The target is relative to the link's own directory: two steps up from dev/serial/by-id
        // is dev, where ttyT0 lies.
        QFile::link("../../ttyT0", root + "/dev/serial/by-id/adapter");
        QDir().mkpath(root + "/sys/class/tty/ttyT0/device");
        if (!driver.isEmpty()) {
            QDir().mkpath(root + "/sys/bus/usb-serial/drivers/" + driver);
            // Four steps up from class/tty/ttyT0/device is the sysfs root, so the link resolves
            // inside the temporary tree.
            QFile::link("../../../../bus/usb-serial/drivers/" + driver, root + "/sys/class/tty/ttyT0/device/driver");
        }
    }
    QString DevicePath() const { return Dir.path() + "/dev/serial/by-id/adapter"; }
    QString SysfsRoot() const { return Dir.path() + "/sys"; }

private:
    // Owns the tree and deletes it on destruction, so a FakeTty must outlive every use of its
    // paths.
    QTemporaryDir Dir;
};

// Sets BELVORAN_LINE_KIND for the scope (unset for an empty value).
class LineKindSetting {
public:
    explicit LineKindSetting(const QByteArray& value)
    {
        if (value.isEmpty())
            qunsetenv("BELVORAN_LINE_KIND");
        else
            qputenv("BELVORAN_LINE_KIND", value);
    }
    // Unsets the variable and does not bring back an earlier value, so these scopes don't nest.
    ~LineKindSetting() { qunsetenv("BELVORAN_LINE_KIND"); }
};

} // namespace

class TestLineKind : public QObject {
    Q_OBJECT
private slots:
    // Runs before each data row too. A value inherited from the environment would otherwise
    // override the driver in the rows that expect the driver to decide.
    void init() { qunsetenv("BELVORAN_LINE_KIND"); }

    void kindFromTheDriver_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<TLineKind>("kind");
        QTest::newRow("FTDI bridge") << "ftdi_sio" << TLineKind::Physical;
        QTest::newRow("Silicon Labs bridge") << "cp210x" << TLineKind::Physical;
        QTest::newRow("WCH bridge") << "ch341-uart" << TLineKind::Physical;
        QTest::newRow("Prolific bridge") << "pl2303" << TLineKind::Physical;
        QTest::newRow("built-in 8250 UART") << "serial8250" << TLineKind::Physical;
        QTest::newRow("8250 UART on PNP or PCI") << "serial" << TLineKind::Physical;
        QTest::newRow("CDC-ACM device") << "cdc_acm" << TLineKind::Unpaced;
        // This driver and the next also sit under usb-serial in the tree, yet give Unpaced: the
        // driver's name decides, not its bus.
        QTest::newRow("USB modem") << "option" << TLineKind::Unpaced;
        QTest::newRow("generic usb-serial") << "usbserial_generic" << TLineKind::Unpaced;
        QTest::newRow("no driver") << "" << TLineKind::Unpaced;
    }
    void kindFromTheDriver()
    {
        QFETCH(QString, driver);
        QFETCH(TLineKind, kind);
        const FakeTty tty(driver);
        // The name is checked apart from the kind, so a failed lookup is told from a wrong
        // classing. Without a driver link the expected name is empty.
        QCOMPARE(TtyDriverName(tty.DevicePath(), tty.SysfsRoot()), driver);
        QCOMPARE(LocalLineKind(tty.DevicePath(), tty.SysfsRoot()), kind);
    }

    void aPathWithNoTtyIsUnpaced()
    {
        // This driver would give Physical if the path resolved, so Unpaced can only come from the
        // missing node.
        const FakeTty tty("ftdi_sio");
        QCOMPARE(LocalLineKind(tty.DevicePath() + "-missing", tty.SysfsRoot()), TLineKind::Unpaced);
    }

    void theTestRigsWordOverridesTheDriver_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<QString>("driver");
        QTest::addColumn<TLineKind>("kind");
        QTest::newRow("physical over cdc_acm") << QByteArray("physical") << "cdc_acm" << TLineKind::Physical;
        QTest::newRow("physical over a pty") << QByteArray("physical") << "" << TLineKind::Physical;
        QTest::newRow("unpaced over ftdi_sio") << QByteArray("unpaced") << "ftdi_sio" << TLineKind::Unpaced;
        // The empty value makes LineKindSetting unset the variable.
        QTest::newRow("unset: the driver") << QByteArray() << "ftdi_sio" << TLineKind::Physical;
        QTest::newRow("unknown word: the driver") << QByteArray("fast") << "cdc_acm" << TLineKind::Unpaced;
    }
    void theTestRigsWordOverridesTheDriver()
    {
        QFETCH(QByteArray, setting);
        QFETCH(QString, driver);
        QFETCH(TLineKind, kind);
        const FakeTty tty(driver);
        const LineKindSetting set(setting);
        QCOMPARE(LocalLineKind(tty.DevicePath(), tty.SysfsRoot()), kind);
    }

    // The port says the kind of the line it has open, and Unpaced while none is.
    void thePortSaysItsLinesKind_data()
    {
        QTest::addColumn<QByteArray>("setting");
        QTest::addColumn<TLineKind>("kind");
        QTest::newRow("a pty") << QByteArray() << TLineKind::Unpaced;
        QTest::newRow("a pty said to be physical") << QByteArray("physical") << TLineKind::Physical;
    }
    void thePortSaysItsLinesKind()
    {
        QFETCH(QByteArray, setting);
        QFETCH(TLineKind, kind);
        // Set before the port opens and kept until the test ends, so it is in force for all three
        // checks.
        const LineKindSetting set(setting);
        TestPty pty;
        TApdComPort port;
        // Holds in the "physical" row as well: the setting does not count until a line is open.
        QCOMPARE(port.LineKind(), TLineKind::Unpaced);
        port.SetDevice(pty.Path());
        port.SetOpen(true);
        QVERIFY(port.Open());
        QCOMPARE(port.LineKind(), kind);
        port.SetOpen(false);
        QCOMPARE(port.LineKind(), TLineKind::Unpaced);
    }

    // A pty's driver offers no low latency: the request changes nothing, and the port
    // opens and carries bytes as on any line.
    void lowLatencyWhereNotOfferedChangesNothing()
    {
        TestPty pty;
        // O_NOCTTY keeps the pty from becoming the test's controlling terminal.
        const int fd = ::open(pty.Path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        QVERIFY(fd >= 0);
        const termios before = pty.LineSettings();
        QVERIFY(!AskLowLatency(fd));
        // Called although the request was refused: ending it must then leave the line settings
        // alone too.
        EndLowLatency(fd);
        const termios after = pty.LineSettings();
        ::close(fd);
        // Compares the whole structure, so a change to any flag, control character or speed fails
        // the test.
        QCOMPARE(::memcmp(&before, &after, sizeof before), 0);

        TApdComPort port;
        port.SetDevice(pty.Path());
        port.SetOpen(true);
        QVERIFY(port.Open());
        port.PutString("ping");
        QCOMPARE(pty.Receive(4), QByteArray("ping"));
        pty.Send("pong");
        QVERIFY(port.WaitForString("pong", 182, false, false));
        port.SetOpen(false);
        QVERIFY(!port.Open());
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestLineKind)
#include "tst_linekind.moc"
