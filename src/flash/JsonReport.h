#pragma once

// --json and --log: one report per device, as one JSON object on a line of its own (JSON
// Lines), written the moment that device's update ends.

#include "ProductionRecord/UnitReport.h"

#include <QByteArray>

QByteArray JsonReport(const TRunFacts& run, const TDeviceReport& report);
