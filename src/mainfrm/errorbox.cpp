#include "mainfrm/errorbox.h"

#include "ComPort/NameBytes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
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

void Show(QWidget* parent, const QString& message)
{
    // A name the message quotes (a file's, a port's) shows its control characters escaped:
    // a line end in a file name cannot make the box read like another message.
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(QCoreApplication::applicationFilePath()),
                    BoxText(Printable(message)), QMessageBox::Ok, parent);
    box.setWindowModality(Qt::ApplicationModal);
    // Messages carry file names and paths, which may look like markup: show them as they are.
    box.setTextFormat(Qt::PlainText);
    if (Inspector())
        Inspector()(box);
    else
        box.exec();
}

void ShowCurrentException(QWidget* parent) { Show(parent, MessageOf(std::current_exception())); }

void SetInspector(std::function<void(QMessageBox&)> inspect) { Inspector() = std::move(inspect); }

} // namespace ErrorBox
