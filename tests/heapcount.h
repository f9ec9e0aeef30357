#pragma once

// Counts the heap bytes that this process holds, and their highest level since the last
// reset, by taking the C allocator's entry points in front of glibc's. Qt's byte arrays
// and strings allocate with malloc, not operator new, so counting new alone would miss
// the bytes a serial line buffers. Include it in one file of a test program.
//
// Under AddressSanitizer the allocator is the sanitizer's own: nothing is counted there
// (HeapCount::Counting() is false), and the tests skip what they read from it.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
#define BELVORAN_HEAPCOUNT_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BELVORAN_HEAPCOUNT_OFF 1
#endif
#endif

namespace HeapCount {
inline std::atomic<std::size_t> held{0};
inline std::atomic<std::size_t> peak{0};

#ifdef BELVORAN_HEAPCOUNT_OFF
constexpr bool Counting() { return false; }
#else
constexpr bool Counting() { return true; }
#endif

// The bytes held now, and the most held since the last ResetPeak().
inline std::size_t Held() { return held.load(); }
inline std::size_t Peak() { return peak.load(); }
inline void ResetPeak() { peak = held.load(); }
} // namespace HeapCount

#ifndef BELVORAN_HEAPCOUNT_OFF
#include <cerrno>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
void __libc_free(void*);
}

namespace HeapCount {
inline void* Taken(void* p)
{
    if (p) {
        const std::size_t now = held += malloc_usable_size(p);
        std::size_t top = peak.load();
        while (now > top && !peak.compare_exchange_weak(top, now)) {
        }
    }
    return p;
}
inline void Given(void* p)
{
    if (p)
        held -= malloc_usable_size(p);
}
} // namespace HeapCount

extern "C" {
void* malloc(std::size_t size) noexcept { return HeapCount::Taken(__libc_malloc(size)); }
void* calloc(std::size_t n, std::size_t size) noexcept { return HeapCount::Taken(__libc_calloc(n, size)); }
void free(void* p) noexcept
{
    HeapCount::Given(p);
    __libc_free(p);
}
void* realloc(void* p, std::size_t size) noexcept
{
    // Counted as a free and a new block: the old one may move.
    const std::size_t before = p ? malloc_usable_size(p) : 0;
    void* moved = __libc_realloc(p, size);
    if (!moved && size != 0)
        return nullptr; // the old block stays as it was
    HeapCount::held -= before;
    return HeapCount::Taken(moved);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept { return HeapCount::Taken(__libc_memalign(alignment, size)); }
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept
{
    void* p = memalign(alignment, size);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void* valloc(std::size_t size) noexcept { return HeapCount::Taken(__libc_valloc(size)); }
void* pvalloc(std::size_t size) noexcept { return HeapCount::Taken(__libc_pvalloc(size)); }
}
#endif
