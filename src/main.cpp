// Belvoran Update: puts new firmware from an Intel HEX file into a Belvoran device.

#include "mainfrm/errorbox.h"
#include "mainfrm/mainfrm.h"
#include "TerminationSignals/TerminationSignals.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/program32.png")));
    try {
        TForm1 Form1;
        // A termination signal ends the program as closing the window does: the running
        // update stops sending at once, every dialog and wait ends, and the window's
        // destruction closes the port (line settings restored, lock file removed).
        TTerminationSignals terminationSignals;
        QObject::connect(&terminationSignals, &TTerminationSignals::Received, &Form1, [&Form1] {
            Form1.close();
            QCoreApplication::exit(0);
        });
        Form1.show();
        QApplication::exec();
    } catch (...) {
        ErrorBox::ShowCurrentException(nullptr);
    }
    return 0;
}
