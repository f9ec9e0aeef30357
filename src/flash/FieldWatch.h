#pragma once

// Tells, on the main thread, when the block holding a unit's serial number has gone to
// the line, and passes every event on to the view's observer unchanged. From then on the
// number is the unit's for good; the record is told at once, so that a program killed
// after it leaves a record that says so.

#include "UpdateEngine/Protocol.h"
#include "UpdateEngine/UpdateObserver.h"

#include <functional>

class TFieldWatch : public TUpdateObserver {
public:
    // fieldBlock: the block (4 … 493) that holds the number's first byte.
    TFieldWatch(TUpdateObserver& target, int fieldBlock, std::function<void()> onLine)
        : Target(target), FieldBlock(fieldBlock), OnLine(std::move(onLine))
    {
    }

    void ContactMade() override { Target.ContactMade(); }
    void NoContact() override { Target.NoContact(); }
    // The first block follows the start command at once: told before it goes.
    void TransferStarted() override
    {
        if (FieldBlock == BelvoranProtocol::FirstBlock)
            Tell();
        Target.TransferStarted();
    }
    void BlockAcknowledged(int nextBlock, int blocksDone) override
    {
        if (nextBlock >= FieldBlock)
            Tell();
        Target.BlockAcknowledged(nextBlock, blocksDone);
    }
    void BlockNotAcknowledged(int nextBlock) override { Target.BlockNotAcknowledged(nextBlock); }
    void SumComputed(int sum) override { Target.SumComputed(sum); }
    void ChecksumMatched() override { Target.ChecksumMatched(); }
    void ChecksumWrong(int receivedByte) override { Target.ChecksumWrong(receivedByte); }
    void ChecksumMissing() override { Target.ChecksumMissing(); }
    void DeviceLost(TUpdateOutcome instead, int nextBlock) override { Target.DeviceLost(instead, nextBlock); }
    void Cancelled() override { Target.Cancelled(); }

private:
    void Tell()
    {
        if (Told)
            return;
        Told = true;
        OnLine();
    }

    TUpdateObserver& Target;
    int FieldBlock;
    std::function<void()> OnLine;
    bool Told = false;
};
