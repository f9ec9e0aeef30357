#pragma once

// --json and --log: one report per device, as one JSON object on a line of its own (JSON
// Lines), written the moment that device's update ends.

#include "flash/DeviceResult.h"
#include "flash/DeviceIdentity.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

class THexFileToInt;

// What is the same for every device of a run.
struct TRunFacts {
    QString File;       // the HEX file as given
    QString FileSha256; // of the bytes that were loaded and are sent; empty for a refused file
    QString Version;    // the program's
    const THexFileToInt* Image = nullptr; // the loaded file (its data outside the sent range is not_sent); null when refused
};

struct TDeviceReport {
    TDeviceIdentity Device;
    TDeviceResult Result;
    QDateTime Started; // when this device's update began
};

QByteArray JsonReport(const TRunFacts& run, const TDeviceReport& report);
