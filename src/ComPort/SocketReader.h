#pragma once

// The reader of a network line's connection: a thread of its own that does nothing but
// wait for bytes on the socket, read them and stamp them (ArrivalClock.h), so that the
// program's own work never moves the moment a byte is known to have come. Where the
// system stamps what it receives (Linux: SO_TIMESTAMPNS), a byte arrived at or before that
// stamp; elsewhere at or before the moment the reader read it. It looks when bytes come
// and at each moment the program asks for: on Linux it is the tty's reader
// (DescriptorReader.h), lookout and alarms included, reading the socket in its own way.
// It only reads: what goes to the server (the device's data, Telnet's replies and the
// line's settings) is written by the program's thread. SocketReader_unix.cpp,
// SocketReader_win.cpp.

#include "ComPort/StampedInput.h"

#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>

class TSocketReader {
public:
    // `arrived` is called on the reader's thread after bytes came; `hungUp` once, with
    // why, when the connection is closed or fails (then the reader stops). What came
    // before the close can still be taken. At most TStampedInput::Capacity bytes wait in
    // `input`: the rest waits in the system, and the server stops sending.
    TSocketReader(TStampedInput& input, std::function<void()> arrived, std::function<void(const QString&)> hungUp);
    ~TSocketReader();
    TSocketReader(const TSocketReader&) = delete;
    TSocketReader& operator=(const TSocketReader&) = delete;

    // Reads the connected socket `socket` from now on; nobody else may read it.
    void Start(qintptr socket);
    // Ends the thread; the socket stays open for its owner.
    void Stop();
    bool Running() const;
    // A look that begins now: every byte that came before this call can then be taken
    // (unless the input has no room for it).
    void LookNow();
    // A look is wanted at `ns` (of MonotonicNs); the wait that wanted it is over.
    void LookAt(qint64 ns);
    void LookNoLongerWanted(qint64 ns);
    // Reads at once, on the calling thread, what the system holds, as much as the input
    // has room for (under the input's read lock, which the caller holds): before a drop
    // of the input, so that nothing received before it stays behind. True when bytes came.
    bool ReadPending();
    // The connection was closed or failed under the reader (then it stopped), and why.
    bool Ended() const;
    QString EndText() const;
    // Whether the system stamps what this connection receives.
    bool SystemStamps() const;

private:
    struct TState; // of each system's reader
    std::unique_ptr<TState> State;
};
