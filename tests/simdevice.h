#pragma once

// The simulated Belvoran device for a test: on Linux the test runs it on a
// pseudo-terminal of its own (simdevice_unix.h); under Wine it asks the device service,
// a Linux program beside Wine, to run it on the COM port mapped for the tests
// (simdevice_wine.h).

#ifdef _WIN32
#include "simdevice_wine.h"
#else
#include "simdevice_unix.h"
#endif
