#pragma once

// A serial port of Windows ("\\.\COMn") on the system's communications functions. One
// thread of its own does all the port's I/O, in turn: what was handed over goes out, and
// what came in is read with short time-outs and kept for the program's thread, each byte
// stamped with when it arrived (StampedInput.h), so that the program's own work never
// moves that moment. The thread looks at the line at least every LookEveryMs and at each
// moment the program asks for (LookAt). The port is the program's alone while it is open
// (the system allows one opening; under Wine, which allows more, the port's guard keeps
// our programs apart), and closing gives it back its earlier settings. Every error at
// opening names the port.

#include "ComPort/DeviceLock.h"
#include "ComPort/SerialLine.h"
#include "ComPort/StampedInput.h"

#include <QByteArray>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

class TWinSerialLine : public TSerialLine {
    Q_OBJECT
public:
    static constexpr int ReceiveBufferSize = 8192;
    // Between the looks that the program asks for, the thread looks this often: a read
    // waits at most this long for a first byte.
    static constexpr int LookEveryMs = 2;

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
    bool GetChar(char* c) override { return Input.TakeChar(c); }
    QByteArray ReadAll() override { return Input.TakeAll(); }
    qint64 BytesAvailable() override { return Input.Count(); }
    bool GetStamped(TStampedByte* byte) override { return Input.Take(byte); }
    qint64 LookedNs() override { return Input.LookedNs(); }
    void LookNow() override;
    void LookAt(qint64 ns) override { Input.WantLookAt(ns); }
    bool Watched() const override { return true; }
    void DropInput() override;
    void WaitForReadyRead(int ms) override;
    QString LossText() const override { return Shown + QStringLiteral(": unplugged or gone"); }

private:
    void Run(); // the port's thread
    // The thread's look at the line: what the system holds is read and stamped, or the
    // line found empty. False when the port no longer answers.
    bool Look(char* buffer, qint64 bufferSize);
    // The time-out of the next read, set only when it changes.
    bool SetReadWait(unsigned long ms);
    void Lost();

    QString DevicePath;
    QString Shown;           // "COM5", as the user names the port
    TDeviceLock Lock;        // the port's guard among our programs, ours while it is open
    void* Handle = nullptr; // the port, open while not null
    QByteArray SavedState;  // the port's settings before we opened it (a DCB)
    std::thread Worker;

    TStampedInput Input; // received, not yet taken

    mutable std::mutex Mutex; // never held while Input is called
    std::condition_variable Changed;
    QByteArray Outgoing; // handed over, not yet given to the system
    qint64 InFlight = 0; // given to the system in a write that has not returned
    qint64 SystemQueued = 0; // the system's output queue, as last asked
    bool Stopping = false;
    bool DropRequested = false;
    bool FLost = false;
    std::atomic<bool> ReadyPosted{false};
    std::atomic<bool> ThreadEnded{false}; // the port's thread stopped or lost the port
    unsigned long ReadWaitSet = 0; // the read time-out now set on the port, in ms
    bool FinerTimer = false; // this opening asked the system for 1-ms timer ticks
    bool HangUpSent = false;
};
