/*
 * Keeps the units in the order they began and decides whether an update goes on with an earlier
 * one. Begin and Continued both ask ContinuedIndex, so a look ahead and the real start agree as
 * long as the ledger has not changed in between. Begin returns an index into FUnits, which End
 * takes to store the report; units are only appended, so that index stays good.
 */
#include "flash/UnitLedger.h"

#include "flash/Summary.h"

QString TUnitLedger::DeviceKey(const TDeviceIdentity& device)
{
    if (!device.SerialNumber.isEmpty())
        return device.VidPid + QLatin1Char(' ') + device.SerialNumber;
    return device.DevicePath;
}

int TUnitLedger::ContinuedIndex(const QString& slot, const TDeviceIdentity& device, bool fresh) const
{
    // The slot's last unit, when it has ended an attempt.
    int last = -1;
    // Searches from the newest unit back and stops at the first match, so only the slot's latest
    // unit can be continued.
    for (int i = int(FUnits.size()) - 1; i >= 0 && last < 0; --i)
        if (FUnits[std::size_t(i)].Slot == slot)
            last = i;
    if (fresh || last < 0)
        return -1;
    const TLedgerUnit& unit = FUnits[std::size_t(last)];
    // A unit still running, or whose last report was OK, is not continued: the same device then
    // begins a new unit.
    const bool again = unit.Ended() && !unit.Running && !unit.Last.Result.Ok();
    // Two adapters with serial numbers of their own that differ are two units, also
    // after one went away; without them, one lost in its update is the one plugged back.
    const bool otherAdapter = !unit.Device.SerialNumber.isEmpty() && !device.SerialNumber.isEmpty() &&
                              DeviceKey(unit.Device) != DeviceKey(device);
    if (again && !otherAdapter && (unit.Lost || DeviceKey(unit.Device) == DeviceKey(device)))
        return last;
    return -1;
}

const TLedgerUnit* TUnitLedger::Continued(const QString& slot, const TDeviceIdentity& device, bool fresh) const
{
    const int index = ContinuedIndex(slot, device, fresh);
    // The pointer goes into the vector, so a later Begin that adds a unit can invalidate it.
    return index < 0 ? nullptr : &FUnits[std::size_t(index)];
}

int TUnitLedger::Begin(const QString& slot, const TDeviceIdentity& device, bool fresh)
{
    const int continued = ContinuedIndex(slot, device, fresh);
    if (continued >= 0) {
        TLedgerUnit& unit = FUnits[std::size_t(continued)];
        unit.Device = device;
        unit.Running = true;
        return continued;
    }
    TLedgerUnit unit;
    unit.Slot = slot;
    unit.Device = device;
    unit.Running = true;
    FUnits.push_back(unit);
    return int(FUnits.size()) - 1;
}

void TUnitLedger::End(int number, const TDeviceReport& report, bool lost)
{
    TLedgerUnit& unit = FUnits.at(std::size_t(number));
    unit.Last = report;
    unit.Running = false;
    unit.Lost = lost;
    // A unit that fails once and then ends OK has 2 attempts here and adds 2 to FAttempts, but
    // gives Reports only its second report.
    ++unit.Attempts;
    ++FAttempts;
}

std::vector<TDeviceReport> TUnitLedger::Reports() const
{
    std::vector<TDeviceReport> reports;
    for (const TLedgerUnit& unit : FUnits)
        if (unit.Ended())
            reports.push_back(unit.Last);
    return reports;
}

QString TUnitLedger::Totals() const
{
    return QStringLiteral("totals: %1; %2 attempt%3")
        .arg(TotalsLine(Reports(), QStringLiteral("unit")))
        .arg(FAttempts)
        .arg(FAttempts == 1 ? "" : "s");
}
