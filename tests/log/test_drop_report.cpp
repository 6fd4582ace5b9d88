// When dropped log messages are reported: the first drop at once, then at
// most once per 10 s while drops go on, and what is left at the end of a run.
#include "log/DropReport.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(DropReport, FirstDropAtOnceThenOncePerPeriodAndTheRestAtTheEnd) {
    DropReport r;
    const auto t0 = DropReport::Clock::time_point{} + std::chrono::hours(1);
    const struct {
        long long atMs;
        uint64_t droppedTotal;
        bool final;
        uint64_t reported;
    } steps[] = {
        {0, 0, false, 0},         // nothing dropped: nothing to say
        {100, 5, false, 5},       // the first drop is reported at once
        {200, 9, false, 0},       // within the period: held back
        {10099, 20, false, 0},    // 9.999 s after the report: still held
        {10100, 20, false, 15},   // 10 s after it: everything since
        {10200, 20, false, 0},    // no new drops
        {30000, 21, false, 1},    // a later burst long after: at once
        {30001, 25, true, 4},     // end of run: what is left, period or not
        {30002, 25, true, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.atMs);
        EXPECT_EQ(r.due(s.droppedTotal, t0 + milliseconds(s.atMs), s.final), s.reported);
    }
}

}  // namespace
