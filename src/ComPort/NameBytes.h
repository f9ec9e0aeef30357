#pragma once

// Names of files and devices as the system has them: bytes, which need not be UTF-8.
// Qt decodes a program's arguments and file names as UTF-8 and turns every byte that is
// not into U+FFFD, so such a name, once decoded, no longer opens its file. These keep the
// bytes: a name that exists can be opened whatever it is made of.

#include <QByteArray>
#include <QString>

// Valid UTF-8 as its characters; each byte of anything else as one of U+DC80..U+DCFF, a
// lone low surrogate that no decoded text holds (Python's "surrogateescape").
QString DecodeName(const QByteArray& bytes);

// The bytes of a name decoded by DecodeName (or any text: its UTF-8).
QByteArray EncodeName(const QString& name);

// The name to show the user: its bytes that are no text become U+FFFD.
QString ShownName(const QString& name);

// Text from outside (a file or port name, a device's identity, a message that quotes
// them) as it may be shown on a terminal, in a log line or in a message: every control
// character (C0, DEL, C1, the Unicode line and paragraph separators) written as an escape,
// "\n", "\r", "\t", "\e" or "\xHH" ("\u2028"), so that a name can neither end a line (and
// begin one that reads like another) nor move the cursor or clear the screen. Everything
// else, a backslash too, is left as it is.
QString Printable(const QString& text);
