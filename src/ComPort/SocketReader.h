#pragma once

// The reader of a network line's connection: a thread of its own that does nothing but
// wait for bytes on the socket, read them and stamp them (ArrivalClock.h), so that the
// program's own work never moves the moment a byte is known to have come. Where the
// system stamps what it receives (Linux: SO_TIMESTAMPNS), a byte arrived at or before that
// stamp; elsewhere at or before the moment the reader read it. It looks at least every
// LookEveryMs and at each moment the program asks for, as the tty's reader does
// (DescriptorReader.h). It only reads: what goes to the server (the device's data,
// Telnet's replies and the line's settings) is written by the program's thread.
// SocketReader_unix.cpp, SocketReader_win.cpp.

#include "ComPort/StampedInput.h"

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <functional>
#include <thread>

class TSocketReader {
public:
    static constexpr int LookEveryMs = 10;

    // `hasRoom` says whether the program has room for more (else the bytes wait in the
    // system, and the server stops sending); `arrived` is called on the reader's thread
    // after bytes came; `hungUp` once, with why, when the connection is closed or fails
    // (then the reader stops). What came before the close can still be taken.
    TSocketReader(TStampedInput& input, std::function<bool()> hasRoom, std::function<void()> arrived,
                  std::function<void(const QString&)> hungUp);
    ~TSocketReader();
    TSocketReader(const TSocketReader&) = delete;
    TSocketReader& operator=(const TSocketReader&) = delete;

    // Reads the connected socket `socket` from now on; nobody else may read it.
    void Start(qintptr socket);
    // Ends the thread; the socket stays open for its owner.
    void Stop();
    bool Running() const { return Thread.joinable(); }
    // Has the reader look now and waits for that look: every byte that came before this
    // call can then be taken (unless the program has no room for it).
    void LookNow();
    // A look is wanted at `ns` (of MonotonicNs): the reader, woken, waits for it.
    void LookAt(qint64 ns);
    // Reads at once, on the calling thread, what the system holds (under the input's read
    // lock, which the caller holds): before a drop of the input, so that nothing received
    // before it stays behind.
    void ReadPending();
    // The program took bytes: a reader waiting for room reads again.
    void RoomMade();
    // The connection was closed or failed under the reader (then it stopped), and why.
    bool Ended() const { return Failed && Socket >= 0; }
    QString EndText() const { return Failed ? Why : QString(); }
    // Whether the system stamps what this connection receives.
    bool SystemStamps() const { return FSystemStamps; }

private:
    void Run();
    // Reads what the system holds (while the program has room for it, if `mindRoom`):
    // false when the connection closed or failed (`why`).
    bool ReadOnce(bool* arrived, QString* why, bool mindRoom);
    void Wake();

    TStampedInput& Input;
    std::function<bool()> HasRoom;
    std::function<void()> OnArrived;
    std::function<void(const QString&)> OnHungUp;
    qintptr Socket = -1; // on Unix a descriptor of the reader's own for the connection
    int WakePipe[2]{-1, -1}; // on Unix: LookNow, RoomMade and Stop wake the reader through it
    std::thread Thread;
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Failed{false};
    std::atomic<bool> LookAsked{false};
    std::atomic<bool> WaitingForRoom{false};
    bool FSystemStamps = false;
    QString Why; // written by the reader before Failed
};
