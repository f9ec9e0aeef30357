// Whole updates: the real window (offscreen), the real serial component, and the
// simulated device on a pseudo-terminal. The exchange's rules case by case are the
// engine's own tests; here a few whole updates show the window's log of them.

#include "PortDialog/TComSelectForm.h"
#include "completelog.h"
#include "formfixture.h"
#include "firmware.h"
#include "modaldriver.h"
#include "receivedupdate.h"
#include "simdevice.h"
#include "testclocks.h"
#include "UpdateEngine/EarlierUpdate.h"
#include "mainfrm/LogVerdict.h"

#include <QAbstractButton>

#include <QMessageBox>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

namespace {

QStringList LogLines(const QPlainTextEdit* memo) { return memo->toPlainText().split(QLatin1Char('\n')); }

// The colour of the log's one coloured line, and that line's text; invalid and empty
// when no line has a colour.
std::pair<QColor, QString> ColouredLine(const QPlainTextEdit* memo)
{
    const QList<QTextEdit::ExtraSelection> marked = memo->extraSelections();
    if (marked.size() != 1)
        return {};
    return {marked[0].format.foreground().color(), marked[0].cursor.selectedText()};
}

} // namespace

class TestUpdate : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir;
    FormFixture fixture;
    QStringList& boxes = fixture.boxes;
    std::unique_ptr<TForm1>& form = fixture.form;

    void UseDevice(const QString& path, qint64 speedup = 1) { fixture.UseDevice(path, speedup); }

    // An update stopped during the transfer: the log's last line names the block on the
    // line when it stopped, which is the block its "Sektor nnn OK" line let go, and the
    // device got the start command and exactly the blocks up to that one, and nothing
    // after. Returns the block's number (-1 after a failed check).
    int CompareStoppedTransfer(SimulatedDevice& device, const Firmware& firmware)
    {
        namespace P = BelvoranProtocol;
        const QStringList log = LogLines(form->memLog);
        bool number = false;
        const int block = log.last().section(' ', 1, 1).toInt(&number);
        [&] {
            QVERIFY2(number && log.last() == QString::asprintf("Sektor %03d ABBRUCH", block), qPrintable(log.last()));
            QCOMPARE(log.value(log.size() - 2), QString::asprintf("Sektor %03d OK", block));
            const QByteArray received = device.ReceivedSoFar();
            const qsizetype start = received.indexOf(P::StartCommand);
            QCOMPARE(received.mid(start + 1), firmware.sent.left((block - P::FirstBlock + 1) * P::BlockSize));
            QTest::qWait(3 * P::TickMs);
            QCOMPARE(device.ReceivedSoFar(), received); // nothing more was sent
        }();
        return QTest::currentTestFailed() ? -1 : block;
    }

    void SendFile(const Firmware& firmware)
    {
        form->AnswerNextOpenDialog(firmware.path);
        form->btnUpdate->click();
    }

