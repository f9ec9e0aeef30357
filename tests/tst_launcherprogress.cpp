// The update's progress on the program's entry in the dock: the launcher-entry signals
// as a dock on a private session bus receives them. The test runs under dbus-run-session,
// which gives it a session bus of its own.

#include "formfixture.h"
#include "hexrecords.h"
#include "mainfrm/LauncherProgress.h"
#include "simdevice.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

struct Update {
    QString appUri;
    double progress = -1;
    bool visible = false;
    QVariant urgent; // invalid: not in this signal
};

// Listens on the bus as a dock does.
class Dock : public QObject {
    Q_OBJECT
public:
    explicit Dock(const QByteArray& address)
        : bus(QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("dock")))
    {
        bus.connect(QString(), QString(), QStringLiteral("com.canonical.Unity.LauncherEntry"),
                    QStringLiteral("Update"), this, SLOT(Record(QDBusMessage)));
        bus.connect(QString(), QString(), MarkInterface, QStringLiteral("Mark"), this, SLOT(Marked()));
    }
    ~Dock() override { QDBusConnection::disconnectFromBus(QStringLiteral("dock")); }

    QList<Update> updates;
    int marks = 0; // the test's marks seen

    static inline const QString MarkInterface = QStringLiteral("com.belvoran.update.Test");

    bool Connected() const { return bus.isConnected(); }
private slots:
    void Marked() { ++marks; }
    void Record(const QDBusMessage& message)
    {
        const QList<QVariant> args = message.arguments();
        QCOMPARE(message.signature(), QStringLiteral("sa{sv}"));
        const QVariantMap properties = qdbus_cast<QVariantMap>(args.value(1).value<QDBusArgument>());
        updates.append({args.value(0).toString(), properties.value("progress", -1.0).toDouble(),
                        properties.value("progress-visible").toBool(), properties.value("urgent")});
    }

private:
    QDBusConnection bus;
};

} // namespace

class TestLauncherProgress : public QObject {
    Q_OBJECT
public:
private:
    std::unique_ptr<Dock> dock;
    int marksSent = 0;

    // Everything the program has sent on the session bus has reached the dock: a signal
    // of the test's own, sent after it on the same connection, has arrived.
    void WaitForTheDockToHaveAll()
    {
        QVERIFY(QDBusConnection::sessionBus().send(
            QDBusMessage::createSignal(QStringLiteral("/test"), Dock::MarkInterface, QStringLiteral("Mark"))));
        ++marksSent;
        QTRY_COMPARE(dock->marks, marksSent);
    }
    QTemporaryDir dir;
    FormFixture fixture;

