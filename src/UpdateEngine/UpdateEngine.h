#pragma once

// One update of a Belvoran device: open the port, shake hands, send the start command and
// the image 0x0200–0xF6FF in acknowledged blocks, and take the device's checksum. No
// widgets: the window and the command line are its front ends, and each hears of the
// update through its own observer.
//
// All of it runs on the thread that owns the port, in nested event loops: while a wait
// runs, that thread's other events are processed.

#include "UpdateObserver.h"
#include "UpdateOutcome.h"

#include <QtGlobal>

class TApdComPort;
class THexFileToInt;

class TUpdateEngine {
public:
    TUpdateEngine(TApdComPort& port, const THexFileToInt& image, TUpdateObserver& observer);

    // Opens the port (an exception of the port's if it cannot be opened) and shakes hands.
    // True when the device answered. A device that goes away ends the handshake at once.
    bool Connect();

    // Sends the start command and the image, and takes the checksum. Only after Connect()
    // returned true.
    TUpdateOutcome SendImage();

    // Connect() and, when the device answered, SendImage().
    TUpdateOutcome Run();

    // The handshake gives up after `ms` milliseconds of the port's clock even when tries
    // are left; below 0 (the default) only the tries count (1000, about 110 s).
    void SetHandshakeLimitMs(qint64 ms) { HandshakeLimitMs = ms; }

    // Ends the running update at once: no byte is sent after this. Call on the port's thread.
    void Cancel();

    // Where the last step ended, and how far it came.
    TUpdateOutcome Outcome() const { return FOutcome; }
    int BlocksAcknowledged() const { return FBlocksAcknowledged; }
    int BlocksSent() const { return FBlocksSent; } // blocks put on the line, of the 490
    int Sum() const { return FSum; } // -1 until the whole image is queued
    int ReceivedChecksum() const { return FReceivedChecksum; } // the device's byte; -1 before it came

private:
    bool Cancelled();
    TUpdateOutcome Lost(TUpdateOutcome instead, int nextBlock);
    TUpdateOutcome End(TUpdateOutcome outcome);

    TApdComPort& Port;
    const THexFileToInt& Image;
    TUpdateObserver& Observer;
    TUpdateOutcome FOutcome = TUpdateOutcome::NoContact;
    int FBlocksAcknowledged = 0;
    int FBlocksSent = 0;
    int FSum = -1;
    int FReceivedChecksum = -1;
    qint64 HandshakeLimitMs = -1;
};
