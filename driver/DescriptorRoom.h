// Room in the process's descriptor table for the descriptors a start is
// about to open (a socket and an eventfd per connection path), made in one
// step by the host's thread before the driver's own threads exist. The
// kernel grows the table by doubling, and in a process of several threads
// each growth waits for an RCU grace period (some 25 ms) while every thread
// that opens a descriptor meanwhile waits with it: a start of 1,000
// connections grew it three times (to 2,048 entries) with 1,000 threads at
// work, some 70 ms of its 0.15-0.2 s.
#pragma once

#include <cstddef>

namespace DescriptorRoom {

// Makes the table hold `count` more descriptors than the lowest free one,
// within the soft RLIMIT_NOFILE. Opens and closes two descriptors of its own
// (close-on-exec) and touches no other; does nothing when the system refuses.
void reserve(std::size_t count);

}  // namespace DescriptorRoom
