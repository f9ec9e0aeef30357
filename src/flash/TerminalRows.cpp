#include "flash/TerminalRows.h"

#include "flash/OutputStreams.h"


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

bool ColourFor(std::FILE* stream)
{
    return IsLiveTerminal(stream) && qEnvironmentVariableIsEmpty("NO_COLOR");
}

QByteArray TLiveArea::Coloured(const QString& text, TColour colour) const
{
    if (!Colour || colour == TColour::None)
        return text.toUtf8();
    return (colour == TColour::Good ? "\x1b[32m" : "\x1b[31m") + text.toUtf8() + "\x1b[0m";
}

std::vector<std::size_t> TLiveArea::Draw(const std::vector<TLiveRow>& rows, const QStringList& tail, QSize size,
                                         const std::function<QString(const std::vector<std::size_t>&)>& more)
{
    using TFold = TLiveRow::TFold;
    const int columns = size.width();
    const int width = columns - 1; // a full line would leave the cursor at its end
    const int room = size.height() - 1; // lines for rows; one stays for the cursor
    int tailLines = 0;
    for (const QString& line : tail)
        tailLines += Lines(line, columns);
    const auto linesOf = [&](const std::vector<std::size_t>& which) {
        int n = tailLines;
        for (std::size_t i : which)
            n += Lines(rows[i].Text, columns);
        return n;
    };

    // Back to the first live line, and clear from there down.
    QByteArray bytes = BackOver(LiveLines);
    std::vector<std::size_t> live(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        live[i] = i;
    // Not all fit: the ended rows become permanent lines.
    std::vector<std::size_t> printed;
    if (linesOf(live) > room) {
        std::vector<std::size_t> staying;
        for (std::size_t i : live) {
            if (rows[i].Fold == TFold::Permanent) {
                bytes += Coloured(rows[i].PermanentText, rows[i].Colour) + '\n';
                printed.push_back(i);
            } else {
                staying.push_back(i);
            }
        }
        live = staying;
    }
    // Still too many: the kept rows first, then the live ones as they fit, and a line for
    // the rest. A kept row that would wrap is cut to one line when room is short.
    std::vector<std::size_t> shown = live;
    std::vector<std::size_t> hidden;
    bool cutKept = false;
    if (linesOf(live) > room) {
        const int available = room - tailLines - 1; // the line for the rest
        std::vector<bool> show(rows.size(), false);
        int keptLines = 0;
        for (std::size_t i : live)
            if (rows[i].Fold == TFold::Kept)
                keptLines += Lines(rows[i].Text, columns);
        cutKept = keptLines > available;
        // The kept rows as they fit (each on one line when room is short); those that do
        // not fit either are counted on the line for the rest, never pushed off the screen.
        int used = 0;
        for (std::size_t i : live)
            if (rows[i].Fold == TFold::Kept) {
                const int lines = cutKept ? 1 : Lines(rows[i].Text, columns);
                if (used + lines <= available) {
                    used += lines;
                    show[i] = true;
                }
            }
        for (std::size_t i : live)
            if (rows[i].Fold != TFold::Kept && used + Lines(rows[i].Text, columns) <= available) {
                used += Lines(rows[i].Text, columns);
                show[i] = true;
            } else if (rows[i].Fold != TFold::Kept) {
                // In order: once one does not fit, the later ones share the line too.
                used = available + 1;
            }
        shown.clear();
        for (std::size_t i : live)
            (show[i] ? shown : hidden).push_back(i);
    }

    LiveLines = 0;
    for (std::size_t i : shown) {
        const QString text = cutKept && rows[i].Fold == TFold::Kept ? rows[i].Text.left(width) : rows[i].Text;
        bytes += Coloured(text, rows[i].Colour) + '\n';
        LiveLines += Lines(text, columns);
    }
    if (!hidden.empty() && more && LiveLines + tailLines < room) {
        bytes += more(hidden).left(width).toUtf8() + '\n';
        LiveLines += 1;
    }
    for (const QString& line : tail) {
        bytes += line.toUtf8() + '\n';
        LiveLines += Lines(line, columns);
    }
    OutputStreams::Write(Stream, bytes);
    return printed;
}

void TLiveArea::Clear()
{
    OutputStreams::Write(Stream, BackOver(LiveLines));
    LiveLines = 0;
}

void TLiveArea::Leave(const QStringList& lines, TColour colour)
{
    QByteArray bytes;
    for (const QString& line : lines)
        bytes += Coloured(line, colour) + '\n';
    OutputStreams::Write(Stream, bytes);
    LiveLines = 0;
}

} // namespace TerminalRows
