// Opens the serial device given as argument the way the tool does and prints what
// happened, so a test can try it as another user or as a second program.

#include "AdPort/TApdComPort.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    TApdComPort port;
    TPortTable table;
    table.Set(1, QString::fromLocal8Bit(argv[1]));
    port.SetPortTable(table);
    port.SetComNumber(1);
    try {
        port.SetOpen(true);
        std::puts("opened");
    } catch (const std::exception& e) {
        std::puts(e.what());
    }
    return 0;
}
