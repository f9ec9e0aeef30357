#include "UpdateEngine/ExchangeRules.h"

#include "UpdateEngine/Protocol.h"

#include <utility>

namespace P = BelvoranProtocol;

// The rules, numbered in the order an update meets them (the tests cite them as R1 … R14).
//
// Arrival.
//  R1  Each byte arrived within an interval: after its reader's last look that found
//      nothing, at or before the reader read it. A byte lies after a moment when its
//      interval begins at or after it, before it when its interval ends before it;
//      otherwise it cannot be placed against that moment. The moment this program takes
//      a byte counts for nothing: a pause of the program neither makes a byte early nor
//      late.
//
// Handshake.
//  R2  The device answers a request "US" with "OK" (letter case ignored), matched afresh in
//      every try; only an "O" that ended the try before goes on into the next (the "K"
//      came with it, after the try's end).
//  R3  An "OK" counts however late it came or was taken: the device answers once, and
//      would not again (the late-taken reply).
//  R4  After the "OK" the line must go quiet for a tick, within four (ContactQuietMs,
//      ContactQuietLimitMs; the engine drops what comes meanwhile): a second or late "OK"
//      is then never an acknowledgement, and a line that does not go quiet carries a
//      stream, not a device.
//  R5  A request answered by a lone "K", on a line that has carried nothing but "K" since
//      the handshake began, comes from a device still in an earlier update.
//
// The line's pace.
//  R6  A UART or USB–UART bridge of this machine carries no faster than its baud rate: a
//      block of n bytes has not reached the device sooner than n byte times after it was
//      handed to the line, less PhysicalTolerancePercent for a UART's clock.
//  R7  Of a pseudo-terminal, a CDC-ACM device or a network line the rate is not known:
//      such a line is taken to keep its rate once it has shown it: neither the
//      handshake's reply nor the first block's answer can have come sooner than the line
//      could carry it (judged by the end of its interval, so a pause never makes a line
//      look faster; at most twice as many bytes as it could carry, and a few), and it
//      has shown that it keeps its rate only by an answer that surely came after
//      PacedShare of the block's time: one that cannot be placed against that moment
//      shows nothing and counts as R9 (a pause of this program makes an answer look
//      later, and would hold a fast line to a pace it never had). Its answers are then
//      held to PacedShare of the block's time (its clock may be a little off, no more);
//      on a line that carried faster, any moment after the handover will do.
//
// Acknowledgements.
//  R8  A "K" answers the block in flight only when it lies after the earliest moment an
//      answer can come (R6, R7) and nothing handed over is still unsent. One that lies
//      before it is out of turn (a second acknowledgement, a device ahead of the tool):
//      the update fails at that block.
//  R9  A "K" that cannot be placed against that moment (the reader did not look: the
//      program was stopped, suspended or starved) never counts: the update fails at that
//      block, saying how long the line went unwatched.
//  R10 The wait for an answer ends after 50 ticks by the arrival stamps: an answer that
//      arrived in time counts however late it was taken (the late-taken
//      acknowledgement); the wait fails only once the line has been watched to its end
//      with no answer. A "K" that cannot be placed against the wait's end counts as R9.
//  R11 A "K" right after an "O" ends a late "OK", no acknowledgement; any other byte is
//      noise and is dropped. A "K" among what came after an acknowledgement, before the
//      next block went, is a second acknowledgement: the update fails there.
//
// The checksum.
//  R12 After the last acknowledgement only the device's checksum may come: one byte that
//      lies after the last block's earliest answer (R8) and within the 100 ticks. Any
//      byte before it (noise, a stray acknowledgement, an early sum), and a byte that
//      cannot be placed (R9), makes the checksum wrong, whatever it was.
//  R13 The checksum must then stand alone for as long as the slowest answer the device
//      gave (from a handover to the end of its answer's interval, the checksum's own
//      included), and a tick, from the end of the checksum's interval: a device that
//      took that long to answer may send its next byte that much later. Any byte that
//      may have come within that quiet makes the checksum wrong; one that surely came
//      after it belongs to no update.
//  R14 The quiet has passed only once the line has been watched to its end with nothing
//      there (a byte that arrived within it and is waiting, the pending byte, is no less
//      there).

