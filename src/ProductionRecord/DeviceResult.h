#pragma once

// How the update of one device ended, as its thread hands it to the output.

#include "UpdateEngine/ExchangeRules.h"
#include "UpdateEngine/UpdateOutcome.h"

#include <QList>
#include <QMetaType>
#include <QString>

struct TDeviceResult {
    enum class TKind {
        Ended,         // the engine ran; Outcome says how it ended
        PortNotOpened, // opening the port failed; Message says why
        Error,         // the port failed in a way the update does not expect; Message
        FileRefused,   // the HEX file was refused before any port was opened; Message
        NoNumber,      // no serial number for the unit (run out, the record unreachable); Message
    };
    TKind Kind = TKind::Ended;
    TUpdateOutcome Outcome = TUpdateOutcome::Cancelled;
    QString Message; // also with Ended, when the outcome alone does not say what to do
    int BlocksAcknowledged = 0;
    int BlocksSent = 0;
    int Sum = -1;             // -1 until the whole image was queued
    int ReceivedChecksum = -1; // the device's checksum byte; -1 when none came
    // Everything the device sent after its last acknowledgement (a few bytes at most),
    // and why that was not its word that it got the image.
    QList<int> ChecksumBytes;
    TExchangeRules::TChecksumFault ChecksumFault = TExchangeRules::TChecksumFault::None;
    // The update failed because this computer did not watch the line while a block was
    // on its way (it was stopped, suspended or starved): for how long (ns), which block.
    qint64 UnwatchedNs = 0;
    int UnwatchedBlock = 0;
    // Why and where the line went away, when it did: the device or the URL, and what the
    // connection said ("rfc2217://station1:4001: the connection was dropped (...)").
    QString Loss;
    // What to do about a failure that did not come from the exchange (which program to
    // close for a held port, where the file's code belongs), from the table of next steps.
    QString Advice;
    bool OverNetwork = false; // the port is a network serial server's: what went away is the connection
    double Seconds = 0;

    // "checksum-ok", "no-contact", …, "device-lost", "file-refused", "port-not-opened", "error",
    // "no-number".
    QString OutcomeName() const;
    bool Ok() const { return Kind == TKind::Ended && Outcome == TUpdateOutcome::ChecksumOk; }
    // What happened, in a few words for a person: "Prüfsumme OK", "block 97 of 490 not
    // acknowledged (Sektor 101 FEHLER)", "Prüfsumme Fehler: the device sent 76, the sum is 75", …
    QString Verdict() const;
    // The verdict by the outcome alone.
    QString OutcomeVerdict() const;
    // What the user does next, for every failure (the one table of next steps): what to
    // check after no contact, that a device left in the update needs a reset, which
    // program to close for a held port, …; Advice where the failure set it. Empty when OK,
    // and where nothing the user does helps (a port refused for its permission says it
    // in its message).
    QString NextStep() const;
    // `text` with the next step after it ("…; reset the device …"), unless it says that
    // step already.
    QString WithNextStep(const QString& text) const;
    // As the summary's total counts it: "OK", "no contact", "checksum wrong", …
    QString Category() const;
};

Q_DECLARE_METATYPE(TDeviceResult)
