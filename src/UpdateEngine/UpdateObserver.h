#pragma once

// What an update tells its front end as it goes. The engine makes no words: each front
// end turns these events into its own (the window's German log, progress lines, JSON).

#include "UpdateEngine/UpdateOutcome.h"

class TUpdateObserver {
public:
    virtual ~TUpdateObserver() = default;

    // The handshake: the device answered, or the last try went unanswered.
    virtual void ContactMade() {}
    virtual void NoContact() {}
    // The start command went out; the image follows.
    virtual void TransferStarted() {}
    // The device acknowledged the block before `nextBlock` (5 … 493), and `nextBlock` is on
    // the line now: what a front end does here does not keep the device waiting.
    // `blocksDone` of the 490 blocks are acknowledged.
    virtual void BlockAcknowledged(int nextBlock, int blocksDone) { (void)nextBlock, (void)blocksDone; }
    // The block before `nextBlock` got no acknowledgement in time, the device went away,
    // or it answered out of turn (a second acknowledgement, an answer before it could
    // have the block).
    virtual void BlockNotAcknowledged(int nextBlock) { (void)nextBlock; }
    // The whole image is queued; `sum` is the 8-bit sum of its bytes.
    virtual void SumComputed(int sum) { (void)sum; }
    // The device's checksum: equal to the sum, another byte, or nothing in time.
    virtual void ChecksumMatched() {}
    virtual void ChecksumWrong(int receivedByte) { (void)receivedByte; }
    virtual void ChecksumMissing() {}
    // The device went away (unplugged, line hung up) where the exchange would otherwise
    // have ended with `instead` (NoContact, BlockNotAcknowledged before `nextBlock`, or
    // ChecksumMissing). A front end that does not tell the two apart, such as the
    // window's log, gets the event it always got.
    virtual void DeviceLost(TUpdateOutcome instead, int nextBlock)
    {
        switch (instead) {
        case TUpdateOutcome::NoContact:
            return NoContact();
        case TUpdateOutcome::BlockNotAcknowledged:
            return BlockNotAcknowledged(nextBlock);
        default:
            return ChecksumMissing();
        }
    }
    // The update was stopped from outside (window closed, program ending); nothing more
    // was sent after that.
    virtual void Cancelled() {}
};
