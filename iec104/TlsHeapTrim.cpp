/*
 * Counts running and ended handshakes in two atomics; the thread that brings the first to zero
 * trims the heap if enough have ended.
 */
#include "iec104/TlsHeapTrim.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool TlsHeapTrim::ended() {
    const int ends = endedSinceTrim.fetch_add(1, std::memory_order_relaxed) + 1;
    // The thread whose handshake ends the burst decides, once per burst.
    if (inProgress.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    if (ends < TRIM_EVERY) return false;
    // Subtracting, not storing zero, keeps ends that other threads have counted meanwhile.
    endedSinceTrim.fetch_sub(ends, std::memory_order_relaxed);
    return true;
}

TlsHeapTrim& TlsHeapTrim::process() {
    static TlsHeapTrim instance;
    return instance;
}

void TlsHeapTrim::handshakeEnded() {
    if (!process().ended()) return;
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
