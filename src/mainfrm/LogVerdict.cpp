#include "mainfrm/LogVerdict.h"

#include <QColor>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>

namespace LogVerdict {

// Dark enough to read on the log's white, told apart also by most colour-blind eyes by
// their lightness.
QColor GoodColour() { return QColor(0x00, 0x80, 0x00); }
QColor BadColour() { return QColor(0xC0, 0x00, 0x00); }

void MarkLastLine(QPlainTextEdit& log, bool good)
{
    QTextEdit::ExtraSelection verdict;
    verdict.cursor = QTextCursor(log.document()->lastBlock());
    verdict.cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    verdict.format.setForeground(good ? GoodColour() : BadColour());
    log.setExtraSelections({verdict});
}

void Clear(QPlainTextEdit& log) { log.setExtraSelections({}); }

} // namespace LogVerdict
