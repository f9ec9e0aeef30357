#pragma once

// Which byte from the device answers what, and so how an update ends: every rule of the
// exchange in one place. No port and no event loop: the engine moves the bytes and tells
// these rules what it sent and what it took, when, and what the line still held unsent;
// the rules say what each byte is and what the engine does next.
//
// "Prüfsumme OK" must mean one thing: the device received the whole image and then sent,
// as its own answer to the last block, exactly one byte equal to the sum. Whatever the
// rules cannot place can end an update as a failure; it never helps one end well.
//
// Times are nanoseconds of one monotonic clock, each the moment the engine took a byte or
// handed bytes to the line. A byte is taken at or after the moment it arrived, never
// before: a pause of this program makes a byte look later than it came, so no rule may
// accept a byte for arriving late, and none judges the line slower for an answer that
// came late.

#include "ComPort/LineKind.h"
#include "UpdateEngine/UpdateOutcome.h"

#include <QtGlobal>
#include <functional>
#include <vector>

class TExchangeRules {
public:
    // What a byte taken from the device is.
    enum class TByte {
        Dropped,         // noise, a late answer to a request, part of a reply: no answer
        Contact,         // the end of the handshake's reply "OK": the device is there
        Acknowledgement, // the device's answer to the block in flight: the next may go
        OutOfTurn,       // a "K" that cannot answer the block in flight: the update fails there
        Checksum,        // the device's checksum, if the line now stays quiet (QuietNeededMs)
        Spoiler,         // a byte where only the checksum may come: the checksum is wrong
    };
    // Why a checksum that came is not the device's word that it got the image.
    enum class TChecksumFault {
        None,
        NotTheSum, // one byte, in turn and alone, but another than the sum
        Early,     // a byte came before the last block can have reached the device
        NotAlone,  // another byte followed the checksum before the line went quiet
    };

    TExchangeRules(TLineKind kind, qint32 baud);

    // The handshake. Each try sends a request, then takes bytes until Take says Contact or
    // its tick is over.
    void RequestSent(qint64 ns);
    // The try that began with the last request went unanswered: true when the device is
    // still in an earlier update (it takes the requests for image bytes and answers the
    // 128th with a lone "K", on a line that carried nothing else), so no try can reach it.
    bool TryUnanswered();
    // After the reply the line went quiet, and what came meanwhile was dropped: the
    // transfer may begin.
    void Settled();

    // The transfer: `bytes` (the start command and the block) were handed to the line.
    void BlockHandedOver(int block, qint64 bytes, qint64 ns);

    // A byte taken at `ns`, while the line still held `notSent()` of the bytes handed to
    // it (asked only where it matters: a flood of noise costs no look at the line).
    TByte Take(char c, qint64 ns, const std::function<qint64()>& notSent);
    TByte Take(char c, qint64 ns, qint64 notSent)
    {
        return Take(c, ns, [notSent] { return notSent; });
    }

    // After Take said Checksum: how long the line must stay quiet (ms of the port's clock)
    // for that byte to be the device's one checksum.
    qint64 QuietNeededMs() const;
    // The quiet after the checksum passed with no byte: the verdict is in.
    void ChecksumStoodAlone();

    // The verdict of the checksum phase, once the image's sum is known: ChecksumOk,
    // ChecksumWrong, or ChecksumMissing while no byte came.
    TUpdateOutcome Verdict(int sum) const;
    TChecksumFault ChecksumFault(int sum) const;
    // What the device sent after its last acknowledgement, in order (at most a few bytes).
    const std::vector<quint8>& ChecksumBytes() const { return FChecksumBytes; }
    // The block whose answer is awaited (the last block handed over).
    int BlockInFlight() const { return FBlock; }
    // The line has shown that it keeps to its baud rate, or is known to.
    bool Paced() const;

private:
    enum class TPhase { Handshake, Settling, AwaitingAcknowledgement, Acknowledged, AwaitingChecksum, Confirming, Ended };

    TByte TakeInHandshake(char c, qint64 ns);
    TByte TakeAnswer(char c, qint64 ns, const std::function<qint64()>& notSent);
    TByte TakeChecksum(char c, qint64 ns, const std::function<qint64()>& notSent);
    // A byte taken at `ns` with `notSent` unsent can be the device's answer to the block
    // in flight: the block has left, and the line had the time to carry it.
    bool CanBeAnswer(qint64 ns, const std::function<qint64()>& notSent) const;
    void NoteChecksumByte(char c);

    TLineKind Kind;
    qint64 ByteNs; // one byte's time on the line: start bit, 8 data bits, stop bit

    TPhase Phase = TPhase::Handshake;
    // The handshake's try in progress.
    qint64 RequestNs = 0;
    qint64 ReplyRequestNs = 0; // the request of the try in which the reply's "O" came
    qint64 TakenThisTry = 0;
    char FirstThisTry = 0;
    char PreviousThisTry = 0;
    bool OnlyAcknowledgementsSoFar = true; // every byte of this handshake was a "K"
    // The line's pace, judged from the handshake's reply and the first block's answer.
    bool Judged = false;
    bool Faster = false; // an answer came sooner than the line can carry it
    // The block in flight.
    int FBlock = 0;
    qint64 HandedNs = 0;
    qint64 HandedBytes = 0;
    qint64 TakenSinceHanded = 0;
    char LastTaken = 0; // the byte taken before, upper case
    qint64 LastAcknowledgementNs = -1;
    qint64 LongestAnswerGapNs = 0; // between two acknowledgements taken
    // The checksum phase.
    std::vector<quint8> FChecksumBytes;
    bool Spoiled = false; // Early or NotAlone
    bool FirstSpoilerEarly = false;
    bool StoodAlone = false;
};
