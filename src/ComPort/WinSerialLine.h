#pragma once

// A serial port of Windows ("\\.\COMn") on the system's communications functions. One
// thread of its own does all the port's I/O, in turn: what was handed over goes out, and
// what came in is read with short time-outs and kept here for the program's thread. The
// port is the program's alone while it is open (the system allows one opening; under Wine,
// which allows more, the port's guard keeps our programs apart), and closing gives it
// back its earlier settings. Every error at opening names the port.

#include "ComPort/DeviceLock.h"
#include "ComPort/SerialLine.h"

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class TWinSerialLine : public TSerialLine {
    Q_OBJECT
public:
    static constexpr int ReceiveBufferSize = 8192;

    explicit TWinSerialLine(QString devicePath, QObject* parent = nullptr);
    ~TWinSerialLine() override;

    void Open(const TLineSettings& settings) override;
    void Close() override;
    bool IsOpen() const override { return Handle != nullptr; }
    // The system does not tell what is behind a COM port: it may carry faster than its
    // baud rate, unless BELVORAN_LINE_KIND says "physical" (for test rigs, as on Linux).
    TLineKind Kind() const override;
    void Write(const char* data, qint64 size) override;
    qint64 BytesToWrite() const override;
    qint64 BytesNotSent() override;
    bool GetChar(char* c) override;
    QByteArray ReadAll() override;
    qint64 BytesAvailable() override;
    void DropInput() override;
    void WaitForReadyRead(int ms) override;
    QString LossText() const override { return Shown + QStringLiteral(": unplugged or gone"); }

private:
    void Run(); // the port's thread
    void Lost();

    QString DevicePath;
    QString Shown;           // "COM5", as the user names the port
    TDeviceLock Lock;        // the port's guard among our programs, ours while it is open
    void* Handle = nullptr; // the port, open while not null
    QByteArray SavedState;  // the port's settings before we opened it (a DCB)
    std::thread Worker;

    mutable std::mutex Mutex;
    std::condition_variable Changed;
    QByteArray Outgoing; // handed over, not yet given to the system
    qint64 InFlight = 0; // given to the system in a write that has not returned
    qint64 SystemQueued = 0; // the system's output queue, as last asked
    QByteArray Incoming; // received, not yet taken
    quint64 Arrivals = 0; // reads that brought bytes, counted
    bool Stopping = false;
    bool DropRequested = false;
    bool FLost = false;
    std::atomic<bool> ReadyPosted{false};
    bool HangUpSent = false;
};
