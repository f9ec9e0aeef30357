/*
 * Handles the place in the image that takes a unit's serial number: parses its format, address and
 * number, encodes the number into bytes, and checks that the field fits. Width counts bytes in
 * both encodings, one for each decimal digit or one for each 8 bits. Format and address are parsed
 * separately, so SerialFieldProblem, which needs both, comes after them.
 */
#include "ProductionRecord/SerialField.h"

#include "Hexfiletorom/Hexfiletorom.h"
#include "UpdateEngine/Protocol.h"

#include <QRegularExpression>

namespace P = BelvoranProtocol;

quint64 TSerialField::Largest() const
{
    if (Encoding == TEncoding::Decimal) {
        quint64 largest = 0;
        // Width 3 gives 9, 99, 999. The bound stops the loop before one more digit would overflow;
        // 19 nines still fit, and with 20 digits the 64-bit maximum is the limit.
        for (int i = 0; i < Width && largest <= (~quint64(0) - 9) / 10; ++i)
            largest = largest * 10 + 9;
        return Width >= 20 ? ~quint64(0) : largest;
    }
    // Width 8 is handled apart because shifting a 64-bit value by 64 is undefined. Width 2 gives
    // 65535.
    return Width >= 8 ? ~quint64(0) : (quint64(1) << (8 * Width)) - 1;
}

QByteArray TSerialField::Bytes(quint64 number) const
{
    // 42 in width 6 becomes "000042". Padding never shortens, so a number above Largest() would
    // give more than Width bytes; the binary form would lose its high bytes instead.
    if (Encoding == TEncoding::Decimal)
        return QByteArray::number(number).rightJustified(Width, '0');
    QByteArray bytes(Width, '\0');
    // 1042 is 0x0412: in four bytes 12 04 00 00 little-endian, 00 00 04 12 big-endian.
    for (int i = 0; i < Width; ++i)
        bytes[BigEndian ? Width - 1 - i : i] = char((number >> (8 * i)) & 0xFF);
    return bytes;
}

QString TSerialField::FormatName() const
{
    if (Encoding == TEncoding::Decimal)
        return QStringLiteral("dec:%1").arg(Width);
    return QStringLiteral("u%1%2").arg(Width * 8).arg(BigEndian ? QStringLiteral("be") : QStringLiteral("le"));
}

// The end shown is the field's last byte: four bytes at 0xF600 read "0xF600-0xF603".
QString TSerialField::Range() const { return QString::asprintf("0x%04X-0x%04X", Address, Address + Width - 1); }

bool ParseSerialFormat(const QString& text, TSerialField& field, QString& problem)
{
    static const QRegularExpression binary(QStringLiteral("^u(16|32|64)(le|be)$"));
    static const QRegularExpression decimal(QStringLiteral("^dec:([0-9]{1,2})$"));
    if (const QRegularExpressionMatch m = binary.match(text); m.hasMatch()) {
        field.Encoding = TSerialField::TEncoding::Binary;
        field.Width = m.captured(1).toInt() / 8;
        field.BigEndian = m.captured(2) == QLatin1String("be");
        return true;
    }
    if (const QRegularExpressionMatch m = decimal.match(text); m.hasMatch()) {
        const int digits = m.captured(1).toInt();
        // The pattern also lets 0 and 21 to 99 through; 20 digits are enough for any 64-bit
        // number.
        if (digits >= 1 && digits <= 20) {
            field.Encoding = TSerialField::TEncoding::Decimal;
            field.Width = digits;
            return true;
        }
    }
    problem = QStringLiteral("--serial-format takes u16le, u16be, u32le, u32be, u64le, u64be or dec:N (N digits, 1 to "
                             "20), not %1")
                  .arg(text);
    return false;
}

bool ParseSerialNumber(const QString& text, quint64& number)
{
    const QString t = text.trimmed();
    bool ok = false;
    // The base is given explicitly, so "010" is ten, not octal. Text starting with a sign matches
    // neither branch and leaves number untouched.
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        number = t.mid(2).toULongLong(&ok, 16);
    else if (!t.isEmpty() && t.front().isDigit())
        number = t.toULongLong(&ok, 10);
    return ok;
}

bool ParseSerialAddress(const QString& text, int& address, QString& problem)
{
    QString t = text.trimmed();
    bool ok = false;
    qulonglong value = 0;
    if (t.endsWith(QLatin1Char('h'), Qt::CaseInsensitive))
        value = t.chopped(1).toULongLong(&ok, 16);
    else if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = t.mid(2).toULongLong(&ok, 16);
    else
        value = t.toULongLong(&ok, 10);
    // The range is checked in 64 bits before narrowing to int, so a huge value cannot wrap into
    // it.
    if (!ok || value < qulonglong(P::FirstAddress) || value >= qulonglong(P::EndAddress)) {
        problem = QStringLiteral("--serial-at needs an address inside 0x0200-0xF6FF (the bytes that are sent), such "
                                 "as 0xF600, not %1")
                      .arg(text);
        return false;
    }
    address = int(value);
    return true;
}

QString SerialFieldProblem(const TSerialField& field, const THexFileToInt& image)
{
    // An end equal to EndAddress is allowed: four bytes at 0xF6FC just fit, at 0xF6FD they do not.
    const int end = field.Address + field.Width; // one past the field
    if (end > P::EndAddress)
        return QStringLiteral("the serial number's field %1 (%2) runs past the image: the bytes sent end at 0xF6FF")
            .arg(field.Range(), field.FormatName());
    // Needs a loaded image: before a load nothing counts as written, and no overlap would be
    // found.
    const THexFileToInt::TWritten written = image.WrittenIn(field.Address, end);
    if (written.Count > 0)
        return QStringLiteral("the serial number's field %1 (%2) lies over the file's own data: %3, written "
                              "in line %4 of %5; give --serial-at an address where the file has no data")
            .arg(field.Range(), field.FormatName(),
                 QString::asprintf("0x%04X-0x%04X", written.Lowest, written.Highest))
            .arg(image.LineThatWrote(written.Lowest))
            .arg(QString::fromStdString(image.GetFileName()));
    return {};
}
