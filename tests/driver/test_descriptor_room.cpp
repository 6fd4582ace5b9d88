// The descriptor room a start makes: the table holds the count asked for
// (as far as the soft limit allows), and no descriptor is left open or
// replaced, whatever number the room reaches up to.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "driver/DescriptorRoom.h"

namespace {

long tableSize() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("FDSize:", 0) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

int openCount() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n - 1;  // the directory's own descriptor
}

int lowestFree() {
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) close(probe);
    return probe;
}

TEST(DescriptorRoom, TableHoldsTheCountWithinTheLimitAndNoDescriptorIsLeftOrReplaced) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        const char* what;
        std::size_t count;
        long softLimitAbove;  // soft limit = lowest free + this; 0: unchanged
    };
    // The table never shrinks: the case with the lowest reach comes first.
    const Case cases[] = {
        {"more than the soft limit: up to the limit", 50'000, 300},
        {"nothing asked", 0, 0},
        {"a few", 10, 0},
        {"a thousand connections", 2'064, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int low = lowestFree();
        ASSERT_GE(low, 0);
        if (c.softLimitAbove > 0) {
            rlimit lower = saved;
            lower.rlim_cur = static_cast<rlim_t>(low + c.softLimitAbove);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
        } else if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < low + c.count + 1) {
            GTEST_SKIP() << "the soft limit is below what this case needs";
        }
        // A descriptor of the host right where the room ends must stay as it is.
        const int wanted = low + static_cast<int>(std::min<std::size_t>(c.count, 250));
        const int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(first, 0);
        const int host = fcntl(first, F_DUPFD_CLOEXEC, wanted);
        close(first);
        ASSERT_GE(host, 0);
        struct stat before{};
        ASSERT_EQ(fstat(host, &before), 0);
        const int open0 = openCount();

        DescriptorRoom::reserve(c.count);

        EXPECT_EQ(openCount(), open0);
        struct stat after{};
        ASSERT_EQ(fstat(host, &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_dev, before.st_dev);
        const long reach = c.softLimitAbove > 0 ? low + c.softLimitAbove - 1 : low + static_cast<long>(c.count);
        EXPECT_GE(tableSize(), reach + 1);
        close(host);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
}

}  // namespace
