#include "driver/DescriptorRoom.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>

void DescriptorRoom::reserve(std::size_t count) {
    rlimit limit{};
    if (count == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const int low = eventfd(0, EFD_CLOEXEC);
    if (low < 0) return;
    std::size_t target = static_cast<std::size_t>(low) + count;
    if (limit.rlim_cur != RLIM_INFINITY && target >= limit.rlim_cur) target = limit.rlim_cur - 1;
    if (target > INT_MAX) target = INT_MAX;
    // F_DUPFD takes the lowest free descriptor at or above the target, so
    // no descriptor of the host is replaced; the table grows to hold it.
    if (target > static_cast<std::size_t>(low)) {
        const int high = fcntl(low, F_DUPFD_CLOEXEC, static_cast<int>(target));
        if (high >= 0) close(high);
    }
    close(low);
}
