/*
 * Runs one entry function on a POSIX thread with a fixed stack size; started_ records whether
 * handle_ names a thread still to be joined.
 */
#include "iec104/ConnectionThread.h"

#include <climits>

int ConnectionThread::start(void* (*entry)(void*), void* arg) {
    if (started_) return 0;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    std::size_t size = STACK_SIZE;
    if (size < static_cast<std::size_t>(PTHREAD_STACK_MIN)) size = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    rc = pthread_attr_setstacksize(&attr, size);
    if (rc == 0) rc = pthread_create(&handle_, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    // A failed create leaves handle_ unspecified, so join() must skip it.
    started_ = rc == 0;
    return rc;
}

void ConnectionThread::join() {
    if (!started_) return;
    pthread_join(handle_, nullptr);
    started_ = false;
}
