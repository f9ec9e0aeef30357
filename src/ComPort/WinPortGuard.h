#pragma once

// The guard that keeps this product's programs from sharing a port on Windows, and under
// Wine, which (unlike Windows) lets a second program open a COM port that one has open:
// a named mutex per port in the user's local namespace, owned while the port is open,
// and beside it a small named record of who owns it (its PID and program).

#include "ComPort/SerialLock.h"

#include <QString>
#include <memory>

// Takes the port's guard for this thread: what keeps it (released when the last copy
// goes, on the thread that took it); null when another of our programs (or another port
// object of ours on another thread) owns it, with `holder` filled as far as it is known.
std::shared_ptr<void> TakeWinPortGuard(const QString& devicePath, TPortHolder& holder);

// Whether a program of ours has the port's guard now, and who (as far as known); takes
// nothing, and keeps no opening from taking it.
bool WinPortGuardHeld(const QString& devicePath, TPortHolder* holder = nullptr);
