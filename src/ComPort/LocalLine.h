#pragma once

// The line to a serial device of this machine, of the platform's kind: QSerialPort with
// its lock file on Linux, the system's communications functions on Windows.

#include "ComPort/SerialLine.h"

#include <memory>

std::unique_ptr<TSerialLine> MakeLocalSerialLine(const QString& devicePath);
