// Belvoran Update: puts new firmware from an Intel HEX file into a Belvoran device.

#include "mainfrm/errorbox.h"
#include "mainfrm/mainfrm.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/program32.png")));
    try {
        TForm1 Form1;
        Form1.show();
        QApplication::exec();
    } catch (...) {
        ErrorBox::ShowCurrentException(nullptr);
    }
    return 0;
}
