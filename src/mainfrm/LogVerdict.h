#pragma once

// An update's verdict at a glance: the log line that ends it in colour, green for
// "Prüfsumme OK" and red for every line that ends it otherwise. The colour lies over
// the text (an extra selection of the log), so the log's text is what it always was:
// copied, saved or read by a test, it says the same.

class QColor;
class QPlainTextEdit;

namespace LogVerdict {

QColor GoodColour();
QColor BadColour();

// The log's last line takes the colour of the verdict; the lines before it lose theirs.
void MarkLastLine(QPlainTextEdit& log, bool good);

// No line has a verdict's colour (the log is cleared for the next file).
void Clear(QPlainTextEdit& log);

} // namespace LogVerdict
