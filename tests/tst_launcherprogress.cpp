// The update's progress on the program's entry in the dock: the launcher-entry signals
// as a dock on a private session bus receives them.

#include "mainfrm/LauncherProgress.h"
#include "privatebus.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QtTest>
#include <stdexcept>

namespace {

struct Update {
    QString appUri;
    double progress = -1;
    bool visible = false;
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
    }
    ~Dock() override { QDBusConnection::disconnectFromBus(QStringLiteral("dock")); }

    QList<Update> updates;

    bool Connected() const { return bus.isConnected(); }
private slots:
    void Record(const QDBusMessage& message)
    {
        const QList<QVariant> args = message.arguments();
        QCOMPARE(message.signature(), QStringLiteral("sa{sv}"));
        const QVariantMap properties = qdbus_cast<QVariantMap>(args.value(1).value<QDBusArgument>());
        updates.append({args.value(0).toString(), properties.value("progress", -1.0).toDouble(),
                        properties.value("progress-visible").toBool()});
    }

private:
    QDBusConnection bus;
};

} // namespace

class TestLauncherProgress : public QObject {
    Q_OBJECT
public:
    explicit TestLauncherProgress(const PrivateSessionBus& bus) : bus(bus) {}

private:
    const PrivateSessionBus& bus;
    std::unique_ptr<Dock> dock;

private slots:
    void initTestCase() { QVERIFY2(bus.Running(), "dbus-daemon did not start"); }
    void init()
    {
        dock = std::make_unique<Dock>(bus.Address());
        QVERIFY(dock->Connected());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
    }
    void cleanup() { dock.reset(); }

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
        QTest::qWait(50);
        QCOMPARE(dock->updates.size(), 4);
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
};

int main(int argc, char* argv[])
{
    PrivateSessionBus bus; // before the application, so that it becomes the session bus
    QApplication app(argc, argv);
    TestLauncherProgress test(bus);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_launcherprogress.moc"
