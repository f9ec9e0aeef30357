// "Select Port": which ports it offers, and what "OK", "Cancel" and the close box do
// to the opening that asked for it.

#include "ComPort/ComPortErrors.h"
#include "ComPort/SerialLock.h"
#include "ComPort/TApdComPort.h"
#include "PortDialog/TComSelectForm.h"
#include "modaldriver.h"
#include "testpty.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <sys/file.h>

using Answer = std::function<void(TComSelectForm*)>;
// Lets a test row carry a callable: addColumn<Answer> and QFETCH(Answer, ...) in answer() pass the
// value through Qt's meta-type system.
Q_DECLARE_METATYPE(Answer)

class TestComSelect : public QObject {
    Q_OBJECT
private:
    TestPty first, held, third, beyond;
    // Must stay open from initTestCase to cleanupTestCase: a flock belongs to the open descriptor,
    // so closing it earlier would release COM3.
    int holder = -1;

    // COM1 a pty, COM2 missing, COM3 held by another program, COM4 a pty, COM51 a pty
    // that is never offered.
    TPortTable Table() const
    {
        // Built afresh on each call, so a test can add a port (COM6, COM8) or an adapter to its
        // own table without changing what the other tests see.
        TPortTable table;
        table.Set(1, first.Path());
        table.Set(2, QStringLiteral("/dev/ttyBelvoranMissing"));
        table.Set(3, held.Path());
        table.Set(4, third.Path());
        table.Set(51, beyond.Path());
        table.SetAdapters({});
        return table;
    }