    // The bar's steps as the dock saw them, up to its hiding.
    static QList<double> VisibleSteps(const QList<Update>& updates)
    {
        QList<double> steps;
        for (const Update& u : updates)
            if (u.visible)
                steps << u.progress;
        return steps;
    }

private slots:
    void init()
    {
        dock = std::make_unique<Dock>(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
        marksSent = 0;
        QVERIFY(dock->Connected());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }
    void cleanup()
    {
        fixture.Stop();
        dock.reset();
    }

    void showsAndHides()
    {
        TLauncherProgress progress;
        progress.Show(0.0);
        progress.Show(0.5);
        progress.Show(0.5); // no new step, no new signal
        progress.Show(2.0); // held to the bar's end
        progress.Hide();
        progress.Hide(); // already hidden
        QTRY_COMPARE(dock->updates.size(), 4);
        for (const Update& u : dock->updates)
            QCOMPARE(u.appUri, QStringLiteral("application://belvoran-update.desktop"));
        QCOMPARE(dock->updates[0].progress, 0.0);
        QVERIFY(dock->updates[0].visible);
        QCOMPARE(dock->updates[1].progress, 0.5);
        QCOMPARE(dock->updates[2].progress, 1.0);
        QVERIFY(dock->updates[2].visible);
        QVERIFY(!dock->updates[3].visible);
        WaitForTheDockToHaveAll();
        QCOMPARE(dock->updates.size(), 4);
    }

    // A step per block goes out at most a few times a second; the last step is seen
    // before the bar goes, however fast the steps came.
    void pacedStepsEndAtTheLast()
    {
        TLauncherProgress progress;
        progress.Show(0.0);
        for (int block = 1; block <= 40; ++block)
            progress.ShowAtPace(block / 40.0 * 0.5);
        progress.Hide();
        QTRY_VERIFY(!dock->updates.isEmpty() && !dock->updates.last().visible);
        WaitForTheDockToHaveAll();
        const QList<double> steps = VisibleSteps(dock->updates);
        QCOMPARE(steps.first(), 0.0);
        QCOMPARE(steps.last(), 0.5);
        QVERIFY2(std::is_sorted(steps.begin(), steps.end()), "the bar only moves on");
        QVERIFY(!dock->updates.last().visible);
    }

    void scopeHidesOnEveryExit()
    {
        TLauncherProgress progress;
        try {
            TLauncherProgress::TScope shown(progress);
            progress.Show(0.25);
            throw std::runtime_error("the port went away");
        } catch (const std::runtime_error&) {
        }
        QTRY_COMPARE(dock->updates.size(), 3);
        QCOMPARE(dock->updates[0].progress, 0.0);
        QVERIFY(dock->updates[0].visible);
        QCOMPARE(dock->updates[1].progress, 0.25);
        QVERIFY(!dock->updates[2].visible);
        QVERIFY(!progress.Shown());
    }

    // A failure asks for attention on the entry, after the bar has gone too, until the
    // next update's bar appears.
    void failureShownUntilTheNextUpdate()
    {
        TLauncherProgress progress;
        {
            TLauncherProgress::TScope shown(progress);
            progress.Show(0.5);
            progress.ShowFailure();
            progress.ShowFailure(); // shown already: no new signal
        }
        QVERIFY(progress.FailureShown());
        progress.Show(0.0);
        QTRY_COMPARE(dock->updates.size(), 6);
        const QList<Update>& u = dock->updates;
        QVERIFY(!u[0].urgent.isValid() && !u[1].urgent.isValid());
        QCOMPARE(u[2].urgent, QVariant(true));
        QVERIFY(!u[3].visible && !u[3].urgent.isValid()); // the bar goes; the attention stays
        QCOMPARE(u[4].urgent, QVariant(false));           // the next update begins
        QCOMPARE(u[5].progress, 0.0);
        QVERIFY(u[5].visible);
        QVERIFY(!progress.FailureShown());
        WaitForTheDockToHaveAll();
        QCOMPARE(dock->updates.size(), 6);
    }

    void windowShowsTheUpdate_data()
    {
        QTest::addColumn<QStringList>("device"); // empty: no device at the port's path
        QTest::addColumn<qint64>("speedup");
        QTest::addColumn<bool>("cancel");     // the window is closed halfway
        QTest::addColumn<double>("lastStep"); // the bar's last step before it is hidden
        QTest::addColumn<int>("boxes");
        QTest::addColumn<bool>("failed"); // the entry asks for attention
        QTest::newRow("good update") << QStringList{"--baud", "0"} << 1ll << false << 1.0 << 0 << false;
        QTest::newRow("no acknowledgement after block 104")
            << QStringList{"--no-ack-after", "104"} << 2ll << false << 100.0 / 490 << 0 << true;
        QTest::newRow("handshake times out") << QStringList{"--reply-at", "0"} << 1000ll << false << 0.0 << 0 << true;
        QTest::newRow("closed during the update") << QStringList{"--baud", "0"} << 1ll << true << -1.0 << 0 << true;
        QTest::newRow("port cannot be opened") << QStringList{} << 1ll << false << 0.0 << 1 << true;
    }
    void windowShowsTheUpdate()
    {
        QFETCH(QStringList, device);
        QFETCH(qint64, speedup);
        QFETCH(bool, cancel);
        QFETCH(double, lastStep);
        QFETCH(int, boxes);
        QFETCH(bool, failed);
        fixture.Start();
        std::unique_ptr<SimulatedDevice> simulated;
        if (!device.isEmpty())
            simulated = std::make_unique<SimulatedDevice>(device);
        fixture.UseDevice(simulated ? simulated->Path() : dir.filePath("no-such-tty"), speedup);
        const QString firmware = WriteRandomFirmware(dir.filePath("fw.hex"), 5);
        fixture.form->AnswerNextOpenDialog(firmware);
        QTimer closer;
        if (cancel) {
            closer.setInterval(5);
            connect(&closer, &QTimer::timeout, this, [&] {
                // Halfway by the log: the dock shows a step a few times a second only.
                if (fixture.form->memLog->toPlainText().contains(QStringLiteral("Sektor 050 OK"))) {
                    closer.stop();
                    fixture.form->close();
                }
            });
            closer.start();
        }
        fixture.form->btnUpdate->click();
        QCOMPARE(fixture.boxes.size(), boxes);
        // The bar is hidden once the update has ended.
        QTRY_VERIFY(!dock->updates.isEmpty() && !dock->updates.last().visible);
        WaitForTheDockToHaveAll();
        QVERIFY(!dock->updates.last().visible);
        const QList<double> steps = VisibleSteps(dock->updates);
        QVERIFY(!steps.isEmpty());
        QCOMPARE(steps.first(), 0.0);
        QVERIFY2(std::is_sorted(steps.begin(), steps.end()) && std::adjacent_find(steps.begin(), steps.end()) == steps.end(),
                 "the bar only moves on");
        if (cancel)
            QVERIFY2(steps.last() > 0.0 && steps.last() < 1.0, qPrintable(QString::number(steps.last())));
        else
            QVERIFY2(qAbs(steps.last() - lastStep) < 1e-9, qPrintable(QString::number(steps.last())));
        for (const Update& u : dock->updates)
            QCOMPARE(u.appUri, QStringLiteral("application://belvoran-update.desktop"));
        const bool attention = std::any_of(dock->updates.begin(), dock->updates.end(),
                                           [](const Update& u) { return u.urgent == QVariant(true); });
        QCOMPARE(attention, failed);
    }
};

int main(int argc, char* argv[])
{
    // Not the desktop's own bus: its dock would show the test's progress.
    if (!qEnvironmentVariableIsSet("BELVORAN_PRIVATE_BUS")) {
        std::puts("SKIP: run under dbus-run-session with BELVORAN_PRIVATE_BUS set, as ctest does");
        return 77;
    }
    QApplication app(argc, argv);
    TestLauncherProgress test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_launcherprogress.moc"
