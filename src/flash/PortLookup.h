#pragma once

// The command line's words for the port list and for a PORT argument; the list and the
// resolving are the port layer's (the same table and tests as Select Port).

#include "AdPort/SerialPortList.h"

#include <QString>
#include <vector>

// The listing as text, one port a line under a heading.
QString PortListing(const std::vector<TSerialPortRecord>& ports);

// The device path that PORT names, or an empty string with `problem` set when PORT is
// not a port this program takes (COMn beyond the table). For a device that does not
// exist, the path tried, with `missing` set.
QString ResolvePort(const QString& port, QString& problem, bool& missing);
