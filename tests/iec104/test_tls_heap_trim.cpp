// When the heap left by TLS handshakes is trimmed: only once no handshake
// runs, and at most once per TlsHeapTrim::TRIM_EVERY handshakes ended (a
// trim walks every malloc arena of the process).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "iec104/TlsHeapTrim.h"

namespace {

constexpr int N = TlsHeapTrim::TRIM_EVERY;

// '+' a handshake begins, '-' one ends; the positions of the ends that trim.
struct Case {
    const char* name;
    std::string steps;
    std::vector<std::size_t> trimsAt;
};

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

TEST(TlsHeapTrim, OnceABurstIsOverAndNotMoreOftenThanEveryNEnds) {
    const std::string burst = repeat("+", N) + repeat("-", N);
    const Case cases[] = {
        {"a burst of N trims when its last ends", burst, {2 * N - 1}},
        {"a burst of N - 1 does not", repeat("+", N - 1) + repeat("-", N - 1), {}},
        {"nor does one ending while another runs", "+" + burst.substr(0, 2 * N), {}},
        {"that one's end then trims", "+" + burst + "-", {2 * N + 1}},
        {"handshakes one after another: every Nth", repeat("+-", 2 * N), {2 * N - 1, 4 * N - 1}},
        {"a small burst after a trim waits for N more", burst + "++--" + repeat("+-", N - 2),
         {2 * N - 1, 2 * N + 4 + 2 * (N - 2) - 1}},
    };
    for (const Case& c : cases) {
        TlsHeapTrim trim;
        std::vector<std::size_t> trims;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            if (c.steps[i] == '+')
                trim.started();
            else if (trim.ended())
                trims.push_back(i);
        }
        EXPECT_EQ(trims, c.trimsAt) << c.name;
    }
}

// Threads ending handshakes at once: exactly one sees the burst end.
TEST(TlsHeapTrim, OneTrimPerBurstWhateverTheThreads) {
    for (int round = 0; round < 50; ++round) {
        TlsHeapTrim trim;
        constexpr int THREADS = 8, EACH = N;
        for (int i = 0; i < THREADS * EACH; ++i) trim.started();
        std::vector<int> trims(THREADS, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i) trims[t] += trim.ended() ? 1 : 0;
            });
        for (std::thread& t : threads) t.join();
        int total = 0;
        for (int n : trims) total += n;
        ASSERT_EQ(total, 1) << "round " << round;
    }
}

}  // namespace
