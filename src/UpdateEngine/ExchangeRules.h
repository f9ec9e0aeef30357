#pragma once

// Which byte from the device answers what, and so how an update ends: every rule of the
// exchange in one place, numbered in ExchangeRules.cpp. No port and no event loop: the
// engine moves the bytes and tells these rules what it sent, when, what each byte is and
// when it arrived, and what the line still held unsent; the rules say what each byte is,
// how long the engine waits, and how the update ends.
//
// "Prüfsumme OK" must mean one thing: the device received the whole image and then sent,
// as its own answer to the last block, exactly one byte equal to the sum. Whatever the
// rules cannot place can end an update as a failure; it never helps one end well.
//
// Times are nanoseconds of one monotonic clock (MonotonicNs). A byte comes with the
// interval in which it arrived (TStampedByte): after its line's reader last looked and
// found nothing, at or before the reader read it. The moment the engine takes a byte
// says nothing of when it came.

#include "ComPort/ArrivalClock.h"
#include "ComPort/LineKind.h"
#include "UpdateEngine/Protocol.h"
#include "UpdateEngine/UpdateOutcome.h"

#include <QtGlobal>
#include <functional>
#include <limits>
#include <vector>

class TExchangeRules {
public:
    // What a byte from the device is.
    enum class TByte {
        Dropped,         // noise, a late answer to a request, part of a reply: no answer
        Contact,         // the end of the handshake's reply "OK": the device is there
        Acknowledgement, // the device's answer to the block in flight: the next may go
        OutOfTurn,       // a "K" that cannot answer the block in flight: the update fails there
        Unplaced,        // a "K" that may or may not answer it: the line was not watched
                         // across the moment that tells (the update fails there, see Unwatched)
        Late,            // it came after the wait's end: the device kept silent for all of it
        Checksum,        // the device's checksum, if the line now stays quiet (QuietEndNs)
        Spoiler,         // a byte where only the checksum may come: the checksum is wrong
    };
    // Why a checksum that came is not the device's word that it got the image.
    enum class TChecksumFault {
        None,
        NotTheSum, // one byte, in turn and alone, but another than the sum
        Early,     // a byte came before the last block can have reached the device
        NotAlone,  // another byte followed the checksum before the line went quiet
        Unwatched, // the line was not watched when it mattered: no byte there can be placed
    };

    // The quiet after the handshake's reply: a tick of silence, within four ticks.
    static constexpr qint64 ContactQuietMs = BelvoranProtocol::TickMs;
    static constexpr qint64 ContactQuietLimitMs = 4 * BelvoranProtocol::TickMs;

    TExchangeRules(TLineKind kind, qint32 baud);

    // The handshake. Each try sends a request, then takes bytes until Take says Contact or
    // its tick is over.
    void RequestSent(qint64 ns);
    // The try that began with the last request went unanswered: true when the device is
    // still in an earlier update (it takes the requests for image bytes and answers the
    // 128th with a lone "K", on a line that carried nothing else), so no try can reach it.
    bool TryUnanswered() const;
    // After the reply the line went quiet, and what came meanwhile was dropped: the
    // transfer may begin.
    void Settled();

    // The transfer: `bytes` (the start command and the block) were handed to the line at
    // `ns`, after a look at the line that found nothing more.
    void BlockHandedOver(int block, qint64 bytes, qint64 ns);
    // The wait for the answer (or for the checksum) ends at `ns`: what arrives later is
    // Late. No end until this is said.
    void AnswerDue(qint64 ns) { AnswerDueNs = ns; }

    // A byte from the device, while the line still held `notSent()` of the bytes handed
    // to it (asked only where it matters: a flood of noise costs no look at the line).
    TByte Take(const TStampedByte& byte, const std::function<qint64()>& notSent);
    // A byte known to have arrived at `ns`.
    TByte Take(char c, qint64 ns, qint64 notSent) { return Take(TStampedByte{c, ns, ns}, notSent); }
    TByte Take(const TStampedByte& byte, qint64 notSent)
    {
        return Take(byte, [notSent] { return notSent; });
    }

    // After Take said Checksum: the moment up to which the line must stay quiet for that
    // byte to be the device's one checksum.
    qint64 QuietEndNs() const;
    // The line was watched up to QuietEndNs() and nothing came: the verdict is in.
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
    // After an Unplaced byte (or a checksum fault Unwatched): how long the line went
    // unwatched (ns), and the block then in flight.
    qint64 UnwatchedNs() const { return FUnwatchedNs; }
    int UnwatchedBlock() const { return FUnwatchedBlock; }

    // The earliest moment the device's answer to the block in flight can arrive (R6–R8).
    qint64 EarliestAnswerNs() const;
    // While a line of unknown rate has not shown its pace: the moment its answer to the
    // block in flight must lie after to show that it keeps its baud rate (R7); 0 when
    // nothing is left to judge.
    qint64 PaceMomentNs() const;

private:
    enum class TPhase { Handshake, Settling, AwaitingAcknowledgement, Acknowledged, AwaitingChecksum, Confirming, Ended };
    // Where a byte lies against a moment.
    enum class TPlace { Before, After, Unknown };

    TByte TakeInHandshake(char c, qint64 atNs);
    TByte TakeAnswer(const TStampedByte& byte, const std::function<qint64()>& notSent);
    TByte TakeChecksum(const TStampedByte& byte, const std::function<qint64()>& notSent);
    TByte TakeInQuiet(const TStampedByte& byte);
    static TPlace Place(const TStampedByte& byte, qint64 momentNs);
    void NoteUnwatched(const TStampedByte& byte);
    void NoteChecksumByte(char c);
    void Spoil(bool early);

    TLineKind Kind;
    qint64 ByteNs; // one byte's time on the line: start bit, 8 data bits, stop bit

    TPhase Phase = TPhase::Handshake;
    qint64 AnswerDueNs = std::numeric_limits<qint64>::max();
    // The handshake's try in progress.
    qint64 RequestNs = 0;
    qint64 ReplyRequestNs = 0; // the request of the try in which the reply's "O" came
    qint64 TakenThisTry = 0;
    char FirstThisTry = 0;
    char PreviousThisTry = 0;
    bool OnlyAcknowledgementsSoFar = true; // every byte of this handshake was a "K"
    // The line's pace, judged from the handshake's reply and the first block's answer.
    bool PaceJudged = false;
    bool CarriesFaster = false; // an answer came sooner than the line can carry it
    // The block in flight.
    int FBlock = 0;
    qint64 HandedNs = 0;
    qint64 HandedBytes = 0;
    qint64 TakenSinceHanded = 0;
    char LastTaken = 0; // the byte taken before, upper case
    qint64 SlowestAnswerNs = 0; // from a handover to the latest its answer can have come
    // The checksum phase.
    std::vector<quint8> FChecksumBytes;
    qint64 ChecksumAtNs = 0;
    bool Spoiled = false; // Early, NotAlone or Unwatched
    bool FirstSpoilerEarly = false;
    bool StoodAlone = false;
    qint64 FUnwatchedNs = 0;
    int FUnwatchedBlock = 0;
};
