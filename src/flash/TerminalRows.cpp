#include "flash/TerminalRows.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace TerminalRows {

QSize Size(std::FILE* stream)
{
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0)
        return QSize(80, 24);
    return QSize(qMax(10, int(size.ws_col)), qMax(2, int(size.ws_row)));
}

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
