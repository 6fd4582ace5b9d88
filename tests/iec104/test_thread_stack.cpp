// The stack pages a deep call left resident are given back, and nothing
// the thread still uses is lost: a thread runs deep, returns, releases, and
// the kernel's residency map (mincore) shows the pages below its frame gone
// and its own frame's values intact.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "iec104/ThreadStack.h"

namespace {

constexpr std::size_t DEEP = 64 * 1024;

// Writes DEEP octets of stack below the caller; their lowest address.
__attribute__((noinline)) uintptr_t runDeep() {
    volatile unsigned char area[DEEP];
    for (std::size_t i = 0; i < DEEP; i += 512) area[i] = static_cast<unsigned char>(i);
    return reinterpret_cast<uintptr_t>(&area[0]);
}

// Resident pages in [from, to), page-aligned.
std::size_t residentPages(uintptr_t from, uintptr_t to) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    from &= ~(page - 1);
    to &= ~(page - 1);
    if (to <= from) return 0;
    std::vector<unsigned char> map((to - from) / page);
    if (mincore(reinterpret_cast<void*>(from), to - from, map.data()) != 0) return SIZE_MAX;
    std::size_t n = 0;
    for (unsigned char m : map) n += m & 1;
    return n;
}

TEST(ThreadStack, PagesBelowTheCallerGoAndItsFrameStays) {
    uintptr_t deepest = 0, frame = 0;
    std::size_t before = 0, after = 0;
    bool intact = false;
    std::thread t([&] {
        char mine[256];
        std::memset(mine, 0x5a, sizeof mine);
        frame = reinterpret_cast<uintptr_t>(&mine[0]);
        deepest = runDeep();
        // Everything from the deep call's bottom to well below this frame.
        const uintptr_t top = frame - 4 * ThreadStack::MARGIN;
        before = residentPages(deepest, top);
        ThreadStack::releaseBelowCaller();
        after = residentPages(deepest, top);
        intact = true;
        for (char c : mine) intact = intact && c == 0x5a;
    });
    t.join();
    // Under AddressSanitizer the deep array may live on its fake stack.
    if (before == 0) GTEST_SKIP() << "the deep call's frame is not on the thread's stack";
    EXPECT_GE(before, DEEP / static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) - 2);
    EXPECT_EQ(after, 0u) << "of " << before << " pages";
    EXPECT_TRUE(intact);
}

}  // namespace
