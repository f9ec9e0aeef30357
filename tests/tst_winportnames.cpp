// Windows' names of serial ports: which names are ports, how they are shown, and that
// every COMn is a port there (the dialog's table of fifty stays as it is). The rules of
// text run on every system; under Wine the command line's port resolving runs too.

#include "ComPort/PortTable.h"
#include "ComPort/SerialPortList.h"
#include "ComPort/WinPortNames.h"

#include <QtTest>

// Checks the text rules of WinPortNames, the number lookup of TPortTable and, on Windows builds,
// ResolvePortArgument. Most slots are driven by a _data table of the same name, run once per row.
// The table test builds its own TPortTable for each row, so no state passes between rows, while
// the resolving test depends on the ports of the machine it runs on.
class TestWinPortNames : public QObject {
    Q_OBJECT
private slots:
    void deviceNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isDevice");
        QTest::newRow("COM57") << R"(\\.\COM57)" << true;
        QTest::newRow("lower case") << R"(\\.\com5)" << true;
        QTest::newRow("a virtual port's driver") << R"(\\.\CNCA0)" << true;
        QTest::newRow("bare COM name") << "COM5" << false;
        QTest::newRow("bare device name") << "ttyUSB52" << false;
        QTest::newRow("a file's path") << R"(C:\x)" << false;
        QTest::newRow("a Linux path") << "/dev/ttyUSB0" << false;
        // The prefix is right, but what follows is itself a path with a colon and a backslash.
        QTest::newRow("a folder in the namespace") << R"(\\.\C:\x)" << false;
        QTest::newRow("a network share") << R"(\\server\COM5)" << false;
        QTest::newRow("the prefix alone") << R"(\\.\)" << false;
        QTest::newRow("a wildcard") << R"(\\.\COM*)" << false;
        QTest::newRow("dot dot") << R"(\\.\..)" << false;
    }
    void deviceNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, isDevice);
        QCOMPARE(WinPortNames::IsDeviceName(name), isDevice);
    }

    // Only a real COM number is shortened; other text comes back unchanged, so \\.\COM0 keeps its
    // prefix.
    void shown_data()
    {
        QTest::addColumn<QString>("devicePath");
        QTest::addColumn<QString>("shown");
        QTest::newRow("COM5") << R"(\\.\COM5)" << "COM5";
        QTest::newRow("COM57, lower case") << R"(\\.\com57)" << "COM57";
        QTest::newRow("not a COM port") << R"(\\.\CNCA0)" << R"(\\.\CNCA0)";
        QTest::newRow("COM0 is no port") << R"(\\.\COM0)" << R"(\\.\COM0)";
        QTest::newRow("a bare name stays") << "COM5" << "COM5";
    }
    void shown()
    {
        QFETCH(QString, devicePath);
        QFETCH(QString, shown);
        QCOMPARE(WinPortNames::Shown(devicePath), shown);
    }

    // Windows' table: COM1 to COM50 as the dialog has them, and every other COM number.
    void everyComNumber_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("devicePath"); // empty: no port
        QTest::newRow("COM1") << 1 << R"(\\.\COM1)";
        QTest::newRow("COM50") << 50 << R"(\\.\COM50)";
        QTest::newRow("COM57") << 57 << R"(\\.\COM57)";
        QTest::newRow("COM256") << 256 << R"(\\.\COM256)";
        QTest::newRow("COM0") << 0 << QString();
        // 65536 is one more than the largest 16-bit number, 65535, so it must give no path.
        QTest::newRow("beyond 16 bits") << 65536 << QString();
    }
    // Looks each number up in both directions: number to path, then path back to number.
    void everyComNumber()
    {
        QFETCH(int, number);
        QFETCH(QString, devicePath);
        TPortTable table;
        // Fills the fixed entries one by one, replacing the pattern's place marker with n.
        for (int n = TPortTable::FirstPort; n <= TPortTable::LastPort; ++n)
            table.Set(n, WinPortNames::ComDevicePattern().arg(n));
        // Takes the pattern unfilled, for numbers without an entry of their own: 57 gives
        // \\.\COM57, while 0 and 65536 still give an empty path.
        table.SetAnyComNumber(WinPortNames::ComDevicePattern());
        QCOMPARE(table.DevicePath(number), devicePath);
        // A number that is no port has no path to look up in reverse.
        if (!devicePath.isEmpty()) {
            QCOMPARE(table.ComNumberOf(devicePath), number);
            // The reverse lookup must ignore case: \\.\com57 is 57 as well.
            QCOMPARE(table.ComNumberOf(devicePath.toLower()), number);
        }
        // 0 means no COM number. A leading zero is refused, so \\.\COM05 does not count as a
        // second spelling of port 5.
        QCOMPARE(table.ComNumberOf(R"(\\.\COM05)"), 0);
        QCOMPARE(table.ComNumberOf(R"(\\.\CNCA0)"), 0);
    }

    void notAPortSaysWhatIs()
    {
        // A raw string, so the backslashes stand as the user sees them; the literal ends only at a
        // parenthesis followed by a quote.
        QCOMPARE(WinPortNames::NotAPortText("ttyUSB52"),
                 QStringLiteral(R"(ttyUSB52 is not a port: give COMn or \\.\COMn (--list-ports lists the ports there are))"));
    }

#ifdef Q_OS_WIN
    // The command line's resolving with the system's own table: any COMn; a bare name
    // or a file's path is no port; a COM name the system lacks is missing, shown as COMn.
    void resolveOnWindows_data()
    {
        QTest::addColumn<QString>("argument");
        // Held as an int, which is why the enum values are cast here and again in the comparison.
        QTest::addColumn<int>("problem"); // TPortArgument::TProblem
        QTest::addColumn<QString>("devicePath");
        QTest::addColumn<int>("comNumber");
        QTest::addColumn<QString>("text");
        const int notAPort = int(TPortArgument::TProblem::NotAPort);
        const int missing = int(TPortArgument::TProblem::Missing);
        QTest::newRow("bare name") << "ttyUSB52" << notAPort << QString() << 0
                                   << WinPortNames::NotAPortText("ttyUSB52");
        QTest::newRow("a file's path") << R"(C:\x)" << notAPort << QString() << 0 << WinPortNames::NotAPortText(R"(C:\x)");
        QTest::newRow("COM0") << "COM0" << notAPort << QString() << 0
                              << "COM0 is not a port: COM ports are numbered from COM1 (--list-ports lists them)";
        // A missing port keeps its device path but has COM number 0. This row and the next need a
        // machine without COM199 and COM198.
        QTest::newRow("COM199, not there") << "COM199" << missing << R"(\\.\COM199)" << 0 << "No such serial port: COM199";
        // Given in the long form, the name is still reported in the short one.
        QTest::newRow("a device name, not there") << R"(\\.\COM198)" << missing << R"(\\.\COM198)" << 0
                                                  << "No such serial port: COM198";
    }
    void resolveOnWindows()
    {
        QFETCH(QString, argument);
        QFETCH(int, problem);
        QFETCH(QString, devicePath);
        QFETCH(int, comNumber);
        QFETCH(QString, text);
        const TPortArgument resolved = ResolvePortArgument(argument);
        QCOMPARE(int(resolved.Problem), problem);
        QCOMPARE(resolved.DevicePath, devicePath);
        QCOMPARE(resolved.ComNumber, comNumber);
        QCOMPARE(resolved.ProblemText, text);
    }
#endif
};

// Unlike QTEST_GUILESS_MAIN, this creates a GUI application object when the test is built with Qt
// Gui or Widgets.
QTEST_MAIN(TestWinPortNames)
#include "tst_winportnames.moc"
