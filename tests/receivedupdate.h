#pragma once

// What the simulated device received in one update, checked the same way wherever a
// whole update is run: the handshake's requests, then the start command and the image's
// first bytes, and nothing else.

#include "UpdateEngine/Protocol.h"
#include "firmware.h"
#include "simdevice.h"

#include <QtTest>

// `requests` "US" before the start command (-1: not checked); `imageBytes` bytes of the
// image after it (-1: no start command at all). Call last: a failing check returns.
inline void CompareReceivedUpdate(SimulatedDevice& device, const Firmware& firmware, int requests,
                                  int imageBytes)
{
    namespace P = BelvoranProtocol;
    // Also what is still on its way at the line's pace.
    const QByteArray received = device.ReceivedSoFar();
    const qsizetype start = received.indexOf(P::StartCommand);
    const QByteArray handshake = start < 0 ? received : received.left(start);
    if (requests >= 0)
        QCOMPARE(handshake, QByteArray(P::HandshakeRequest).repeated(requests));
    if (imageBytes < 0) {
        QCOMPARE(start, -1);
    } else {
        QCOMPARE(received.size() - start - 1, qsizetype(imageBytes));
        QCOMPARE(received.mid(start + 1), firmware.sent.left(imageBytes));
    }
}
