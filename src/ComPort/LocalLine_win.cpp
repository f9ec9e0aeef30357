/*
 * Builds the Windows line to a local device for the caller.
 */
#include "ComPort/LocalLine.h"

#include "ComPort/WinSerialLine.h"

std::unique_ptr<TSerialLine> MakeLocalSerialLine(const QString& devicePath)
{
    return std::make_unique<TWinSerialLine>(devicePath);
}
