#pragma once

// What the live views (a run's progress rows, a station's slots) need of a terminal: its
// size, how many of its lines a text takes, and the cursor's way back over the rows drawn
// last, so that they are drawn again in place.

#include <QByteArray>
#include <QSize>
#include <QString>
#include <cstdio>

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

} // namespace TerminalRows
