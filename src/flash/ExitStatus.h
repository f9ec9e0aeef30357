#pragma once

// The exit statuses of belvoran-flash, and how the statuses of several devices make the
// program's one status. Scripts on a production line branch on these numbers: keep them.

#include "flash/DeviceResult.h"

#include <vector>

namespace ExitStatus {

constexpr int Success = 0;              // every device ended with "Prüfsumme OK"
constexpr int InternalError = 1;        // something the program did not expect
constexpr int Usage = 2;                // bad command line, or no --port given
constexpr int FileRefused = 3;          // the HEX file is unreadable or not a clean image
constexpr int PortNotOpened = 4;        // the port is missing, busy or not permitted
constexpr int NoContact = 5;            // the device did not answer the handshake
constexpr int BlockNotAcknowledged = 6; // a block went unacknowledged by a device still there
constexpr int ChecksumBad = 7;          // the device's checksum was wrong or did not come
constexpr int MixedFailures = 8;        // several devices failed, not all in the same way
constexpr int DeviceLost = 9;           // the device went away (unplugged, line hung up)
constexpr int Interrupted = 130;        // Ctrl-C, SIGTERM or SIGHUP stopped the run

// One device's status.
int Of(const TDeviceResult& result);

// The run's status: 0 when every device succeeded; the failing devices' status when they
// all failed in the same way; MixedFailures when they did not. An interrupted run is
// Interrupted whatever the devices did.
int OfRun(const std::vector<TDeviceResult>& results, bool interrupted);

} // namespace ExitStatus
