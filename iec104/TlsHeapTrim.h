#pragma once

#include <atomic>

// The heap that TLS handshakes leave behind in the connection threads'
// malloc arenas, handed back to the system once a burst of them is over.
//
// A handshake allocates and frees some hundreds of blocks (certificates
// parsed, keys made, the transcript), and the first records read after it
// (the outstation's session tickets, the first data) a record buffer, in
// the thread that runs it. What is freed stays resident in that thread's
// arena, which the C library trims only when 128 KiB lie free at its top: a
// thousand TLS connections starting at once leave some 8 KiB per connection
// so. A connection counts from the start of its handshake until its first
// application data has been read (or the attempt ends). The trim walks every
// arena (some milliseconds with a thousand sessions), so it is done only when
// no connection is in that phase and TRIM_EVERY have left it since the last
// trim.
class TlsHeapTrim {
public:
    static constexpr int TRIM_EVERY = 16;

    // A handshake began.
    void started() { inProgress.fetch_add(1, std::memory_order_relaxed); }
    // A connection whose handshake began has read its first application
    // data, or failed or was closed before: true when the caller is to trim
    // the heap now.
    bool ended();

    // The process's count, used by every connection; ended() trims.
    static TlsHeapTrim& process();
    static void handshakeStarted() { process().started(); }
    static void handshakeEnded();

private:
    std::atomic<int> inProgress{0};
    std::atomic<int> endedSinceTrim{0};
};
