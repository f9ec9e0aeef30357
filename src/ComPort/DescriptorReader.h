#pragma once

// The reader of a line that is a descriptor of this system (a tty): a thread of its own
// that does nothing but wait for bytes, read them and stamp them, so that the program's
// own work (drawing a window, a full screen, a pause) never moves the moment a byte is
// known to have come. It looks at least every LookEveryMs, and at each moment the program
// asks for (the earliest moment an answer can come, the end of a wait): a byte it reads
// arrived after its last look that found nothing, and at or before the moment it read it.
//
// A lookout, a second thread on a processor the reader does not use, looks at the moments
// asked for as well, without reading: a machine whose processors are held up one at a time (a
// virtual machine over its share, for a tenth of a second) then still watches the line
// at the moment that places an answer when the reader's processor is held up.

#include "ComPort/StampedInput.h"

#include <QtGlobal>
#include <atomic>
#include <sched.h>
#include <functional>
#include <thread>

class TDescriptorReader {
public:
    // Between the looks that the program asks for (WantLookAt), the reader looks this often.
    static constexpr int LookEveryMs = 10;

    // `arrived` is called on the reader's thread after bytes came; `hungUp` once, when the
    // descriptor fails or its other side hangs up (then the reader stops).
    TDescriptorReader(TStampedInput& input, std::function<void()> arrived, std::function<void()> hungUp);
    ~TDescriptorReader();

    void Start(int descriptor);
    // Ends the thread; the descriptor stays open.
    void Stop();
    // A look at the line that begins now: every byte that came before this call can then
    // be taken. The calling thread makes it itself when the reader is between looks, and
    // otherwise has the reader make it and waits for that; while the input is full there
    // is no look to make, and it returns at once.
    void LookNow();

private:
    void Run();
    void Lookout();
    // Nothing to read in the system now (the look of a thread that does not read).
    bool NothingWaiting() const;
    // Where the program may run on two processors or more, the lookout runs on one of
    // them (the last) and the reader on the others: a processor held up holds up one of
    // the two, never both.
    void ChooseProcessors();
    // Reads what the system holds, as much as the input has room for, under the input's
    // read lock: false when the line failed or hung up; `arrived` says whether bytes came.
    bool ReadOnce(bool* arrived);
    // The same, with the read lock held by the caller; `looked`: the system held no more
    // (a look ended), which it cannot say while the input is full.
    bool ReadHeld(bool* arrived, bool* looked);

    TStampedInput& Input;
    std::function<void()> OnArrived;
    std::function<void()> OnHungUp;
    int Descriptor = -1;
    int WakePipe[2]{-1, -1}; // LookNow and Stop wake the reader through it
    std::thread Thread;
    std::thread LookoutThread;
    int LookoutCpu = -1; // -1: no choice (one processor), both run anywhere
    cpu_set_t ReaderCpus{};
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Failed{false};
    std::atomic<bool> Full{false}; // the reader waits for room in the input
};
