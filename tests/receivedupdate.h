#pragma once

// What the simulated device received in one update, checked the same way wherever a
// whole update is run: the handshake's requests, then the start command and the image's
// first bytes, and nothing else.

#include "UpdateEngine/Protocol.h"
#include "firmware.h"
#include "simdevice.h"

#include <QtTest>

// At least `requests` "US" before the start command, and never more than the handshake's
// tries (-1: not checked): a device answers the request it answers, but its answer may
// reach a busy tool only after the tool's wait for it is over and the next request is
// out, so a row can name only the least. A device that never answers gets exactly the
// handshake's tries. `imageBytes` bytes of the image after the start command (-1: no
// start command at all). Call last: a failing check returns.
inline void CompareReceivedUpdate(SimulatedDevice& device, const Firmware& firmware, int requests,
                                  int imageBytes)
{
    namespace P = BelvoranProtocol;
    // Also what is still on its way at the line's pace.
    const QByteArray received = device.ReceivedSoFar();
    const qsizetype start = received.indexOf(P::StartCommand);
    const QByteArray handshake = start < 0 ? received : received.left(start);
    if (requests >= 0) {
        const qsizetype sent = handshake.size() / 2;
        QCOMPARE(handshake, QByteArray(P::HandshakeRequest).repeated(sent));
        QVERIFY2(sent >= requests && sent <= P::HandshakeTries,
                 qPrintable(QStringLiteral("%1 requests, %2 at least").arg(sent).arg(requests)));
    }
    if (imageBytes < 0) {
        QCOMPARE(start, -1);
    } else {
        QCOMPARE(received.size() - start - 1, qsizetype(imageBytes));
        QCOMPARE(received.mid(start + 1), firmware.sent.left(imageBytes));
    }
}

// Whole updates one after the other, as the device received them: for each image, one
// "US" or more (a reply that this program took after its try had ended is answered by
// the next try, one request later), the start command, then exactly the image.
inline bool ReceivedUpdates(const QByteArray& received, const QList<QByteArray>& images)
{
    namespace P = BelvoranProtocol;
    const QByteArray request(P::HandshakeRequest);
    qsizetype at = 0;
    for (const QByteArray& image : images) {
        int requests = 0;
        while (received.mid(at, request.size()) == request) {
            at += request.size();
            ++requests;
        }
        if (requests == 0 || received.mid(at, 1) != QByteArray(1, P::StartCommand) ||
            received.mid(at + 1, image.size()) != image)
            return false;
        at += 1 + image.size();
    }
    return at == received.size();
}


// What a device receives of an update at the least: one handshake request, the start
// command, then `image` (the part of it a row expects). SameUpdate compares with it.
inline QByteArray LeastUpdate(const QByteArray& image)
{
    namespace P = BelvoranProtocol;
    return QByteArray(P::HandshakeRequest) + P::StartCommand + image;
}

// How many handshake requests `bytes` begin with.
inline qsizetype LeadingRequests(const QByteArray& bytes)
{
    const QByteArray request(BelvoranProtocol::HandshakeRequest);
    qsizetype n = 0;
    while (bytes.mid(n * request.size(), request.size()) == request)
        ++n;
    return n;
}

// Whether the device received what a row expects, `expected` written with the requests
// the row needs at least (LeastUpdate: one): before the start command there may be more,
// up to the handshake's tries; after the requests, the same bytes exactly. An expectation
// without requests (nothing, or bytes of another kind) is compared as it stands.
inline bool SameUpdate(const QByteArray& received, const QByteArray& expected)
{
    namespace P = BelvoranProtocol;
    const qsizetype least = LeadingRequests(expected);
    if (least == 0)
        return received == expected;
    const qsizetype sent = LeadingRequests(received);
    const qsizetype size = QByteArray(P::HandshakeRequest).size();
    return sent >= least && sent <= P::HandshakeTries && received.mid(sent * size) == expected.mid(least * size);
}

// The bytes after the handshake's requests, from the start command on: of an update
// still under way (a prefix of the image's), or one that ended early.
inline QByteArray AfterHandshake(const QByteArray& received)
{
    return received.mid(LeadingRequests(received) * QByteArray(BelvoranProtocol::HandshakeRequest).size());
}

// For a failing check: how the received bytes begin and end.
inline QByteArray Outline(const QByteArray& received)
{
    return QByteArray::number(received.size()) + " bytes: " + received.left(12).toHex(' ') + " … " +
           received.right(12).toHex(' ');
}
