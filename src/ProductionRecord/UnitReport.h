#pragma once

// What a run reports of each unit it flashed: which device, how its update ended, when it
// began, and the unit's own number (its serial number in the image), when it has one.

#include "ProductionRecord/DeviceIdentity.h"
#include "ProductionRecord/DeviceResult.h"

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
    int Attempt = 1; // of this unit with its number (Device.UnitNumber), when it has one
};
