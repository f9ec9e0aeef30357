#include "mainfrm/errorbox.h"

#include "ComPort/ComPortErrors.h"
#include "ComPort/NameBytes.h"
#include "UpdateEngine/NextSteps.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <new>
#include <stdexcept>

namespace ErrorBox {

namespace {
std::function<void(QMessageBox&)>& Inspector()
{
    static std::function<void(QMessageBox&)> inspector;
    return inspector;
}
} // namespace

QString ApplicationTitle(const QString& programPath)
{
    const QString name = QFileInfo(programPath).fileName().section(QLatin1Char('.'), 0, 0);
    if (name.isEmpty())
        return name;
    return name.left(1).toUpper() + name.mid(1).toLower();
}

QString BoxText(const QString& message)
{
    if (!message.isEmpty() && message.back() > QLatin1Char('.'))
        return message + QLatin1Char('.');
    return message;
}

QString MessageOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return QStringLiteral("Out of memory");
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

QString NextStepOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const EReworded& reworded) {
        return reworded.NextStep;
    } catch (const EAlreadyOpen& held) {
        return NextSteps::PortHeld(held.Holder);
    } catch (const EBadId&) {
        return NextSteps::PortMissing();
    } catch (...) {
        return {}; // its message says what to do, or nothing the user does helps
    }
}

void Show(QWidget* parent, const QString& message, const QString& nextStep)
{
    // A name the message quotes (a file's, a port's) shows its control characters escaped:
    // a line end in a file name cannot make the box read like another message.
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(QCoreApplication::applicationFilePath()),
                    BoxText(Printable(message)), QMessageBox::Ok, parent);
    box.setWindowModality(Qt::ApplicationModal);
    // Messages carry file names and paths, which may look like markup: show them as they are.
    box.setTextFormat(Qt::PlainText);
    if (!nextStep.isEmpty()) // plain text too: Qt takes it for markup when it looks like some
        box.setInformativeText(Qt::convertFromPlainText(BoxText(Printable(nextStep.left(1).toUpper() + nextStep.mid(1)))));
    if (Inspector())
        Inspector()(box);
    else
        box.exec();
}

void ShowCurrentException(QWidget* parent)
{
    const std::exception_ptr error = std::current_exception();
    Show(parent, MessageOf(error), NextStepOf(error));
}

bool Confirm(QWidget* parent, const QString& question, const QString& acceptText)
{
    // The question is the window's own text, in lines: its line ends stay.
    QMessageBox box(QMessageBox::Warning, ApplicationTitle(QCoreApplication::applicationFilePath()), question,
                    QMessageBox::Cancel, parent);
    box.setWindowModality(Qt::ApplicationModal);
    box.setTextFormat(Qt::PlainText);
    QPushButton* accept = box.addButton(acceptText, QMessageBox::AcceptRole);
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    if (Inspector())
        Inspector()(box);
    else
        box.exec();
    return box.clickedButton() == accept;
}

void SetInspector(std::function<void(QMessageBox&)> inspect) { Inspector() = std::move(inspect); }

} // namespace ErrorBox
