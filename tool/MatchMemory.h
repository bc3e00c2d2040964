// The memory of the matching: one source for all of it (which tests may replace, to make a
// chosen allocation fail), the shared text that matches hold, and the allocator of the list
// of matches. Nothing here throws except the list allocator, which must (as allocators do).
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>

// The one source of the matching's memory: the shared texts, the match records and the list
// of matches. Answers null when no memory is left; its blocks are released with
// ::operator delete. The default takes them from the non-throwing operator new.
using MatchAllocator = void* (*)(size_t bytes);
// Installs allocator (null: the default) and answers the previous one. Set it only while no
// matching runs.
MatchAllocator SetMatchAllocator(MatchAllocator allocator);
void* AllocateMatchMemory(size_t bytes) noexcept;

// An unchangeable UTF-16 text whose copies share one buffer, as copied CStrings do: a copy
// takes a reference, the last one to go frees the buffer. The count is not atomic: copies and
// releases of one text must not race (the matching makes them all on the scan thread; later
// threads only read).
class TSharedText {
public:
    TSharedText() noexcept = default;
    TSharedText(const TSharedText& other) noexcept : block_(other.block_) { Retain(); }
    TSharedText(TSharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    TSharedText& operator=(TSharedText other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~TSharedText() { Release(); }

    // A new text holding units into *out; false, *out unchanged, when no memory was given.
    static bool Make(std::u16string_view units, TSharedText* out) noexcept;

    // Whether Make made it (or a copy of one): a made text may still be empty.
    bool made() const noexcept { return block_ != nullptr; }
    const char16_t* data() const noexcept { return block_ ? block_->Units() : u""; }  // NUL-ended
    size_t size() const noexcept { return block_ ? block_->length : 0; }
    bool empty() const noexcept { return size() == 0; }
    // Asks the processor to fetch the count ahead of a copy (a hint; it changes nothing).
    void Prefetch() const noexcept {
        if (block_) __builtin_prefetch(block_, 1);
    }
    char16_t operator[](size_t i) const noexcept { return data()[i]; }
    std::u16string_view view() const noexcept { return {data(), size()}; }
    operator std::u16string() const { return std::u16string(view()); }

    friend bool operator==(const TSharedText& a, std::u16string_view b) noexcept {
        return a.view() == b;
    }
    friend bool operator!=(const TSharedText& a, std::u16string_view b) noexcept {
        return !(a == b);
    }

private:
    struct Block {
        size_t references;
        size_t length;
        char16_t* Units() { return reinterpret_cast<char16_t*>(this + 1); }
    };
    void Retain() noexcept;
    void Release() noexcept;
    Block* block_ = nullptr;
};

// The allocator of the list of matches: memory from AllocateMatchMemory; std::bad_alloc when
// it answers null, so a list that cannot grow stays as it was.
template <class T>
struct TMatchListAllocator {
    using value_type = T;
    TMatchListAllocator() noexcept = default;
    template <class U>
    TMatchListAllocator(const TMatchListAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = AllocateMatchMemory(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
    template <class U>
    bool operator==(const TMatchListAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const TMatchListAllocator<U>&) const noexcept { return false; }
};
