#pragma once

// What the user does after an update that did not end with "Prüfsumme OK": one table
// for every view of the window and of the command line, so that the terminal, the log,
// the summary, the reports, the station and the window's boxes all say the same step.
// Each view shows the step where it shows the failure; the texts live here alone.

#include "UpdateEngine/UpdateOutcome.h"

#include <QString>

struct TPortHolder;

namespace NextSteps {

// After an update that ran and ended this way. `blocksSent`: how many blocks went out
// (a device that got some waits in the update and takes the next handshake as image
// data, so it needs a reset). Empty for "Prüfsumme OK" and for an update stopped before
// its first block.
QString AfterOutcome(TUpdateOutcome outcome, int blocksSent);

// The connection to a network serial server went away during the update: not the
// device, which may still wait in the update (blocksSent > 0) and then needs a reset.
QString AfterConnectionLost(int blocksSent);

// A device still in an earlier update (it takes the handshake for image data).
QString InEarlierUpdate();

// Another program holds the port: "close cat (PID 4711), or choose another port".
QString PortHeld(const TPortHolder& holder);

// The port's device is not there.
QString PortMissing();

// The port failed while the update used it, in a way the update does not expect.
QString PortFailed();

// Data of the file lies where the device never receives it (below 0x0200: code linked
// at the compiler's default address; above 0xF6FF).
QString DataOutsideSentRange(bool below);

} // namespace NextSteps
