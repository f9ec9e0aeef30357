// The window, offscreen: its stored settings, the two handlers up to the handshake,
// the hex dump, the error box, and one handler at a time.

#include "PortDialog/TComSelectForm.h"
#include "formfixture.h"
#include "hexrecords.h"
#include "mainfrm/errorbox.h"
#include "modaldriver.h"
#include "testpty.h"

#include <QClipboard>
#include <QFileDialog>
#include <QPointer>
#include <QListView>
#include <QMenu>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QScrollBar>
#include <QSerialPort>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>
#include <cerrno>
#include <cstring>

namespace {

// A plain copy of what one error box held, since the box itself is gone by the time a test
// compares. The lambda in init() fills it by position, so the order of the fields and the order of
// the values there must be changed together.
struct ShownBox {
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    Qt::TextFormat format = Qt::AutoText;
    QString nextStep; // the text below the message, as shown
};

// An empty log gives an empty list; splitting its text would instead give a list of one empty
// string. So a cleared log counts as 0 lines and "a\nb" as 2. Breaks that come from wrapping at
// the widget's edge are not in toPlainText() and do not count.
QStringList LogLines(const QPlainTextEdit* memo)
{
    const QString text = memo->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// The text a tooltip puts on the screen: Qt renders a tooltip as rich text when it looks
// like markup.
QString ShownToolTip(const QWidget* widget)
{
    const QString tip = widget->toolTip();
    // Plain text comes back untouched. Anything else goes through a QTextDocument as on the
    // screen, so a file name whose markup was not escaped comes out altered and fails the
    // comparison with the real path.
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

// The text a label puts on the screen, as far as its format decides it.
QString ShownText(const QLabel* label)
{
    // A plain label shows its text as it is, and an AutoText label does so when Qt's own guess
    // finds no markup. The remaining labels are rendered as HTML first, so the result is what a
    // user reads and not the source of it.
    if (label->textFormat() == Qt::PlainText || (label->textFormat() == Qt::AutoText && !Qt::mightBeRichText(label->text())))
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

} // namespace

// Runs the real main window through its buttons, keys and dialogs and judges it by its label, log,
// tooltip and error boxes. Qt Test calls init() and cleanup() around each row, so a row begins
// with a new window and an empty list of boxes. File dialogs are answered ahead with
// AnswerNextOpenDialog, or driven live by a WhenModalShown callback set before the click, because
// the click does not return until the handler is done. Two tests put a port in the settings first
// and then restart the window so that it reads it.
class TestMainForm : public QObject {
    Q_OBJECT
private:
    // Shared by all tests of the run and removed with the test object, so files of earlier rows
    // are still there. Tests that need a missing file use a name that is not written anywhere
    // else.
    QTemporaryDir dir;
    // Filled by the lambda in init(), in the order the boxes come up. Tests check the size before
    // they read boxes[0], which ends the test with a message where an index out of range would
    // stop the whole run.
    QList<ShownBox> boxes;
    FormFixture fixture;
    // A reference to the fixture's pointer, not to the window. After fixture.Stop() and init()
    // within a test it leads to the new window, while a plain TForm1* kept across them would
    // dangle. It is bound to a member of fixture and so stands after it.
    std::unique_ptr<TForm1>& form = fixture.form;

    // Returns the full path, ready for AnswerNextOpenDialog. A file of the same name is
    // overwritten. The QFile closes as it goes out of scope, so the content is on disk before the
    // window opens the file.
    QString WriteHex(const QString& name, const QByteArray& content)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        // QVERIFY cannot be used here: on failure it returns without a value, which a function
        // returning QString does not allow. qFatal ends the whole run instead.
        if (!f.open(QIODevice::WriteOnly))
            qFatal("cannot write");
        f.write(content);
        return path;
    }

private slots:
    // Called by Qt Test before each row, and directly by the tests that restart the window after
    // fixture.Stop(). The list is emptied before the window starts, so a box that comes up during
    // the start would still be recorded.
    void init()
    {
        boxes.clear();
        fixture.Start([this](QMessageBox& box) {
            QTextDocument below;
            // The text below the message may carry markup, so it is rendered and kept as read. The
            // message itself is kept raw together with its format, because outsideTextIsPlainText
            // judges both.
            below.setHtml(box.informativeText());
            boxes.append({box.windowTitle(), box.text(), box.icon(), box.standardButtons(), box.textFormat(),
                          below.toPlainText()});
        });
    }
    // Qt Test calls this after a failed test too, so a window left by an early return is still
    // taken down.
    void cleanup() { fixture.Stop(); }

    void storedWindow()
    {
        QCOMPARE(form->windowTitle(), QStringLiteral("Belvoran Update V0.2"));
        // The window system may apply the geometry a little after the window is shown, so this
        // polls until it fits or the time is up. Comparing once could catch a size on its way.
        QTRY_COMPARE(form->frameGeometry(), QRect(140, 147, 449, 171)); // offscreen: no frame
        QCOMPARE(form->font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(form->font().pointSize(), 8);
        QCOMPARE(form->palette().color(QPalette::Window), QColor(Qt::white));
        QVERIFY(form->autoFillBackground());
        QVERIFY(form->windowIcon().availableSizes().contains(QSize(64, 64)));
        QVERIFY(!QIcon(":/icons/program32.png").isNull());
        QCOMPARE(QIcon(":/icons/program32.png").availableSizes().value(0), QSize(32, 32));
        QVERIFY(form->HexFile != nullptr);
        // With no file loaded the address reads as -100, which no data byte from 0 to 255 can be
        // mistaken for. cancelledDialogChangesNothing uses the same value to show that nothing was
        // loaded.
        QCOMPARE(form->HexFile->GetByte(0x200), -100);
        QCOMPARE(form->ComPort->Baud(), 9600);
        QVERIFY(!form->ComPort->Open());
        QCOMPARE(int(form->ComPort->ComNumber()), 0);
    }

    void storedControls_data()
    {
        // The names are Qt object names, which storedControls() looks up with findChild, so a
        // control renamed in the form fails at the lookup and not at its geometry.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<bool>("shown");
        QTest::newRow("btnUpdate") << "btnUpdate" << QRect(64, 16, 75, 25) << true;
        QTest::newRow("memLog") << "memLog" << QRect(168, 16, 153, 121) << true;
        QTest::newRow("Image1") << "Image1" << QRect(344, 16, 81, 81) << true;
        QTest::newRow("btnLoadHexFile") << "btnLoadHexFile" << QRect(216, 56, 75, 25) << false;
        QTest::newRow("ProgressBar1") << "ProgressBar1" << QRect(64, 56, 150, 16) << false;
        QTest::newRow("cbLoadVisible") << "cbLoadVisible" << QRect(304, 104, 97, 17) << false;
        QTest::newRow("memRomDisplay") << "memRomDisplay" << QRect(216, 16, 89, 41) << false;
    }
    void storedControls()
    {
        QFETCH(QString, name);
        QFETCH(QRect, geometry);
        QFETCH(bool, shown);
        auto* control = form->findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->geometry(), geometry);
        // isVisible() is true only when the control and its parents are shown. The rows with true
        // therefore also need the fixture to have shown the window, and those with false stand for
        // controls hidden in the form itself.
        QCOMPARE(control->isVisible(), shown);
    }

    void storedControlSettings()
    {
        QCOMPARE(form->btnUpdate->text(), QStringLiteral("SendFile"));
        QCOMPARE(form->btnLoadHexFile->text(), QStringLiteral("LoadHexFile"));
        QCOMPARE(form->lblFileName->text(), QStringLiteral("No file selected"));
        QCOMPARE(form->lblFileName->pos(), QPoint(64, 72));
        QCOMPARE(form->lblFileName->font().pointSize(), 10);
        QCOMPARE(form->lblFileName->palette().color(QPalette::WindowText), QColor(0, 0, 128));
        QCOMPARE(form->memLog->toPlainText(), QString());
        QCOMPARE(form->memLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(form->memLog->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QVERIFY(form->memLog->isReadOnly());
        QCOMPARE(form->memLog->textInteractionFlags(), Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // toPlainText() holds no breaks made by wrapping, so the break after "memRomDispl" is part
        // of the stored text. hexDump() counts these two lines in front of its rows.
        QCOMPARE(LogLines(form->memRomDisplay), (QStringList{"memRomDispl", "ay"}));
        QCOMPARE(form->ProgressBar1->minimum(), 0);
        QCOMPARE(form->ProgressBar1->maximum(), 100);
        QCOMPARE(form->cbLoadVisible->text(), QStringLiteral("Visible"));
        QVERIFY(!form->cbLoadVisible->isChecked());
        const QPixmap picture = form->Image1->pixmap();
        QCOMPARE(picture.size(), QSize(78, 78));
        // The 78 x 78 picture is drawn unscaled at the top left of the 81 x 81 label, which leaves
        // 3 pixels free at the right and at the bottom.
        QVERIFY(!form->Image1->hasScaledContents());
        QCOMPARE(form->Image1->alignment(), Qt::AlignLeft | Qt::AlignTop);

        QCOMPARE(form->OpenDialog1->windowTitle(), QStringLiteral("Open HexFile"));
        QCOMPARE(form->OpenDialog1->nameFilters(), (QStringList{"Hex files (*.hex *.ihx)", "All files (*)"}));
        QCOMPARE(form->OpenDialog1->defaultSuffix(), QStringLiteral("hex"));
        // AnyFile lets the dialog take a name that does not exist. theRealFileDialog depends on
        // it: the program's own message about the missing file comes up, not one from the dialog.
        QCOMPARE(form->OpenDialog1->fileMode(), QFileDialog::AnyFile);
        QCOMPARE(form->OpenDialog1->acceptMode(), QFileDialog::AcceptOpen);
        // The tests reach into the dialog by the object names "listView" and "fileNameEdit", which
        // belong to Qt's own dialog. A native one would have no such children.
        QVERIFY(form->OpenDialog1->testOption(QFileDialog::DontUseNativeDialog));
    }

    void tabOrder()
    {
        const QList<QWidget*> order{form->btnLoadHexFile, form->ProgressBar1, form->btnUpdate,
                                    form->memLog, form->cbLoadVisible, form->memRomDisplay};
        // The walk follows the focus ring from the form back to the form and keeps just the listed
        // controls, skipping helpers such as viewports and scroll bars. If the walk meets
        // btnUpdate first, the list starts in the middle of the order and is rotated until
        // btnLoadHexFile leads. Should that one be missing, the rotation changes nothing and the
        // comparison fails.
        QList<QWidget*> chain;
        for (QWidget* w = form->nextInFocusChain(); w != form.get(); w = w->nextInFocusChain())
            if (order.contains(w))
                chain << w;
        // The chain is a ring: read it from the first control of the tab order.
        std::rotate(chain.begin(), std::find(chain.begin(), chain.end(), order.first()), chain.end());
        QCOMPARE(chain, order);
    }

    void keyboard_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("to");
        // Of the shown controls only "SendFile" and the log take focus.
        QTest::newRow("Tab from SendFile into the log") << "btnUpdate" << int(Qt::Key_Tab) << 0 << "memLog";
        QTest::newRow("Tab out of the log") << "memLog" << int(Qt::Key_Tab) << 0 << "btnUpdate";
        // Qt reports Shift+Tab as a key of its own, Key_Backtab, with the Shift modifier still
        // set. Since two controls take focus, going back from the log ends at the same button as
        // going forward.
        QTest::newRow("Shift+Tab out of the log") << "memLog" << int(Qt::Key_Backtab) << int(Qt::ShiftModifier)
                                                  << "btnUpdate";
    }
    void keyboard()
    {
        QFETCH(QString, from);
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, to);
        form->activateWindow();
        // focusWidget() is null while no window of the program is active, so the focus checks
        // below mean nothing until the window has become active.
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // Some known text is put in first, so that a tab character typed into the log would show
        // as a difference at the end.
        form->memLog->setPlainText("line");
        auto* start = form->findChild<QWidget*>(from);
        start->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), start);
        QTest::keyClick(start, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(QApplication::focusWidget(), form->findChild<QWidget*>(to));
        QCOMPARE(form->memLog->toPlainText(), QStringLiteral("line")); // no tab typed into the log
    }

    void keyOnTheFocusedButton_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("presses");
        QTest::newRow("Enter") << int(Qt::Key_Return) << true;
        QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter) << true;
        QTest::newRow("Space") << int(Qt::Key_Space) << true;
        QTest::newRow("Escape") << int(Qt::Key_Escape) << false;
        QTest::newRow("a letter") << int(Qt::Key_S) << false;
    }
    void keyOnTheFocusedButton()
    {
        QFETCH(int, key);
        QFETCH(bool, presses);
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->btnUpdate->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), form->btnUpdate);
        // The press is detected by its result: the handler takes this name, finds no such file and
        // raises one box. In the rows that do not press, the answer stays unused and neither box
        // nor label changes.
        const QString missing = dir.filePath("pressed.hex");
        form->AnswerNextOpenDialog(missing);
        // The handler runs inside this call, up to and including the error box, so the results can
        // be compared at once without waiting.
        QTest::keyClick(form->btnUpdate, Qt::Key(key));
        // A press runs SendFile: the answered dialog names a file that is not there.
        QCOMPARE(boxes.size(), presses ? 1 : 0);
        QCOMPARE(form->lblFileName->text(), presses ? QStringLiteral("pressed.hex") : QStringLiteral("No file selected"));
    }

    // The log is a record: it can be read, selected and copied, never changed.
    void logCannotBeEdited_data()
    {
        QTest::addColumn<QString>("keys"); // typed as a sequence; "^X" is Ctrl+X and so on
        QTest::newRow("letters") << "abc";
        QTest::newRow("Backspace") << "\b";
        QTest::newRow("Delete") << "\x7f";
        QTest::newRow("Enter") << "\r";
        QTest::newRow("Tab stays out") << "\t";
        QTest::newRow("Ctrl+A, Ctrl+X") << "^A^X";
        QTest::newRow("Ctrl+V") << "^V";
        QTest::newRow("Ctrl+A, then a letter") << "^Az";
        QTest::newRow("Ctrl+Z") << "^Z";
    }
    void logCannotBeEdited()
    {
        QFETCH(QString, keys);
        const QString lines = QStringLiteral("Verbindungsaufnahme\nVerbindung mit Belvoran\nSektor 490 OK");
        form->memLog->setPlainText(lines);
        // Gives Ctrl+V something to insert; with an empty clipboard the row would pass even in a
        // log that can be edited.
        QApplication::clipboard()->setText(QStringLiteral("pasted"));
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->memLog->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), form->memLog);
        // With the cursor at the end, a Backspace or a typed letter would have a visible effect on
        // the last line.
        form->memLog->moveCursor(QTextCursor::End);
        for (int i = 0; i < keys.size(); ++i) {
            // Looked up anew for each key, because a Tab moves the focus out of the log and the
            // next key must go where a user's key would. The form stands in when nothing has the
            // focus.
            QWidget* focused = QApplication::focusWidget() ? QApplication::focusWidget() : form.get();
            const QChar c = keys[i];
            // "^X" becomes Ctrl plus Key_A + ('X' - 'A'), that is Key_A + 23 = Key_X. The ++i
            // inside the expression uses up the letter, so it is not typed again on the next turn.
            // A "^" at the very end has no letter after it and is typed as it is.
            if (c == '^' && i + 1 < keys.size())
                QTest::keyClick(focused, Qt::Key(Qt::Key_A + (keys[++i].unicode() - 'A')), Qt::ControlModifier);
            else if (c == '\b')
                QTest::keyClick(focused, Qt::Key_Backspace);
            else if (c == QChar(0x7f))
                QTest::keyClick(focused, Qt::Key_Delete);
            else if (c == '\r')
                QTest::keyClick(focused, Qt::Key_Return);
            else if (c == '\t')
                QTest::keyClick(focused, Qt::Key_Tab);
            else
                QTest::keyClick(focused, c.toLatin1());
        }
        QCOMPARE(form->memLog->toPlainText(), lines);
    }

    void logIsCopied()
    {
        const QString lines = QStringLiteral("Verbindungsaufnahme\nVerbindung mit Belvoran\nPrüfsumme OK");
        form->memLog->setPlainText(lines);
        // Emptied so that text left there by an earlier test cannot pass for a copy made here.
        QApplication::clipboard()->clear();
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->memLog->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(form->memLog, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(form->memLog, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), lines);
        // A part, selected from the keyboard: the last line.
        QTest::keyClick(form->memLog, Qt::Key_End, Qt::ControlModifier);
        // Shift+Home selects back to the start of the line as it is displayed, not of the
        // paragraph. The last line is short enough not to wrap in the log, so the two are the same
        // here.
        QTest::keyClick(form->memLog, Qt::Key_Home, Qt::ShiftModifier);
        QTest::keyClick(form->memLog, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("Prüfsumme OK"));
    }

    void logContextMenuOnlyCopies()
    {
        form->memLog->setPlainText("Sektor 005 OK");
        // With text selected, Copy would be usable as well as offered. The menu is then read for
        // its entries whether or not they are enabled.
        form->memLog->selectAll();
        // The menu a right click shows is this one.
        std::unique_ptr<QMenu> menu(form->memLog->createStandardContextMenu(QPoint(5, 5)));
        // Each entry is cut down to its bare name: "&Copy\tCtrl+C" loses the "&" and then all from
        // the tab on, leaving "Copy". Shortcuts and mnemonics may change without touching this
        // test.
        QStringList offered;
        for (const QAction* action : menu->actions())
            if (!action->isSeparator())
                offered << action->text().remove('&').section('\t', 0, 0);
        QCOMPARE(offered, (QStringList{"Copy", "Select All"}));
    }

    // At the size it opens with, every control is where the form puts it; a larger window
    // gives the log the room (the picture keeps to the right edge), and the log shows more
    // lines. A smaller one takes nothing away from the stored layout.
    void logGrowsWithTheWindow_data()
    {
        QTest::addColumn<QSize>("grow");
        QTest::addColumn<QSize>("logGrows"); // by how much the log grows
        QTest::newRow("larger") << QSize(200, 300) << QSize(200, 300);
        QTest::newRow("taller only") << QSize(0, 150) << QSize(0, 150);
        QTest::newRow("smaller") << QSize(-40, -30) << QSize(0, 0);
        QTest::newRow("wider, lower") << QSize(100, -20) << QSize(100, 0);
    }
    void logGrowsWithTheWindow()
    {
        QFETCH(QSize, grow);
        QFETCH(QSize, logGrows);
        // The size has to be settled before it is taken as the starting size on the next line;
        // otherwise the growth would be added to a size the window is about to leave.
        QTRY_COMPARE(form->frameGeometry().size(), QSize(449, 171)); // fitted to the stored bounds
        const QSize opened = form->size();
        // 96 lines, from "Sektor 005 OK" to "Sektor 100 OK", so that the log has more text than it
        // can show. The page step of a QPlainTextEdit counts lines, and with too little text it
        // could not rise when the log gets taller.
        QStringList lines;
        for (int n = 5; n <= 100; ++n)
            lines << QString::asprintf("Sektor %03d OK", n);
        form->memLog->setPlainText(lines.join('\n'));
        const int pageAtOpening = form->memLog->verticalScrollBar()->pageStep();

        form->resize(opened + grow);
        // For "wider, lower" the window changes by (100, -20) and the log by (100, 0): it becomes
        // 253 x 121, and the picture moves from x = 344 to x = 444 without growing. The lost
        // height is taken from neither.
        QCOMPARE(form->memLog->geometry(), QRect(168, 16, 153, 121).adjusted(0, 0, logGrows.width(), logGrows.height()));
        QCOMPARE(form->Image1->geometry(), QRect(344 + logGrows.width(), 16, 81, 81));
        QCOMPARE(form->btnUpdate->geometry(), QRect(64, 16, 75, 25));
        QCOMPARE(form->lblFileName->pos(), QPoint(64, 72));
        if (logGrows.height() > 0)
            QVERIFY2(form->memLog->verticalScrollBar()->pageStep() > pageAtOpening,
                     qPrintable(QString("%1 lines in view, %2 before").arg(form->memLog->verticalScrollBar()->pageStep()).arg(pageAtOpening)));

        // Going back to the first size must restore the exact geometry, so that repeated resizing
        // does not let the controls drift.
        form->resize(opened);
        QCOMPARE(form->memLog->geometry(), QRect(168, 16, 153, 121));
        QCOMPARE(form->Image1->geometry(), QRect(344, 16, 81, 81));
        QCOMPARE(form->memLog->verticalScrollBar()->pageStep(), pageAtOpening);
    }

    // "Open HexFile" shows HEX files under both names sdcc and other tools give them, and
    // every file under its second filter.
    void fileDialogFilters()
    {
        const QString folder = dir.filePath("filters");
        QVERIFY(QDir().mkpath(folder));
        // The files stay empty: the filters go by name, and no file is loaded in this test.
        for (const QString name : {"a.hex", "b.ihx", "c.bin", "d.txt"}) {
            QFile f(folder + '/' + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        // Reads the names from the list's model below its root index, so that just the entries of
        // the folder on display count. They are sorted because the order in the view is not what
        // is being tested.
        const auto shownNames = [](QFileDialog* dialog) {
            auto* list = dialog->findChild<QListView*>("listView");
            QStringList names;
            for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row)
                names << list->model()->index(row, 0, list->rootIndex()).data().toString();
            names.sort();
            return names;
        };
        QStringList first, all;
        QString selectedFilter;
        // Set up before the click, because the dialog runs its own event loop inside the click and
        // the lines after it are not reached until the dialog has closed.
        WhenModalShown<QFileDialog>([&](QFileDialog* dialog) {
            dialog->setDirectory(folder);
            selectedFilter = dialog->selectedNameFilter();
            // Qt's file model reads the folder in the background, so the names arrive some time
            // after setDirectory(). The count is polled for up to 5 seconds: two names under the
            // first filter, four under the second.
            QTRY_COMPARE_WITH_TIMEOUT(shownNames(dialog).size(), 2, 5000);
            first = shownNames(dialog);
            dialog->selectNameFilter("All files (*)");
            QTRY_COMPARE_WITH_TIMEOUT(shownNames(dialog).size(), 4, 5000);
            all = shownNames(dialog);
            dialog->reject();
        });
        // The button is hidden in the stored form, and a simulated mouse click needs a visible
        // widget. Other tests call click() on it, which works while it is hidden.
        form->btnLoadHexFile->setVisible(true);
        QTest::mouseClick(form->btnLoadHexFile, Qt::LeftButton);
        QCOMPARE(selectedFilter, QStringLiteral("Hex files (*.hex *.ihx)"));
        QCOMPARE(first, (QStringList{"a.hex", "b.ihx"}));
        QCOMPARE(all, (QStringList{"a.hex", "b.ihx", "c.bin", "d.txt"}));
    }

    // A port given in the settings that cannot be opened, or is no port at all, is named in
    // the box with the settings file it came from; Select Port is not asked, and a bare
    // name is never looked for in the current folder.
    void configuredPortIsNamed_data()
    {
        // An empty application name makes QSettings use the file of the organization alone, which
        // is the one shared by all programs.
        QTest::addColumn<QString>("application"); // the settings file: the window's, or all Belvoran programs'
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("message"); // before " (set as Port in FILE)."
        QTest::addColumn<QString>("nextStep"); // below the message: the reworded failure's
        const QString plugIn = "Plug the device's adapter in, or choose another port.";
        QTest::newRow("missing device") << "belvoran-update" << "/dev/belvoran-missing/ttyUSB9"
                                        << "ie_BadId - Specified comport doesn't exist: /dev/belvoran-missing/ttyUSB9"
                                        << plugIn;
        QTest::newRow("in the file of all Belvoran programs")
            << "" << "/dev/belvoran-missing/ttyUSB9"
            << "ie_BadId - Specified comport doesn't exist: /dev/belvoran-missing/ttyUSB9" << plugIn;
        QTest::newRow("bare name") << "belvoran-update" << "ttyUSB0"
                                   << "ttyUSB0 is not a port: give COM1 … COM50 or a device path" << QString();
        QTest::newRow("beyond the table") << "belvoran-update" << "COM51"
                                          << "COM51 is not a port of this program (COM1 to COM50)" << QString();
        QTest::newRow("unknown kind of URL")
            << "belvoran-update" << "telnet://127.0.0.1:4001"
            << "telnet://127.0.0.1:4001 is not a kind of port this program knows: give rfc2217://HOST:PORT or "
               "socket://HOST:PORT"
            << QString();
    }
    void configuredPortIsNamed()
    {
        QFETCH(QString, application);
        QFETCH(QString, port);
        QFETCH(QString, message);
        QFETCH(QString, nextStep);
        QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Belvoran", application);
        settings.setValue("Port", port);
        // Writes the value to disk now, so that the window started below finds it, whichever
        // QSettings object it reads with.
        settings.sync();
        // Runs on each way out, including the early return of a failed QCOMPARE. A port left in
        // the settings would be picked up by the windows of the tests that follow.
        const auto forget = qScopeGuard([&] {
            settings.remove("Port");
            settings.sync();
        });
        // A file of that bare name in the current folder is not the port.
        QFile inTheFolder(port);
        // Creates a decoy for the bare names, such as "ttyUSB0" and "COM51". A port with a "/" is
        // skipped before open() is reached, so a device path or URL is not opened for writing.
        if (!port.contains('/') && inTheFolder.open(QIODevice::WriteOnly))
            inTheFolder.close();
        // Removes the decoy again. For a port with a "/" the name passed is empty, so nothing is
        // deleted at that path.
        const auto removeIt = qScopeGuard([&] { QFile::remove(port.contains('/') ? QString() : port); });

        fixture.Stop();
        init(); // a window that reads the settings now
        int asked = 0;
        // Takes the place of the Select Port dialog and counts how often it is asked. A count of 0
        // shows that the configured port was refused on its own account, with no second choice
        // offered.
        form->ComPort->SetPortChooser([&asked](const TPortTable&) {
            ++asked;
            return -1;
        });
        form->AnswerNextOpenDialog(WriteHex("configured.hex", HexRecord(0x200, 0, Bytes({0x12})) + "\n" + EndOfFile()));
        form->btnUpdate->click();
        QCOMPARE(asked, 0);
        QCOMPARE(boxes.size(), 1);
        // The message is put together from the row's text and the file that QSettings itself
        // reports, so the check does not depend on where the user's settings are kept.
        QCOMPARE(boxes[0].text, message + " (set as Port in " + settings.fileName() + ").");
        QCOMPARE(boxes[0].nextStep, nextStep);
        QCOMPARE(LogLines(form->memLog), QStringList{"Verbindungsaufnahme"});
        QVERIFY(!form->ComPort->Open());
    }

    // COMn in the settings is that port of the table, as in Select Port and belvoran-flash.
    void configuredComPortIsTheTables()
    {
        QSettings settings("Belvoran", "belvoran-update");
        settings.setValue("Port", "com7");
        // The value must be on disk before the window is restarted, as this window reads its port
        // when it is built. The lower-case "com7" also shows that the case of the letters does not
        // matter.
        settings.sync();
        const auto forget = qScopeGuard([&] {
            settings.remove("Port");
            settings.sync();
        });
        fixture.Stop();
        init();
        QCOMPARE(int(form->ComPort->ComNumber()), 7);
        // A port chosen by its number has no device path of its own; the path stays empty and the
        // number alone selects the entry of the table.
        QCOMPARE(form->ComPort->Device(), QString());
    }

    void labelFitsLeftOfTheLog()
    {
        // The form's font is found as Liberation Sans, which the build installs: it has the
        // metrics the form was laid out with (DejaVu, Debian's default, is wider).
        QCOMPARE(QFontInfo(form->lblFileName->font()).family(), QStringLiteral("Liberation Sans"));
        // The whole text is drawn, and it ends left of the log.
        const QLabel* label = form->lblFileName;
        // The width is measured with the label's own font, so it tests the font really found and
        // not the one asked for. right() is the last pixel inside the label, so being less than
        // the log's x means that the two do not overlap.
        const int textWidth = label->fontMetrics().boundingRect(label->text()).width();
        QVERIFY2(textWidth <= label->width() && label->geometry().right() < form->memLog->x(),
                 qPrintable(QString("\"%1\" is %2 px wide in a label of %3 px ending at x=%4; the log begins at x=%5")
                                .arg(label->text())
                                .arg(textWidth)
                                .arg(label->width())
                                .arg(label->geometry().right())
                                .arg(form->memLog->x())));
    }

    void longNameShortenedInTheMiddle_data()
    {
        // None of the names belongs to an existing file. The label is set although loading then
        // fails, so the rows need no content. In the last row the name is short, but LoadHexFile
        // shows the whole path, which is too long for the label.
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("whole"); // the label shows the name as it is
        QTest::newRow("short name") << "btnUpdate" << "fw.hex" << true;
        QTest::newRow("long name") << "btnUpdate" << "belvoran-firmware-release-2026-12-16-final.hex" << false;
        QTest::newRow("path, LoadHexFile") << "btnLoadHexFile" << "fw.hex" << false;
    }
    void longNameShortenedInTheMiddle()
    {
        QFETCH(QString, button);
        QFETCH(QString, name);
        QFETCH(bool, whole);
        const QString path = dir.filePath(name);
        form->AnswerNextOpenDialog(path);
        form->findChild<QPushButton*>(button)->click();
        // SendFile shows the name alone and LoadHexFile the whole path, so the two are compared
        // with different full texts. The tooltip holds the path in both cases.
        const QString shownName = button == "btnUpdate" ? name : path;
        const QString shown = form->lblFileName->text();
        QCOMPARE(ShownToolTip(form->lblFileName), path);
        QVERIFY2(form->lblFileName->geometry().right() < form->memLog->x(), qPrintable(shown));
        if (whole) {
            QCOMPARE(shown, shownName);
            return;
        }
        // One ellipsis character splits the label into exactly two parts. For "belvo…nal.hex" they
        // are "belvo" and "nal.hex": the first must begin the full text, the second must end it,
        // and the ending must still show "hex".
        const QStringList ends = shown.split(QChar(0x2026));
        QCOMPARE(ends.size(), 2);
        QVERIFY2(shownName.startsWith(ends[0]) && shownName.endsWith(ends[1]), qPrintable(shown));
        QVERIFY2(ends[1].endsWith("hex") && !ends[0].isEmpty(), qPrintable(shown));
    }

    void cancelledDialogChangesNothing_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("SendFile") << "btnUpdate";
        QTest::newRow("LoadHexFile") << "btnLoadHexFile";
    }
    void cancelledDialogChangesNothing()
    {
        QFETCH(QString, button);
        form->memLog->setPlainText("earlier line");
        // A null string as the answer stands for a dialog that was cancelled. Label, log, loaded
        // data and port must all be as before, and no box may come up.
        form->AnswerNextOpenDialog(QString());
        form->findChild<QPushButton*>(button)->click();
        QCOMPARE(form->lblFileName->text(), QStringLiteral("No file selected"));
        QCOMPARE(form->memLog->toPlainText(), QStringLiteral("earlier line"));
        QCOMPARE(form->HexFile->GetByte(0x200), -100);
        QVERIFY(!form->ComPort->Open());
        QVERIFY(boxes.isEmpty());
    }

    void missingFileEmptiesTheLog()
    {
        // The previous update's verdict must not stand under the name of a refused file.
        form->memLog->setPlainText("Prüfsumme OK");
        const QString missing = dir.filePath("typed-name.hex");
        form->AnswerNextOpenDialog(missing);
        form->btnUpdate->click();
        QCOMPARE(boxes.size(), 1);
        // The reason is taken from the C library at run time, so the comparison also holds where
        // its messages are in another language.
        QCOMPARE(boxes[0].text, "Cannot open file " + missing + ": " + QString::fromLocal8Bit(std::strerror(ENOENT)) + ".");
        QCOMPARE(form->lblFileName->text(), QStringLiteral("typed-name.hex"));
        QCOMPARE(form->memLog->toPlainText(), QString());
        QVERIFY(!form->ComPort->Open());
        QVERIFY(form->btnUpdate->isEnabled()); // also after an exception
    }

    void refusedFileNamesTheLine()
    {
        // The bytes of the second line add up to 01 + 02 + 00 + 00 + 12 = 15 in hex, so a valid
        // checksum is EB; the line ends in EC. The first line is valid, which shows that lines are
        // counted from 1 and that the number is that of the bad line.
        const QString path = WriteHex("broken.hex", HexRecord(0x200, 0, Bytes({1})) + "\n:0102000012EC\n");
        form->memLog->setPlainText("Prüfsumme OK");
        form->AnswerNextOpenDialog(path);
        form->btnUpdate->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, "Bad checksum in line 2 of " + path + ".");
        QCOMPARE(form->memLog->toPlainText(), QString());
    }

    void outsideTextIsPlainText_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("font markup") << "<font color=green size=6>Update OK</font>.hex";
        QTest::newRow("italics") << "<i>x<i>.hex";
        QTest::newRow("entity") << "a&amp;b.hex";
    }
    void outsideTextIsPlainText()
    {
        QFETCH(QString, name);
        const QString missing = dir.filePath(name);
        form->AnswerNextOpenDialog(missing);
        form->btnUpdate->click();
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].format, Qt::PlainText);
        // Compared by its beginning because the system's reason follows the path. Any markup in
        // the name must stand in the message character for character.
        QVERIFY2(boxes[0].text.startsWith("Cannot open file " + missing), qPrintable(boxes[0].text));
        QCOMPARE(form->lblFileName->textFormat(), Qt::PlainText);
        // A "/" in the markup makes folders of its front: the label shows the last part.
        const QString fileName = QFileInfo(missing).fileName();
        const QString shown = ShownText(form->lblFileName);
        // A name that fits must be shown whole. One that was shortened must at least begin as the
        // real name does, judged by the part before the ellipsis.
        QVERIFY2(shown == fileName || (shown.contains(QChar(0x2026)) && fileName.startsWith(shown.section(QChar(0x2026), 0, 0))),
                 qPrintable(shown));
        QCOMPARE(ShownToolTip(form->lblFileName), missing);
    }

    void sendFileLoadsAndStartsTheLog()
    {
        const QString path = WriteHex("firmware.hex", HexRecord(0x200, 0, Bytes({0x12})) + "\n" + EndOfFile());
        form->memLog->setPlainText("line of the last update");
        form->AnswerNextOpenDialog(path);
        // No port chosen yet: the "Select Port" dialog comes up; the user cancels it.
        WhenModalShown<TComSelectForm>([](TComSelectForm* select) { select->reject(); });
        // The whole sequence runs within this click: the file is loaded, the old log line goes,
        // the first line of the new log is written, and the port is asked for. Cancelling there
        // leaves no port number, which is what the box reports.
        form->btnUpdate->click();
        QCOMPARE(form->lblFileName->text(), QStringLiteral("firmware.hex"));
        QCOMPARE(form->lblFileName->size(), form->lblFileName->sizeHint()); // sized to its text
        QCOMPARE(form->HexFile->GetByte(0x200), 0x12);
        QCOMPARE(LogLines(form->memLog), QStringList{"Verbindungsaufnahme"});
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, QStringLiteral("The ComNumber property of the TApdComPort has not been set."));
    }

    void loadHexFileShowsThePath()
    {
        const QString path = WriteHex("other.hex", HexRecord(0x300, 0, Bytes({0x34})) + "\n" + EndOfFile());
        form->memLog->setPlainText("kept");
        form->AnswerNextOpenDialog(path);
        form->btnLoadHexFile->click();
        QCOMPARE(ShownToolTip(form->lblFileName), path);
        const QString shown = form->lblFileName->text();
        // The length of the temporary folder's path differs between machines, so either the whole
        // path or a shortened one is accepted, as long as its start and the ".hex" are kept.
        QVERIFY2(shown == path || (shown.startsWith(path.left(3)) && shown.endsWith(".hex")), qPrintable(shown));
        QCOMPARE(form->HexFile->GetByte(0x300), 0x34);
        // Unlike SendFile, loading a file for display leaves the log alone and does not open the
        // port.
        QCOMPARE(form->memLog->toPlainText(), QStringLiteral("kept"));
        QVERIFY(!form->ComPort->Open());
        QVERIFY(boxes.isEmpty());
    }

    // Data outside 0x0200-0xF6FF is told in the tooltip beside the path, and only for the
    // file that holds it; the log keeps its lines.
    void toolTipTellsWhatIsNotSent_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("notice"); // after the path's line; empty: the path alone
        const QByteArray sent = HexRecord(0x0200, 0, Bytes({1})) + "\n";
        QTest::newRow("all sent") << sent + EndOfFile() << QString();
        // 0x80 bytes from address 0x0000 end at 0x007F and make the 128 bytes of the notice. The
        // record at 0x0200 is within the range and is not counted.
        QTest::newRow("a boot area below 0x0200")
            << HexRecord(0x0000, 0, QByteArray(0x80, '\x5A')) + "\n" + sent + EndOfFile()
            << "128 bytes of the file lie outside 0x0200-0xF6FF and are not sent: 0x0000-0x007F";
        // The record has no end-of-file record after it, so the file is refused. The tooltip must
        // then name the new path without the notice of the file loaded before.
        QTest::newRow("refused") << sent << QString();
    }
    void toolTipTellsWhatIsNotSent()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, notice);
        // An earlier file with one byte at 0xF700, the first address past the range, puts a notice
        // in the tooltip. The file under test has to replace it, so a notice that was merely left
        // standing is caught.
        form->AnswerNextOpenDialog(WriteHex("earlier.hex", HexRecord(0xF700, 0, Bytes({2})) + "\n" + HexRecord(0x0200, 0, Bytes({1})) +
                                                               "\n" + EndOfFile()));
        form->btnLoadHexFile->click();
        QVERIFY(ShownToolTip(form->lblFileName).endsWith("are not sent: 0xF700-0xF700"));
        form->memLog->setPlainText("kept");
        const QString path = WriteHex("outside.hex", content);
        form->AnswerNextOpenDialog(path);
        form->btnLoadHexFile->click();
        QCOMPARE(ShownToolTip(form->lblFileName), notice.isEmpty() ? path : path + "\n" + notice);
        QCOMPARE(form->memLog->toPlainText(), QStringLiteral("kept"));
    }

    void hexDump()
    {
        const QString path = WriteHex("dump.hex", HexRecord(0x0010, 0, Bytes({0xAB, 0x01})) + "\n" + HexRecord(0x0200, 0, Bytes({0x5A})) +
                                                   "\n" + EndOfFile());
        form->cbLoadVisible->setChecked(true);
        // Loading twice shows that a dump is added below the one before it and does not replace
        // it.
        for (int load = 1; load <= 2; ++load) {
            form->AnswerNextOpenDialog(path);
            form->btnLoadHexFile->click();
            const QStringList lines = LogLines(form->memRomDisplay);
            // One row shows 16 bytes, and 0x0000 to 0xF6FF are 63232 bytes, which makes 3952 rows.
            // With the two stored lines in front there are 3954 lines after the first load and
            // 7906 after the second.
            QCOMPARE(lines.size(), 2 + load * 3952);
            const QStringList dump = lines.mid(2 + (load - 1) * 3952);
            QCOMPARE(dump.first(), "0000:" + QString(" FF").repeated(16));
            // Two bytes come from the file and the other 14 of the row read as FF, as do all
            // addresses without data. The dump starts at 0x0000, so it also shows data that is not
            // sent.
            QCOMPARE(dump[1], QStringLiteral("0010: AB 01") + QString(" FF").repeated(14));
            QVERIFY(dump.last().startsWith("F6F0:"));
            // Four digits and a colon, then 16 times a space and two digits: 5 + 16 * 3 = 53
            // characters, in the last row as in the first.
            QVERIFY(std::all_of(dump.begin(), dump.end(), [](const QString& l) { return l.size() == 53; }));
        }
        QVERIFY(form->memRomDisplay->isVisible());
        QCOMPARE(form->ProgressBar1->maximum(), 63232);
        // The maximum is the number of bytes, 63232. The bar is left at 63200, so its value after
        // a dump is not equal to its maximum.
        QCOMPARE(form->ProgressBar1->value(), 63200);
    }

    void oneHandlerAtATime()
    {
        // A device that never answers, on a clock 1000 times fast: 1000 tries in ~0.1 s.
        TestPty device;
        fixture.UseDevice(device.Path(), 1000);
        const QString path = WriteHex("fw.hex", HexRecord(0x200, 0, Bytes({0x12})) + "\n" + EndOfFile());
        // Answered twice on purpose: if one of the clicks made during the update got through, it
        // would find a file to load and leave its lines in the log.
        form->AnswerNextOpenDialog(path);
        form->AnswerNextOpenDialog(path);
        bool checked = false;
        // Posted now, run by the first turn of the event loop: that turn is in the
        // handler's first wait, whatever the machine's load.
        QTimer::singleShot(0, this, [&] {
            // A failing check in here returns from the lambda alone. The flag set on its last line
            // tells the test that all of it ran; without that, a lambda that was not called would
            // go unnoticed.
            QVERIFY(form->HandlerRunning());
            QVERIFY(!form->btnUpdate->isEnabled());
            QVERIFY(!form->btnLoadHexFile->isEnabled());
            // Both buttons are disabled at this point, so click() does nothing. The log below then
            // holds the two lines of a single run.
            form->btnUpdate->click();
            form->btnLoadHexFile->click();
            checked = true;
        });
        form->btnUpdate->click();
        QVERIFY(checked);
        QCOMPARE(LogLines(form->memLog), (QStringList{"Verbindungsaufnahme", "TimeOut, keine Verbindung"}));
        QVERIFY(form->btnUpdate->isEnabled());
        // One try sends the two bytes "US", so 1000 tries make the 2000 bytes asked for here. A
        // second handler running in between would have added to them.
        QCOMPARE(device.Receive(2000, 200), QByteArray("US").repeated(1000));
    }

    void focusReturnsToSendFile()
    {
        // A device that never answers, on a fast clock: the update ends in its error box.
        // Keys typed meanwhile go nowhere; SendFile has the focus again afterwards.
        TestPty device;
        fixture.UseDevice(device.Path(), 1000);
        const QString path = WriteHex("fw.hex", HexRecord(0x200, 0, Bytes({0x12})) + "\n" + EndOfFile());
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->btnUpdate->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), form->btnUpdate);
        QWidget* focusDuringTheUpdate = nullptr;
        // Opened is emitted from within the update, so the lambda runs while the buttons are
        // disabled and the focus has had to leave SendFile. It types into whatever has the focus
        // then; the log must not be that widget.
        connect(form->ComPort, &TApdComPort::Opened, this, [&] {
            focusDuringTheUpdate = QApplication::focusWidget();
            QTest::keyClicks(focusDuringTheUpdate, "zz");
            QTest::keyClick(focusDuringTheUpdate, Qt::Key_Backspace);
        });
        form->AnswerNextOpenDialog(path);
        QTest::keyClick(form->btnUpdate, Qt::Key_Space);
        QVERIFY(focusDuringTheUpdate != nullptr);
        QVERIFY(focusDuringTheUpdate != form->memLog);
        // The keys typed during the update would show up here as extra letters, or as characters
        // missing from the first line.
        QCOMPARE(LogLines(form->memLog), (QStringList{"Verbindungsaufnahme", "TimeOut, keine Verbindung"}));
        QCOMPARE(QApplication::focusWidget(), form->btnUpdate);

        // And after an error box (a file that is not there).
        const qsizetype shown = boxes.size();
        // This failure comes before the port is opened, so the lambda above is not run again. It
        // covers the shorter way to an error box.
        form->AnswerNextOpenDialog(dir.filePath("missing.hex"));
        QTest::keyClick(form->btnUpdate, Qt::Key_Return);
        QCOMPARE(boxes.size(), shown + 1);
        QCOMPARE(QApplication::focusWidget(), form->btnUpdate);
    }

    void boxText_data()
    {
        // The rows pin down the rule: a full stop is added when the last character has a higher
        // code than "." (0x2E). ")" and "!" lie below it and stay as they are, "/" is 0x2F and
        // gets one, and so do letters and the umlaut. An empty message stays empty, as it has no
        // last character.
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("letter") << "Cannot open file a" << "Cannot open file a.";
        QTest::newRow("full stop") << "Done." << "Done.";
        QTest::newRow("bracket sorts before") << "(dialout group)" << "(dialout group)";
        QTest::newRow("exclamation mark") << "Stop!" << "Stop!";
        QTest::newRow("slash sorts after") << "in /dev/" << "in /dev/.";
        QTest::newRow("umlaut") << "Prüfsumme ü" << "Prüfsumme ü.";
        QTest::newRow("empty") << "" << "";
    }
    void boxText()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(ErrorBox::BoxText(message), shown);
    }

    void applicationTitle_data()
    {
        // The title is the last part of the path up to its first dot, with the first letter in
        // upper case and the rest in lower case: "BELVORAN.EXE" gives "Belvoran", and
        // "flash.tool.bin" gives "Flash", not "Flash.tool".
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("title");
        QTest::newRow("installed") << "/usr/bin/belvoran-update" << "Belvoran-update";
        QTest::newRow("Windows name") << "C:/Tools/BELVORAN.EXE" << "Belvoran";
        QTest::newRow("cut at the first dot") << "flash.tool.bin" << "Flash";
    }
    void applicationTitle()
    {
        QFETCH(QString, program);
        QFETCH(QString, title);
        QCOMPARE(ErrorBox::ApplicationTitle(program), title);
    }

    void theRealErrorBox()
    {
        // Takes the recorder out so that a real box comes up. init() passes it in again with the
        // next window, so the tests that follow are not affected.
        ErrorBox::SetInspector({});
        ShownBox seen;
        WhenModalShown<QMessageBox>([&](QMessageBox* box) {
            // Copied before the click on OK, since the box is not to be touched once it has
            // closed. The last field is left empty, as this test does not judge the text below the
            // message.
            seen = {box->windowTitle(), box->text(), box->icon(), box->standardButtons(), box->textFormat(), {}};
            box->button(QMessageBox::Ok)->click();
        });
        ErrorBox::Show(form.get(), "ie_Open - device already open");
        QCOMPARE(seen.text, QStringLiteral("ie_Open - device already open."));
        QCOMPARE(seen.caption, ErrorBox::ApplicationTitle(QCoreApplication::applicationFilePath()));
        QCOMPARE(seen.icon, QMessageBox::Critical);
        QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(seen.format, Qt::PlainText);
    }

    // A port that another program holds: the box names the holder, and below the message
    // what to do about it, from the same table as the command line's.
    void heldPortBoxSaysWhatToDo()
    {
        TestPty device;
        // The port is held by this very process, so the PID and the program name expected in the
        // box are those of the test. It must be open before the window tries the same device, and
        // holder keeps it open to the end of the test.
        QSerialPort holder(device.Path()); // this test is the other program
        QVERIFY(holder.open(QIODevice::ReadWrite));
        fixture.UseDevice(device.Path());
        form->AnswerNextOpenDialog(WriteHex("fw.hex", HexRecord(0x200, 0, Bytes({0x12})) + "\n" + EndOfFile()));
        form->btnUpdate->click();
        const QString pid = QString::number(QCoreApplication::applicationPid());
        QCOMPARE(boxes.size(), 1);
        // No full stop follows, because the message ends in ")"; boxText_data has the rule.
        QCOMPARE(boxes[0].text, "ie_Open - device already open (held by PID " + pid + ", tst_mainfrm)");
        QCOMPARE(boxes[0].nextStep, "Close tst_mainfrm (PID " + pid + "), or choose another port.");
        // A failure whose message says what to do has nothing below it.
        form->AnswerNextOpenDialog(dir.filePath("missing.hex"));
        form->btnUpdate->click();
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].nextStep, QString());
    }

    // --help and --version are answered on the terminal: with no display at all, where a
    // window could not open.
    void helpAndVersionWithoutAWindow_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("firstLine");
        QTest::newRow("--help") << "--help" << "usage: belvoran-update [--help | --version]";
        QTest::newRow("-h") << "-h" << "usage: belvoran-update [--help | --version]";
        // The version is a string literal given by the build and is joined to the text in front of
        // it by the compiler, so the expected line follows the version that was built.
        QTest::newRow("--version") << "--version" << "belvoran-update " BELVORAN_VERSION;
    }
    void helpAndVersionWithoutAWindow()
    {
        QFETCH(QString, argument);
        QFETCH(QString, firstLine);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Both display variables are removed and a platform that needs a display is named. If the
        // program tried to set up its window system before it answered, it would fail with a
        // message, which the checks of exit code and standard error would catch.
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "xcb"); // a window would need a display here
        program.setProcessEnvironment(env);
        program.start(BELVORAN_UPDATE, {argument});
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(program.readAllStandardError(), QByteArray());
        const QStringList lines = QString::fromUtf8(program.readAllStandardOutput()).split('\n');
        // value(0) gives an empty string when there is no such line, so a program that printed
        // nothing fails in the comparison.
        QCOMPARE(lines.value(0), firstLine);
        if (argument != "--version")
            QVERIFY2(lines.contains("production lines: belvoran-flash (belvoran-flash --help)."), qPrintable(lines.join('\n')));
    }

    void theRealFileDialog()
    {
        const QString typed = dir.filePath("not-there.hex");
        QString title;
        WhenModalShown<QFileDialog>([&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(typed);
            // accept() is protected in QFileDialog and cannot be called directly. As a slot it can
            // still be reached by its name, and it does what the dialog's own button does.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        form->btnLoadHexFile->setVisible(true);
        QTest::mouseClick(form->btnLoadHexFile, Qt::LeftButton);
        QCOMPARE(title, QStringLiteral("Open HexFile"));
        QCOMPARE(ShownToolTip(form->lblFileName), typed); // a name of a file that does not exist is taken
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].text, "Cannot open file " + typed + ": " + QString::fromLocal8Bit(std::strerror(ENOENT)) + ".");

        // The dialog offers the last chosen file again.
        QString offered;
        // The second dialog is read and then cancelled, so it adds no box and leaves the label as
        // it is.
        WhenModalShown<QFileDialog>([&](QFileDialog* dialog) {
            offered = dialog->selectedFiles().value(0);
            dialog->reject();
        });
        form->btnLoadHexFile->click();
        QCOMPARE(offered, typed);
    }

    // "Open HexFile" is built when it is first needed, and taken down once it has closed
    // (so its file model watches no folder while the update runs); the next one opens
    // where the user left the last: folder, filter and size.
    void fileDialogOpensWhereTheUserLeftIt()
    {
        // The dot asks the holder itself, whereas the arrow used in other tests leads to the
        // dialog. A new window must not have built one yet.
        QVERIFY(!form->OpenDialog1.Built());
        const QString folder = dir.filePath("left-here");
        QVERIFY(QDir().mkpath(folder));
        // Turns null by itself when the dialog is destroyed. That lets the test see, right after
        // the click, that the dialog is gone without touching freed memory.
        QPointer<QFileDialog> first;
        QSize size;
        WhenModalShown<QFileDialog>([&](QFileDialog* dialog) {
            first = dialog;
            dialog->setDirectory(folder);
            dialog->selectNameFilter("All files (*)");
            // Makes the size differ from the one a new dialog would get; otherwise the comparison
            // at the end would hold even if no size were remembered.
            dialog->resize(dialog->size() + QSize(40, 30));
            size = dialog->size();
            dialog->reject();
        });
        form->btnLoadHexFile->setVisible(true);
        form->btnLoadHexFile->click();
        // A default QSize is invalid, so a valid one proves that the callback ran. Without this
        // check the null pointer below would pass even if no dialog had come up.
        QVERIFY(size.isValid()); // it was shown
        QVERIFY(first.isNull());
        QString directory, filter, title;
        QSize sizeAgain;
        WhenModalShown<QFileDialog>([&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            directory = dialog->directory().absolutePath();
            filter = dialog->selectedNameFilter();
            sizeAgain = dialog->size();
            dialog->reject();
        });
        form->btnLoadHexFile->click();
        QCOMPARE(title, QStringLiteral("Open HexFile"));
        QCOMPARE(directory, QDir(folder).absolutePath());
        QCOMPARE(filter, QStringLiteral("All files (*)"));
        QCOMPARE(sizeAgain, size);
    }
};

// Creates the QApplication that the widgets need and runs the private slots as tests. The moc file
// is included after it because the class with Q_OBJECT is declared in this source file and not in
// a header.
QTEST_MAIN(TestMainForm)
#include "tst_mainfrm.moc"
