#pragma once

// One update of a Belvoran device: open the port, shake hands, send the start command and
// the image 0x0200–0xF6FF in acknowledged blocks, and take the device's checksum. No
// widgets: the window and the command line are its front ends, and each hears of the
// update through its own observer.
//
// All of it runs on the thread that owns the port, in nested event loops: while a wait
// runs, that thread's other events are processed.

#include "UpdateEngine/ExchangeRules.h"
#include "UpdateEngine/UpdateObserver.h"
#include "UpdateEngine/UpdateOutcome.h"

#include <QtGlobal>
#include <QByteArray>
#include <vector>

class TApdComPort;
class THexFileToInt;

class TUpdateEngine {
public:
    TUpdateEngine(TApdComPort& port, const THexFileToInt& image, TUpdateObserver& observer);

    // Opens the port (an exception of the port's if it cannot be opened) and shakes hands.
    // True when the device answered and the line went quiet after its answer. A device
    // that goes away ends the handshake at once; so does one that is still in an earlier
    // update (InEarlierUpdate() then says so).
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
    // What the device sent after its last acknowledgement (the checksum and what came
    // with it), and why that was not its word that it got the image.
    const std::vector<quint8>& ChecksumBytes() const { return Rules.ChecksumBytes(); }
    TExchangeRules::TChecksumFault ChecksumFault() const { return Rules.ChecksumFault(FSum); }
    // The update failed because this computer did not watch the line when it mattered
    // (stopped, suspended, starved): for how long (ns; 0 if not), and the block then sent.
    qint64 UnwatchedNs() const { return FUnwatchedNs; }
    int UnwatchedBlock() const { return FUnwatchedBlock; }
    // The last Connect() found the device acknowledging the requests as image bytes.
    bool InEarlierUpdate() const { return FInEarlierUpdate; }

private:
    enum class TAnswer { Acknowledgement, OutOfTurn, Unplaced, None };

    bool Cancelled();
    TUpdateOutcome Lost(TUpdateOutcome instead, int nextBlock);
    TUpdateOutcome End(TUpdateOutcome outcome);
    // One try of the handshake: true when "OK" came.
    bool TryHandshake();
    // Hands a block (with the start command before the first) to the line in one write.
    void SendBlock(int block, quint8& sum);
    // The device's answer to the block just sent.
    TAnswer AwaitAcknowledgement();
    // What came after an acknowledgement, before the next block goes: false when it holds
    // another acknowledgement.
    bool NothingMoreAnswered();
    // Takes the device's checksum and the quiet after it: false when the wait was
    // cancelled or the device went away.
    bool AwaitChecksum();
    // Hands a byte to the rules.
    TExchangeRules::TByte Judge(const TStampedByte& byte);
    // A byte that had come and waited, where its time does not matter.
    TExchangeRules::TByte JudgeTakenNow(char c);

    TApdComPort& Port;
    const THexFileToInt& Image;
    TUpdateObserver& Observer;
    TUpdateOutcome FOutcome = TUpdateOutcome::NoContact;
    int FBlocksAcknowledged = 0;
    int FBlocksSent = 0;
    int FSum = -1;
    int FReceivedChecksum = -1;
    qint64 HandshakeLimitMs = -1;
    bool FInEarlierUpdate = false;
    qint64 FUnwatchedNs = 0;
    int FUnwatchedBlock = 0;
    TExchangeRules Rules;
};
