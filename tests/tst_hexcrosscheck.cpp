// HEX files written by real tools (srec_cat, objcopy, sdcc) must give the same image as
// srec_cat itself reads from them.

#include "Hexfiletorom/Hexfiletorom.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// Each test lets a real tool write a HEX file, has srec_cat turn that file into a flat binary, and
// compares the binary byte by byte with what THexFileToInt loads. The tools run as child processes
// and pass their results on as files in the one temporary directory, so rows and tests need file
// names of their own.
class TestHexCrossCheck : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;

    // A run counts as good only if the program started, ended within 60 seconds, did not crash and
    // returned 0. An empty workDir leaves the child in the test's own working directory.
    static bool Run(const QString& program, const QStringList& args, const QString& workDir = QString())
    {
        QProcess p;
        p.setWorkingDirectory(workDir);
        p.start(program, args);
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            qWarning().noquote() << program << args.join(' ') << "failed:" << p.readAllStandardError();
            return false;
        }
        return true;
    }

    static void Need(const char* tool)
    {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed (the test command installs it)").arg(tool)));
    }

    static QByteArray ReadAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static void WriteAll(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }

    // 0x0000..0xF6FF as srec_cat reads the file, unwritten bytes at 0xFF.
    QByteArray ReferenceImage(const QString& hex)
    {
        const QString bin = hex + ".ref.bin";
        // The order of the filters matters: cropping first drops data from 0xF700 up, then the
        // fill closes the gaps that are left. Both ranges exclude their end, so the result is
        // 0xF700 = 63232 bytes starting at address 0.
        if (!Run("srec_cat", {hex, "-intel", "-crop", "0", "0xF700", "-fill", "0xFF", "0", "0xF700", "-o", bin, "-binary"}))
            return {};
        return ReadAll(bin);
    }

    // `ours` may differ from `hex` in its line ends only (srec_cat reads no CR-only files).
    void CompareWithReference(const QString& hex, QString ours = QString())
    {
        const QByteArray reference = ReferenceImage(hex);
        // A failed srec_cat run comes back as an empty array, and this check stops before the loop
        // would index into it.
        QCOMPARE(reference.size(), 0xF700);
        THexFileToInt image;
        image.LoadFile((ours.isEmpty() ? hex : ours).toStdString());
        // The cast to unsigned char matters where char is signed: a 0xFF in the reference would
        // read as -1 and differ from 255.
        for (int a = 0; a < 0xF700; ++a)
            if (image.GetByte(a) != static_cast<unsigned char>(reference[a]))
                QFAIL(qPrintable(QString::asprintf("address %04X: %02X, srec_cat reads %02X", a, image.GetByte(a),
                                                   static_cast<unsigned char>(reference[a]))));
    }

private slots:
    void srecCat_data()
    {
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("recordSize");
        QTest::addColumn<QByteArray>("lineEnd");
        // 0x0200 + 0xF500 = 0xF700, so the data fills the sent range to its last byte, 0xF6FF.
        QTest::newRow("full image, 16-byte records, LF") << 1u << 0x0200 << 0xF500 << 16 << QByteArray("\n");
        QTest::newRow("32-byte records, CR LF") << 2u << 0x0200 << 0x8000 << 32 << QByteArray("\r\n");
        QTest::newRow("255-byte records, CR") << 3u << 0x1234 << 0x4321 << 255 << QByteArray("\r");
        // The data runs to 0x02FF on purpose: a file with nothing from 0x0200 up is refused.
        QTest::newRow("1-byte records from 0") << 4u << 0x0000 << 0x300 << 1 << QByteArray("\n");
        // The data ends at 0xF6FE, so 0xF6FF must still read as 0xFF.
        QTest::newRow("odd piece at the top") << 5u << 0xF600 << 0xFF << 7 << QByteArray("\r\n");
    }
    void srecCat()
    {
        Need("srec_cat");
        QFETCH(quint32, seed);
        QFETCH(int, offset);
        QFETCH(int, length);
        QFETCH(int, recordSize);
        QFETCH(QByteArray, lineEnd);
        QByteArray binary(length, '\0');
        // A fixed seed gives the same bytes in each run, so a failure can be repeated.
        QRandomGenerator random(seed);
        for (char& c : binary)
            c = char(random.bounded(256));
        const QString bin = dir.filePath(QString("random%1.bin").arg(seed));
        const QString hex = dir.filePath(QString("random%1.hex").arg(seed));
        WriteAll(bin, binary);
        QVERIFY(Run("srec_cat", {bin, "-binary", "-offset", QString::number(offset), "-o", hex, "-intel",
                                 "-Output_Block_Size", QString::number(recordSize)}));
        QByteArray text = ReadAll(hex);
        // CR LF is folded to LF first; otherwise a CR already in the text would stay in front of
        // the new line end.
        text.replace("\r\n", "\n").replace("\n", lineEnd);
        const QString ours = hex + ".ours.hex";
        WriteAll(ours, text);
        CompareWithReference(hex, ours);
    }

    void objcopy()
    {
        Need("objcopy");
        Need("srec_cat");
        QByteArray binary(0x6000, '\0');
        QRandomGenerator random(77);
        for (char& c : binary)
            c = char(random.bounded(256));
        const QString bin = dir.filePath("objcopy.bin");
        const QString hex = dir.filePath("objcopy.hex");
        WriteAll(bin, binary);
        QVERIFY(Run("objcopy", {"-I", "binary", "-O", "ihex", "--change-addresses", "0x0200", bin, hex}));
        CompareWithReference(hex);
    }

    void sdccFirmware()
    {
        Need("sdcc");
        Need("srec_cat");
        WriteAll(dir.filePath("fw.c"), R"(
__code const unsigned char table[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xAA, 0x55};
volatile unsigned char sink;
void main(void)
{
    unsigned char i;
    for (i = 0; i < sizeof table; ++i)
        sink += table[i];
    for (;;)
        ;
}
)");
        // sdcc runs inside the temporary directory because it puts fw.ihx and its other output
        // into its working directory.
        QVERIFY(Run("sdcc", {"-mmcs51", "--code-loc", "0x0200", "fw.c"}, dir.path()));
        CompareWithReference(dir.filePath("fw.ihx"));
    }
};

// No event loop is needed, as Run() blocks in waitForFinished().
QTEST_APPLESS_MAIN(TestHexCrossCheck)
#include "tst_hexcrosscheck.moc"
