/*
 * Routes matching allocations through one replaceable function pointer and builds
 * reference-counted texts on top, each a header and its characters in one block.
 */
#include "tool/MatchMemory.h"

#include <algorithm>
#include <atomic>

namespace {

void* DefaultMatchAllocator(size_t bytes) { return ::operator new(bytes, std::nothrow); }

std::atomic<MatchAllocator> gMatchAllocator{&DefaultMatchAllocator};

}  // namespace

MatchAllocator SetMatchAllocator(MatchAllocator allocator) {
    return gMatchAllocator.exchange(allocator ? allocator : &DefaultMatchAllocator);
}

void* AllocateMatchMemory(size_t bytes) noexcept {
    return gMatchAllocator.load(std::memory_order_relaxed)(bytes);
}

bool TSharedText::Make(std::u16string_view units, TSharedText* out) noexcept {
    // Leaves room for the header and the ending NUL, so the byte count below cannot wrap.
    const size_t most = (size_t(-1) - sizeof(Block)) / sizeof(char16_t) - 1;
    if (units.size() > most) return false;
    void* memory = AllocateMatchMemory(sizeof(Block) + (units.size() + 1) * sizeof(char16_t));
    if (!memory) return false;
    auto* block = new (memory) Block{1, units.size()};
    std::copy(units.begin(), units.end(), block->Units());
    block->Units()[units.size()] = 0;
    TSharedText made;
    // The count is 1 here, 2 during the by-value assignment, and 1 again once made is destroyed.
    made.block_ = block;
    *out = made;
    return true;
}

void TSharedText::Retain() noexcept {
    if (block_) ++block_->references;
}

void TSharedText::Release() noexcept {
    if (block_ && --block_->references == 0) ::operator delete(block_);
    block_ = nullptr;
}
