#pragma once

// Moved below the command line, to the record of the units.
#include "ProductionRecord/DeviceIdentity.h"
