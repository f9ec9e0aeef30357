// The looks a line's reader is asked for: a near one (the look at a block's earliest
// answer, the one that places the answer) is kept however many waits still ask for a look
// at their far ends; the watchers' alarms are set for them; and a look from outside the
// reader counts only when no read was under way.

#include "ComPort/StampedInput.h"

#include <QtTest>
#include <limits>

class TestStampedInput : public QObject {
    Q_OBJECT
private slots:
    // However many far looks were asked for, a nearer one is taken; looks that have
    // passed are given up as the reader goes by them.
    void farLooksGiveWayToANearOne()
    {
        constexpr qint64 Ms = 1'000'000;
        TStampedInput input;
        for (int i = 0; i < 1000; ++i)
            input.WantLookAt((5000 + i) * Ms);
        input.WantLookAt(105 * Ms);
        QCOMPARE(input.NextLookInNs(100 * Ms, 1000 * Ms), 5 * Ms);
        QCOMPARE(input.NextLookInNs(106 * Ms, 1000 * Ms), 1000 * Ms); // passed; the rest far
        QCOMPARE(input.NextLookInNs(4999 * Ms, 1000 * Ms), 1 * Ms);   // the nearest far one kept
    }

    // A thread that does not read looks at the line: its look counts only when the reader
    // held no bytes it had not put in yet, neither before nor during the look (else a
    // byte read before the look would be stamped as come after it).
    void lookFromOutside_data()
    {
        QTest::addColumn<bool>("readUnderWay");  // the reader is between ReadBegins and ReadEnds
        QTest::addColumn<bool>("readMeanwhile"); // the reader reads while the system is asked
        QTest::addColumn<bool>("nothingWaiting");
        QTest::addColumn<bool>("counts");
        QTest::newRow("nothing waiting, no read") << false << false << true << true;
        QTest::newRow("bytes waiting") << false << false << false << false;
        QTest::newRow("a read under way") << true << false << true << false;
        QTest::newRow("a read meanwhile") << false << true << true << false;
    }
    void lookFromOutside()
    {
        QFETCH(bool, readUnderWay);
        QFETCH(bool, readMeanwhile);
        QFETCH(bool, nothingWaiting);
        QFETCH(bool, counts);
        TStampedInput input;
        input.Looked(1);
        if (readUnderWay)
            input.ReadBegins();
        const qint64 beforeNs = MonotonicNs();
        const bool counted = input.LookFromOutside([&] {
            if (readMeanwhile) {
                input.ReadBegins();
                const char byte = 'K';
                input.Arrived(&byte, 1, MonotonicNs());
                input.ReadEnds();
            }
            return nothingWaiting;
        });
        QCOMPARE(counted, counts);
        QCOMPARE(input.LookedNs() >= beforeNs, counts);
        TStampedByte byte;
        if (input.Take(&byte))
            QCOMPARE(byte.AfterNs, 1); // read before or during the look: placed before it
    }

    // The watchers' alarms. Each is set for the nearest wanted look that no look has
    // covered; a look wanted later is set only when it is nearer than the alarm's moment
    // (the far end of every wait, asked while the look at the earliest answer is due,
    // costs no system call); after its watcher woke, the alarm goes on to the next look
    // after that moment, passing those the other watcher covered; with none left it is
    // silenced (-1). Steps: "want N", "forget N" (the wait is over), "looked N" (a look
    // that began at N found nothing), "rang A N" (alarm A's watcher woke at N); in ms.
    void alarmsSetForTheNearestUncoveredLook_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<QList<qint64>>("firstRings");  // the moments alarm 1 was set for
        QTest::addColumn<QList<qint64>>("secondRings"); // and alarm 2
        using L = QList<qint64>;
        QTest::newRow("the first look wanted") << "want 50" << L{50} << L{50};
        QTest::newRow("a farther one leaves them") << "want 50, want 2800" << L{50} << L{50};
        QTest::newRow("a nearer one moves them") << "want 2800, want 50" << L{2800, 50} << L{2800, 50};
        QTest::newRow("one a look covered already") << "looked 60, want 50" << L{} << L{};
        QTest::newRow("after a ring, the next") << "want 50, want 2800, rang 1 51" << L{50, 2800} << L{50};
        QTest::newRow("each watcher goes on by itself")
            << "want 50, want 2800, rang 1 51, rang 2 52" << L{50, 2800} << L{50, 2800};
        QTest::newRow("passing what the other covered")
            << "want 50, want 90, want 2800, looked 95, rang 2 51" << L{50} << L{50, 2800};
        QTest::newRow("none left") << "want 50, rang 1 51" << L{50, -1} << L{50};
        QTest::newRow("a look due when it woke is not rung again")
            << "want 50, want 51, want 2800, rang 1 51" << L{50, 2800} << L{50};
        QTest::newRow("a wait over before its look: it rings, then none")
            << "want 50, want 2800, forget 2800, rang 1 51" << L{50, -1} << L{50};
        QTest::newRow("the same moment for two waits: one over, the other's kept")
            << "want 50, want 2800, want 2800, forget 2800, rang 1 51" << L{50, 2800} << L{50};
        QTest::newRow("one wanted after a ring, before its watcher woke")
            << "want 50, want 2800, want 70, rang 1 60" << L{50, 70} << L{50};
    }
    void alarmsSetForTheNearestUncoveredLook()
    {
        QFETCH(QString, steps);
        QFETCH(QList<qint64>, firstRings);
        QFETCH(QList<qint64>, secondRings);
        constexpr qint64 Ms = 1'000'000;
        TStampedInput input;
        QList<qint64> rings[2];
        const auto ringer = [&](int alarm) {
            return [&, alarm](qint64 ns) { rings[alarm].append(ns == std::numeric_limits<qint64>::max() ? -1 : ns / Ms); };
        };
        const int numbers[2]{input.AddAlarm(ringer(0)), input.AddAlarm(ringer(1))};
        for (const QString& step : steps.split(QStringLiteral(", "))) {
            const QStringList words = step.split(QLatin1Char(' '));
            const qint64 ms = words.last().toLongLong();
            if (words[0] == QLatin1String("want"))
                input.WantLookAt(ms * Ms);
            else if (words[0] == QLatin1String("forget"))
                input.LookNoLongerWanted(ms * Ms);
            else if (words[0] == QLatin1String("looked"))
                input.Looked(ms * Ms);
            else if (words[0] == QLatin1String("rang"))
                input.AlarmRang(numbers[words[1].toInt() - 1], ms * Ms);
            else
                QFAIL(qPrintable(step));
        }
        QCOMPARE(rings[0], firstRings);
        QCOMPARE(rings[1], secondRings);
    }

    // A removed alarm is set no more (a stopped reader's).
    void removedAlarmIsNotSet()
    {
        TStampedInput input;
        bool set = false;
        const int number = input.AddAlarm([&](qint64) { set = true; });
        input.RemoveAlarm(number);
        input.WantLookAt(50);
        input.AlarmRang(number, 10);
        QVERIFY(!set);
    }
};

QTEST_GUILESS_MAIN(TestStampedInput)
#include "tst_stampedinput.moc"