namespace {
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr qint64 BitsPerByte = 10;
constexpr qint64 HandshakeBytes = 4; // "US" out, "OK" back
constexpr qint64 NsPerMs = 1'000'000;
constexpr std::size_t KeptChecksumBytes = 8;
// A UART's clock may be off its rate by a few per cent (serial lines tolerate that); the
// device's answer also takes a byte's time to come back, which is not counted (R6).
constexpr qint64 PhysicalTolerancePercent = 3;
// The share of a block's time within which a line that kept its rate cannot answer (R7).
constexpr qint64 PacedShareNumerator = 9;
constexpr qint64 PacedShareDenominator = 10;
// A reply's last byte arrives as it is sent: half the time of the four bytes (R7).
constexpr qint64 ReplyShareNumerator = 1;
constexpr qint64 ReplyShareDenominator = 2;
} // namespace

TExchangeRules::TExchangeRules(TLineKind kind, qint32 baud)
    : Kind(kind), ByteNs(baud > 0 ? BitsPerByte * 1'000'000'000LL / baud : 0)
{
}

bool TExchangeRules::Paced() const
{
    if (ByteNs == 0)
        return false;
    return Kind == TLineKind::Physical || (PaceJudged && !CarriesFaster);
}

// More bytes than the line can carry in `ns`: twice its rate, and a few (R7).
static bool MoreThanTheLineCarries(qint64 byteNs, qint64 ns, qint64 bytes)
{
    return bytes > 2 * (ns / qMax<qint64>(byteNs, 1)) + 8;
}

TExchangeRules::TPlace TExchangeRules::Place(const TStampedByte& byte, qint64 momentNs)
{
    if (byte.AfterNs >= momentNs)
        return TPlace::After;
    if (byte.AtNs < momentNs)
        return TPlace::Before;
    return TPlace::Unknown;
}

void TExchangeRules::RequestSent(qint64 ns)
{
    Phase = TPhase::Handshake;
    RequestNs = ns;
    TakenThisTry = 0;
    FirstThisTry = 0;
    if (PreviousThisTry != P::HandshakeReply[0])
        PreviousThisTry = 0;
}

bool TExchangeRules::TryUnanswered() const
{
    return TakenThisTry == 1 && FirstThisTry == P::Acknowledgement[0] && OnlyAcknowledgementsSoFar;
}

void TExchangeRules::Settled()
{
    LastTaken = 0;
    FChecksumBytes.clear();
    Spoiled = false;
    StoodAlone = false;
    FUnwatchedNs = 0;
    FUnwatchedBlock = 0;
}

void TExchangeRules::BlockHandedOver(int block, qint64 bytes, qint64 ns)
{
    FBlock = block;
    HandedNs = ns;
    HandedBytes = bytes;
    TakenSinceHanded = 0;
    AnswerDueNs = std::numeric_limits<qint64>::max();
    Phase = block == P::LastBlock ? TPhase::AwaitingChecksum : TPhase::AwaitingAcknowledgement;
}

TExchangeRules::TByte TExchangeRules::Take(const TStampedByte& byte, const std::function<qint64()>& notSent)
{
    const char c = byte.Byte;
    switch (Phase) {
    case TPhase::Handshake:
        return TakeInHandshake(c, byte.AtNs);
    case TPhase::Settling:
        return TByte::Dropped;
    case TPhase::AwaitingAcknowledgement:
        return TakeAnswer(byte, notSent);
    case TPhase::Acknowledged: {
        const char before = std::exchange(LastTaken, Upper(c));
        if (Upper(c) == P::Acknowledgement[0] && before != P::HandshakeReply[0])
            return TByte::OutOfTurn; // R11
        if (FBlock != P::LastBlock - 1)
            return TByte::Dropped;
        // After the last acknowledgement, before the last block went: too early to be
        // the checksum, and no noise is taken lightly here (R12).
        NoteChecksumByte(c);
        Spoil(true);
        return TByte::Spoiler;
    }
    case TPhase::AwaitingChecksum:
        return TakeChecksum(byte, notSent);
    case TPhase::Confirming:
        return TakeInQuiet(byte);
    case TPhase::Ended:
        if (!Spoiled)
            return TByte::Dropped; // after the verdict: no longer part of this update
        NoteChecksumByte(c);
        return TByte::Spoiler;
    }
    return TByte::Dropped;
}

TExchangeRules::TByte TExchangeRules::TakeInHandshake(char c, qint64 atNs)
{
    c = Upper(c);
    if (++TakenThisTry == 1)
        FirstThisTry = c;
    if (c != P::Acknowledgement[0])
        OnlyAcknowledgementsSoFar = false;
    const bool reply = PreviousThisTry == P::HandshakeReply[0] && c == P::HandshakeReply[1];
    PreviousThisTry = c;
    if (c == P::HandshakeReply[0])
        ReplyRequestNs = RequestNs; // the request its "O" may answer
    if (!reply)
        return TByte::Dropped;
    // R3: whenever it came. R7: by the latest it can have come.
    const qint64 elapsed = atNs - ReplyRequestNs;
    if (ReplyShareDenominator * elapsed < ReplyShareNumerator * HandshakeBytes * ByteNs ||
        MoreThanTheLineCarries(ByteNs, elapsed, TakenThisTry))
        CarriesFaster = true;
    Phase = TPhase::Settling;
    return TByte::Contact;
}

qint64 TExchangeRules::EarliestAnswerNs() const
{
    const qint64 lineNs = HandedBytes * ByteNs;
    if (Kind == TLineKind::Physical)
        return HandedNs + (100 - PhysicalTolerancePercent) * lineNs / 100; // R6
    if (PaceJudged && !CarriesFaster)
        return HandedNs + PacedShareNumerator * lineNs / PacedShareDenominator; // R7
    return HandedNs;
}

qint64 TExchangeRules::PaceMomentNs() const
{
    if (Kind == TLineKind::Physical || ByteNs == 0 || PaceJudged || CarriesFaster)
        return 0;
    return HandedNs + PacedShareNumerator * HandedBytes * ByteNs / PacedShareDenominator;
}

void TExchangeRules::NoteUnwatched(const TStampedByte& byte)
{
    FUnwatchedNs = byte.AtNs - byte.AfterNs;
    FUnwatchedBlock = FBlock;
}

TExchangeRules::TByte TExchangeRules::TakeAnswer(const TStampedByte& byte, const std::function<qint64()>& notSent)
{
    ++TakenSinceHanded;
    const char c = byte.Byte;
    const char before = std::exchange(LastTaken, Upper(c));
    if (Place(byte, AnswerDueNs) == TPlace::After)
        return TByte::Late; // R10: the device kept silent for the whole wait
    if (Upper(c) != P::Acknowledgement[0] || before == P::HandshakeReply[0])
        return TByte::Dropped; // R11: noise, or the end of a late "OK"
    if (notSent() > 0)
        return TByte::OutOfTurn; // R8
    switch (Place(byte, EarliestAnswerNs())) {
    case TPlace::Before:
        return TByte::OutOfTurn; // R8
    case TPlace::Unknown:
        NoteUnwatched(byte); // R9
        return TByte::Unplaced;
    case TPlace::After:
        break;
    }
    if (Place(byte, AnswerDueNs) == TPlace::Unknown) {
        NoteUnwatched(byte); // R10
        return TByte::Unplaced;
    }
    const qint64 elapsed = byte.AtNs - HandedNs;
    if (!PaceJudged) { // R7
        const bool faster = PacedShareDenominator * elapsed < PacedShareNumerator * HandedBytes * ByteNs ||
                            MoreThanTheLineCarries(ByteNs, elapsed, TakenSinceHanded);
        const qint64 paceNs = PaceMomentNs();
        if (!faster && paceNs > 0 && Place(byte, paceNs) != TPlace::After) {
            NoteUnwatched(byte); // R7, R9: came sooner or later than the pace, unseen
            return TByte::Unplaced;
        }
        PaceJudged = true;
        if (faster)
            CarriesFaster = true;
    }
    SlowestAnswerNs = qMax(SlowestAnswerNs, elapsed); // R13
    Phase = TPhase::Acknowledged;
    return TByte::Acknowledgement;
}

void TExchangeRules::Spoil(bool early)
{
    if (!Spoiled)
        FirstSpoilerEarly = early;
    Spoiled = true;
}

TExchangeRules::TByte TExchangeRules::TakeChecksum(const TStampedByte& byte, const std::function<qint64()>& notSent)
{
    if (Place(byte, AnswerDueNs) == TPlace::After)
        return TByte::Late; // no checksum came in time
    NoteChecksumByte(byte.Byte);
    if (Spoiled)
        return TByte::Spoiler;
    if (notSent() > 0) {
        Spoil(true);
        Phase = TPhase::Ended;
        return TByte::Spoiler;
    }
    const TPlace place = Place(byte, EarliestAnswerNs());
    if (place != TPlace::After || Place(byte, AnswerDueNs) == TPlace::Unknown) { // R12
        if (place != TPlace::Before)
            NoteUnwatched(byte);
        Spoil(true);
        Phase = TPhase::Ended;
        return TByte::Spoiler;
    }
    ChecksumAtNs = byte.AtNs;
    SlowestAnswerNs = qMax(SlowestAnswerNs, byte.AtNs - HandedNs); // R13
    Phase = TPhase::Confirming;
    return TByte::Checksum;
}

TExchangeRules::TByte TExchangeRules::TakeInQuiet(const TStampedByte& byte)
{
    if (Place(byte, QuietEndNs()) == TPlace::After) { // R13: after the verdict
        StoodAlone = true;
        Phase = TPhase::Ended;
        return TByte::Dropped;
    }
    NoteChecksumByte(byte.Byte);
    Spoil(false);
    Phase = TPhase::Ended;
    return TByte::Spoiler;
}

void TExchangeRules::NoteChecksumByte(char c)
{
    if (FChecksumBytes.size() < KeptChecksumBytes)
        FChecksumBytes.push_back(static_cast<quint8>(c));
}

qint64 TExchangeRules::QuietEndNs() const
{
    return ChecksumAtNs + SlowestAnswerNs + P::TickMs * NsPerMs; // R13
}

void TExchangeRules::ChecksumStoodAlone()
{
    if (Phase == TPhase::Confirming) { // R14
        StoodAlone = true;
        Phase = TPhase::Ended;
    }
}

TExchangeRules::TChecksumFault TExchangeRules::ChecksumFault(int sum) const
{
    if (FChecksumBytes.empty())
        return TChecksumFault::None;
    if (Spoiled && FUnwatchedNs > 0)
        return TChecksumFault::Unwatched;
    if (Spoiled)
        return FirstSpoilerEarly ? TChecksumFault::Early : TChecksumFault::NotAlone;
    if (FChecksumBytes.front() != sum)
        return TChecksumFault::NotTheSum;
    return TChecksumFault::None;
}

TUpdateOutcome TExchangeRules::Verdict(int sum) const
{
    if (FChecksumBytes.empty())
        return TUpdateOutcome::ChecksumMissing;
    if (Spoiled || !StoodAlone || FChecksumBytes.front() != sum)
        return TUpdateOutcome::ChecksumWrong;
    return TUpdateOutcome::ChecksumOk;
}
