#pragma once

// The command line's words for the port list and for a PORT argument; the list and the
// resolving are the port layer's (the same table and tests as Select Port).

#include "ComPort/SerialPortList.h"

#include <QString>
#include <vector>

// The listing as text, one port a line under a heading.
QString PortListing(const std::vector<TSerialPortRecord>& ports);

// The device path that PORT names (a network port's URL as given), or an empty string
// with `problem` set when PORT is not a port this program takes (COMn beyond the table,
// a bare name, the program's own terminal or standard streams, a URL that is not
// rfc2217://HOST:PORT or socket://HOST:PORT). A device that does not exist is returned as
// the path tried, with `missing` set. `identity` is the same for every name of one device.
QString ResolvePort(const QString& port, QString& problem, QString& identity, bool* missing = nullptr);
