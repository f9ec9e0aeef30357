// The ROM image: what a HEX file puts into it, and which files it refuses.

#include "Hexfiletorom/Hexfiletorom.h"
#include "hexrecords.h"

#include <QTemporaryDir>
#include <QtTest>

using Expectations = QList<QPair<int, int>>; // address, byte

class TestHexFileToInt : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    QString Write(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

private slots:
    void hexToInt_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("value");
        QTest::newRow("empty") << QByteArray("") << 0;
        QTest::newRow("FF") << QByteArray("FF") << 255;
        QTest::newRow("0100") << QByteArray("0100") << 256;
        QTest::newRow("FFFF") << QByteArray("FFFF") << 0xFFFF;
        QTest::newRow("lower case ff") << QByteArray("ff") << 255;
        QTest::newRow("mixed aB") << QByteArray("aB") << 0xAB;
        QTest::newRow("1G") << QByteArray("1G") << -1;
        QTest::newRow("G1") << QByteArray("G1") << -1;
        QTest::newRow("space") << QByteArray(" 1") << -1;
    }
    void hexToInt()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, value);
        QCOMPARE(THexFileToInt::HexToInt(text.toStdString()), value);
    }

    void splitLines_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("empty") << QByteArray() << QStringList{};
        QTest::newRow("LF") << QByteArray("a\nb\n") << QStringList{"a", "b"};
        QTest::newRow("CR") << QByteArray("a\rb\r") << QStringList{"a", "b"};
        QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QStringList{"a", "b"};
        QTest::newRow("LF CR ends two") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
        QTest::newRow("no final end") << QByteArray("a\nb") << QStringList{"a", "b"};
        QTest::newRow("empty lines") << QByteArray("\n\na") << QStringList{"", "", "a"};
        QTest::newRow("NUL ends text") << QByteArray("a\nb\0c\nd", 7) << QStringList{"a", "b"};
    }
    void splitLines()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, lines);
        const std::string text = content.toStdString();
        QStringList got;
        for (auto line : THexFileToInt::SplitLines(text))
            got << QString::fromLatin1(line.data(), int(line.size()));
        QCOMPARE(got, lines);
    }

    void loadFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<Expectations>("expected");

        const QByteArray data = HexRecord(0x0200, 0, Bytes({0x12, 0x34}));
        const Expectations stored{{0x0200, 0x12}, {0x0201, 0x34}, {0x0202, 0xFF}, {0x01FF, 0xFF}};
        QTest::newRow("LF") << data + "\n" + EndOfFile() + "\n" << stored;
        QTest::newRow("CR LF") << data + "\r\n" + EndOfFile() + "\r\n" << stored;
        QTest::newRow("CR") << data + "\r" + EndOfFile() + "\r" << stored;
        QTest::newRow("LF CR adds a blank line") << data + "\n\r" + EndOfFile() << stored;
        QTest::newRow("no end-of-file record") << data << stored;
        QTest::newRow("last line without line end") << data + "\n" + EndOfFile() << stored;
        QTest::newRow("cut by NUL after the record") << data + QByteArray("\0" ":0201000000FD\n", 15) << stored;
        QTest::newRow("blank lines and trailing blanks") << "\n" + data + " \t\r\n\n  \n" + EndOfFile() << stored;
        QTest::newRow("lower-case digits") << data.toLower() << stored;
        QTest::newRow("records after end-of-file") << EndOfFile() + "\n" + data + "\n" + EndOfFile() << stored;
        QTest::newRow("empty file") << QByteArray() << Expectations{{0x0000, 0xFF}, {0xF6FF, 0xFF}};
        QTest::newRow("later record wins")
            << data + "\n" + HexRecord(0x0201, 0, Bytes({0x99})) << Expectations{{0x0200, 0x12}, {0x0201, 0x99}};
        QTest::newRow("extended linear address 0 stores nothing")
            << HexRecord(0, 4, Bytes({0, 0})) + "\n" + data << stored + Expectations{{0x0000, 0xFF}, {0x0001, 0xFF}};
        QTest::newRow("extended segment address 0 stores nothing")
            << HexRecord(0, 2, Bytes({0, 0})) + "\n" + data << stored + Expectations{{0x0000, 0xFF}};
        QTest::newRow("start addresses store nothing")
            << HexRecord(0, 3, Bytes({0, 0, 1, 2})) + "\n" + HexRecord(0, 5, Bytes({0, 0, 3, 4})) + "\n" + data
            << stored + Expectations{{0x0000, 0xFF}, {0x0003, 0xFF}};
        QTest::newRow("record above the image")
            << HexRecord(0xFFF0, 0, QByteArray(16, '\x00')) << Expectations{{0xF6FF, 0xFF}};
        QTest::newRow("last byte of the image") << HexRecord(0xF6FF, 0, Bytes({0x5A})) << Expectations{{0xF6FF, 0x5A}};
    }
    void loadFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(Expectations, expected);
        THexFileToInt image;
        image.LoadFile(Write("case.hex", content).toStdString());
        for (const auto& [address, value] : expected)
            QCOMPARE(image.GetByte(address), value);
    }

    void refusedFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("message"); // followed by " of <file>"

        const QByteArray good = HexRecord(0x0200, 0, Bytes({0x12, 0x34})) + "\n";
        QByteArray badSum = HexRecord(0x0300, 0, Bytes({0x01}));
        badSum.chop(2);
        badSum += "00";
        QTest::newRow("bad checksum") << good + good + badSum << QString("Bad checksum in line 3");
        QTest::newRow("no start code") << good + "0102000012EB\n" << QString("Missing start code ':' in line 2");
        QTest::newRow("letter not a digit") << good + ":01020000G2EB\n" << QString("Bad hexadecimal digit in line 2");
        QTest::newRow("blank inside") << QByteArray(":01020000 12EB\n") << QString("Bad hexadecimal digit in line 1");
        QTest::newRow("shorter than its count") << QByteArray(":0402000012EB\n") << QString("Record too short in line 1");
        QTest::newRow("no checksum") << QByteArray(":00000001\n") << QString("Record too short in line 1");
        QTest::newRow("extra after checksum") << HexRecord(0x200, 0, Bytes({1})) + "00\n"
                                              << QString("Extra characters after the checksum in line 1");
        QTest::newRow("unknown type") << good + HexRecord(0, 6, {}) << QString("Unknown record type 06 in line 2");
        QTest::newRow("beyond FFFF") << HexRecord(0xFFFF, 0, Bytes({1, 2})) << QString("Data beyond address FFFF in line 1");
        QTest::newRow("linear base not zero") << HexRecord(0, 4, Bytes({0, 1})) + "\n" + good
                                              << QString("Extended address beyond 64 KiB in line 1");
        QTest::newRow("segment base not zero") << HexRecord(0, 2, Bytes({0x10, 0})) << QString("Extended address beyond 64 KiB in line 1");
        QTest::newRow("extended address of 3 bytes") << HexRecord(0, 4, Bytes({0, 0, 0})) << QString("Bad extended address record in line 1");
        QTest::newRow("line number counts blank lines") << "\r\n\r\n" + HexRecord(0, 7, {}) << QString("Unknown record type 07 in line 3");
        QTest::newRow("last line checked") << good + EndOfFile() + "\n:0" << QString("Record too short in line 3");
    }
    void refusedFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        THexFileToInt image;
        const QString first = Write("first.hex", HexRecord(0x0200, 0, Bytes({0xAA})));
        image.LoadFile(first.toStdString());
        const QString path = Write("refused.hex", content);
        try {
            image.LoadFile(path.toStdString());
            QFAIL("the file was accepted");
        } catch (const EHexFormatError& e) {
            QCOMPARE(QString::fromStdString(e.what()), message + " of " + path);
        }
        // All or nothing: the image is the first file's, though the name is the new one.
        QCOMPARE(QString::fromStdString(image.GetFileName()), path);
        QCOMPARE(image.GetByte(0x0200), 0xAA);
        QCOMPARE(image.GetByte(0x0201), 0xFF);
    }

    void fileCannotBeOpened_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing") << dir.filePath("missing.hex");
        QTest::newRow("directory") << dir.path();
        QTest::newRow("device") << QStringLiteral("/dev/null");
    }
    void fileCannotBeOpened()
    {
        QFETCH(QString, name);
        THexFileToInt image;
        image.LoadFile(Write("good.hex", HexRecord(0x0200, 0, Bytes({0x42}))).toStdString());
        QVERIFY_THROWS_EXCEPTION(EFOpenError, image.LoadFile(name.toStdString()));
        try {
            image.LoadFile(name.toStdString());
        } catch (const EFOpenError& e) {
            QCOMPARE(QString::fromStdString(e.what()), "Cannot open file " + name);
        }
        QCOMPARE(QString::fromStdString(image.GetFileName()), name);
        QCOMPARE(image.GetByte(0x0200), 0x42);
    }

    void noFileYet()
    {
        THexFileToInt image;
        QCOMPARE(image.GetRomSize(), 0xF700);
        for (int a : {0, 0x200, 0xF6FF})
            QCOMPARE(image.GetByte(a), -100);
        // A failed first load sets the name: from then on the (preset) image is read.
        QVERIFY_THROWS_EXCEPTION(EFOpenError, image.LoadFile(dir.filePath("none.hex").toStdString()));
        QCOMPARE(image.GetByte(0x0200), 0xFF);
    }

    void secondFileReplacesFirst()
    {
        THexFileToInt image;
        image.LoadFile(Write("a.hex", HexRecord(0x0200, 0, Bytes({1, 2, 3}))).toStdString());
        image.LoadFile(Write("b.hex", HexRecord(0x0201, 0, Bytes({9}))).toStdString());
        QCOMPARE(image.GetByte(0x0200), 0xFF);
        QCOMPARE(image.GetByte(0x0201), 9);
        QCOMPARE(image.GetByte(0x0202), 0xFF);
        QCOMPARE(image.GetRomSize(), 0xF700);
    }
};

QTEST_APPLESS_MAIN(TestHexFileToInt)
#include "tst_hexfiletorom.moc"
