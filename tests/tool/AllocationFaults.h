// Out of memory on demand: the test program replaces the global operator new and delete, so
// that a test can make one chosen allocation of its own thread fail with std::bad_alloc, as
// SQLite's tests fail each allocation in turn.
#pragma once

#include <cstdint>

namespace tooltest {

// Makes the n-th allocation from now (1: the next one) on the calling thread throw
// std::bad_alloc, once; 0 takes the armed failure back. Other threads allocate as usual.
void FailAllocation(uint64_t n);

// Whether the failure armed by the last FailAllocation on this thread has happened.
bool AllocationFailed();

}  // namespace tooltest
