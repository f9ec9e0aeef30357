#pragma once

// How the update of one device ended, as its thread hands it to the output.

#include "UpdateEngine/UpdateOutcome.h"

#include <QMetaType>
#include <QString>

struct TDeviceResult {
    enum class TKind {
        Ended,         // the engine ran; Outcome says how it ended
        PortNotOpened, // opening the port failed; Message says why
        Error,         // the port failed in a way the update does not expect; Message
    };
    TKind Kind = TKind::Ended;
    TUpdateOutcome Outcome = TUpdateOutcome::Cancelled;
    QString Message; // also with Ended, when the outcome alone does not say what to do
    int BlocksAcknowledged = 0;
    int Sum = -1; // -1 until the whole image was queued
    double Seconds = 0;

    // "checksum-ok", "no-contact", …, "port-not-opened", "error".
    QString OutcomeName() const;
};

Q_DECLARE_METATYPE(TDeviceResult)
