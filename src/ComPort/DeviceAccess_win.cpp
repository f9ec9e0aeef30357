#include "ComPort/DeviceAccess.h"

// A Windows port has no owner, group or mode of its own: nothing to look at or join.
TDeviceAccess DeviceAccess(const QString&) { return {}; }

QString TDeviceAccess::Advice() const { return QString(); }
