#pragma once

// The bytes between the port and the device go through a line: a serial device of this
// machine, or a network connection to a serial server. The port's waits, ticks and
// hang-up rules sit above this interface and never learn which kind they have.

#include "ComPort/ArrivalClock.h"
#include "ComPort/LineKind.h"
#include "ComPort/LineSettings.h"

#include <QObject>
#include <QString>

class TSerialLine : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TSerialLine() override = default;

    // Opens the line with these settings, or raises (ComPortErrors.h) with the line
    // closed. Input that came before the opening is dropped.
    virtual void Open(const TLineSettings& settings) = 0;
    // Closes the line; what is queued either way is dropped, not sent.
    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    // What kind of line this is; valid while the line is open.
    virtual TLineKind Kind() const = 0;

    // Hands bytes to the line. They go out as fast as the line takes them, in order.
    virtual void Write(const char* data, qint64 size) = 0;
    // Bytes handed over and not yet taken by the line's system side.
    virtual qint64 BytesToWrite() const = 0;
    // Bytes handed over that have not yet left for the device: those of BytesToWrite and
    // what the system still holds in its output queue (a tty's TIOCOUTQ, a socket's send
    // queue; over a network the server may hold more, which no client can see).
    virtual qint64 BytesNotSent() = 0;

    // Takes the next received data byte, if one is there; or all of them; or counts them.
    virtual bool GetChar(char* c) = 0;
    virtual QByteArray ReadAll() = 0;
    virtual qint64 BytesAvailable() = 0;
    // Takes the next received data byte with when it arrived (ArrivalClock.h).
    virtual bool GetStamped(TStampedByte* byte);
    // The moment up to which the line has been watched: every data byte that arrived
    // before it can be taken now.
    virtual qint64 LookedNs();
    // Looks at the line now: what the system holds can then be taken, and LookedNs() is
    // no earlier than this call.
    virtual void LookNow() { WaitForReadyRead(0); }
    // A look at the line is wanted at `ns` (of MonotonicNs), as soon after it as can be.
    virtual void LookAt(qint64 ns) { Q_UNUSED(ns); }
    // The line has a reader of its own that looks at it (LookAt included); else the waits
    // look at it.
    virtual bool Watched() const { return false; }
    // Drops every data byte received and not yet taken.
    virtual void DropInput() = 0;
    // For a wait that does not run the event loop: blocks until bytes come in, the line
    // goes away, or `ms` have passed.
    virtual void WaitForReadyRead(int ms) = 0;

    // Ends an opening that is waiting on the network at once (it raises); a local line
    // never waits.
    virtual void CancelOpening() {}

    // After HungUp: what happened, naming the device or URL.
    virtual QString LossText() const = 0;

private:
    // A line without a reader of its own is looked at by the program's thread: the
    // moment its last look found nothing.
    qint64 LastEmptyLookNs = 0;

signals:
    void ReadyRead(); // data bytes arrived
    void HungUp();    // the line went away while open; emitted once, the line stays open until closed
};
