// The log on a virtual X display, typed into through XTEST at 5 ms a key with the
// accessibility bridge on, as a user at the keyboard and mouse reaches it: what is typed,
// deleted, cut or pasted never changes a line of it; it is selected and copied; its menu
// offers copying only.

#include "formfixture.h"
#include "xsession.h"

#include <QClipboard>
#include <QMenu>
#include <QProcess>
#include <QtTest>

namespace {

// Runs xdotool with `arguments` and waits for it.
bool XdoTool(const QStringList& arguments)
{
    QProcess tool;
    tool.start("xdotool", arguments);
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

const QString Lines = QStringLiteral("Verbindungsaufnahme\nVerbindung mit Belvoran\nSektor 490 OK\nSektor 491 OK");

} // namespace

class TestTypedLog : public QObject {
    Q_OBJECT
public:
    explicit TestTypedLog(const XSession& session) : session(session) {}

private:
    const XSession& session;
    FormFixture fixture;

    // The log shows the lines and has the keyboard, its caret after the last letter.
    void FocusTheLog()
    {
        TForm1* form = fixture.form.get();
        form->memLog->setPlainText(Lines);
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form));
        // A click into the log, as the user gives it the keyboard.
        const QPoint inLog = form->memLog->mapToGlobal(QPoint(40, 20));
        QVERIFY(XdoTool({"mousemove", QString::number(inLog.x()), QString::number(inLog.y()), "click", "1"}));
        QTRY_COMPARE(QApplication::focusWidget(), form->memLog);
        QVERIFY(XdoTool({"key", "--delay", "5", "ctrl+End"}));
        QTRY_COMPARE(form->memLog->textCursor().position(), int(Lines.size()));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(session.Running(), "Xvfb did not start, or no session bus of its own (dbus-run-session)");
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }
    void init() { fixture.Start(); }
    void cleanup() { fixture.Stop(); }

    void typingChangesNothing_data()
    {
        QTest::addColumn<QStringList>("keys"); // xdotool key names, pressed in turn
        QTest::newRow("letters") << QStringList{"a", "b", "c"};
        QTest::newRow("Backspace and Delete") << QStringList{"BackSpace", "Left", "Delete"};
        QTest::newRow("Enter and Space") << QStringList{"Return", "space"};
        QTest::newRow("select all, then a letter") << QStringList{"ctrl+a", "x"};
        QTest::newRow("cut") << QStringList{"ctrl+a", "ctrl+x", "shift+Delete"};
        QTest::newRow("paste") << QStringList{"ctrl+v", "shift+Insert"};
        QTest::newRow("undo") << QStringList{"ctrl+z"};
    }
    void typingChangesNothing()
    {
        QFETCH(QStringList, keys);
        QApplication::clipboard()->setText(QStringLiteral("OabcK"));
        FocusTheLog();
        // The keys have come when the mark typed after them is seen: Ctrl+Home takes the
        // caret from the end, where it stands, to the start.
        QVERIFY(XdoTool(QStringList{"key", "--delay", "5"} + keys + QStringList{"ctrl+Home"}));
        QTRY_VERIFY(fixture.form->memLog->textCursor().position() == 0 && !fixture.form->memLog->textCursor().hasSelection());
        QCOMPARE(fixture.form->memLog->toPlainText(), Lines);
        QCOMPARE(QApplication::focusWidget(), fixture.form->memLog);
    }

    void selectedAndCopied()
    {
        QApplication::clipboard()->clear();
        FocusTheLog();
        // The last line, selected from the keyboard, then all of it.
        QVERIFY(XdoTool({"key", "--delay", "5", "shift+Home", "ctrl+c"}));
        QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("Sektor 491 OK"));
        QVERIFY(XdoTool({"key", "--delay", "5", "ctrl+a", "ctrl+c"}));
        QTRY_COMPARE(QApplication::clipboard()->text(), Lines);
    }

    void menuOffersCopyOnly()
    {
        FocusTheLog();
        QVERIFY(XdoTool({"click", "3"}));
        QMenu* menu = nullptr;
        QTRY_VERIFY((menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr);
        QStringList offered;
        for (const QAction* action : menu->actions())
            if (!action->isSeparator() && action->isVisible())
                offered << action->text().remove('&').section('\t', 0, 0);
        QVERIFY(XdoTool({"key", "Escape"}));
        QTRY_VERIFY(QApplication::activePopupWidget() == nullptr);
        QCOMPARE(offered, (QStringList{"Copy", "Select All"}));
        QCOMPARE(fixture.form->memLog->toPlainText(), Lines);
    }
};

int main(int argc, char* argv[]) { return RunInXSession<TestTypedLog>(argc, argv); }

#include "tst_typedlog.moc"
