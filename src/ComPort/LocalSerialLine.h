#pragma once

// A serial device of this machine (an adapter, a built-in port, a pseudo-terminal),
// through QSerialPort: its lock file, exclusive mode and flock keep other programs out
// while we hold it, and closing gives the device back its earlier settings. Qt does not
// read it: a reader thread of its own does (DescriptorReader.h), stamping each byte with
// when it arrived (a look that the program asks for may be made on the program's thread,
// in the same way).

#include "ComPort/DescriptorReader.h"
#include "ComPort/DeviceLock.h"
#include "ComPort/SerialLine.h"
#include "ComPort/StampedInput.h"

#include <QSerialPort>
#include <atomic>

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
    bool GetChar(char* c) override { return Input.TakeChar(c); }
    QByteArray ReadAll() override { return Input.TakeAll(); }
    qint64 BytesAvailable() override { return Input.Count(); }
    bool GetStamped(TStampedByte* byte) override { return Input.Take(byte); }
    qint64 LookedNs() override { return Input.LookedNs(); }
    void LookNow() override { Reader.LookNow(); }
    void LookAt(qint64 ns) override { Input.WantLookAt(ns); }
    bool Watched() const override { return true; }
    void DropInput() override;
    void WaitForReadyRead(int ms) override;
    QString LossText() const override { return DevicePath + QStringLiteral(": unplugged or hung up"); }

private:
    void OnPortError(QSerialPort::SerialPortError error);
    void OnReaderHungUp();
    // Qt's own reading of the descriptor is switched off: the reader alone reads it.
    void StopQtReading();

    QString DevicePath;
    QSerialPort Port;
    TStampedInput Input;
    TDescriptorReader Reader;
    std::atomic<bool> ReadyPosted{false};
    TDeviceLock Lock; // the device's lock file, ours while the line is open
    TLineKind FKind = TLineKind::Unpaced; // of the open line
    bool FLowLatencySet = false; // by this opening: taken back at closing
    bool FHungUp = false;
    bool FClosing = false;
};