private slots:
    void init() { fixture.Start(); }
    void cleanup() { fixture.Stop(); }

    void wholeUpdate()
    {
        SimulatedDevice device({});
        const Firmware firmware = MakeFirmware(dir.filePath("whole.hex"));
        TPortTable table;
        table.Set(2, device.Path());
        form->ComPort->SetPortTable(table);
        // First update of the run: the port is chosen in the dialog.
        QString offered;
        WhenModalShown<TComSelectForm>([&](TComSelectForm* select) {
            offered = select->PortsComboBox->currentText() + " " + select->DevicePathLabel->text();
            select->OkBtn->click();
        });
        SendFile(firmware);
        QCOMPARE(offered, "COM2 " + device.Path());
        QVERIFY(boxes.isEmpty());
        QCOMPARE(LogLines(form->memLog), CompleteLog(firmware.sum));
        // The newest line is in view.
        QCOMPARE(form->memLog->verticalScrollBar()->value(), form->memLog->verticalScrollBar()->maximum());
        const QByteArray received = device.ReceivedSoFar();
        QVERIFY2(ReceivedUpdates(received, {firmware.sent}), received.left(16).toHex().constData());
        QVERIFY(form->ComPort->Open()); // stays open for the next update
    }

    void outcomes_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("wantedSum"); // -1: whatever the random image gives
        QTest::addColumn<qint64>("speedup");
        QTest::addColumn<QStringList>("logTail"); // empty: the complete log of a good update
        QTest::addColumn<int>("requests");       // "US" the device received; -1: not checked
        QTest::addColumn<int>("imageBytes");     // bytes after "O"; -1: no "O" at all

        const QStringList complete;
        QTest::newRow("reply to the 3rd request") << QStringList{"--reply-at", "3"} << -1 << 1ll << complete << 3 << 62720;
        QTest::newRow("no acknowledgement at the first boundary")
            << QStringList{"--no-ack-after", "4"} << -1 << 2ll
            << QStringList{"Verbindung mit Belvoran", "Sektor 005 FEHLER"} << 1 << 128;
        QTest::newRow("noise before the right checksum")
            << QStringList{"--before-checksum", "x"} << 0x37 << 2ll
            << QStringList{"Sektor 493 OK", "55", "Prüfsumme Fehler"} << 1 << 62720;
        // A stray "K" before a wrong checksum, the sum being "K": no lucky match.
        QTest::newRow("K before a wrong checksum, sum 0x4B")
            << QStringList{"--before-checksum", "K", "--checksum-offset", "1"} << 0x4B << 2ll
            << QStringList{"Sektor 493 OK", "75", "Prüfsumme Fehler"} << 1 << 62720;
        QTest::newRow("wrong checksum") << QStringList{"--checksum-offset", "1"} << 0x37 << 2ll
                                        << QStringList{"Sektor 493 OK", "55", "Prüfsumme Fehler"} << 1 << 62720;
        QTest::newRow("handshake times out after 1000 tries")
            << QStringList{"--reply-at", "0"} << -1 << 1000ll
            << QStringList{"Verbindungsaufnahme", "TimeOut, keine Verbindung"} << 1000 << -1;
    }
    void outcomes()
    {
        QFETCH(QStringList, options);
        QFETCH(int, wantedSum);
        QFETCH(qint64, speedup);
        QFETCH(QStringList, logTail);
        QFETCH(int, requests);
        QFETCH(int, imageBytes);

        SimulatedDevice device(options);
        // A fast clock shortens the time-outs these rows wait for; the handshake's tick stays
        // long enough (27.5 ms at speed 2) for a reply not to miss it on a loaded machine.
        UseDevice(device.Path(), speedup);
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"), wantedSum);
        if (wantedSum >= 0)
            QCOMPARE(firmware.sum, wantedSum);
        SendFile(firmware);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));

        const QStringList log = LogLines(form->memLog);
        if (logTail.isEmpty()) {
            QCOMPARE(log, CompleteLog(firmware.sum));
        } else {
            QCOMPARE(log.mid(log.size() - logTail.size()), logTail);
            QCOMPARE(log.first(), QStringLiteral("Verbindungsaufnahme"));
        }
        // The verdict at a glance: the last line green for "Prüfsumme OK", red otherwise.
        const QColor colour = log.last() == QStringLiteral("Prüfsumme OK") ? LogVerdict::GoodColour() : LogVerdict::BadColour();
        QCOMPARE(ColouredLine(form->memLog), std::pair(colour, log.last()));
        CompareReceivedUpdate(device, firmware, requests, imageBytes);
    }

    // The window's program stopped as a whole (SIGSTOP, SIGCONT: the device stops this test
    // process) as it hands over the last block, at the line's pace, while the sum's byte
    // arrives 20 ms after the last acknowledgement (the last block still on the wire) and
    // no checksum follows: the pause must not make that byte the checksum (rules R1, R9,
    // R12 of the exchange).
    void programStoppedAtTheLastHandoverNeverPasses()
    {
        const int sum = 0x31;
        const Firmware firmware = MakeFirmware(dir.filePath("stopped.hex"), sum, 9);
        QCOMPARE(firmware.sum, sum);
        const QString pidFile = dir.filePath("window.pid");
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(QCoreApplication::applicationPid()));
        file.close();
        SimulatedDevice device({"--baud", "9600", "--early-byte", QString::number(sum), "--early-delay", "20",
                                "--no-checksum", "--stop-at-block", QString::number(BelvoranProtocol::LastBlock), "--stop-ms", "1500", "--stop-pid-file",
                                pidFile});
        UseDevice(device.Path());
        SendFile(firmware);
        const QStringList log = LogLines(form->memLog);
        QVERIFY2(log.last() != QStringLiteral("Prüfsumme OK"), qPrintable(log.join('\n')));
        // The row shows something only if the update got as far as the stop.
        const QByteArray received = device.ReceivedSoFar();
        namespace P = BelvoranProtocol;
        const qsizetype start = received.indexOf(P::StartCommand);
        QVERIFY2(start >= 0 && received.size() - start - 1 > (P::LastBlock - P::FirstBlock) * P::BlockSize,
                 qPrintable(log.mid(log.size() - 3).join(" / ")));
    }

    // A file with data where the device never receives it (code linked at 0x0000): the
    // window asks before it sends, with the range, the count and where the code belongs;
    // Cancel sends nothing, Send sends the image as the command line's --allow-outside does.
    void dataOutsideTheSentRangeIsAsked_data()
    {
        QTest::addColumn<bool>("send");
        QTest::newRow("cancel") << false;
        QTest::newRow("send") << true;
    }
    void dataOutsideTheSentRangeIsAsked()
    {
        QFETCH(bool, send);
        SimulatedDevice device({});
        UseDevice(device.Path());
        Firmware firmware = MakeFirmware(dir.filePath("at-zero.hex"));
        {
            QFile file(firmware.path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray startUp;
            for (int a = 0; a < 0x200; a += 16)
                startUp += HexRecord(a, 0, QByteArray(16, '\x02')) + "\n";
            const QByteArray records = file.readAll();
            file.seek(0);
            file.write(startUp + records);
        }
        QStringList asked;
        ErrorBox::SetInspector([&](QMessageBox& box) {
            asked << box.text();
            const QList<QAbstractButton*> buttons = box.buttons();
            QCOMPARE(buttons.size(), 2);
            QCOMPARE(box.defaultButton(), box.button(QMessageBox::Cancel));
            for (QAbstractButton* button : buttons)
                if ((button->text() == "Send") == send)
                    button->click();
        });
        SendFile(firmware);
        QCOMPARE(asked, QStringList{"512 bytes of the file lie outside 0x0200-0xF6FF and are not sent: 0x0000-0x01FF.\n"
                                    "The firmware must be linked at 0x0200 (sdcc --code-loc 0x0200).\n\n"
                                    "Send the rest of the file anyway?"});
        if (send) {
            QCOMPARE(LogLines(form->memLog), CompleteLog(firmware.sum));
            CompareReceivedUpdate(device, firmware, 1, 62720);
        } else {
            QCOMPARE(form->memLog->toPlainText(), QString());
            QVERIFY(!form->ComPort->Open()); // never opened: nothing can have gone out
            QCOMPARE(device.ReceivedSoFar(), QByteArray());
        }
    }

    // A device left in the middle of an update takes the requests for image bytes and
    // acknowledges its 128th: the window says so at once, in its box, after the log's
    // time-out line, instead of trying for 110 s.
    void deviceStillInAnEarlierUpdate()
    {
        SimulatedDevice device({"--in-update", "1000"}); // 24 bytes to the next acknowledgement
        UseDevice(device.Path(), 2);
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        SendFile(firmware);
        QCOMPARE(LogLines(form->memLog), (QStringList{"Verbindungsaufnahme", "TimeOut, keine Verbindung"}));
        QCOMPARE(boxes, QStringList{ErrorBox::BoxText(QString::fromUtf8(EDeviceInEarlierUpdate().what()))});
        CompareReceivedUpdate(device, firmware, 12, -1);
    }

    void secondUpdateFindsThePortOpen()
    {
        SimulatedDevice device({});
        UseDevice(device.Path());
        QSignalSpy opened(form->ComPort, &TApdComPort::Opened);
        const Firmware first = MakeFirmware(dir.filePath("first.hex"), -1, 1);
        const Firmware second = MakeFirmware(dir.filePath("second.hex"), -1, 2);
        SendFile(first);
        QCOMPARE(LogLines(form->memLog), CompleteLog(first.sum));
        SendFile(second);
        QCOMPARE(LogLines(form->memLog), CompleteLog(second.sum));
        QCOMPARE(opened.count(), 1);
        QVERIFY(boxes.isEmpty());
        const QByteArray received = device.ReceivedSoFar();
        QVERIFY2(ReceivedUpdates(received, {first.sent, second.sent}), received.left(16).toHex().constData());
    }

    void closingDuringAnUpdateEndsIt()
    {
        SimulatedDevice device({});
        UseDevice(device.Path());
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        QTimer poll;
        poll.setInterval(1);
        connect(&poll, &QTimer::timeout, this, [&] {
            if (form->memLog->toPlainText().contains("Sektor 100 OK")) {
                poll.stop();
                form->close();
            }
        });
        poll.start();
        SendFile(firmware);
        QTRY_VERIFY(!form->isVisible()); // the window closes once the update has ended
        QVERIFY(boxes.isEmpty());
        const int stoppedAt = CompareStoppedTransfer(device, firmware);
        QVERIFY(stoppedAt >= 100);

        // As the program ends, the window goes and releases the port for other programs.
        form.reset();
        TApdComPort other;
        TPortTable table;
        table.Set(1, device.Path());
        other.SetPortTable(table);
        other.SetComNumber(1);
        other.SetOpen(true);
        QVERIFY(other.Open());
    }

    // Escape, or SendFile's key (Enter, Space: the window holds SendFile's focus while the
    // update runs), stops the update as closing the window does, and the window stays:
    // the next SendFile reaches the device through the port, which stayed open. Only a
    // new press stops; a held key's repeat, a letter, or Enter in the log do not.
    void keyStopsTheUpdate_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("inTheLog"); // the log has the keyboard, not SendFile
        QTest::addColumn<bool>("repeat");   // the key is held down: a repeat of its press
        QTest::addColumn<bool>("stops");
        QTest::newRow("Escape") << int(Qt::Key_Escape) << false << false << true;
        QTest::newRow("Enter") << int(Qt::Key_Return) << false << false << true;
        QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter) << false << false << true;
        QTest::newRow("Space") << int(Qt::Key_Space) << false << false << true;
        QTest::newRow("Escape in the log") << int(Qt::Key_Escape) << true << false << true;
        QTest::newRow("Enter in the log") << int(Qt::Key_Return) << true << false << false;
        QTest::newRow("held Enter") << int(Qt::Key_Return) << false << true << false;
        QTest::newRow("a letter") << int(Qt::Key_S) << false << false << false;
    }
    void keyStopsTheUpdate()
    {
        QFETCH(int, key);
        QFETCH(bool, inTheLog);
        QFETCH(bool, repeat);
        QFETCH(bool, stops);
        SimulatedDevice device({"--reply-every"});
        UseDevice(device.Path());
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        form->btnUpdate->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), form->btnUpdate);
        QTimer poll;
        poll.setInterval(1);
        connect(&poll, &QTimer::timeout, this, [&] {
            if (!form->memLog->toPlainText().contains("Sektor 100 OK"))
                return;
            poll.stop();
            if (inTheLog)
                form->memLog->setFocus(Qt::MouseFocusReason);
            QWidget* focused = QApplication::focusWidget();
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), repeat);
            QApplication::sendEvent(focused ? focused : form.get(), &press);
        });
        poll.start();
        form->AnswerNextOpenDialog(firmware.path);
        QTest::keyClick(form->btnUpdate, Qt::Key_Space); // as the user starts it
        QVERIFY(form->isVisible());
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
        if (!stops) {
            QCOMPARE(LogLines(form->memLog), CompleteLog(firmware.sum));
            return;
        }
        QVERIFY(CompareStoppedTransfer(device, firmware) >= 100);
        QVERIFY(form->ComPort->Open());

        // The port is still the device's: the next update reaches it and finds it still in
        // the stopped update, so the window says to reset it.
        SendFile(firmware);
        QCOMPARE(LogLines(form->memLog), (QStringList{"Verbindungsaufnahme", "TimeOut, keine Verbindung"}));
        QCOMPARE(boxes, QStringList{ErrorBox::BoxText(QString::fromUtf8(EDeviceInEarlierUpdate().what()))});
    }

    // Stopped while it calls the device: nothing but requests went out, the log says so,
    // and the next update on the same port runs to its end.
    void escapeDuringTheHandshake()
    {
        SimulatedDevice device({"--reply-at", "40"});
        UseDevice(device.Path());
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        QSignalSpy opened(form->ComPort, &TApdComPort::Opened);
        // Posted now, taken by the first turn of the event loop: in the handshake's first wait.
        QTimer::singleShot(0, this, [&] { QTest::keyClick(form.get(), Qt::Key_Escape); });
        SendFile(firmware);
        QCOMPARE(LogLines(form->memLog), (QStringList{"Verbindungsaufnahme", "Abbruch, keine Verbindung"}));
        QVERIFY(boxes.isEmpty());
        const QByteArray requests = device.ReceivedSoFar();
        QVERIFY2(!requests.isEmpty() && requests == QByteArray("US").repeated(requests.size() / 2), requests.constData());

        SendFile(firmware);
        QCOMPARE(LogLines(form->memLog), CompleteLog(firmware.sum));
        QVERIFY(boxes.isEmpty());
        QCOMPARE(opened.count(), 1); // the same opening of the port
    }

    void deviceVanishes_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<QString>("box");
        QTest::newRow("during the transfer") << QStringList{"--vanish-after", "100"} << "Sektor 101 FEHLER" << QString();
        QTest::newRow("right after an acknowledgement")
            << QStringList{"--vanish-after-ack", "100"} << "Sektor 102 FEHLER" << QString();
        QTest::newRow("before the checksum") << QStringList{"--vanish-after", "493"} << "Prüfsumme Fehler" << QString();
        // The port is not opened again behind the update's back: the handshake fails.
        QTest::newRow("during the handshake") << QStringList{"--reply-at", "0", "--vanish-after", "1"}
                                              << "TimeOut, keine Verbindung" << QString();
    }
    void deviceVanishes()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, lastLine);
        QFETCH(QString, box);
        const QString link = dir.filePath("ttyBelvoran");
        auto device = std::make_unique<SimulatedDevice>(options, link);
        UseDevice(link);
        // Ten times slower ticks: the 50 ticks a block's acknowledgement may take are
        // 27.5 s, the checksum's 100 ticks 55 s.
        const auto slow = std::make_shared<SlowTickClock>(10);
        form->ComPort->SetTickClock(slow);
        const Firmware firmware = MakeFirmware(dir.filePath("fw.hex"));
        if (options.contains("--reply-at")) // the device goes away while the tool asks
            QTimer::singleShot(300, this, [&] { device->Stop(); });
        QElapsedTimer took;
        took.start();
        SendFile(firmware);
        QCOMPARE(LogLines(form->memLog).last(), lastLine);
        QCOMPARE(boxes.value(0), box);
        // Noticed at once, not at the end of a time-out: by this clock none can have ended.
        QVERIFY2(took.elapsed() < 50 * TTickClock::TickMs * slow->Slowdown / 2, qPrintable(QString::number(took.elapsed())));

        // The device is back on the same line: the same port opens without a dialog.
        device.reset();
        device = std::make_unique<SimulatedDevice>(QStringList{}, link);
        boxes.clear();
        SendFile(firmware);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
        QCOMPARE(LogLines(form->memLog), CompleteLog(firmware.sum));
    }
};

QTEST_MAIN(TestUpdate)
#include "tst_update.moc"
