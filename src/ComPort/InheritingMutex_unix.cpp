/*
 * Implements the lock as a pthread mutex with priority inheritance, a protocol std::mutex cannot
 * be asked for.
 */
#include "ComPort/InheritingMutex.h"

#include <pthread.h>

struct TInheritingMutex::TImpl {
    pthread_mutex_t Mutex;
};

TInheritingMutex::TInheritingMutex() : Impl(std::make_unique<TImpl>())
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&Impl->Mutex, &attributes);
    // The mutex no longer needs the attributes once it is initialised.
    pthread_mutexattr_destroy(&attributes);
}

TInheritingMutex::~TInheritingMutex() { pthread_mutex_destroy(&Impl->Mutex); }

void TInheritingMutex::lock() { pthread_mutex_lock(&Impl->Mutex); }

// A nonzero result, such as EBUSY, means not taken.
bool TInheritingMutex::try_lock() { return pthread_mutex_trylock(&Impl->Mutex) == 0; }

void TInheritingMutex::unlock() { pthread_mutex_unlock(&Impl->Mutex); }
