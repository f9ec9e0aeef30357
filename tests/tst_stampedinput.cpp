// The looks a line's reader is asked for: a near one (the look at a block's earliest
// answer, the one that places the answer) is kept however many waits still ask for a look
// at their far ends; and a look from outside the reader counts only when no read was
// under way.

#include "ComPort/StampedInput.h"

#include <QtTest>
#include <chrono>
#include <thread>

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

    // The lookout is given the wanted looks no look has covered yet, in order, and 0 once
    // it is to stop.
    void lookoutGivenUncoveredLooks()
    {
        TStampedInput input;
        const qint64 nowNs = MonotonicNs();
        constexpr qint64 Ms = 1'000'000;
        input.WantLookAt(nowNs + 2 * Ms);
        input.WantLookAt(nowNs + 4 * Ms);
        input.WantLookAt(nowNs + 6 * Ms);
        input.Looked(nowNs + 3 * Ms); // the reader covered the first
        QCOMPARE(input.AwaitUncoveredLook(0), nowNs + 4 * Ms);
        QVERIFY(MonotonicNs() >= nowNs + 4 * Ms);
        QCOMPARE(input.AwaitUncoveredLook(nowNs + 4 * Ms), nowNs + 6 * Ms);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            input.StopLookout();
        });
        QCOMPARE(input.AwaitUncoveredLook(nowNs + 6 * Ms), 0); // none left: it waits for the stop
        stopper.join();
    }
};

QTEST_GUILESS_MAIN(TestStampedInput)
#include "tst_stampedinput.moc"
