// The window with a port given in its settings file: a network serial server's URL
// (ser2net on the loopback interface in front of the simulated device). Every update
// opens that port, and Select Port is never asked; a port that cannot be reached says so
// in the error box, naming the URL.

#include "firmware.h"
#include "formfixture.h"
#include "receivedupdate.h"
#include "serialserver.h"
#include "simdevice.h"

#include <QApplication>
#include <QSettings>
#include <QtTest>

class TestNetWindow : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    FormFixture fixture;

    // The settings file as a user writes it, read by the next window.
    static void ConfigurePort(const QString& port)
    {
        QSettings settings(QStringLiteral("Belvoran"), QStringLiteral("belvoran-update"));
        if (port.isEmpty())
            settings.remove(QStringLiteral("Port"));
        else
            settings.setValue(QStringLiteral("Port"), port);
        settings.sync();
    }

    // Configures the port, starts a window and presses SendFile with the firmware file
    // chosen: how often the window asked for a port (Select Port) meanwhile.
    int UpdateThrough(const QString& port, const Firmware& firmware)
    {
        ConfigurePort(port);
        fixture.Start();
        int asked = 0;
        fixture.form->ComPort->SetPortChooser([&asked](const TPortTable&) {
            ++asked;
            return -1;
        });
        fixture.form->AnswerNextOpenDialog(firmware.path);
        fixture.form->btnUpdate->click();
        return asked;
    }

private slots:
    void initTestCase()
    {
        if (!SerialServer::Available())
            QSKIP("ser2net is not installed");
        // The file is where the documentation says, under this test's own home for settings.
        QVERIFY(QSettings(QStringLiteral("Belvoran"), QStringLiteral("belvoran-update"))
                    .fileName()
                    .endsWith(QStringLiteral("/Belvoran/belvoran-update.conf")));
    }
    void cleanup()
    {
        fixture.Stop();
        ConfigurePort({});
    }

    void updatesThroughTheConfiguredPort_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("rfc2217") << "rfc2217";
        QTest::newRow("socket") << "socket";
    }
    void updatesThroughTheConfiguredPort()
    {
        QFETCH(QString, kind);
        SimulatedDevice device({});
        SerialServer server;
        QVERIFY(server.Start({{kind, device.Path()}}));
        const Firmware firmware = MakeFirmware(dir.filePath("net.hex"), -1, 5);
        QCOMPARE(UpdateThrough(server.Url(), firmware), 0);
        QCOMPARE(fixture.boxes, QStringList());
        QCOMPARE(fixture.form->memLog->toPlainText().section('\n', -1), QStringLiteral("Prüfsumme OK"));
        QTRY_VERIFY2(ReceivedUpdates(device.Received(), {firmware.sent}), Outline(device.Received()).constData());
    }

    void anUnreachablePortIsNamedInTheBox()
    {
        const QString url = QStringLiteral("rfc2217://127.0.0.1:%1").arg(SerialServer::FreePort());
        QCOMPARE(UpdateThrough(url, MakeFirmware(dir.filePath("net.hex"), -1, 5)), 0);
        QCOMPARE(fixture.boxes.size(), 1);
        QVERIFY2(fixture.boxes.first().startsWith(url + ": connection refused"), qPrintable(fixture.boxes.first()));
    }
};

int main(int argc, char** argv)
{
    // The user's own settings stay out of the test, and the test's out of them.
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    QApplication app(argc, argv);
    TestNetWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_netwindow.moc"
