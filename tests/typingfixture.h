#pragma once

// A user at the keyboard of the virtual display: presses a button that opens the real
// "Open HexFile" dialog and, once the dialog has the keyboard, types a path through XTEST
// at 5 ms a key with Enter right after the last letter, as in a paste followed by Enter.

#include "modaldriver.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QtTest>

struct TypedIntoDialog {
    // The dialog was still open 15 s after the press (it did not take the Enter) and was
    // ended, so that the next use can start; `leftInField` is what its name field held.
    bool endedUnanswered = false;
    QString leftInField;
};

// Returns once the button's handler has returned and the typist has ended.
inline TypedIntoDialog TypeIntoFileDialog(QAbstractButton* opener, const QString& typed)
{
    TypedIntoDialog result;
    QProcess typist;
    QPointer<QFileDialog> shown;
    QPointer<QTimer> poller = WhenModalShown<QFileDialog>([&](QFileDialog* dialog) {
        shown = dialog;
        auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
        // Type once the dialog has the keyboard, as a user would.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->isActiveWindow() && edit->hasFocus(), 5000);
        typist.start("sh", {"-c", "xdotool type --delay 5 -- \"$1\" && xdotool key Return", "typist", typed});
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &deadline, [&] {
        if (shown && shown->isVisible()) {
            result.endedUnanswered = true;
            result.leftInField = shown->findChild<QLineEdit*>("fileNameEdit")->text();
            shown->reject();
        }
    });
    deadline.start(15000);
    opener->click();
    typist.waitForFinished(5000);
    delete poller;
    return result;
}
