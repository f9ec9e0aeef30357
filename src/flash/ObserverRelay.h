#pragma once

// Carries what an engine tells its observer from the device's thread to the main thread,
// where all output is written: the engine's side emits one signal per event, and a queued
// connection replays it there on the real observer.

#include "UpdateEngine/UpdateObserver.h"

#include <QMetaType>
#include <QObject>

struct TObserverEvent {
    enum class TKind {
        ContactMade,
        NoContact,
        TransferStarted,
        BlockAcknowledged,
        BlockNotAcknowledged,
        SumComputed,
        ChecksumMatched,
        ChecksumWrong,
        ChecksumMissing,
        Cancelled,
    };
    TKind Kind = TKind::ContactMade;
    int Value = 0;  // the block, the sum or the received byte
    int Blocks = 0; // blocks acknowledged, with BlockAcknowledged

    // Calls the observer's function for this event.
    void DeliverTo(TUpdateObserver& observer) const;
};

Q_DECLARE_METATYPE(TObserverEvent)

class TObserverRelay : public QObject, public TUpdateObserver {
    Q_OBJECT
public:
    using QObject::QObject;

    void ContactMade() override { Emit({TObserverEvent::TKind::ContactMade}); }
    void NoContact() override { Emit({TObserverEvent::TKind::NoContact}); }
    void TransferStarted() override { Emit({TObserverEvent::TKind::TransferStarted}); }
    void BlockAcknowledged(int nextBlock, int blocksDone) override
    {
        Emit({TObserverEvent::TKind::BlockAcknowledged, nextBlock, blocksDone});
    }
    void BlockNotAcknowledged(int nextBlock) override { Emit({TObserverEvent::TKind::BlockNotAcknowledged, nextBlock}); }
    void SumComputed(int sum) override { Emit({TObserverEvent::TKind::SumComputed, sum}); }
    void ChecksumMatched() override { Emit({TObserverEvent::TKind::ChecksumMatched}); }
    void ChecksumWrong(int receivedByte) override { Emit({TObserverEvent::TKind::ChecksumWrong, receivedByte}); }
    void ChecksumMissing() override { Emit({TObserverEvent::TKind::ChecksumMissing}); }
    void Cancelled() override { Emit({TObserverEvent::TKind::Cancelled}); }

signals:
    void Happened(const TObserverEvent& event);

private:
    void Emit(const TObserverEvent& event) { emit Happened(event); }
};
