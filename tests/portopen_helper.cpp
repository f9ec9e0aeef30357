// Opens the serial device given as argument the way the tool does and prints what
// happened, so a test can try it as another user or as a second program. With --hold
// it keeps the port open until its input ends.

#include "ComPort/TApdComPort.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const bool hold = argc == 3 && std::strcmp(argv[1], "--hold") == 0;
    if (argc != 2 && !hold)
        return 2;
    TApdComPort port;
    port.SetDevice(QString::fromLocal8Bit(argv[argc - 1]));
    try {
        port.SetOpen(true);
        std::puts("opened");
    } catch (const std::exception& e) {
        std::puts(e.what());
    }
    std::fflush(stdout);
    if (hold)
        while (std::getchar() != EOF) {
        }
    return 0;
}
