/*
 * Converts names between raw bytes and QString without loss, and prepares them for display.
 * Decoding copies runs of valid UTF-8 and turns each byte outside them into one lone low
 * surrogate; encoding finds those surrogates and puts the bytes back. Both directions must agree
 * on the escape range and on what counts as valid.
 */
#include "ComPort/NameBytes.h"

#include <QFile>

#include <algorithm>

namespace {

constexpr char16_t FirstEscape = 0xDC80; // stands for the byte 0x80; U+DCFF for 0xFF

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at data[0..size), or 0 when there is none:
// no overlong forms, no surrogates, nothing beyond U+10FFFF.
int SequenceLength(const unsigned char* data, qsizetype size)
{
    const unsigned char c = data[0];
    if (c < 0x80)
        return 1;
    int length;
    unsigned char low = 0x80, high = 0xBF; // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // Without this limit ED B2 80 would pass as U+DC80, the very character that stands for a
        // lone byte 0x80, and encoding could not tell them apart.
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The size is tested first, so data[1] is read only when present; a sequence cut off by the
    // end counts as invalid.
    if (size < length || data[1] < low || data[1] > high)
        return 0;
    for (int i = 2; i < length; ++i)
        if (!Continuation(data[i]))
            return 0;
    return length;
}

} // namespace

QString DecodeName(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    QString name;
    name.reserve(bytes.size());
    qsizetype run = 0; // start of the valid text not yet decoded
    qsizetype i = 0;
    while (i < bytes.size()) {
        const int length = SequenceLength(data + i, bytes.size() - i);
        if (length > 0) {
            i += length;
            continue;
        }
        name += QString::fromUtf8(bytes.constData() + run, i - run);
        name += QChar(char16_t(FirstEscape + (data[i] - 0x80)));
        // Only one byte is skipped, and the next is tried afresh: E2 82 41 gives U+DCE2, U+DC82
        // and "A".
        run = ++i;
    }
    name += QString::fromUtf8(bytes.constData() + run, bytes.size() - run);
    return name;
}

QByteArray EncodeName(const QString& name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype run = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        // After a high surrogate the unit is half of a real character: U+1F480 is D83D DC80, and
        // its second half must not become the byte 0x80.
        const bool escape = c >= FirstEscape && c <= 0xDCFF && (i == 0 || !name[i - 1].isHighSurrogate());
        if (!escape)
            continue;
        bytes += name.mid(run, i - run).toUtf8();
        bytes += char(0x80 + (c - FirstEscape));
        run = i + 1;
    }
    bytes += name.mid(run).toUtf8();
    return bytes;
}

// Encoding first restores the raw bytes, so that Qt's decoder meets them as invalid UTF-8 and
// replaces them.
QString ShownName(const QString& name) { return QFile::decodeName(EncodeName(name)); }

QString Printable(const QString& text)
{
    const auto control = [](char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; };
    if (std::none_of(text.begin(), text.end(), [&](QChar c) { return control(c.unicode()); }))
        return text;
    QString shown;
    shown.reserve(text.size() + 8);
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (!control(c)) {
            shown += ch;
            continue;
        }
        switch (c) {
        case u'\n':
            shown += QLatin1String("\\n");
            break;
        case u'\r':
            shown += QLatin1String("\\r");
            break;
        case u'\t':
            shown += QLatin1String("\\t");
            break;
        case 0x1B:
            shown += QLatin1String("\\e");
            break;
        default:
            // Above 0xFF only the two Unicode separators get here, so four digits suffice; DEL
            // becomes \x7F.
            shown += c > 0xFF ? QString::asprintf("\\u%04X", unsigned(c)) : QString::asprintf("\\x%02X", unsigned(c));
        }
    }
    return shown;
}
