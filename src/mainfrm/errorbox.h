#pragma once

// The one place that shows a failure to the user: a modal box with the message as plain
// text and what to do below it, the application's title as caption, the critical icon
// and one OK button; and the one question the window asks before it sends.

#include <QString>
#include <exception>
#include <functional>
#include <stdexcept>

class QMessageBox;
class QWidget;

namespace ErrorBox {

// A failure that the window tells in its own words (the port of the settings, named with
// its file), keeping the next step of the failure it rewords.
class EReworded : public std::runtime_error {
public:
    EReworded(const QString& message, QString nextStep)
        : std::runtime_error(message.toStdString()), NextStep(std::move(nextStep))
    {
    }
    QString NextStep;
};

// The program file's name without its folder, cut before its first ".", first letter
// upper case and the rest lower case: "belvoran-update" gives "Belvoran-update".
QString ApplicationTitle(const QString& programPath);

// The message with "." added when its last character sorts after ".".
QString BoxText(const QString& message);

// What a caught exception says.
QString MessageOf(const std::exception_ptr& error);

// What the user does about a caught exception, from the table of next steps (which
// program to close for a held port, …); empty where its message says it or nothing helps.
QString NextStepOf(const std::exception_ptr& error);

// `nextStep`, when there is one, stands below the message (the box's informative text).
void Show(QWidget* parent, const QString& message, const QString& nextStep = {});
// Shows the exception being handled, with its next step; call only inside a catch block.
void ShowCurrentException(QWidget* parent);

// Asks before the window does something the user may not want: `question` (the window's
// own text, shown as it is, line ends included) with a warning icon and two buttons, `acceptText` and Cancel (the default, and Escape).
// True when the user chose `acceptText`. Goes through the inspector, too: a box it
// left unanswered counts as Cancel.
bool Confirm(QWidget* parent, const QString& question, const QString& acceptText);

// For tests: every box is handed to `inspect` instead of being run; empty restores.
void SetInspector(std::function<void(QMessageBox&)> inspect);

} // namespace ErrorBox
