/*
 * Builds the QSerialPort line, still closed until Open() is called.
 */
#include "ComPort/LocalLine.h"

#include "ComPort/LocalSerialLine.h"

std::unique_ptr<TSerialLine> MakeLocalSerialLine(const QString& devicePath)
{
    return std::make_unique<TLocalSerialLine>(devicePath);
}
