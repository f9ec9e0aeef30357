#pragma once

// What the live views (a run's progress rows, a station's slots) need of a terminal: its
// size, how many of its lines a text takes, the cursor's way back over the rows drawn
// last, and one layout of the rows within the terminal's height (TLiveArea), so that
// they are drawn again in place the same way in both.

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdio>
#include <functional>
#include <vector>

namespace TerminalRows {

// The size of the terminal behind `stream` (80×24 when it does not say), at least 10×2.
QSize Size(std::FILE* stream);

// Lines that `text` takes on a terminal `columns` wide, which wraps it.
int Lines(const QString& text, int columns);

// Up over `lines` lines drawn before, and clear from there to the end of the screen.
QByteArray BackOver(int lines);

// `text` cut to `width` characters, keeping its end, where device names
// (/dev/serial/by-id/usb-…-if00-port0) differ.
QString CutKeepingEnd(const QString& text, int width);

// Whether `stream` is a terminal that takes the live views' escape sequences (the cursor
// moved back, lines cleared, colour): any terminal on Linux; on Windows a console that
// carries them out (not Wine 8's, nor a console older than Windows 10's). Elsewhere, as
// in a pipe, the views print plain lines.
bool IsLiveTerminal(std::FILE* stream);

// Colour for `stream`: it is a live terminal and NO_COLOR is not set (to anything but empty).
bool ColourFor(std::FILE* stream);

enum class TColour { None, Good, Bad }; // green, red

// One row of a live view and what becomes of it when not all rows fit.
struct TLiveRow {
    enum class TFold {
        Live,      // shown while there is room; the rest share one line ("+3 more: …")
        Permanent, // ended: the first to go, printed once as a line of its own above
        Kept,      // shown before any live row, whatever the room (a failure not yet seen)
    };
    QString Text;
    TFold Fold = TFold::Live;
    TColour Colour = TColour::None;
    QString PermanentText; // for Permanent: the line it becomes
};

// The rows drawn last, above the cursor, and how to draw them again.
class TLiveArea {
public:
    TLiveArea(std::FILE* stream, bool colour) : Stream(stream), Colour(colour) {}

    // Redraws `rows` and then `tail` (the totals), within `size`: when they take more
    // lines than the terminal has (a long row wraps: lines are counted), the Permanent
    // rows become lines of their own, printed once above; when still too many, the Kept
    // rows come first (as many as fit, one line each), then the Live ones in order as
    // they fit, and the rest share the line that `more` makes of their indices. Returns the indices of the rows that were
    // printed above: they are not given again.
    std::vector<std::size_t> Draw(const std::vector<TLiveRow>& rows, const QStringList& tail, QSize size,
                                  const std::function<QString(const std::vector<std::size_t>&)>& more);
    // Clears the rows, for a line of another stream to take their place.
    void Clear();
    // Prints `lines` below the rows, which are no longer redrawn (the end).
    void Leave(const QStringList& lines, TColour colour = TColour::None);

    bool HasColour() const { return Colour; }

private:
    QByteArray Coloured(const QString& text, TColour colour) const;

    std::FILE* Stream;
    bool Colour;
    int LiveLines = 0; // terminal lines of the live rows, above the cursor
};

} // namespace TerminalRows
