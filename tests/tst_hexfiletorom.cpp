// The ROM image: what a HEX file puts into it, and which files it refuses.

#include "Hexfiletorom/HexTextLines.h"
#include "Hexfiletorom/Hexfiletorom.h"
#include "hexrecords.h"

#include "filefaults.h"

#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>
#include <functional>

using Expectations = QList<QPair<int, int>>; // address, byte

// What another program does to a file while it is read: path, and a text of the same
// size; whether the system let it be done.
using FileChange = std::function<bool(const QString& path, const QByteArray& other)>;
// QTest keeps the cells of a data table as QVariant, so a type of our own must be declared before
// addColumn() and QFETCH can carry it. fileChangedWhileRead_data() hands its changes over this
// way.
Q_DECLARE_METATYPE(FileChange)

class TestHexFileToInt : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    // Opening with WriteOnly empties an earlier file of the same name, so rows can reuse one name.
    // Any folder in the name must exist already. A failed or short write ends the whole program
    // through qFatal(), so no test goes on with a broken input file.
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
        // A bad digit gives -1, which no valid text can give. It is tried in the last and in the
        // first place, and as a blank, because strtol() would not do here: it returns 1 both for
        // "1G" and for " 1".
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

    void textLines_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("empty") << QByteArray() << QStringList{};
        QTest::newRow("LF") << QByteArray("a\nb\n") << QStringList{"a", "b"};
        QTest::newRow("CR") << QByteArray("a\rb\r") << QStringList{"a", "b"};
        QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QStringList{"a", "b"};
        // Only CR followed by LF is a pair. Here LF ends "a" and the CR after it ends an empty
        // line.
        QTest::newRow("LF CR ends two") << QByteArray("a\n\rb") << QStringList{"a", "", "b"};
        // The first CR ends "a"; the second forms a pair with the LF and ends one empty line, not
        // two.
        QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QStringList{"a", "", "b"};
        QTest::newRow("no final end") << QByteArray("a\nb") << QStringList{"a", "b"};
        QTest::newRow("empty lines") << QByteArray("\n\na") << QStringList{"", "", "a"};
        // The length must be given, since the constructor would otherwise stop at the NUL: a, LF,
        // b, NUL, c, LF, d make 7 bytes.
        QTest::newRow("NUL ends text") << QByteArray("a\nb\0c\nd", 7) << QStringList{"a", "b"};
        // The literal is split after \x1A because a hex escape takes in all hex digits that
        // follow, and "c" is one.
        QTest::newRow("Ctrl-Z ends text") << QByteArray("a\r\nb\r\n\x1A" "c\r\n") << QStringList{"a", "b"};
        // The part of the line before the mark still comes out as a line; the rest is dropped.
        QTest::newRow("Ctrl-Z inside a line") << QByteArray("ab\x1A" "cd\n") << QStringList{"ab"};
        QTest::newRow("the first of NUL and Ctrl-Z") << QByteArray("a\n\x1A" "b\n\0c\n", 8) << QStringList{"a"};
        QTest::newRow("NUL first") << QByteArray("\0\x1A" "a\n", 4) << QStringList{};
    }
    void textLines()
    {
        QFETCH(QByteArray, content);
        QFETCH(QStringList, lines);
        // Whole, and cut into pieces of every size up to 3 bytes: a CR LF or a line cut
        // apart by the pieces comes out as if read whole.
        for (int pieceSize : {0, 1, 2, 3}) {
            THexTextLines text;
            QStringList got;
            // Copies the characters at once, so the collected lines do not depend on how long the
            // view stays valid.
            const auto collect = [&got](std::string_view line) { got << QString::fromLatin1(line.data(), int(line.size())); };
            const std::string_view all(content.constData(), std::size_t(content.size()));
            // Piece size 0 stands for the whole text: a step of size + 1 goes past the end after
            // one round.
            const std::size_t step = pieceSize == 0 ? all.size() + 1 : std::size_t(pieceSize);
            // substr() stops at the end of the text, so the last piece may be shorter than the
            // step.
            for (std::size_t at = 0; at < all.size(); at += step)
                text.Feed(all.substr(at, step), collect);
            // Feed() cannot know that no more text follows, so a last line without a line end,
            // like the "b" of "a\nb", needs this call to come out.
            text.Finish(collect);
            QVERIFY2(got == lines, qPrintable(QString("pieces of %1: %2").arg(pieceSize).arg(got.join('|'))));
        }
    }

    void loadFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<Expectations>("expected");

        const QByteArray data = HexRecord(0x0200, 0, Bytes({0x12, 0x34}));
        const QByteArray eof = EndOfFile();
        // 0x01FF and 0x0202 are the neighbours of the two data bytes. They must stay at 0xFF,
        // which shows a record stored one address too low or too high.
        const Expectations stored{{0x0200, 0x12}, {0x0201, 0x34}, {0x0202, 0xFF}, {0x01FF, 0xFF}};
        QTest::newRow("LF") << data + "\n" + eof + "\n" << stored;
        QTest::newRow("CR LF") << data + "\r\n" + eof + "\r\n" << stored;
        QTest::newRow("CR") << data + "\r" + eof + "\r" << stored;
        QTest::newRow("LF CR adds a blank line") << data + "\n\r" + eof << stored;
        QTest::newRow("last line without line end") << data + "\n" + eof << stored;
        QTest::newRow("blank lines and trailing blanks") << "\n" + data + " \t\r\n\n  \n" + eof << stored;
        QTest::newRow("blank lines after end-of-file") << data + "\n" + eof + "\n\n \t\r\n\r\n" << stored;
        QTest::newRow("NUL padding after end-of-file") << data + "\n" + eof + "\n" + QByteArray(4096, '\0') << stored;
        // The text behind the NUL would be refused if it were read: the record announces 2 data
        // bytes, but only 00 and FD are left for data and checksum together. That the file loads
        // shows that reading stops at the NUL.
        QTest::newRow("NUL, then anything") << data + "\n" + eof + "\n" + QByteArray(1, '\0') + ":0201000000FD\n:0" << stored;
        QTest::newRow("Ctrl-Z after end-of-file") << data + "\r\n" + eof + "\r\n\x1A" << stored;
        QTest::newRow("Ctrl-Z, then anything") << data + "\r\n" + eof + "\x1A" ":0201000000FD\r\n:0" << stored;
        QTest::newRow("lower-case digits") << (data + "\n" + eof).toLower() << stored;
        // An end-of-file record does not stop the reading; records after it are stored too. What
        // counts is that the last record is an end-of-file record, which the row "data after the
        // end-of-file record" in refusedFile_data() checks from the other side.
        QTest::newRow("records after end-of-file") << eof + "\n" + data + "\n" + eof << stored;
        QTest::newRow("files joined end to end")
            << data + "\n" + eof + "\n" + HexRecord(0x0300, 0, Bytes({0x56})) + "\n" + eof + "\n"
            << stored + Expectations{{0x0300, 0x56}};
        // 0x0201 first gets 0x34 from the data record, then 0x99 from the one after it.
        // Overlapping records are no error.
        QTest::newRow("later record wins")
            << data + "\n" + HexRecord(0x0201, 0, Bytes({0x99})) + "\n" + eof << Expectations{{0x0200, 0x12}, {0x0201, 0x99}};
        // The record's own address field is 0, so a loader that took its two zero bytes for data
        // would leave 00 at 0x0000 and 0x0001 in place of 0xFF.
        QTest::newRow("extended linear address 0 stores nothing")
            << HexRecord(0, 4, Bytes({0, 0})) + "\n" + data + "\n" + eof << stored + Expectations{{0x0000, 0xFF}, {0x0001, 0xFF}};
        QTest::newRow("extended segment address 0 stores nothing")
            << HexRecord(0, 2, Bytes({0, 0})) + "\n" + data + "\n" + eof << stored + Expectations{{0x0000, 0xFF}};
        // Both records have address 0 and a last byte that is not 0xFF, so 0x0003 would read 02 or
        // 04 if either were stored as data.
        QTest::newRow("start addresses store nothing")
            << HexRecord(0, 3, Bytes({0, 0, 1, 2})) + "\n" + HexRecord(0, 5, Bytes({0, 0, 3, 4})) + "\n" + data + "\n" + eof
            << stored + Expectations{{0x0000, 0xFF}, {0x0003, 0xFF}};
        // 0xFFF0 lies beyond the 0xF700 bytes that GetRomSize() reports, so this row checks only
        // that such a record is accepted and leaves 0xF6FF alone.
        QTest::newRow("records outside the sent range load too")
            << HexRecord(0x0000, 0, Bytes({0x01, 0x02})) + "\n" + data + "\n" + HexRecord(0xFFF0, 0, QByteArray(16, '\x00')) + "\n" + eof
            << stored + Expectations{{0x0000, 0x01}, {0x0001, 0x02}, {0xF6FF, 0xFF}};
        // Three bytes from 0x01FE end at 0x0200. One byte inside the sent range is enough for the
        // file to be accepted, and the two below it are kept as well.
        QTest::newRow("data only partly in range, at its start")
            << HexRecord(0x01FE, 0, Bytes({0xA1, 0xA2, 0xA3})) + "\n" + eof
            << Expectations{{0x01FE, 0xA1}, {0x01FF, 0xA2}, {0x0200, 0xA3}, {0x0201, 0xFF}};
        // 0x5A lands on the last sent address; 0x5B would be at 0xF700, just outside.
        QTest::newRow("data only partly in range, at its end")
            << HexRecord(0xF6FF, 0, Bytes({0x5A, 0x5B})) + "\n" + eof << Expectations{{0xF6FF, 0x5A}, {0xF6FE, 0xFF}};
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
        QTest::addColumn<QString>("message"); // %1: the file

        const QByteArray good = HexRecord(0x0200, 0, Bytes({0x12, 0x34})) + "\n";
        const QByteArray eof = EndOfFile() + "\n";
        QByteArray badSum = HexRecord(0x0300, 0, Bytes({0x01}));
        // The last two characters of a record are its checksum. The bytes 01 03 00 00 01 add up to
        // 05, so the right checksum is FB and 00 is sure to be wrong.
        badSum.chop(2);
        badSum += "00";
        QTest::newRow("bad checksum") << good + good + badSum + "\n" + eof << QString("Bad checksum in line 3 of %1");
        QTest::newRow("no start code") << good + "0102000012EB\n" + eof << QString("Missing start code ':' in line 2 of %1");
        QTest::newRow("letter not a digit") << good + ":01020000G2EB\n" + eof << QString("Bad hexadecimal digit in line 2 of %1");
        // Blanks are allowed after a record, as loadFile_data() shows, but not between its digits.
        QTest::newRow("blank inside") << ":01020000 12EB\n" + eof << QString("Bad hexadecimal digit in line 1 of %1");
        // A count of 4 needs 4 + 4 + 1 = 9 bytes: count, address and type, then the data and the
        // checksum. The line has 6.
        QTest::newRow("shorter than its count") << ":0402000012EB\n" + eof << QString("Record too short in line 1 of %1");
        // A record without data still needs 5 bytes; this one stops after the type.
        QTest::newRow("no checksum") << QByteArray(":00000001\n") << QString("Record too short in line 1 of %1");
        QTest::newRow("extra after checksum") << HexRecord(0x200, 0, Bytes({1})) + "00\n" + eof
                                              << QString("Extra characters after the checksum in line 1 of %1");
        QTest::newRow("unknown type") << good + HexRecord(0, 6, {}) + "\n" + eof << QString("Unknown record type 06 in line 2 of %1");
        // The first byte fits at 0xFFFF, the second would be at 0x10000. It must not wrap round to
        // 0x0000.
        QTest::newRow("beyond FFFF") << HexRecord(0xFFFF, 0, Bytes({1, 2})) + "\n" + eof
                                     << QString("Data beyond address FFFF in line 1 of %1");
        // The two bytes are the upper half of a 32-bit address, so 0001 moves the data to 0x10000.
        QTest::newRow("linear base not zero") << HexRecord(0, 4, Bytes({0, 1})) + "\n" + good + eof
                                              << QString("Extended address beyond 64 KiB in line 1 of %1");
        // A segment value counts in steps of 16 bytes: 0x1000 * 16 = 0x10000, the first address
        // beyond 64 KiB.
        QTest::newRow("segment base not zero") << HexRecord(0, 2, Bytes({0x10, 0})) + "\n" + good + eof
                                               << QString("Extended address beyond 64 KiB in line 1 of %1");
        // The bytes are all zero, so the base would do no harm; it is the length, which must be 2,
        // that gets the record refused.
        QTest::newRow("extended address of 3 bytes") << HexRecord(0, 4, Bytes({0, 0, 0})) + "\n" + good + eof
                                                     << QString("Bad extended address record in line 1 of %1");
        QTest::newRow("line number counts blank lines") << "\r\n\r\n" + HexRecord(0, 7, {}) + "\r\n" + eof
                                                        << QString("Unknown record type 07 in line 3 of %1");
        // Lines after the end-of-file record are still parsed, so a broken one is reported by its
        // line number and not passed over.
        QTest::newRow("last line checked") << good + eof + ":0" << QString("Record too short in line 3 of %1");
        QTest::newRow("copy cut inside a record") << good + good + ":1002" << QString("Record too short in line 3 of %1");

        // Not a whole image: good records, but nothing shows that the file is complete.
        const QString cutOff = QStringLiteral("No end-of-file record in %1 (the file may be cut off)");
        QByteArray firmware;
        // Fills 0x0200-0xF6FF with 0xF50 = 3920 records. The fill byte is the low byte of a / 16,
        // so neighbouring records differ.
        for (int a = 0x0200; a < 0xF700; a += 16)
            firmware += HexRecord(a, 0, QByteArray(16, char(a >> 4))) + "\r\n";
        QTest::newRow("empty file") << QByteArray() << cutOff;
        QTest::newRow("blank lines") << QByteArray("\r\n\r\n  \n\t\n") << cutOff;
        // The NUL ends the text before its first line, so the end-of-file record behind it does
        // not count. "\x7F" stands apart from "ELF" because E is a hex digit and would join the
        // escape.
        QTest::newRow("binary file starting with NUL") << QByteArray(1, '\0') + "\x7F" "ELF:00000001FF\n" << cutOff;
        QTest::newRow("copy cut at a line end") << firmware << cutOff;
        // The records all have the same length, so 1000 times the length of the first line cuts
        // exactly at a line end. The end-of-file record after the NULs is not read, as the text
        // has ended by then.
        QTest::newRow("1000 lines, then 4 KiB of NULs")
            << firmware.left(1000 * (firmware.indexOf('\n') + 1)) + QByteArray(4096, '\0') + EndOfFile() << cutOff;
        QTest::newRow("NUL before the end-of-file record") << good + QByteArray(1, '\0') + eof << cutOff;
        QTest::newRow("Ctrl-Z before the end-of-file record") << good + "\x1A" + eof << cutOff;
        QTest::newRow("data after the end-of-file record") << good + eof + good << cutOff;
        // Not only data puts the file back to unfinished: a record that stores nothing does so too
        // if it follows the end-of-file record.
        QTest::newRow("start address after the end-of-file record") << good + eof + HexRecord(0, 5, Bytes({0, 0, 0, 0})) << cutOff;

        // Whole, but the device would get nothing of it.
        const QString noData = QStringLiteral("No data for 0200–F6FF in %1");
        QTest::newRow("only an end-of-file record") << QByteArray(":00000001FF") << noData;
        // Data from 0x0000 on is code linked at the compiler's default place: say where it belongs.
        const QString linkedAtZero = noData + QStringLiteral(": its data begins at 0x0000, the firmware must be linked "
                                                             "at 0x0200 (sdcc --code-loc 0x0200)");
        // The records touch both limits from outside: 0x01F0 + 16 bytes ends at 0x01FF, and 0xF700
        // is the first address above. A limit that is off by one would let the file load.
        QTest::newRow("data only below and above the sent range")
            << HexRecord(0x0000, 0, QByteArray(16, '\x11')) + "\n" + HexRecord(0x01F0, 0, QByteArray(16, '\x22')) + "\n" +
                   HexRecord(0xF700, 0, Bytes({0x33})) + "\n" + HexRecord(0xFFF0, 0, QByteArray(16, '\x44')) + "\n" + eof
            << linkedAtZero;
        // 0x0006 + 0x40 bytes ends at 0x0045, so nothing reaches 0x0200, and the first byte is at
        // 0x0000, which brings the advice about linking.
        QTest::newRow("sdcc's default output, code at 0x0000")
            << HexRecord(0x0000, 0, Bytes({0x02, 0x00, 0x06})) + "\n" + HexRecord(0x0006, 0, QByteArray(0x40, '\x75')) +
                   "\n" + eof
            << linkedAtZero;
        // The lowest data is at 0x0100, so the advice about linking at 0x0200 must not appear.
        QTest::newRow("data below the sent range, not from 0x0000")
            << HexRecord(0x0100, 0, QByteArray(16, '\x11')) + "\n" + HexRecord(0x0000 + 0xF800, 0, Bytes({1})) + "\n" + eof
            << noData;
        // The address is inside the range, but a record with count 0 brings no byte. Bytes count
        // here, not records.
        QTest::newRow("a data record of no bytes") << HexRecord(0x0200, 0, {}) + "\n" + eof << noData;
        // The start address record carries the value 0x0200 as its contents, which must not be
        // taken for data at that address.
        QTest::newRow("address records only") << HexRecord(0, 4, Bytes({0, 0})) + "\n" + HexRecord(0, 5, Bytes({0, 0, 2, 0})) + "\n" + eof
                                              << noData;
    }
    void refusedFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        THexFileToInt image;
        // A good file goes in first, so that a refused load has something to spoil: 0xAA at 0x0200
        // and 0xFF elsewhere.
        const QString first = Write("first.hex", HexRecord(0x0200, 0, Bytes({0xAA})) + "\n" + EndOfFile());
        image.LoadFile(first.toStdString());
        const QString path = Write("refused.hex", content);
        try {
            image.LoadFile(path.toStdString());
            QFAIL("the file was accepted");
        } catch (const EHexFormatError& e) {
            // The message has to be decoded as UTF-8, since the one about missing data has an en
            // dash in its address range.
            QCOMPARE(QString::fromUtf8(e.what()), message.arg(path));
        }
        // All or nothing: the image is the first file's, though the name is the new one.
        QCOMPARE(QString::fromStdString(image.GetFileName()), path);
        QCOMPARE(image.GetByte(0x0200), 0xAA);
        // Many rows begin with good records that put 0x12 and 0x34 at 0x0200. If lines before the
        // bad one were kept, 0x34 would show up here.
        QCOMPARE(image.GetByte(0x0201), 0xFF);
        QCOMPARE(image.GetByte(0x0000), 0xFF);
    }

    // A firmware file in another format is named as what it is, with the command that
    // converts it (%1: the file, %2: the HEX file the command writes). An empty message:
    // the file loads.
    void otherFormats_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("hexName");
        QTest::addColumn<QString>("message");
        const QByteArray eof = EndOfFile() + "\n";
        // The second literal gets its length because it holds NULs, which would otherwise cut it
        // short.
        const QByteArray elf = QByteArray("\x7F" "ELF\x01\x01\x01", 7) + QByteArray(9, '\0') + QByteArray("\x02\0\x08\0", 4) +
                               QByteArray(200, '\x55');
        const QString elfSays = "%1 is an ELF file, not Intel HEX: convert it with objcopy -O ihex %1 %2";
        QTest::newRow("ELF") << "fw.elf" << elf << "fw.hex" << elfSays;
        QTest::newRow("ELF with no suffix") << "firmware" << elf << "firmware.hex" << elfSays;
        // The suggested output must not be the input file itself, so a name that already ends in
        // .hex gets "-ihex" added. The dot in the folder name must not be taken for the start of a
        // suffix.
        QTest::newRow("ELF named .hex") << "build.d/fw.hex" << elf << "build.d/fw-ihex.hex" << elfSays;
        const QByteArray srec = "S00F000068656C6C6F202020202000003C\r\nS11F00007C0802A6900100049421FFF07C6C1B787C8C23783C6000003863000026\r\n"
                                "S5030001FB\r\nS9030000FC\r\n";
        const QString srecSays = "%1 is a Motorola S-record file, not Intel HEX: convert it with srec_cat %1 -motorola -o %2 -intel";
        QTest::newRow("S-record") << "fw.s19" << srec << "fw.hex" << srecSays;
        // Only the last suffix is replaced; ".mot" stays part of the name.
        QTest::newRow("S-record named .hex") << "fw.mot.hex" << srec << "fw.mot-ihex.hex" << srecSays;
        const QString binSays = "%1 is a raw binary image, not Intel HEX: convert it with objcopy -I binary -O ihex %1 %2 "
                                "(its first byte then goes to 0x0000; add --change-addresses 0x0200 if it belongs at 0x0200)";
        QTest::newRow(".bin beginning with a NUL") << "fw.bin" << QByteArray(16, '\0') + QByteArray(100, '\x12') << "fw.hex" << binSays;
        // Nothing in these bytes marks a format, so the suffix decides, in upper case as well.
        QTest::newRow(".BIN beginning with code") << "FW.BIN" << QByteArray("\x02\x00\x06\x75\x81\x07", 6) << "FW.hex" << binSays;
        // The contents go before the suffix: a .bin file that holds valid records loads without a
        // complaint.
        QTest::newRow(".bin that is a HEX file") << "fw.bin" << HexRecord(0x0200, 0, Bytes({0x42})) + "\n" + eof << QString() << QString();
        // Only what the first bytes show: a HEX file gone bad later is a HEX file's fault.
        QTest::newRow("HEX file with an S-record line in it")
            << "fw.hex" << HexRecord(0x0200, 0, Bytes({0x42})) + "\nS9030000FC\n" + eof << QString()
            << QStringLiteral("Missing start code ':' in line 2 of %1");
        // The ELF mark counts only at the very start. Behind a NUL the file is treated as HEX text
        // that has already ended.
        QTest::newRow("ELF magic after a NUL") << "fw.hex" << QByteArray(1, '\0') + elf << QString()
                                              << QStringLiteral("No end-of-file record in %1 (the file may be cut off)");
    }
    void otherFormats()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, hexName);
        QFETCH(QString, message);
        // Write() creates no folders, so "build.d" is made here. For a plain name the path is the
        // temporary directory, and mkpath() succeeds on a folder that exists.
        QVERIFY(QDir(dir.path()).mkpath(QFileInfo(dir.filePath(name)).path()));
        const QString path = Write(name, content);
        // Both ways in must agree: the same bytes read from disk or handed over in memory give the
        // same image or the same message.
        for (const bool fromBytes : {false, true}) {
            THexFileToInt image;
            try {
                if (fromBytes)
                    image.LoadFromBytes(path.toStdString(), std::string_view(content.constData(), std::size_t(content.size())));
                else
                    image.LoadFile(path.toStdString());
                QVERIFY2(message.isEmpty(), "the file was accepted");
                QCOMPARE(image.GetByte(0x0200), 0x42);
            } catch (const EHexFormatError& e) {
                // arg() with two values needs both place markers, so messages without %2 take the
                // path alone. Each %1 is replaced, also where the path occurs twice. If a file
                // that should load is refused, wanted is empty and the comparison shows the error
                // text.
                const QString wanted = message.contains(QLatin1String("%2")) ? message.arg(path, dir.filePath(hexName))
                                                                             : message.arg(path);
                QCOMPARE(QString::fromUtf8(e.what()), wanted);
            }
        }
    }

    // What a reader of the loaded bytes (the report's hash) is handed: every byte of the
    // file from the reading that was parsed, in order, past the pieces and past a Ctrl-Z
    // that ends the text; and nothing of a file that is no regular file.
    void bytesReadAreTheFilesBytes()
    {
        QByteArray content;
        for (int a = 0x0200; a < 0x8200; a += 16)
            content += HexRecord(a, 0, QByteArray(16, char(a >> 4))) + "\r\n";
        // The 2048 records of 45 characters make 92160 bytes, so the Ctrl-Z falls into the second
        // 64 KiB piece and the third lies wholly behind the end of the text. Parsing is over by
        // then, but the callback must still get those bytes.
        content += EndOfFile() + "\r\n\x1A" + QByteArray(70000, '\x5A'); // a DOS tool's end, and what followed it
        QVERIFY(content.size() > 2 * (1 << 16)); // three pieces
        const QString path = Write("hashed.hex", content);
        THexFileToInt image;
        QByteArray seen;
        int pieces = 0;
        image.LoadFile(path.toStdString(), [&](std::string_view bytes) {
            seen.append(bytes.data(), qsizetype(bytes.size()));
            ++pieces;
        });
        QCOMPARE(seen.size(), content.size());
        QVERIFY(seen == content);
        QVERIFY(pieces > 1);
        // 0x8100 >> 4 = 0x810, whose low byte is 0x10.
        QCOMPARE(image.GetByte(0x8100), 0x10);

        for (const QString& device : FileFaults::SpecialFiles()) {
            // Emptied for each device, so that bytes left from the file above cannot hide or cause
            // a failure.
            seen.clear();
            QVERIFY_THROWS_EXCEPTION(EFOpenError, image.LoadFile(device.toStdString(), [&](std::string_view bytes) {
                seen.append(bytes.data(), qsizetype(bytes.size()));
            }));
            QCOMPARE(seen, QByteArray());
        }
    }

    // A file is read in pieces of 64 KiB: a line end or a record that a piece boundary
    // cuts apart is read as if it were whole.
    void largeFileReadInPieces()
    {
        const int piece = 1 << 16;
        // The leading blank makes the first CR fall on offset 1; each further pair adds two bytes,
        // so the CRs stand at 3, 5, 7 and so on. Offset 65535, the last of the first piece, is odd
        // and gets a CR, and its LF opens the second piece.
        QByteArray content = " \r\n"; // from here on every CR falls on an odd offset
        while (content.size() < piece + 2)
            content += "\r\n";
        QVERIFY(content[piece - 1] == '\r' && content[piece] == '\n');
        const QByteArray record = HexRecord(0x0200, 0, Bytes({0xC1, 0xC2, 0xC3, 0xC4}));
        // Fills up to offset 131062, 10 bytes before the second boundary. The record has 19
        // characters, so 10 of them end one piece and 9 begin the next.
        content += QByteArray(2 * piece - 10 - content.size(), '\n'); // the record spans the next boundary
        const int recordLine = int(content.count('\n')) + 1; // every line so far ends in one LF
        content += record + "\n";

        THexFileToInt image;
        image.LoadFile(Write("pieces.hex", content + EndOfFile()).toStdString());
        for (int a = 0; a < 4; ++a)
            QCOMPARE(image.GetByte(0x0200 + a), 0xC1 + a);

        // Counted right: the CR LF across the first boundary ends one line, not two.
        const QString bad = Write("pieces-bad.hex", content + HexRecord(0, 9, {}) + "\n" + EndOfFile());
        try {
            image.LoadFile(bad.toStdString());
            QFAIL("the file was accepted");
        } catch (const EHexFormatError& e) {
            QCOMPARE(QString::fromUtf8(e.what()), QString("Unknown record type 09 in line %1 of %2").arg(recordLine + 1).arg(bad));
        }
    }

    void fileCannotBeOpened_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason"); // the system's words (this test runs in the C locale)
        QTest::newRow("missing") << dir.filePath("missing.hex") << "No such file or directory";
        QTest::newRow("in a missing folder") << dir.filePath("nowhere/fw.hex") << "No such file or directory";
        // good.hex is a regular file, written at the start of the test, so the path uses a file
        // where a folder has to be.
        QTest::newRow("through a file") << dir.filePath("good.hex/fw.hex") << FileFaults::ThroughAFileReason();
        QTest::newRow("directory") << dir.path() << "Is a directory";
        QTest::newRow("device") << FileFaults::SpecialFiles().constLast() << "not a regular file";
        QTest::newRow("unreadable") << dir.filePath("unreadable.hex") << "Permission denied";
    }
    void fileCannotBeOpened()
    {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        THexFileToInt image;
        // Puts 0x42 at 0x0200 to show that a failed open leaves the image alone, and creates the
        // good.hex that one row uses as a folder.
        image.LoadFile(Write("good.hex", HexRecord(0x0200, 0, Bytes({0x42})) + "\n" + EndOfFile()).toStdString());
        // This file must exist before its rights can be taken away. Some users, such as root, can
        // read it all the same, and then the case cannot be tested.
        if (name.endsWith("unreadable.hex")) {
            Write("unreadable.hex", "\n");
            if (!FileFaults::MadeUnreadable(name))
                QSKIP("this user may read any file");
        }
        try {
            image.LoadFile(name.toStdString());
            QFAIL("the file was opened");
        } catch (const EFOpenError& e) {
            QCOMPARE(QString::fromStdString(e.what()), "Cannot open file " + name + ": " + reason);
        }
        // The name is the new one although the open failed; only the image is kept.
        QCOMPARE(QString::fromStdString(image.GetFileName()), name);
        QCOMPARE(image.GetByte(0x0200), 0x42);
    }

    // A file that another program changes while it is read could load as a mix of its old
    // and new text that passes every record checksum. The file here is three pieces long;
    // the change comes after the first piece is read. Either the system keeps the change
    // out while the file is read (Windows), and the file loads as it was, or the reading
    // is refused and the image stays the previous one.
    void fileChangedWhileRead_data()
    {
        QTest::addColumn<FileChange>("change");
        QTest::addColumn<bool>("attempted");
        // The control row: a file left alone must load, or the refusals in the other rows would
        // prove nothing.
        QTest::newRow("not changed") << FileChange([](const QString&, const QByteArray&) { return false; }) << false;
        QTest::newRow("rewritten in place, same size") << FileChange(Rewrite) << true;
        // The new length is exactly the first piece, which has been read by then, so the reader
        // finds the end of the file where the second piece should begin.
        QTest::newRow("cut shorter") << FileChange([](const QString& path, const QByteArray&) {
            return QFile::resize(path, 1 << 16);
        }) << true;
        // The contents of the file being read need not change here; it is the name that now
        // belongs to another file.
        QTest::newRow("another file renamed onto its name") << FileChange([](const QString& path, const QByteArray& other) {
            return Rewrite(path + ".new", other) && FileFaults::RenameOnto(path + ".new", path);
        }) << true;
        QTest::newRow("removed") << FileChange([](const QString& path, const QByteArray&) { return QFile::remove(path); })
                                 << true;
        // With the size and the modification time both as before, comparing these two alone would
        // not show the change.
        QTest::newRow("rewritten, its modification time put back") << FileChange(FileFaults::RewriteKeepingTimes)
                                                                   << true;
    }
    void fileChangedWhileRead()
    {
        QFETCH(FileChange, change);
        QFETCH(bool, attempted);
        // Blank lines first, so that the first piece ends at a line end: the old records
        // before it and the new ones after it would make a mixed image of good records.
        const int piece = 1 << 16;
        const int line = int(HexRecord(0, 0, QByteArray(16, '\0')).size()) + 1;
        // A record line has 44 characters, and 65536 % 44 = 20. After 20 empty lines, 1489 whole
        // records fill the first piece to its last byte.
        QByteArray original(piece % line, '\n');
        QByteArray other = original;
        for (int a = 0x0200; a < 0xF700; a += 16) {
            original += HexRecord(a, 0, QByteArray(16, '\x11')) + "\n";
            other += HexRecord(a, 0, QByteArray(16, '\x22')) + "\n";
        }
        original += EndOfFile() + "\n";
        other += EndOfFile() + "\n";
        // Checks the layout that the test depends on: more than two pieces, and a boundary exactly
        // between two records. If the record length or the piece size changed, the test would
        // otherwise pass without trying a mixed image.
        QVERIFY(original.size() > 2 * piece && original[piece - 1] == '\n' && original[piece] == ':');
        THexFileToInt image;
        image.LoadFile(Write("before.hex", HexRecord(0x0200, 0, Bytes({0xAA})) + "\n" + EndOfFile()).toStdString());
        const QString path = Write("changing.hex", original);

        int pieces = 0;
        bool made = false;
        const auto afterPiece = [&] {
            if (++pieces != 1)
                return;
            // File times advance in steps. A change within the same step as the first writing
            // could leave the modification time as it was, so the test waits before it makes the
            // change.
            FileFaults::WaitForANewTimeStamp(path);
            made = change(path, other);
        };
        try {
            image.LoadFile(path.toStdString(), afterPiece);
            // Loading may succeed only if no change was made, either because the row makes none or
            // because the system refused it.
            QVERIFY2(!made, "the changed file was loaded");
        } catch (const std::exception& e) {
            // Catches the base class so that an exception of another kind fails with its own text.
            // Only EFChangedWhileRead is accepted, and only after a change was really made.
            QVERIFY2(made && dynamic_cast<const EFChangedWhileRead*>(&e), e.what());
            QCOMPARE(QString::fromStdString(e.what()), path + " changed while it was read; try again");
            QCOMPARE(image.GetByte(0x0200), 0xAA);
            QCOMPARE(image.GetByte(0xF6FF), 0xFF);
            return;
        }
        // Linux lets every change be made: none of them may pass unseen there.
        if (attempted && !FileFaults::ReaderKeepsWritersOut)
            QFAIL("the change could not be made");
        // The whole file was read: its 172512 bytes take three pieces of 64 KiB.
        QVERIFY(pieces >= 3);
        // Both ends of the image come from the original. A mix would show 0x22 at 0xF6FF, which is
        // read after the first piece.
        QCOMPARE(image.GetByte(0x0200), 0x11);
        QCOMPARE(image.GetByte(0xF6FF), 0x11);
    }

    // Data outside the sent range loads, and is counted apart: how many bytes, where.
    void notSent_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("below");   // bytes below 0x0200
        QTest::addColumn<int>("above");   // bytes above 0xF6FF
        QTest::addColumn<QString>("notice");
        // Rows whose other data lies outside the range add this record, because a file with
        // nothing in 0x0200-0xF6FF would be refused.
        const QByteArray sent = HexRecord(0x0200, 0, Bytes({1, 2})) + "\n";
        const QByteArray eof = EndOfFile() + "\n";
        QTest::newRow("all inside") << sent + HexRecord(0xF6FF, 0, Bytes({3})) + "\n" + eof << 0 << 0 << QString();
        // A record holds at most 255 bytes, so the area takes three: 0x0000-0x00FE, 0x00FF-0x01FD
        // and 0x01FE-0x0201. Two bytes of the last one are below 0x0200, and 255 + 255 + 2 = 512.
        QTest::newRow("code linked at 0x0000")
            << HexRecord(0x0000, 0, QByteArray(0x200, '\x5A').left(255)) + "\n" +
                   HexRecord(0x00FF, 0, QByteArray(0x101, '\x5A').left(255)) + "\n" + HexRecord(0x01FE, 0, Bytes({7, 8, 9, 10})) +
                   "\n" + eof
            << 512 << 0 << "512 bytes of the file lie outside 0x0200-0xF6FF and are not sent: 0x0000-0x01FF";
        // The record is split at the limit: 0xF6FE and 0xF6FF are sent, 0xF700 and 0xF701 are
        // counted.
        QTest::newRow("a record across the range's end")
            << sent + HexRecord(0xF6FE, 0, Bytes({1, 2, 3, 4})) + "\n" + eof << 0 << 2
            << "2 bytes of the file lie outside 0x0200-0xF6FF and are not sent: 0xF700-0xF701";
        // The addresses in the notice are the lowest and the highest one on each side, not an
        // unbroken run: 0x0010-0x0100 holds just 2 bytes. With data on both sides, each range gets
        // its own count.
        QTest::newRow("a boot area and data at the top")
            << HexRecord(0x0010, 0, Bytes({1})) + "\n" + HexRecord(0x0100, 0, Bytes({2})) + "\n" + sent +
                   HexRecord(0xFFF0, 0, QByteArray(16, '\0')) + "\n" + eof
            << 2 << 16 << "18 bytes of the file lie outside 0x0200-0xF6FF and are not sent: 0x0010-0x0100 (2), 0xFFF0-0xFFFF (16)";
        // Addresses are counted, not bytes in records, so two records for 0x0100 and 0x0101 give 2
        // and not 4.
        QTest::newRow("written twice counts once")
            << HexRecord(0x0100, 0, Bytes({1, 2})) + "\n" + HexRecord(0x0100, 0, Bytes({3, 4})) + "\n" + sent + eof << 2 << 0
            << "2 bytes of the file lie outside 0x0200-0xF6FF and are not sent: 0x0100-0x0101";
    }
    void notSent()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, below);
        QFETCH(int, above);
        QFETCH(QString, notice);
        THexFileToInt image;
        image.LoadFile(Write("outside.hex", content).toStdString());
        const THexFileToInt::TNotSent notSent = image.NotSent();
        QCOMPARE(notSent.Below.Count, below);
        QCOMPARE(notSent.Above.Count, above);
        QCOMPARE(QString::fromStdString(image.NotSentNotice()), notice);
    }

    void noFileYet()
    {
        THexFileToInt image;
        QCOMPARE(image.GetRomSize(), 0xF700);
        // -100 lies outside 0-255, so it cannot be mistaken for a byte of the image.
        for (int a : {0, 0x200, 0xF6FF})
            QCOMPARE(image.GetByte(a), -100);
        // A failed first load sets the name: from then on the (preset) image is read.
        QVERIFY_THROWS_EXCEPTION(EFOpenError, image.LoadFile(dir.filePath("none.hex").toStdString()));
        QCOMPARE(image.GetByte(0x0200), 0xFF);
    }

    void secondFileReplacesFirst()
    {
        THexFileToInt image;
        image.LoadFile(Write("a.hex", HexRecord(0x0200, 0, Bytes({1, 2, 3})) + "\n" + EndOfFile()).toStdString());
        image.LoadFile(Write("b.hex", HexRecord(0x0201, 0, Bytes({9})) + "\n" + EndOfFile()).toStdString());
        // 0x0200 and 0x0202 are only in the first file. A load that did not set the image back to
        // 0xFF first would leave 1 and 3 there.
        QCOMPARE(image.GetByte(0x0200), 0xFF);
        QCOMPARE(image.GetByte(0x0201), 9);
        QCOMPARE(image.GetByte(0x0202), 0xFF);
        QCOMPARE(image.GetRomSize(), 0xF700);
    }
};

// Without an application object Qt does not set the locale from the environment, so the system's
// messages stay in the C locale's wording, which fileCannotBeOpened_data() expects.
QTEST_APPLESS_MAIN(TestHexFileToInt)
#include "tst_hexfiletorom.moc"
