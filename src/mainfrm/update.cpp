// The exchange with the device: handshake, start command, the image in acknowledged
// 128-byte blocks, and the checksum the device sends back.

#include "mainfrm.h"

#include <QCoreApplication>

namespace {
constexpr int HandshakeTries = 1000;
constexpr qint32 HandshakeTicks = 1;
constexpr qint32 AcknowledgeTicks = 50;
constexpr qint32 ChecksumTicks = 100;
constexpr int FirstAddress = 0x0200;
constexpr int BlockSize = 128;
constexpr int BlockShift = 7;
} // namespace

bool TForm1::ConnectDevice()
{
    ComPort->SetOpen(true);
    for (int attempt = 0; attempt < HandshakeTries; ++attempt) {
        ComPort->PutString("US");
        if (ComPort->WaitForString("OK", HandshakeTicks, true, true)) {
            AppendLog(QStringLiteral("Verbindung mit Belvoran"));
            return false;
        }
        if (UpdateCancelled())
            return true;
    }
    AppendLog(QStringLiteral("TimeOut, keine Verbindung"));
    return true;
}

void TForm1::SendRomImage()
{
    ComPort->PutChar('O');
    quint8 sum = 0;
    const int end = HexFile->GetRomSize();
    for (int a = FirstAddress; a < end; ++a) {
        if (a != FirstAddress && a % BlockSize == 0) {
            const int block = a >> BlockShift;
            const bool acknowledged = ComPort->WaitForString("K", AcknowledgeTicks, true, true);
            if (UpdateCancelled())
                return;
            if (!acknowledged) {
                AppendLog(QString::asprintf("Sektor %03d FEHLER", block));
                return;
            }
            AppendLog(QString::asprintf("Sektor %03d OK", block));
            QCoreApplication::processEvents();
            if (UpdateCancelled())
                return;
        }
        const auto byte = static_cast<quint8>(HexFile->GetByte(a));
        sum = static_cast<quint8>(sum + byte);
        ComPort->PutChar(static_cast<char>(byte));
    }
    AppendLog(QString::number(sum));
    // The checksum is a number, not a letter: compared exactly, case is not folded.
    const bool matched = ComPort->WaitForString(QByteArray(1, static_cast<char>(sum)), ChecksumTicks, true, false);
    if (UpdateCancelled())
        return;
    AppendLog(matched ? QStringLiteral("Prüfsumme OK") : QStringLiteral("Prüfsumme Fehler"));
}
