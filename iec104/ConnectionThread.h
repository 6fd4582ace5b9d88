// The thread of one connection: a POSIX thread with a stack of its own
// size instead of the process's default, which is as large as the main
// thread's limit (8 MiB of address space on most hosts). A thousand
// connections with the default cost the kernel a page-table page each
// (about 4 MB) for stacks that use a few pages. 256 KiB is more than ten
// times the deepest use measured over the tests (20 KiB with the thread's
// control block; a TLS handshake 12 KiB, the command path 9 KiB),
// and leaves the C library's own bound on what it puts on a thread's stack
// where it is with the default (64 KiB, for any stack of 256 KiB or more).
// Starting it allocates nothing, and neither does the thread's end.
#pragma once

#include <pthread.h>

#include <cstddef>

class ConnectionThread {
public:
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Instrumented code has larger frames.
    static constexpr std::size_t STACK_SIZE = std::size_t(1) << 20;
#else
    static constexpr std::size_t STACK_SIZE = std::size_t(256) << 10;
#endif

    ConnectionThread() = default;
    // A thread still running is joined.
    ~ConnectionThread() { join(); }
    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

    // Runs entry(arg) on a new thread; 0, or the error number pthread_create
    // gave (nothing runs then).
    int start(void* (*entry)(void*), void* arg);
    bool joinable() const { return started_; }
    // Waits for the thread's end; nothing when none runs.
    void join();
    // true when called on this thread.
    bool isCurrent() const { return started_ && pthread_equal(pthread_self(), handle_) != 0; }

private:
    pthread_t handle_{};
    bool started_ = false;
};
