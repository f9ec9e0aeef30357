#pragma once

// What the kernel's driver of a tty of this machine tells of the line: whether its bytes
// cross a wire at the set rate (a UART, a USB–UART bridge), and the adapter's low-latency
// setting, asked for while the line is open.

#include "ComPort/SerialLine.h"

#include <QString>

// The name of the driver behind the tty at devicePath ("ftdi_sio", "serial8250",
// "cdc_acm"), read from <sysfsRoot>/class/tty/<tty>/device/driver after the device path's
// symbolic links are resolved; empty for a tty with no such driver (a pseudo-terminal).
QString TtyDriverName(const QString& devicePath, const QString& sysfsRoot = QStringLiteral("/sys"));

// What a tty of this driver is: Physical for a UART or a USB–UART bridge, which carries
// no faster than its baud rate; Unpaced for anything else (CDC-ACM, modems, unknown).
TLineKind DriverLineKind(const QString& driverName);

// The kind of the local line at devicePath, from its driver; the environment variable
// BELVORAN_LINE_KIND ("physical" or "unpaced"), when set, decides instead (for test rigs).
TLineKind LocalLineKind(const QString& devicePath, const QString& sysfsRoot = QStringLiteral("/sys"));

// Asks the driver of the open tty `fd` for low latency (ASYNC_LOW_LATENCY: a USB adapter
// hands received bytes over at once instead of on its latency timer). True when the flag
// was set by this call, and must be taken back by EndLowLatency at closing; false when the
// driver does not offer it, refuses it, or had it on already (nothing was changed then).
bool AskLowLatency(int fd);
// Takes back what AskLowLatency set.
void EndLowLatency(int fd);
