#include "ComPort/InheritingMutex.h"

#include <mutex>

// A plain mutex: no thread of this system's lines is scheduled before the others.
struct TInheritingMutex::TImpl {
    std::mutex Mutex;
};

TInheritingMutex::TInheritingMutex() : Impl(std::make_unique<TImpl>()) {}

TInheritingMutex::~TInheritingMutex() = default;

void TInheritingMutex::lock() { Impl->Mutex.lock(); }

bool TInheritingMutex::try_lock() { return Impl->Mutex.try_lock(); }

void TInheritingMutex::unlock() { Impl->Mutex.unlock(); }