    static QStringList Entries(const TComSelectForm& form)
    {
        // Texts are gathered in row order, so comparing the list checks the order of the ports as
        // well as which ones are offered.
        QStringList entries;
        for (int i = 0; i < form.PortsComboBox->count(); ++i)
            entries << form.PortsComboBox->itemText(i);
        return entries;
    }

private slots:
    void initTestCase()
    {
        // O_CLOEXEC keeps the descriptor, and the lock with it, from passing to the "cat" that
        // namesWhoHoldsAPort starts. O_NOCTTY prevents the pty from becoming this program's
        // controlling terminal.
        holder = ::open(held.Path().toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // LOCK_NB makes a lock held elsewhere fail here at once instead of blocking the whole run.
        QVERIFY(holder >= 0 && ::flock(holder, LOCK_EX | LOCK_NB) == 0);
    }
    void cleanupTestCase() { ::close(holder); }

    void offersExistingPortsInOrder()
    {
        TComSelectForm form(Table());
        // A held port is still offered, while one whose device is missing is left out. Row and COM
        // number therefore differ: rows 0, 1 and 2 are COM1, COM3 and COM4.
        QCOMPARE(Entries(form), (QStringList{"COM1", "COM3", "COM4"}));
        QCOMPARE(form.PortsComboBox->currentIndex(), 0);
        QCOMPARE(form.SelectedComNumber(), 1);
        QCOMPARE(form.DevicePathLabel->text(), first.Path());
        form.PortsComboBox->setCurrentIndex(2);
        QCOMPARE(form.DevicePathLabel->text(), third.Path());
        QCOMPARE(form.SelectedComNumber(), 4);
    }

    void showsWhatTheSystemKnowsOfTheAdapter()
    {
        // COM1 stands for a USB adapter whose descriptors the system has; COM4 is a bare
        // pseudo-terminal, of which it knows nothing.
        TPortTable table = Table();
        TAdapterInfo adapter;
        // The path is what ties the adapter to COM1; the table itself lists no adapter for COM4,
        // whose label below stays a bare path.
        adapter.DevicePath = first.Path();
        adapter.Description = "FT232R USB UART";
        adapter.Manufacturer = "FTDI";
        adapter.SerialNumber = "A50285BI";
        adapter.VendorId = 0x0403;
        adapter.ProductId = 0x6001;
        table.SetAdapters({adapter});
        TComSelectForm form(table);
        QCOMPARE(Entries(form), (QStringList{"COM1", "COM3", "COM4"}));
        // The IDs appear as four hex digits each, without a prefix: 0x0403 and 0x6001 become
        // "0403:6001".
        QCOMPARE(form.DevicePathLabel->text(),
                 first.Path() + QStringLiteral(" \u2013 FT232R USB UART, FTDI, serial A50285BI, 0403:6001"));
        form.PortsComboBox->setCurrentIndex(2);
        QCOMPARE(form.DevicePathLabel->text(), third.Path());
        QCOMPARE(form.DevicePathLabel->textFormat(), Qt::PlainText); // the adapter's words are not markup
    }

    void namesWhoHoldsAPort()
    {
        // COM3 is held by this program's lock; COM6 is open in another program without any.
        TestPty read;
        QProcess reader;
        // With the pty as its standard input, cat keeps the port open while it waits for data, and
        // takes no lock on it.
        reader.setStandardInputFile(read.Path());
        reader.start("cat");
        QVERIFY(reader.waitForStarted());
        // A failed QCOMPARE returns from the test early, so the guard is what stops cat on every
        // way out. It is declared after the process and hence runs before that is destroyed.
        auto end = qScopeGuard([&] {
            reader.kill();
            reader.waitForFinished();
        });
        // The form is built only after the lookup reports cat, so the label compared below cannot
        // be read too early.
        QTRY_COMPARE(FindOtherProcessWithDeviceOpen(read.Path()).Program, QStringLiteral("cat"));
        TPortTable table = Table();
        table.Set(6, read.Path());
        TComSelectForm form(table);
        QCOMPARE(Entries(form), (QStringList{"COM1", "COM3", "COM4", "COM6"}));
        form.PortsComboBox->setCurrentIndex(1);
        // A lock holder is shown as "held by", a program that merely has the device open as "open
        // in".
        QCOMPARE(form.DevicePathLabel->text(), held.Path() + QStringLiteral(" \u2013 held by PID %1, tst_comselect")
                                                                  .arg(QCoreApplication::applicationPid()));
        form.PortsComboBox->setCurrentIndex(3);
        QCOMPARE(form.DevicePathLabel->text(),
                 read.Path() + QStringLiteral(" \u2013 open in PID %1, cat").arg(reader.processId()));
    }

    void followsPortsThatComeAndGo()
    {
        // COM8 is an adapter's name that comes and goes while the dialog is open.
        TestPty adapter;
        QTemporaryDir folder;
        // Nothing exists at this path yet, so COM8 is in the table but not in the list until the
        // link is made.
        const QString plugged = folder.filePath("ttyUSB7");
        TPortTable table = Table();
        table.Set(8, plugged);
        TComSelectForm form(table);
        form.show();
        QCOMPARE(Entries(form), (QStringList{"COM1", "COM3", "COM4"}));
        form.PortsComboBox->setCurrentIndex(2);

        QVERIFY(QFile::link(adapter.Path(), plugged));
        // The open form picks up the change by itself some time later, so the list is polled while
        // events are processed.
        QTRY_COMPARE(Entries(form), (QStringList{"COM1", "COM3", "COM4", "COM8"}));
        QCOMPARE(form.SelectedComNumber(), 4); // the chosen row stays chosen
        QCOMPARE(form.DevicePathLabel->text(), third.Path());

        // COM8 is chosen before its link is removed, to cover the loss of the selected row rather
        // than of another one.
        form.PortsComboBox->setCurrentIndex(3);
        QCOMPARE(form.DevicePathLabel->text(), plugged);
        QVERIFY(QFile::remove(plugged));
        QTRY_COMPARE(Entries(form), (QStringList{"COM1", "COM3", "COM4"}));
        QCOMPARE(form.SelectedComNumber(), 1); // the chosen one is gone: the first is offered
        QCOMPARE(form.DevicePathLabel->text(), first.Path());
    }

    void looksAsItShould()
    {
        TComSelectForm form(Table());
        QCOMPARE(form.windowTitle(), QStringLiteral("Select Port"));
        QVERIFY(form.isModal());
        QCOMPARE(form.Label1->text(), QStringLiteral("The configured serial port is not valid."));
        QCOMPARE(form.Label2->text(), QStringLiteral("Please choose another port."));
        QVERIFY(!form.PortsComboBox->isEditable());
        QVERIFY(form.OkBtn->isDefault());
        QCOMPARE(form.OkBtn->text(), QStringLiteral("OK"));
        QCOMPARE(form.CancelBtn->text(), QStringLiteral("Cancel"));
        const Qt::WindowFlags flags = form.windowFlags();
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    }

    void answer_data()
    {
        QTest::addColumn<Answer>("answer"); // what the user does in the dialog
        QTest::addColumn<int>("comNumber"); // afterwards
        QTest::addColumn<QString>("error"); // empty: the port opened
        // The row is captured by value because the returned answer runs long after this call has
        // ended.
        const auto okOnRow = [](int row) {
            return Answer([row](TComSelectForm* form) {
                form->PortsComboBox->setCurrentIndex(row);
                form->OkBtn->click();
            });
        };
        const QString notSet = QStringLiteral("The ComNumber property of the TApdComPort has not been set");
        QTest::newRow("OK on the first") << Answer([](TComSelectForm* form) { form->OkBtn->click(); }) << 1 << QString();
        QTest::newRow("OK on COM4") << okOnRow(2) << 4 << QString();
        // This test program holds COM3 itself, and is named as its holder.
        QTest::newRow("OK on a held port") << okOnRow(1) << 3
                                           << QStringLiteral("ie_Open - device already open (held by PID %1, tst_comselect)")
                                                  .arg(QCoreApplication::applicationPid());
        QTest::newRow("Cancel") << Answer([](TComSelectForm* form) { form->CancelBtn->click(); }) << 0 << notSet;
        QTest::newRow("close box") << Answer([](TComSelectForm* form) { form->close(); }) << 0 << notSet;
        // The key goes to the form, not to a button, so it relies on OK being the default button
        // and accepts row 0, COM1.
        QTest::newRow("Enter") << Answer([](TComSelectForm* form) { QTest::keyClick(form, Qt::Key_Return); }) << 1
                               << QString();
    }
    void answer()
    {
        QFETCH(Answer, answer);
        QFETCH(int, comNumber);
        QFETCH(QString, error);
        TApdComPort port;
        port.SetPortTable(Table());
        port.SetPortChooser(&TComSelectForm::ChoosePort);
        bool shown = false;
        // Has to be set up before SetOpen, which does not return until the modal dialog has been
        // answered.
        WhenModalShown<TComSelectForm>([&](TComSelectForm* form) {
            shown = true;
            answer(form);
        });
        QString said;
        try {
            port.SetOpen(true);
        } catch (const std::exception& e) {
            said = QString::fromUtf8(e.what());
        }
        QVERIFY(shown);
        QCOMPARE(said, error);
        QCOMPARE(port.Open(), error.isEmpty());
        // Checked after failures too: a held COM3 does not open, yet its number stays 3, whereas
        // Cancel leaves 0.
        QCOMPARE(int(port.ComNumber()), comNumber);

        // A chosen number stays for the run: the next opening does not ask again.
        if (comNumber != 0) {
            port.SetOpen(false);
            shown = false;
            // Should the dialog appear again, it is rejected, so that the test fails on `shown`
            // instead of hanging in SetOpen.
            const auto poller =
                WhenModalShown<TComSelectForm>([&](TComSelectForm* form) { shown = true; form->reject(); }, 300);
            // The held COM3 may throw again here; only whether the dialog was shown matters.
            try {
                port.SetOpen(true);
            } catch (const std::exception&) {
            }
            // Waits until the watcher is gone, since it could still set `shown` before then.
            QTRY_VERIFY(poller.isNull());
            QVERIFY(!shown);
        }
    }

    void okOnAnEmptyList()
    {
        TPortTable none;
        // The only port in the table has no device, which leaves the dialog without a single row.
        none.Set(1, QStringLiteral("/dev/ttyBelvoranMissing"));
        TApdComPort port;
        port.SetPortTable(none);
        port.SetPortChooser(&TComSelectForm::ChoosePort);
        WhenModalShown<TComSelectForm>([](TComSelectForm* form) {
            QCOMPARE(form->PortsComboBox->count(), 0);
            form->OkBtn->click();
        });
        // OK with nothing to select ends as an opening without a port: the exception is thrown and
        // the number stays 0.
        QVERIFY_THROWS_EXCEPTION(ENoPortSelected, port.SetOpen(true));
        QCOMPARE(int(port.ComNumber()), 0);
        QVERIFY(!port.Open());
    }
};

QTEST_MAIN(TestComSelect)
#include "tst_comselect.moc"
