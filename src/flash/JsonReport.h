#pragma once

// --json: one report per device, as one JSON object on a line of its own (JSON Lines),
// written the moment that device's update ends.

#include "DeviceResult.h"

#include <QByteArray>
#include <QString>

struct TDeviceIdentity {
    QString Port;       // as given on the command line
    QString DevicePath; // the device that was opened
    QString File;       // the HEX file
};

class THexFileToInt;

// `image` is the loaded file: its data outside the sent range is reported as not_sent.
QByteArray JsonReport(const TDeviceIdentity& device, const TDeviceResult& result, const THexFileToInt& image);
