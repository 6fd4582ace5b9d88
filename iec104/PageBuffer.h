// A buffer of whole pages taken straight from the kernel: it costs resident
// memory only for the pages written, and release() returns all of them at
// once. A connection thread uses one for large reads while data flows, so
// that it neither draws on a malloc arena of its own nor keeps the memory
// once the outstation has gone quiet.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

class PageBuffer {
public:
    PageBuffer() = default;
    ~PageBuffer() { release(); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // At least `size` octets, not zero-filled by us (the kernel's pages are);
    // false, holding nothing, if the kernel refuses.
    bool allocate(std::size_t size) {
        release();
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t length = (size + page - 1) / page * page;
        void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        data_ = static_cast<uint8_t*>(p);
        length_ = length;
        return true;
    }

    void release() {
        if (data_ != nullptr) munmap(data_, length_);
        data_ = nullptr;
        length_ = 0;
    }

    uint8_t* data() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
};
