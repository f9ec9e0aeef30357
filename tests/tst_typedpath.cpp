// The real "Open HexFile" dialog on a virtual X display, typed into through XTEST at
// 5 ms a key with the accessibility bridge on: the window must take exactly the path
// that was typed, and no completion list may stay on the screen.

#include "formfixture.h"
#include "hexrecords.h"
#include "typingfixture.h"
#include "xsession.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QtTest>

namespace {

QString ShownToolTip(const QWidget* widget)
{
    QTextDocument document;
    document.setHtml(widget->toolTip());
    return document.toPlainText();
}

QList<QWidget*> VisiblePopups()
{
    QList<QWidget*> popups;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowType() == Qt::Popup)
            popups << w;
    return popups;
}

} // namespace

class TestTypedPath : public QObject {
    Q_OBJECT
public:
    explicit TestTypedPath(const XSession& session) : session(session) {}

private:
    const XSession& session;
    QTemporaryDir dir;
    FormFixture fixture;

    // Opens the dialog, types `typed` and Enter; returns the path the window took.
    QString TypeIntoDialog(const QString& typed, QStringList& notes)
    {
        const TypedIntoDialog typing = TypeIntoFileDialog(fixture.form->btnLoadHexFile, typed);
        if (typing.endedUnanswered)
            notes << "the dialog was still open: " + typing.leftInField;
        return ShownToolTip(fixture.form->lblFileName);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(session.Running(), "Xvfb did not start, or no session bus of its own (dbus-run-session)");
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    }
    void init() { fixture.Start(); }
    void cleanup() { fixture.Stop(); }

    void typedPathIsTaken()
    {
        // Two folders, each with an x.hex; every use types the full path of the one in the
        // folder that the dialog does not open in (it opens at the file chosen last). A
        // name with the default suffix added once more names nothing.
        const QStringList folders{dir.filePath("first"), dir.filePath("second")};
        for (const QString& folder : folders) {
            QVERIFY(QDir().mkpath(folder));
            for (int i = 0; i < 20; ++i)
                WriteHexFile(folder + QString("/neighbour-%1.hex").arg(i), RandomBytes(0x300, i), 0x200, 0x300, "\n");
            WriteHexFile(folder + "/x.hex", RandomBytes(0x300, 7), 0x200, 0x300, "\n");
        }
        fixture.form->OpenDialog1->setDirectory(folders[1]);

        const int runs = XTestRuns(40);
        int wrong = 0, popupsLeft = 0;
        QStringList notes;
        for (int run = 0; run < runs; ++run) {
            fixture.boxes.clear();
            const QString typed = folders[run % 2] + "/x.hex";
            const QString taken = TypeIntoDialog(typed, notes);
            if (taken != typed || !fixture.boxes.isEmpty()) {
                ++wrong;
                notes << QString("run %1: typed \"%2\", took \"%3\" %4").arg(run).arg(typed, taken, fixture.boxes.join(" | "));
            }
            // A completion list that the dialog leaves behind shows within a few turns.
            if (QTest::qWaitFor([] { return !VisiblePopups().isEmpty(); }, 300)) {
                ++popupsLeft;
                notes << QString("run %1: a completion list stayed on the screen").arg(run);
            }
        }
        qInfo("%d runs: %d took another path, %d left a completion list", runs, wrong, popupsLeft);
        QVERIFY2(wrong == 0 && popupsLeft == 0, qPrintable(notes.join('\n')));
    }
};

int main(int argc, char* argv[]) { return RunInXSession<TestTypedPath>(argc, argv); }

#include "tst_typedpath.moc"
