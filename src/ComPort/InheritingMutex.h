#pragma once

// A mutex whose holder, while a thread of higher priority waits for it, runs at that
// thread's priority: a line's reader, scheduled before ordinary tasks, must not wait
// behind the program's thread (at a low priority on a busy machine, kept from the
// processor for a second) that took the input's lock just before it was preempted. Where
// the system has no such mutex it is a plain one. Lockable: std::lock_guard and
// std::condition_variable_any take it.

#include <memory>

class TInheritingMutex {
public:
    TInheritingMutex();
    ~TInheritingMutex();
    TInheritingMutex(const TInheritingMutex&) = delete;
    TInheritingMutex& operator=(const TInheritingMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

private:
    struct TImpl;
    std::unique_ptr<TImpl> Impl;
};
