#pragma once

// The units a station has flashed, apart from watching ports and drawing: which unit an
// update belongs to, how many attempts each unit took and how its latest one ended. A
// unit is its slot and its device. An update in a slot whose last unit did not end OK
// is that unit tried again when it is the same device (the adapter's serial number, or
// the device itself where the adapter has none), or when that unit went away in the
// middle of its update (it is plugged back); otherwise it is a new unit. A unit whose
// update was stopped by the station (Ctrl-C) counts as interrupted.
//
// Begin and End are the two moments of a unit that others (a record of the units) follow.

#include "flash/JsonReport.h"

#include <QString>
#include <vector>

struct TLedgerUnit {
    QString Slot;
    TDeviceIdentity Device; // as its latest attempt found it
    TDeviceReport Last;     // its latest ended attempt; Attempts == 0 before the first ends
    int Attempts = 0;       // ended attempts
    bool Running = false;
    bool Lost = false; // its latest attempt ended with the device gone (unplugged)

    bool Ended() const { return Attempts > 0; }
};

class TUnitLedger {
public:
    // An update begins in `slot` on `device`. `fresh`: it is a new unit whatever came
    // before in that slot (a fixture's next board, which comes through the same adapter).
    // Returns the unit's number, for End.
    int Begin(const QString& slot, const TDeviceIdentity& device, bool fresh = false);
    // The unit that Begin with the same arguments would go on with (an earlier one tried
    // again), or none: a new unit.
    const TLedgerUnit* Continued(const QString& slot, const TDeviceIdentity& device, bool fresh = false) const;
    // The unit's update ended with `report`; `lost`: the device went away during it.
    void End(int unit, const TDeviceReport& report, bool lost);

    const std::vector<TLedgerUnit>& Units() const { return FUnits; }
    // The latest report of every unit that has ended an attempt, in the order they began.
    std::vector<TDeviceReport> Reports() const;
    int Attempts() const { return FAttempts; }
    // "totals: 8 units: 6 OK, 1 device lost, 1 interrupted; 9 attempts"
    QString Totals() const;

    // What tells one device from the next in a slot: the adapter's own serial number where
    // it has one, else the device.
    static QString DeviceKey(const TDeviceIdentity& device);

private:
    int ContinuedIndex(const QString& slot, const TDeviceIdentity& device, bool fresh) const;

    std::vector<TLedgerUnit> FUnits;
    int FAttempts = 0;
};
