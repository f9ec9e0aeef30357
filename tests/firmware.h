#pragma once

// A firmware file for update tests, and what the device must receive for it.

#include "UpdateEngine/Protocol.h"
#include "hexrecords.h"

#include <QString>

struct Firmware {
    QString path;
    QByteArray sent; // the image bytes 0x0200..0xF6FF, as the device must receive them
    int sum = 0;
};

// A file of 16-byte records with random data for 0x0200..0xEFFF (0xF000..0xF6FF stay at
// 0xFF); wantedSum >= 0 adjusts one byte so that the 8-bit sum of what is sent comes out
// as wanted.
inline Firmware MakeFirmware(const QString& path, int wantedSum = -1, quint32 seed = 1)
{
    using namespace BelvoranProtocol;
    constexpr int CoveredEnd = 0xF000;
    QByteArray image = RandomBytes(EndAddress, seed);
    image.replace(CoveredEnd, EndAddress - CoveredEnd, QByteArray(EndAddress - CoveredEnd, '\xFF'));
    const auto sumOf = [&] {
        int sum = 0;
        for (int a = FirstAddress; a < EndAddress; ++a)
            sum += static_cast<unsigned char>(image[a]);
        return sum & 0xFF;
    };
    if (wantedSum >= 0)
        image[FirstAddress] = char((static_cast<unsigned char>(image[FirstAddress]) + wantedSum - sumOf()) & 0xFF);

    WriteHexFile(path, image, FirstAddress, CoveredEnd, "\r\n");
    return {path, image.mid(FirstAddress), sumOf()};
}
