#include "UpdateEngine/ExchangeRules.h"

#include "UpdateEngine/Protocol.h"

#include <utility>

namespace P = BelvoranProtocol;

// The rules, in the order an update meets them:
//
// Handshake. The device answers a request "US" with "OK" (letter case ignored), matched
// afresh in every try; only an "O" that ended the try before goes on into the next: this
// program may have taken it just before the try's time was over, and the "K" that came
// with it after (a late look at the line, not a late device). After the "OK" the line must go quiet for a tick, within a few
// (the engine waits for that and drops what came): a second or late "OK" is then never an
// acknowledgement, and a line that does not go quiet carries a stream, not a device. A
// request answered by a lone "K", on a line that has carried nothing but "K" since the
// handshake began, comes from a device still in an earlier update.
//
// The line's pace. A UART or USB–UART bridge of this machine carries no faster than its
// baud rate, whatever its buffers do to the moments bytes arrive: a block of n bytes has
// not reached the device sooner than n byte times after it was handed to the line (less
// a UART's few per cent of tolerance). Of a
// pseudo-terminal, a CDC-ACM device or a network line the rate is not known; such a line
// is taken to keep its rate once it has shown it: neither the handshake's reply nor the
// first block's answer came sooner than the line could carry them (nor more bytes than it
// could carry). Only a byte that came early shows a line to be faster, and a byte is never
// taken before it came, so a pause of this program cannot make a line look faster. Such a
// line's answers are held to nine tenths of the block's time (its clock may be a little
// off, no more).
//
// Acknowledgements. A "K" is the device's answer to the block in flight only when it can
// be: the block has left the line's queue (nothing unsent), and on a line that keeps its
// rate, the block's time on the line has passed. A "K" that cannot be its answer is out
// of turn (a second acknowledgement, a device ahead of the tool): the update fails at
// that block. A "K" right after an "O" ends a late "OK", no acknowledgement. Any other byte
// is noise and is dropped. A "K" among what came after an acknowledgement, before the next
// block went, is a second acknowledgement: the update fails there. So no block goes before
// the device has answered the one before.
//
// The checksum. After the last acknowledgement only the device's checksum may come: one
// byte that can be its answer to the last block, and then quiet for a tick. Any byte
// before it (noise, a stray acknowledgement, an early sum) or after it within that quiet
// makes the checksum wrong, whatever it was. A checksum that reads as an acknowledgement
// ("K") must stand alone for as long as the device ever took between two acknowledgements,
// and a tick: a device still working through blocks would be heard by then.

namespace {
char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }
constexpr qint64 BitsPerByte = 10;
constexpr qint64 HandshakeBytes = 4; // "US" out, "OK" back
constexpr qint64 NsPerMs = 1'000'000;
constexpr std::size_t KeptChecksumBytes = 8;
// A UART's clock may be off its rate by a few per cent (serial lines tolerate that); the
// device's answer also takes a byte's time to come back, which is not counted.
constexpr qint64 PhysicalTolerancePercentOfRate = 3;
} // namespace

