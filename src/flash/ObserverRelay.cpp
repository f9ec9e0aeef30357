/*
 * Turns a stored event back into the observer call it stands for: the kind picks the method, the
 * stored numbers become its arguments.
 */
#include "flash/ObserverRelay.h"

void TObserverEvent::DeliverTo(TUpdateObserver& observer) const
{
    switch (Kind) {
    case TKind::ContactMade:
        return observer.ContactMade();
    case TKind::NoContact:
        return observer.NoContact();
    case TKind::TransferStarted:
        return observer.TransferStarted();
    case TKind::BlockAcknowledged:
        // Value is the next block here, but the sum or received byte for checksum kinds; only this
        // kind reads Blocks.
        return observer.BlockAcknowledged(Value, Blocks);
    case TKind::BlockNotAcknowledged:
        return observer.BlockNotAcknowledged(Value);
    case TKind::SumComputed:
        return observer.SumComputed(Value);
    case TKind::ChecksumMatched:
        return observer.ChecksumMatched();
    case TKind::ChecksumWrong:
        return observer.ChecksumWrong(Value);
    case TKind::ChecksumMissing:
        return observer.ChecksumMissing();
    case TKind::Cancelled:
        return observer.Cancelled();
    }
}
