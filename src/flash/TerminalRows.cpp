#include "flash/TerminalRows.h"

namespace TerminalRows {

int Lines(const QString& text, int columns) { return qMax(1, (static_cast<int>(text.size()) + columns - 1) / columns); }

QByteArray BackOver(int lines)
{
    QByteArray bytes;
    if (lines > 0)
        bytes += QStringLiteral("\x1b[%1A").arg(lines).toUtf8();
    return bytes + "\r\x1b[J";
}

QString CutKeepingEnd(const QString& text, int width)
{
    if (text.size() <= width)
        return text;
    return QStringLiteral("…") + text.right(qMax(1, width - 1));
}

} // namespace TerminalRows