TExchangeRules::TExchangeRules(TLineKind kind, qint32 baud)
    : Kind(kind), ByteNs(baud > 0 ? BitsPerByte * 1'000'000'000LL / baud : 0)
{
}

bool TExchangeRules::Paced() const
{
    if (ByteNs == 0)
        return false;
    return Kind == TLineKind::Physical || (Judged && !Faster);
}

// More bytes than the line can carry in `ns`: twice its rate, and a few.
static bool MoreThanTheLineCarries(qint64 byteNs, qint64 ns, qint64 bytes)
{
    return bytes > 2 * (ns / qMax<qint64>(byteNs, 1)) + 8;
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

bool TExchangeRules::TryUnanswered()
{
    return TakenThisTry == 1 && FirstThisTry == P::Acknowledgement[0] && OnlyAcknowledgementsSoFar;
}

void TExchangeRules::Settled()
{
    LastTaken = 0;
    FChecksumBytes.clear();
    Spoiled = false;
    StoodAlone = false;
}

void TExchangeRules::BlockHandedOver(int block, qint64 bytes, qint64 ns)
{
    FBlock = block;
    HandedNs = ns;
    HandedBytes = bytes;
    TakenSinceHanded = 0;
    Phase = block == P::LastBlock ? TPhase::AwaitingChecksum : TPhase::AwaitingAcknowledgement;
}

TExchangeRules::TByte TExchangeRules::Take(char c, qint64 ns, const std::function<qint64()>& notSent)
{
    switch (Phase) {
    case TPhase::Handshake:
        return TakeInHandshake(c, ns);
    case TPhase::Settling:
        return TByte::Dropped;
    case TPhase::AwaitingAcknowledgement:
        return TakeAnswer(c, ns, notSent);
    case TPhase::Acknowledged: {
        const char before = std::exchange(LastTaken, Upper(c));
        if (Upper(c) == P::Acknowledgement[0] && before != P::HandshakeReply[0])
            return TByte::OutOfTurn;
        if (FBlock != P::LastBlock - 1)
            return TByte::Dropped;
        // After the last acknowledgement, before the last block went: too early to be
        // the checksum, and no noise is taken lightly here.
        NoteChecksumByte(c);
        Spoiled = true;
        FirstSpoilerEarly = true;
        return TByte::Spoiler;
    }
    case TPhase::AwaitingChecksum:
        return TakeChecksum(c, ns, notSent);
    case TPhase::Confirming:
        NoteChecksumByte(c);
        if (!Spoiled)
            FirstSpoilerEarly = false;
        Spoiled = true;
        Phase = TPhase::Ended;
        return TByte::Spoiler;
    case TPhase::Ended:
        if (!Spoiled)
            return TByte::Dropped; // after the verdict: no longer part of this update
        NoteChecksumByte(c);
        return TByte::Spoiler;
    }
    return TByte::Dropped;
}

TExchangeRules::TByte TExchangeRules::TakeInHandshake(char c, qint64 ns)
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
    // Half the time of the four bytes: the last byte of an answer arrives as it is sent.
    const qint64 elapsed = ns - ReplyRequestNs;
    if (2 * elapsed < HandshakeBytes * ByteNs || MoreThanTheLineCarries(ByteNs, elapsed, TakenThisTry))
        Faster = true;
    Phase = TPhase::Settling;
    return TByte::Contact;
}

bool TExchangeRules::CanBeAnswer(qint64 ns, const std::function<qint64()>& notSent) const
{
    if (notSent() > 0)
        return false;
    const qint64 elapsed = ns - HandedNs;
    const qint64 lineNs = HandedBytes * ByteNs;
    if (Kind == TLineKind::Physical)
        return 100 * elapsed >= (100 - PhysicalTolerancePercentOfRate) * lineNs;
    if (Judged && !Faster)
        return 10 * elapsed >= 9 * lineNs;
    return true;
}

TExchangeRules::TByte TExchangeRules::TakeAnswer(char c, qint64 ns, const std::function<qint64()>& notSent)
{
    ++TakenSinceHanded;
    const char before = std::exchange(LastTaken, Upper(c));
    if (Upper(c) != P::Acknowledgement[0] || before == P::HandshakeReply[0])
        return TByte::Dropped; // noise, or the end of a late "OK"
    if (!CanBeAnswer(ns, notSent))
        return TByte::OutOfTurn;
    const qint64 elapsed = ns - HandedNs;
    if (!Judged) {
        Judged = true;
        if (10 * elapsed < 9 * HandedBytes * ByteNs || MoreThanTheLineCarries(ByteNs, elapsed, TakenSinceHanded))
            Faster = true;
    }
    if (LastAcknowledgementNs >= 0)
        LongestAnswerGapNs = qMax(LongestAnswerGapNs, ns - LastAcknowledgementNs);
    LastAcknowledgementNs = ns;
    Phase = TPhase::Acknowledged;
    return TByte::Acknowledgement;
}

TExchangeRules::TByte TExchangeRules::TakeChecksum(char c, qint64 ns, const std::function<qint64()>& notSent)
{
    NoteChecksumByte(c);
    if (Spoiled)
        return TByte::Spoiler;
    if (!CanBeAnswer(ns, notSent)) {
        Spoiled = true;
        FirstSpoilerEarly = true;
        Phase = TPhase::Ended;
        return TByte::Spoiler;
    }
    Phase = TPhase::Confirming;
    return TByte::Checksum;
}

void TExchangeRules::NoteChecksumByte(char c)
{
    if (FChecksumBytes.size() < KeptChecksumBytes)
        FChecksumBytes.push_back(static_cast<quint8>(c));
}

qint64 TExchangeRules::QuietNeededMs() const
{
    const qint64 tick = P::TickMs;
    if (FChecksumBytes.empty() || Upper(static_cast<char>(FChecksumBytes.front())) != P::Acknowledgement[0])
        return tick;
    const qint64 gapMs = (LongestAnswerGapNs + NsPerMs - 1) / NsPerMs;
    return qMin<qint64>(gapMs + tick, P::AcknowledgeTicks * tick);
}

void TExchangeRules::ChecksumStoodAlone()
{
    if (Phase == TPhase::Confirming) {
        StoodAlone = true;
        Phase = TPhase::Ended;
    }
}

TExchangeRules::TChecksumFault TExchangeRules::ChecksumFault(int sum) const
{
    if (FChecksumBytes.empty())
        return TChecksumFault::None;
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
