#pragma once

// Builds Intel HEX lines with a correct checksum, so that test files stay readable.

#include <QByteArray>
#include <initializer_list>

inline QByteArray HexRecord(int address, int type, const QByteArray& data)
{
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char((address >> 8) & 0xFF));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<unsigned char>(c);
    bytes.append(char((0x100 - (sum & 0xFF)) & 0xFF));
    return ":" + bytes.toHex().toUpper();
}

inline QByteArray Bytes(std::initializer_list<int> values)
{
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

inline QByteArray EndOfFile() { return HexRecord(0, 1, {}); }

#include <QFile>
#include <QRandomGenerator>

// Every byte value once, 0x00 to 0xFF: what a line must carry unchanged.
inline QByteArray AllByteValues()
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    return all;
}

inline QByteArray RandomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator random(seed);
    for (char& c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// A HEX file of 16-byte data records for image[from..to) and an end-of-file record.
inline void WriteHexFile(const QString& path, const QByteArray& image, int from, int to,
                         const QByteArray& lineEnd = "\n")
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    for (int a = from; a < to; a += 16)
        f.write(HexRecord(a, 0, image.mid(a, qMin(16, to - a))) + lineEnd);
    f.write(EndOfFile() + lineEnd);
}

// The whole image range 0x0200..0xF6FF of random bytes.
inline QString WriteRandomFirmware(const QString& path, quint32 seed)
{
    WriteHexFile(path, RandomBytes(0xF700, seed), 0x0200, 0xF700);
    return path;
}
