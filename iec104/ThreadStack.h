#pragma once

// The calling thread's stack pages below the caller's frame, given back to
// the system: a call that ran deep (a TLS handshake) leaves them resident
// for the thread's life otherwise, though nothing below the stack pointer is
// live. They come back as zero pages when the stack grows into them again.
class ThreadStack {
public:
    // Keeps the page of the caller's frame and MARGIN octets below it (this
    // call and the system call it makes). Does nothing where the thread's
    // stack cannot be told.
    static void releaseBelowCaller();
    static constexpr unsigned long MARGIN = 1024;
};
