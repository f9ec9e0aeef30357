// The log's scroll bar, drawn once for as long as its look stays the same, looks as Qt's
// own scroll bar does after every change: a picture kept from an earlier look must never
// be shown for a later one, and a change it does not paint must leave the screen as Qt's
// own bar shows it.

#include "mainfrm/PaintedOnceScrollBar.h"

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QWindow>
#include <QtTest>
#include <memory>

namespace {

struct BarState {
    int minimum = 0;
    int maximum = 0;
    int value = 0;
    int page = 8;
    bool enabled = true;
    QSize size = QSize(16, 119);
};

void Apply(QScrollBar& bar, const BarState& state)
{
    bar.resize(state.size);
    bar.setEnabled(state.enabled);
    bar.setPageStep(state.page);
    bar.setRange(state.minimum, state.maximum);
    bar.setValue(state.value);
}

BarState State(int minimum, int maximum, int value, int page = 8)
{
    BarState state;
    state.minimum = minimum;
    state.maximum = maximum;
    state.value = value;
    state.page = page;
    return state;
}

// A window with a bar in it, as the log holds its bar.
struct BarWindow {
    explicit BarWindow(std::unique_ptr<QScrollBar> made) : bar(made.release())
    {
        window.resize(60, 260);
        bar->setParent(&window);
        bar->move(20, 10);
        window.show();
    }
    // The bar's pixels as the window's screen has them.
    QImage OnScreen() const
    {
        const QPixmap shown = window.screen()->grabWindow(window.winId());
        return shown.toImage().copy(QRect(bar->pos(), bar->size())).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    QWidget window;
    QScrollBar* bar;
};

// Until the window has painted what is due.
void Painted(QWidget& window)
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    window.repaint(QRect()); // nothing more, but what is pending is painted
    QCoreApplication::processEvents();
}

} // namespace

Q_DECLARE_METATYPE(BarState)

class TestLogScrollBar : public QObject {
    Q_OBJECT
private slots:
    void looksAsQtPaintsIt_data()
    {
        QTest::addColumn<BarState>("before");
        QTest::addColumn<BarState>("after");
        BarState disabled = State(0, 100, 100);
        disabled.enabled = false;
        BarState taller = State(0, 100, 100);
        taller.size = QSize(16, 240);
        QTest::newRow("first look") << State(0, 0, 0) << State(0, 0, 0);
        QTest::newRow("a line more, handle at its smallest") << State(0, 100, 100) << State(0, 101, 101);
        QTest::newRow("a line more, handle shrinks") << State(0, 3, 3) << State(0, 4, 4);
        QTest::newRow("the first line beyond the view") << State(0, 0, 0) << State(0, 1, 1);
        QTest::newRow("cleared") << State(0, 489, 489) << State(0, 0, 0);
        QTest::newRow("one line up from the end") << State(0, 489, 489) << State(0, 489, 488);
        QTest::newRow("to the top") << State(0, 489, 489) << State(0, 489, 0);
        QTest::newRow("from the top to the middle") << State(0, 10, 0) << State(0, 10, 5);
        QTest::newRow("further down") << State(0, 10, 3) << State(0, 10, 6);
        QTest::newRow("a page of another size") << State(0, 100, 100, 8) << State(0, 100, 100, 20);
        QTest::newRow("disabled") << State(0, 100, 100) << disabled;
        QTest::newRow("enabled again") << disabled << State(0, 100, 100);
        QTest::newRow("taller") << State(0, 100, 100) << taller;
    }

    // After the bar has shown one look, it shows the next as Qt's own bar shows it.
    void looksAsQtPaintsIt()
    {
        QFETCH(BarState, before);
        QFETCH(BarState, after);
        TPaintedOnceScrollBar bar(Qt::Vertical);
        QScrollBar reference(Qt::Vertical);
        Apply(bar, before);
        (void)bar.grab(); // the picture of the first look is taken
        Apply(bar, after);
        Apply(reference, after);
        const QImage shown = bar.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        const QImage expected = reference.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(shown.size(), expected.size());
        QVERIFY2(shown == expected, "the bar shows another look than Qt's own");
    }

    void screenShowsEveryChange_data() { looksAsQtPaintsIt_data(); }

    // In a shown window, after a change the screen has what Qt's own bar there shows.
    void screenShowsEveryChange()
    {
        QFETCH(BarState, before);
        QFETCH(BarState, after);
        BarWindow ours(std::make_unique<TPaintedOnceScrollBar>(Qt::Vertical));
        BarWindow qts(std::make_unique<QScrollBar>(Qt::Vertical));
        QVERIFY(QTest::qWaitForWindowExposed(&ours.window));
        QVERIFY(QTest::qWaitForWindowExposed(&qts.window));
        for (BarWindow* w : {&ours, &qts})
            Apply(*w->bar, before);
        Painted(ours.window);
        Painted(qts.window);
        for (BarWindow* w : {&ours, &qts})
            Apply(*w->bar, after);
        Painted(ours.window);
        Painted(qts.window);
        const QImage shown = ours.OnScreen();
        const QImage expected = qts.OnScreen();
        QCOMPARE(shown.size(), expected.size());
        QVERIFY2(shown == expected, "the screen shows another bar than Qt's own would");
    }

    void screenShowsChangesHeldTogether_data() { looksAsQtPaintsIt_data(); }

    // As the log adds a line: the range grows first, the value follows, and only the end
    // is judged; the screen has what Qt's own bar shows at the end.
    void screenShowsChangesHeldTogether()
    {
        QFETCH(BarState, before);
        QFETCH(BarState, after);
        auto made = std::make_unique<TPaintedOnceScrollBar>(Qt::Vertical);
        TPaintedOnceScrollBar* bar = made.get();
        BarWindow ours(std::move(made));
        BarWindow qts(std::make_unique<QScrollBar>(Qt::Vertical));
        QVERIFY(QTest::qWaitForWindowExposed(&ours.window));
        QVERIFY(QTest::qWaitForWindowExposed(&qts.window));
        Apply(*bar, before);
        Apply(*qts.bar, before);
        Painted(ours.window);
        Painted(qts.window);
        {
            const TPaintedOnceScrollBar::TChanges changes(*bar);
            BarState grown = before;
            grown.maximum = before.maximum + 1;
            Apply(*bar, grown);
            Apply(*bar, after);
        }
        Apply(*qts.bar, after);
        Painted(ours.window);
        Painted(qts.window);
        const QImage shown = ours.OnScreen();
        const QImage expected = qts.OnScreen();
        QCOMPARE(shown.size(), expected.size());
        QVERIFY2(shown == expected, "the screen shows another bar than Qt's own would");
    }
};

QTEST_MAIN(TestLogScrollBar)
#include "tst_logscrollbar.moc"
