/*
 * Turns device results into the program's exit status: Of() maps one result, and OfRun() folds a
 * whole run into one number through it.
 */
#include "flash/ExitStatus.h"

namespace ExitStatus {

int Of(const TDeviceResult& result)
{
    switch (result.Kind) {
    case TDeviceResult::TKind::PortNotOpened:
        return PortNotOpened;
    case TDeviceResult::TKind::Error:
    case TDeviceResult::TKind::NoNumber: // nothing was sent; the record or its numbers said no
        return InternalError;
    case TDeviceResult::TKind::FileRefused:
        return FileRefused;
    case TDeviceResult::TKind::Ended:
        break;
    }
    // Reached only for Ended: the other kinds have returned, so an outcome left at its default is
    // not read for them.
    switch (result.Outcome) {
    case TUpdateOutcome::ChecksumOk:
        return Success;
    case TUpdateOutcome::NoContact:
        return NoContact;
    case TUpdateOutcome::BlockNotAcknowledged:
        return BlockNotAcknowledged;
    case TUpdateOutcome::ChecksumWrong:
    case TUpdateOutcome::ChecksumMissing:
        return ChecksumBad;
    case TUpdateOutcome::DeviceLost:
        return DeviceLost;
    case TUpdateOutcome::Cancelled:
        return Interrupted;
    }
    return InternalError;
}

int OfRun(const std::vector<TDeviceResult>& results, bool interrupted)
{
    if (interrupted)
        return Interrupted;
    // Holds the failure seen so far; successes do not change it. Statuses 0, 5, 0, 5 give 5, while
    // 5 then 9 returns MixedFailures at the 9. An empty list gives Success.
    int status = Success;
    for (const TDeviceResult& result : results) {
        const int device = Of(result);
        if (device == Success)
            continue;
        if (status != Success && status != device)
            return MixedFailures;
        status = device;
    }
    return status;
}

} // namespace ExitStatus
