// On a virtual X display: the file is chosen in the real dialog, typed through XTEST with
// the accessibility bridge on, the simulated device takes the update, and the window gets
// a close request (WM_DELETE_WINDOW, as the close box sends it) the moment the update's
// last line is written. The idle window must close, every time.

#include "formfixture.h"
#include "hexrecords.h"
#include "simdevice.h"
#include "typingfixture.h"
#include "xsession.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <QtTest>
#include <xcb/xcb.h>

namespace {

xcb_atom_t Atom(xcb_connection_t* connection, const char* name)
{
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// What a window manager sends when the user clicks the close box.
void SendCloseRequest(QWidget* window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11->connection();
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = xcb_window_t(window->winId());
    event.type = Atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = Atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(connection);
}

} // namespace

class TestCloseRequest : public QObject {
    Q_OBJECT
public:
    explicit TestCloseRequest(const XSession& session) : session(session) {}

private:
    const XSession& session;
    QTemporaryDir dir;
    FormFixture fixture;

private slots:
    void initTestCase()
    {
        QVERIFY2(session.Running(), "Xvfb did not start, or no session bus of its own (dbus-run-session)");
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        // The test goes on after the window closed.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    void cleanup() { fixture.Stop(); }

    void closesRightAfterTheUpdate_data()
    {
        QTest::addColumn<QStringList>("device");
        // The close request goes out when the log's last line is `lastLine`, or, where that
        // is empty, as soon as the update has ended; the log then holds `logHolds`.
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<QString>("logHolds");
        QTest::addColumn<int>("uses"); // updates in a row, through the dialog; the close follows the last
        // The device answers every request, as a real one does: on a busy machine the window,
        // just back from the file dialog, may take the first answer only after its wait for
        // it is over, and a device that answered once would never be reached.
        const QStringList answersEvery{"--reply-every"};
        QTest::newRow("good update") << answersEvery << "Prüfsumme OK" << "Prüfsumme OK" << 2;
        QTest::newRow("good update, close when idle") << answersEvery << "" << "Prüfsumme OK" << 2;
        QTest::newRow("unplugged") << (answersEvery + QStringList{"--vanish-after", "20"}) << "" << "Sektor 019 OK"
                                   << 1;
    }
    void closesRightAfterTheUpdate()
    {
        QFETCH(QStringList, device);
        QFETCH(QString, lastLine);
        QFETCH(QString, logHolds);
        QFETCH(int, uses);
        const QString folder = dir.filePath("firmware");
        QVERIFY(QDir().mkpath(folder));
        const QString firmware = WriteRandomFirmware(folder + "/fw.hex", 3);

        QStringList notes;
        const int runs = XTestRuns(10);
        for (int run = 0; run < runs; ++run) {
            SimulatedDevice simulated(device);
            fixture.Start();
            TForm1* form = fixture.form.get();
            fixture.UseDevice(simulated.Path());
            for (int use = 0; use < uses; ++use) {
                bool closeSent = false;
                QTimer watch;
                watch.setInterval(1);
                connect(&watch, &QTimer::timeout, this, [&] {
                    const QString log = form->memLog->toPlainText();
                    if (use == uses - 1 && !closeSent && !lastLine.isEmpty() && log.endsWith(lastLine)) {
                        SendCloseRequest(form);
                        closeSent = true;
                    }
                });
                form->memLog->clear(); // the last line to watch for is this update's
                watch.start();
                const TypedIntoDialog typing = TypeIntoFileDialog(form->btnUpdate, firmware);
                if (typing.endedUnanswered)
                    notes << QString("run %1, use %2: the dialog did not take the typed path (its field held \"%3\")")
                                 .arg(run)
                                 .arg(use)
                                 .arg(typing.leftInField);
                if (use == uses - 1 && !closeSent) {
                    SendCloseRequest(form); // the line came with the handler's last step
                    closeSent = true;
                }
            }
            QVERIFY2(fixture.boxes.isEmpty(), qPrintable(fixture.boxes.join('\n')));
            QVERIFY2(form->memLog->toPlainText().contains(logHolds), qPrintable(form->memLog->toPlainText().right(80)));
            // A completion list left open by the dialog grabs the pointer: under a window
            // manager the click on the close box would only close the list.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible() && w->windowType() == Qt::Popup)
                    notes << QString("run %1: a completion list was open at the close request").arg(run);
            if (!QTest::qWaitFor([form] { return !form->isVisible(); }, 5000))
                notes << QString("run %1: still open 5 s after the close request").arg(run);
            fixture.Stop();
        }
        qInfo("%d runs: %d findings", runs, int(notes.size()));
        QVERIFY2(notes.isEmpty(), qPrintable(notes.join('\n')));
    }
};

int main(int argc, char* argv[]) { return RunInXSession<TestCloseRequest>(argc, argv); }

#include "tst_closerequest.moc"
