#include "LinePace.h"

#include "Protocol.h"

namespace P = BelvoranProtocol;

namespace {
constexpr qint64 BitsPerByte = 10;
constexpr qint64 HandshakeBytes = 4; // "US" out, "OK" back
} // namespace

TLinePace::TLinePace(qint32 baud)
    : ByteNs(baud > 0 ? BitsPerByte * 1'000'000'000LL / baud : 0), Faster(ByteNs == 0)
{
}

bool TLinePace::MoreThanTheLineCarries(qint64 ns, qint64 bytes) const
{
    return bytes > 2 * (ns / qMax<qint64>(ByteNs, 1)) + 8;
}

void TLinePace::HandshakeAnswered(qint64 ns, qint64 bytesTaken, bool inOnePiece)
{
    // Half the time of the four bytes: the last byte of an answer arrives as it is sent.
    if (inOnePiece || 2 * ns < HandshakeBytes * ByteNs || MoreThanTheLineCarries(ns, bytesTaken))
        Faster = true;
}

void TLinePace::FirstBlockAnswered(qint64 ns, qint64 bytesTaken)
{
    Judged = true;
    const qint64 lineNs = (P::BlockSize + 1) * ByteNs; // the start command and the block
    if (10 * ns < 9 * lineNs || MoreThanTheLineCarries(ns, bytesTaken))
        Faster = true;
}

bool TLinePace::CanBeAnswer(qint64 ns) const
{
    if (!Paced())
        return true;
    return 2 * ns >= P::BlockSize * ByteNs;
}
