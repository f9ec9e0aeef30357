#pragma once

// The one place that shows a failure to the user: a modal box with the message as plain
// text, the application's title as caption, the critical icon and one OK button.

#include <QString>
#include <exception>
#include <functional>

class QMessageBox;
class QWidget;

namespace ErrorBox {

// The program file's name without its folder, cut before its first ".", first letter
// upper case and the rest lower case: "belvoran-update" gives "Belvoran-update".
QString ApplicationTitle(const QString& programPath);

// The message with "." added when its last character sorts after ".".
QString BoxText(const QString& message);

// What a caught exception says.
QString MessageOf(const std::exception_ptr& error);

void Show(QWidget* parent, const QString& message);
// Shows the exception being handled; call only inside a catch block.
void ShowCurrentException(QWidget* parent);

// For tests: every box is handed to `inspect` instead of being run; empty restores.
void SetInspector(std::function<void(QMessageBox&)> inspect);

} // namespace ErrorBox
