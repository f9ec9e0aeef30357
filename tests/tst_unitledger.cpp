// The station's ledger of units: which unit an update belongs to, its attempts, and the
// totals of the shift's end.

#include "flash/UnitLedger.h"

#include <QtTest>

namespace {

// The port never varies, so devices built here differ only by path and serial. An empty serial
// leaves the VID:PID empty too, giving a device that only its path can tell apart.
TDeviceIdentity Device(const QString& path, const QString& serial = QString())
{
    TDeviceIdentity device;
    device.Port = QStringLiteral("/dev/serial/by-path/slot1");
    device.DevicePath = path;
    device.SerialNumber = serial;
    device.VidPid = serial.isEmpty() ? QString() : QStringLiteral("0403:6001");
    return device;
}

// Only the outcome is set and the other fields keep their defaults, except that a cancelled update
// also carries a block count, as one stopped partway would.
TDeviceReport Report(TUpdateOutcome outcome)
{
    TDeviceReport report;
    report.Result.Outcome = outcome;
    if (outcome == TUpdateOutcome::Cancelled)
        report.Result.BlocksSent = 97;
    return report;
}

} // namespace

// Each test drives its own ledger through Begin and End pairs. Begin returns a number that stands
// for the unit: the same number again means a retry, and it also serves as the index into Units().
class TestUnitLedger : public QObject {
    Q_OBJECT
private slots:
    // Two updates in one slot, one after the other: the second is the first unit tried
    // again, or a unit of its own.
    void secondUpdateInASlot_data()
    {
        QTest::addColumn<QString>("firstDevice");
        QTest::addColumn<QString>("firstSerial");
        QTest::addColumn<int>("firstOutcome");
        // Handed to End as its last argument; the rows set it exactly where the outcome is
        // DeviceLost.
        QTest::addColumn<bool>("firstLost");
        QTest::addColumn<QString>("secondDevice");
        QTest::addColumn<QString>("secondSerial");
        // Handed to the second Begin to say that a new board is in the slot, which the device's
        // identity alone can't show.
        QTest::addColumn<bool>("fresh");
        QTest::addColumn<bool>("sameUnit");
        // Outcomes travel through the table as int and are cast back to the enum in the test body.
        const int wrong = int(TUpdateOutcome::ChecksumWrong);
        const int ok = int(TUpdateOutcome::ChecksumOk);
        const int lost = int(TUpdateOutcome::DeviceLost);
        QTest::newRow("failed, the same device re-plugged") << "/dev/pts/3" << "" << wrong << false << "/dev/pts/3" << ""
                                                            << false << true;
        // The serial decides here: ttyUSB0 became ttyUSB4, but A502 on both sides keeps it one
        // unit.
        QTest::newRow("failed, the same adapter on another tty") << "/dev/ttyUSB0" << "A502" << wrong << false
                                                                 << "/dev/ttyUSB4" << "A502" << false << true;
        QTest::newRow("failed, another device") << "/dev/pts/3" << "" << wrong << false << "/dev/pts/4" << "" << false
                                                << false;
        // The reverse case: the path is equal, yet the differing serials make two units.
        QTest::newRow("failed, another adapter on the same tty") << "/dev/ttyUSB0" << "A502" << wrong << false
                                                                 << "/dev/ttyUSB0" << "B777" << false << false;
        // A good result closes the unit, so the same device in the slot afterwards starts a new
        // one.
        QTest::newRow("OK, the same device again") << "/dev/pts/3" << "" << ok << false << "/dev/pts/3" << "" << false
                                                   << false;
        // The paths differ just as in "failed, another device"; only the loss of the first device
        // makes this a retry.
        QTest::newRow("lost, plugged back as another tty") << "/dev/pts/3" << "" << lost << true << "/dev/pts/4" << ""
                                                           << false << true;
        // A loss doesn't outweigh serials that contradict each other.
        QTest::newRow("lost, another adapter") << "/dev/ttyUSB0" << "A502" << lost << true << "/dev/ttyUSB0" << "B777"
                                               << false << false;
        // Same devices and outcome as the first row; the fresh flag alone turns the retry into a
        // second unit.
        QTest::newRow("a fixture's next board, same adapter") << "/dev/pts/3" << "" << wrong << false << "/dev/pts/3"
                                                               << "" << true << false;
    }
    void secondUpdateInASlot()
    {
        QFETCH(QString, firstDevice);
        QFETCH(QString, firstSerial);
        QFETCH(int, firstOutcome);
        QFETCH(bool, firstLost);
        QFETCH(QString, secondDevice);
        QFETCH(QString, secondSerial);
        QFETCH(bool, fresh);
        QFETCH(bool, sameUnit);
        TUnitLedger ledger;
        const int first = ledger.Begin("slot1", Device(firstDevice, firstSerial));
        ledger.End(first, Report(TUpdateOutcome(firstOutcome)), firstLost);
        const int second = ledger.Begin("slot1", Device(secondDevice, secondSerial), fresh);
        QCOMPARE(second == first, sameUnit);
        ledger.End(second, Report(TUpdateOutcome::ChecksumOk), false);
        // Both updates count as attempts, whether they fall on one unit or two.
        QCOMPARE(ledger.Attempts(), 2);
        QCOMPARE(int(ledger.Units().size()), sameUnit ? 1 : 2);
        // The last unit is the second update's in either case: the retried one with 2 attempts, or
        // a new one with 1.
        QCOMPARE(ledger.Units().back().Attempts, sameUnit ? 2 : 1);
        QVERIFY(ledger.Units().back().Last.Result.Ok());
    }

    // A unit in another slot between the two does not part a unit from its retry, and
    // a unit tried again is counted once, by its latest attempt; one stopped counts as
    // interrupted; one still running on its first attempt is not counted yet.
    void totalsAtTheShiftsEnd()
    {
        TUnitLedger ledger;
        const int a = ledger.Begin("slot1", Device("/dev/pts/3"));
        ledger.End(a, Report(TUpdateOutcome::ChecksumWrong), false);
        const int b = ledger.Begin("slot2", Device("/dev/pts/5"));
        ledger.End(b, Report(TUpdateOutcome::Cancelled), false);
        QCOMPARE(ledger.Begin("slot1", Device("/dev/pts/3")), a);
        ledger.End(a, Report(TUpdateOutcome::ChecksumWrong), false);
        // Left without its End for now, so the first totals cover a and b only: two attempts for a
        // plus one for b make 3.
        const int c = ledger.Begin("slot3", Device("/dev/pts/7"));
        QCOMPARE(ledger.Totals(), QStringLiteral("totals: 2 units: 0 OK, 1 checksum wrong, 1 interrupted; 3 attempts"));
        ledger.End(c, Report(TUpdateOutcome::ChecksumOk), false);
        // Ending c adds one unit, one OK and the fourth attempt.
        QCOMPARE(ledger.Totals(),
                 QStringLiteral("totals: 3 units: 1 OK, 1 checksum wrong, 1 interrupted; 4 attempts"));
        QCOMPARE(ledger.Units()[std::size_t(a)].Attempts, 2);
    }
};

// The ledger needs no widgets, so the test runs on a core application without a display.
QTEST_GUILESS_MAIN(TestUnitLedger)
#include "tst_unitledger.moc"
