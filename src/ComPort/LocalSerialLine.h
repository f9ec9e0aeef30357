#pragma once

// A serial device of this machine (an adapter, a built-in port, a pseudo-terminal),
// through QSerialPort: its lock file, exclusive mode and flock keep other programs out
// while we hold it, and closing gives the device back its earlier settings.

#include "ComPort/DeviceLock.h"
#include "ComPort/SerialLine.h"

#include <QSerialPort>

class TLocalSerialLine : public TSerialLine {
    Q_OBJECT
public:
    static constexpr int ReceiveBufferSize = 8192;

    explicit TLocalSerialLine(QString devicePath, QObject* parent = nullptr);
    ~TLocalSerialLine() override;

    void Open(const TLineSettings& settings) override;
    void Close() override;
    bool IsOpen() const override { return Port.isOpen(); }
    TLineKind Kind() const override { return FKind; }
    void Write(const char* data, qint64 size) override;
    qint64 BytesToWrite() const override { return Port.bytesToWrite(); }
    qint64 BytesNotSent() override;
    bool GetChar(char* c) override { return Port.getChar(c); }
    QByteArray ReadAll() override { return Port.readAll(); }
    qint64 BytesAvailable() override { return Port.bytesAvailable(); }
    void DropInput() override;
    void WaitForReadyRead(int ms) override { Port.waitForReadyRead(ms); }
    QString LossText() const override { return DevicePath + QStringLiteral(": unplugged or hung up"); }

private:
    void OnPortError(QSerialPort::SerialPortError error);

    QString DevicePath;
    QSerialPort Port;
    TDeviceLock Lock; // the device's lock file, ours while the line is open
    TLineKind FKind = TLineKind::Unpaced; // of the open line
    bool FLowLatencySet = false; // by this opening: taken back at closing
    bool FHungUp = false;
    bool FClosing = false;
};
