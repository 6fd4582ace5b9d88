/*
 * Finds the calling thread's stack bounds and gives the whole pages well below the current frame
 * back through madvise; if a bound cannot be had, the stack stays untouched.
 */
#include "iec104/ThreadStack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// Inlined, the frame address below would be the caller's.
__attribute__((noinline)) void ThreadStack::releaseBelowCaller() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* lowest = nullptr;
    std::size_t size = 0;
    const bool known = pthread_attr_getstack(&attr, &lowest, &size) == 0;
    pthread_attr_destroy(&attr);
    if (!known || lowest == nullptr) return;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return;
    const uintptr_t page = static_cast<uintptr_t>(pageSize);
    // The stack grows down: its live part is above this frame.
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const uintptr_t low = (reinterpret_cast<uintptr_t>(lowest) + page - 1) & ~(page - 1);
    if (here < low + MARGIN) return;
    // With 4096-octet pages, a frame at 0x7a10 less 1024 is 0x7610, so the release ends at 0x7000.
    const uintptr_t end = (here - MARGIN) & ~(page - 1);
    if (end > low) madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}
