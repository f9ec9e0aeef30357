#pragma once

// The reader of a line that is a descriptor of this system (a tty, or the connection of a
// network line: SocketReader.h, which reads it in a way of its own): a thread of its own
// that does nothing but wait for bytes, read them and stamp them, so that the program's
// own work (drawing a window, a full screen, a pause) never moves the moment a byte is
// known to have come. It wakes only when it must: when bytes come, at each moment the
// program asks for (the earliest moment an answer can come, the end of a wait), and on a
// long round (RoundMs). A byte it reads arrived after its last look that found nothing,
// and at or before the moment it read it: a byte that nothing waited for may have an
// interval as long as the reader slept, and every moment that decides where a byte lies
// is one the program asks a look for. The moments reach the sleeping reader through its
// alarm (LookAlarm.h), set by the asking thread only when the moment is nearer than the
// one it is set for.
//
// A lookout, a second thread on a processor the reader does not use, looks at the moments
// asked for as well, on an alarm of its own, without reading: a machine whose processors
// are held up one at a time (a virtual machine over its share, for a tenth of a second)
// then still watches the line at the moment that places an answer when the reader's
// processor is held up.

#include "ComPort/LookAlarm.h"
#include "ComPort/StampedInput.h"

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <sched.h>
#include <functional>
#include <thread>

class TDescriptorReader {
public:
    // Between the looks that the program asks for (WantLookAt) and the bytes that come,
    // the reader looks this often; where the system gives no alarm, every
    // LookEveryMsWithoutAlarm (and no lookout runs).
    static constexpr int RoundMs = 1000;
    static constexpr int LookEveryMsWithoutAlarm = 10;

    // One read of `descriptor` that does not block, of at most `size` bytes: how many it
    // read; 0 when the system holds none now; -1 when the line is gone (`why` then says
    // how). `systemNs`: when the system stamped them received (0: it did not).
    using TReadSome = std::function<qint64(int descriptor, char* buffer, qint64 size, qint64* systemNs, QString* why)>;
    // A tty's read.
    static qint64 ReadTty(int descriptor, char* buffer, qint64 size, qint64* systemNs, QString* why);
    // How a kind of descriptor is read.
    struct TKind {
        TReadSome Read = ReadTty;
        // What EndText says of a hang-up with nothing more to read.
        QString HangUpText = QStringLiteral("hung up");
        // A read that took less than asked for emptied the system's queue (a tty's does);
        // else only a read that finds nothing ends a look.
        bool ShortReadEmpties = true;
    };

    // `arrived` is called on the reader's thread after bytes came; `hungUp` once, when the
    // descriptor fails or its other side hangs up (then the reader stops, and EndText says
    // why).
    TDescriptorReader(TStampedInput& input, std::function<void()> arrived, std::function<void()> hungUp,
                      TKind kind);
    // A tty's.
    TDescriptorReader(TStampedInput& input, std::function<void()> arrived, std::function<void()> hungUp);
    ~TDescriptorReader();
    TDescriptorReader(const TDescriptorReader&) = delete;
    TDescriptorReader& operator=(const TDescriptorReader&) = delete;

    void Start(int descriptor);
    // Ends the thread; the descriptor stays open.
    void Stop();
    bool Running() const { return Thread.joinable(); }
    // The line failed or hung up under the reader (then it stopped), and why.
    bool Ended() const { return Failed; }
    QString EndText() const { return Failed ? Why : QString(); }
    // Reads at once, on the calling thread, what the system holds, as much as the input
    // has room for: the caller holds the input's read lock (before a drop of the input,
    // so that nothing received before it stays behind). True when bytes came; a failure
    // is left to the reader, which meets it again at its next look.
    bool ReadPending();
    // A look at the line that begins now: every byte that came before this call can then
    // be taken. The calling thread makes it itself when the reader is between looks, and
    // otherwise has the reader make it and waits for that; while the input is full there
    // is no look to make, and it returns at once.
    void LookNow();
    // A look is wanted at `ns`; the wait that wanted it is over (StampedInput.h).
    void LookAt(qint64 ns) { Input.WantLookAt(ns); }
    void LookNoLongerWanted(qint64 ns) { Input.LookNoLongerWanted(ns); }

private:
    // Each with the number of its alarm in the input (0: none).
    void Run(int alarmNumber);
    void Lookout(int alarmNumber);
    // Nothing to read in the system now (the look of a thread that does not read).
    bool NothingWaiting() const;
    // Where the program may run on two processors or more, the lookout runs on one of
    // them (the last) and the reader on the others: a processor held up holds up one of
    // the two, never both.
    void ChooseProcessors();
    // Reads what the system holds, as much as the input has room for, under the input's
    // read lock: false when the line failed or hung up; `arrived` says whether bytes came.
    bool ReadOnce(bool* arrived, QString* why);
    // The same, with the read lock held by the caller; `looked`: the system held no more
    // (a look ended), which it cannot say while the input is full.
    bool ReadHeld(bool* arrived, bool* looked, QString* why);

    TStampedInput& Input;
    std::function<void()> OnArrived;
    std::function<void()> OnHungUp;
    TKind Kind;
    QString Why; // written by the reader before Failed
    int Descriptor = -1;
    int WakePipe[2]{-1, -1}; // LookNow and Stop wake the reader through it
    TLookAlarm ReaderAlarm;
    TLookAlarm LookoutAlarm;
    int ReaderAlarmNumber = 0; // in the input, while the threads run (Start, Stop)
    int LookoutAlarmNumber = 0;
    std::thread Thread;
    std::thread LookoutThread;
    int LookoutCpu = -1; // -1: no choice (one processor), both run anywhere
    cpu_set_t ReaderCpus{};
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Failed{false};
    std::atomic<bool> Full{false}; // the reader waits for room in the input
};
