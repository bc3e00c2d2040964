// The test program's operator new and delete (see AllocationFaults.h), over malloc and free.
// Every ordinary and nothrow form is replaced, so that each allocation is freed by its match;
// the aligned forms stay the run time's own and never fail on demand.
#include "AllocationFaults.h"

#include <cstdlib>
#include <new>

namespace {

thread_local uint64_t tCountdown = 0;  // allocations until the armed one; 0: none armed
thread_local bool tFailed = false;

void* Allocate(std::size_t size) {
    if (tCountdown != 0 && --tCountdown == 0) {
        tFailed = true;
        throw std::bad_alloc();
    }
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void* AllocateOrNull(std::size_t size) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

namespace tooltest {

void FailAllocation(uint64_t n) {
    tCountdown = n;
    tFailed = false;
}

bool AllocationFailed() { return tFailed; }

}  // namespace tooltest

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
