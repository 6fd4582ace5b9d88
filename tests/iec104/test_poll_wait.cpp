// How long the connection thread may sleep in poll: until its next timer is
// due, and not a moment longer. Each row sets up one timer state at T0; the
// timer pass must act when the returned wait is over, and (where not every
// pass acts) stay quiet one millisecond before.
#include <sys/eventfd.h>

#include <gtest/gtest.h>

#include <functional>

#include "LinkFixture.h"

namespace {

class PollWait : public LinkFixture {
protected:
    void SetUp() override {
        LinkFixture::SetUp();
        // As after start(): stop() can wake the thread, so the wait may be long.
        A::wakeFd(*h) = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        A::lastRxTime(*h) = T0;
        A::lastGiTime(*h) = T0;
    }
    // Anything the timer pass did: octets out, a close, a queued interrogation.
    bool acted() { return !sent().empty() || closed() || !A::txQueue(*h).empty(); }
};

struct WaitCase {
    const char* name;
    std::function<void(ClientHandler&, ClientHandler::SteadyTime t0)> setup;
    int waitMs;
    bool quietBefore = true;  // false where every pass acts
};

TEST_F(PollWait, SleepsUntilTheNextTimerAndItFiresOnWaking) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const std::vector<WaitCase> cases = {
        {"t2, 3 s after the first unacknowledged I-frame",
         [](ClientHandler& h, auto t0) {
             A::ackPending(h) = true;
             A::t2Start(h) = t0 - seconds(3);
         },
         7001},
        {"t3 after 19.5 s of silence", [](ClientHandler& h, auto t0) { A::lastRxTime(h) = t0 - milliseconds(19500); },
         501},
        {"t1, I-frame sent 14 s ago",
         [](ClientHandler& h, auto t0) {
             A::iFramePending(h) = true;
             A::iFrameSentAt(h) = t0 - seconds(14);
         },
         1001},
        {"t1, act frame sent 5 s ago",
         [](ClientHandler& h, auto t0) {
             A::uFramePending(h) = true;
             A::uFrameSentAt(h) = t0 - seconds(5);
         },
         10001},
        {"interrogation due in 100 ms (inclusive)",
         [](ClientHandler& h, auto t0) {
             A::startDtConfirmed(h) = true;
             A::lastGiTime(h) = t0 - milliseconds(59900);
         },
         100},
        {"interval 0: no periodic interrogation to wake for, t3 is next",
         [](ClientHandler& h, auto) {
             A::startDtConfirmed(h) = true;
             A::info(h).giInterval = 0;
         },
         20001},
        {"the earliest of several",
         [](ClientHandler& h, auto t0) {
             A::ackPending(h) = true;
             A::t2Start(h) = t0 - seconds(1);
             A::lastRxTime(h) = t0 - seconds(15);
             A::startDtConfirmed(h) = true;
         },
         5001},
        {"overdue (the pass that would have acted was cut short)",
         [](ClientHandler& h, auto t0) {
             A::ackPending(h) = true;
             A::t2Start(h) = t0 - seconds(11);
         },
         0},
    };
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        connectPair();
        A::ackPending(*h) = A::iFramePending(*h) = A::uFramePending(*h) = A::startDtConfirmed(*h) = false;
        A::lastRxTime(*h) = A::lastGiTime(*h) = T0;
        A::info(*h).giInterval = 60;
        while (!A::txQueue(*h).empty()) A::txQueue(*h).pop();
        c.setup(*h, T0);

        const int wait = A::pollTimeoutMs(*h, T0);
        EXPECT_EQ(wait, c.waitMs);
        if (wait > 0 && c.quietBefore) {
            A::processTimers(*h, T0 + milliseconds(wait - 1));
            EXPECT_FALSE(acted()) << "woke before anything was due";
        }
        A::processTimers(*h, T0 + milliseconds(wait));
        EXPECT_TRUE(acted()) << "slept past the deadline";
        drainLogQueue();
    }
}

TEST_F(PollWait, ConnectingWaitsForTheOutcomeAndNoEventfdKeepsTheFixedPass) {
    A::connState(*h) = 0;
    EXPECT_EQ(A::pollTimeoutMs(*h, T0), -1);
    A::connState(*h) = 1;
    // Without the eventfd only the loop check sees a stop.
    close(A::wakeFd(*h));
    A::wakeFd(*h) = -1;
    EXPECT_EQ(A::pollTimeoutMs(*h, T0), 100);
}

}  // namespace
