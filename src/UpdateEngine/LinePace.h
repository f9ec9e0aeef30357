#pragma once

// Whether a byte from the device can be its answer to the block just sent, judged by the
// time the line needs to carry that block.
//
// A serial line carries no more than its baud rate: the device has the whole block only
// after its 128 bytes crossed, so on such a line no acknowledgement (and no checksum) comes
// sooner than that after the block was handed over. A byte that does is something else: a
// second acknowledgement of the block before, a late answer, noise. A pseudo-terminal or a
// network line carries faster than its baud rate, and there time tells nothing.
//
// The pace is judged once per update, from the handshake and the first block, so that a
// pause of this program (a loaded machine, a first paint) can only make the line look
// faster, never slower: the line keeps to its baud rate only when the handshake's "O" and
// "K" came one after the other, not in one piece, and neither the handshake's answer nor
// the first block's acknowledgement came sooner than the line could carry them, nor more
// bytes than it could carry. Only such a line gets the limit, at half the block's line
// time: a real line at a baud rate somewhat off, and the simulated device's rounding, stay
// well clear of it.

#include <QtGlobal>

class TLinePace {
public:
    // Nothing is known of the line yet (a new update).
    explicit TLinePace(qint32 baud);

    // The handshake's reply was taken `ns` after its request went out, with `bytesTaken`
    // bytes in that time; `inOnePiece`: its "K" had come with its "O".
    void HandshakeAnswered(qint64 ns, qint64 bytesTaken, bool inOnePiece);
    // The first block's acknowledgement was taken `ns` after the block went out, and
    // `bytesTaken` bytes (the acknowledgement among them) came in that time.
    void FirstBlockAnswered(qint64 ns, qint64 bytesTaken);

    // The line has shown that it keeps to its baud rate.
    bool Paced() const { return Judged && !Faster; }
    // A byte taken `ns` after a block went out can be the device's answer to that block.
    bool CanBeAnswer(qint64 ns) const;

private:
    qint64 ByteNs; // one byte's time on the line: start bit, 8 data bits, stop bit
    // More bytes than the line could have carried in `ns` (twice its baud rate, and a few).
    bool MoreThanTheLineCarries(qint64 ns, qint64 bytes) const;

    bool Judged = false;
    bool Faster = false; // an answer came sooner than the line could carry it
};
