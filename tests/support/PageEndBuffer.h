// A buffer whose last byte is the last byte before an inaccessible page,
// so that the first byte read or written past it faults.
#ifndef LUMBROOK_TEST_PAGE_END_BUFFER_H
#define LUMBROOK_TEST_PAGE_END_BUFFER_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace testsupport {

class PageEndBuffer {
public:
    explicit PageEndBuffer(size_t size) : size_(size) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        mapped_ = (size + page - 1) / page * page + page;
        void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<uint8_t*>(p);
        ::mprotect(base_ + mapped_ - page, page, PROT_NONE);
        data_ = base_ + mapped_ - page - size;
    }
    ~PageEndBuffer() { ::munmap(base_, mapped_); }
    PageEndBuffer(const PageEndBuffer&) = delete;
    PageEndBuffer& operator=(const PageEndBuffer&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_, mapped_;
    uint8_t* base_;
    uint8_t* data_;
};

}  // namespace testsupport

#endif  // LUMBROOK_TEST_PAGE_END_BUFFER_H
