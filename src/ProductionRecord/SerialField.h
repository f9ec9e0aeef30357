#pragma once

// Where a unit's number goes in its image and how it is written there: --serial-at ADDR
// and --serial-format FMT. The device's checksum covers those bytes as any other, so
// "Prüfsumme OK" confirms the number too.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class THexFileToInt;

struct TSerialField {
    enum class TEncoding { Binary, Decimal };
    int Address = -1; // below 0: no number is written
    TEncoding Encoding = TEncoding::Binary;
    int Width = 4;          // bytes in the image
    bool BigEndian = false; // binary only

    bool Enabled() const { return Address >= 0; }
    // The largest number that the field holds.
    quint64 Largest() const;
    // The bytes of `number` as they go into the image (it must fit: Largest()).
    QByteArray Bytes(quint64 number) const;
    // "u32le", "dec:8", as given.
    QString FormatName() const;
    // "0x1000-0x1003"
    QString Range() const;
};

// "u16le", "u16be", "u32le", "u32be", "u64le", "u64be" or "dec:N" (N of 1 … 20).
bool ParseSerialFormat(const QString& text, TSerialField& field, QString& problem);
// An address such as 0x1000, 4096 or 1000h, inside 0x0200-0xF6FF.
bool ParseSerialAddress(const QString& text, int& address, QString& problem);

// Why the field cannot go into `image`: it runs past the sent range (0x0200-0xF6FF), or
// lies over bytes the file's own data records wrote (naming the range and the file's
// line). Empty when it fits.
QString SerialFieldProblem(const TSerialField& field, const THexFileToInt& image);

// A number as the user writes it: decimal, or hexadecimal with 0x. False when it is none.
bool ParseSerialNumber(const QString& text, quint64& number);
