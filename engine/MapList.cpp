/*
 * Maps strings to 64-bit numbers in a fixed array of buckets, each a singly linked chain of nodes
 * that the list owns. Lookups and insertions hash the key to a bucket; FindSlot walks the chain,
 * and Add pushes a node at its head. The bucket count never grows with the content, so chains
 * lengthen as keys are added. TMapList wraps such a list, without locking, to count how often a
 * key occurs.
 */
#include "engine/MapList.h"

namespace delvora {

namespace {

class TLockScope {
public:
    explicit TLockScope(TstringHashList& list) : list_(list) { list_.EnterLock(); }
    ~TLockScope() { list_.LeaveLock(); }

private:
    TstringHashList& list_;
};

String Int64Key(int64_t v) {
    std::string digits = std::to_string(v);
    return String(digits.begin(), digits.end());
}

}  // namespace

TstringHashList::TstringHashList(bool LockAccess, uint32_t Size) {
    // Zero would break the modulo in HashOf's callers, and a larger size would not fit the int
    // BucketSize.
    if (Size == 0 || Size > 0x7FFFFFFFu) throw vcl::EListError("Invalid bucket count");
    FUseLock = LockAccess;
    BucketSize = int(Size);
    Buckets.assign(Size, nullptr);
}

TstringHashList::~TstringHashList() { Clear(); }

void TstringHashList::EnterLock() {
    if (FUseLock) FLock.Enter();
}

void TstringHashList::LeaveLock() {
    if (FUseLock) FLock.Leave();
}

uint32_t TstringHashList::HashOf(const String& Key) const {
    // Wraps modulo 2^32; "A" gives 5381 * 33 + 65 = 177638.
    uint32_t h = 5381;
    for (char16_t u : Key) h = h * 33 + u;
    return h;
}

PKeyValuePair* TstringHashList::FindSlot(const String& Key) {
    uint32_t bucket = HashOf(Key) % uint32_t(BucketSize);
    // Increase and ValueOf already hold the lock here, so it must allow re-entry by its own
    // thread. They keep it because the returned link is used after this scope ends.
    TLockScope lock(*this);
    PKeyValuePair* link = &Buckets[bucket];
    while (*link && (*link)->Key != Key) link = &(*link)->Next;
    return link;
}

// Does not look for an existing key: a second node for the same key hides the older one from
// FindSlot.
void TstringHashList::Add(const String& Key, int64_t Value) {
    uint32_t bucket = HashOf(Key) % uint32_t(BucketSize);
    PKeyValuePair node = new TKeyValuePair{nullptr, Key, Value};
    TLockScope lock(*this);
    node->Next = Buckets[bucket];
    Buckets[bucket] = node;
    ++FCount;
}

// A new key starts at ADefaultValue itself, not one above it: with 1, three calls leave 3.
void TstringHashList::Increase(const String& Key, int64_t ADefaultValue) {
    TLockScope lock(*this);
    PKeyValuePair* link = FindSlot(Key);
    if (*link)
        ++(*link)->Value;
    else
        Add(Key, ADefaultValue);
}

int64_t TstringHashList::ValueOf(const String& Key) {
    TLockScope lock(*this);
    PKeyValuePair* link = FindSlot(Key);
    return *link ? (*link)->Value : -1;
}

void TstringHashList::Clear() {
    TLockScope lock(*this);
    for (PKeyValuePair& head : Buckets) {
        PKeyValuePair node = head;
        while (node) {
            PKeyValuePair next = node->Next;
            delete node;
            node = next;
        }
        head = nullptr;
    }
    FCount = 0;
}

// Adds every node of Source, bucket by bucket and head first; the caller holds both locks.
void TstringHashList::CopyNodesFrom(TstringHashList& Source) {
    BucketSize = Source.BucketSize;
    // Overwrites the heads without freeing nodes, so the list must have been cleared before.
    Buckets.assign(size_t(BucketSize), nullptr);
    for (PKeyValuePair head : Source.Buckets)
        for (PKeyValuePair node = head; node; node = node->Next) Add(node->Key, node->Value);
}

void TstringHashList::Assign(vcl::TPersistent* Source) {
    if (!Source || Source == this) return;
    Clear();
    if (auto* strings = dynamic_cast<vcl::TStrings*>(Source)) {
        TLockScope lock(*this);
        for (int i = 0; i < strings->Count(); ++i) {
            // The object pointer's low 32 bits are read as a signed number: 0xFFFFFFFF becomes -1.
            auto value = int32_t(uint32_t(reinterpret_cast<uintptr_t>(strings->GetObject(i))));
            Add(strings->Get(i), int64_t(value));
        }
    } else if (auto* other = dynamic_cast<TstringHashList*>(Source)) {
        // Set before the scopes below, since LeaveLock reads the flag again and must match
        // EnterLock.
        FUseLock = other->FUseLock;
        TLockScope sourceLock(*other);
        TLockScope ownLock(*this);
        CopyNodesFrom(*other);
    }
}

void TstringHashList::AssignTo(vcl::TPersistent* Dest) {
    if (!Dest || Dest == this) return;
    if (auto* strings = dynamic_cast<vcl::TStrings*>(Dest)) {
        TLockScope lock(*this);
        strings->Clear();
        // Only the low 32 bits of a value fit the object slot: 2^32 + 5 arrives as 5.
        for (PKeyValuePair head : Buckets)
            for (PKeyValuePair node = head; node; node = node->Next)
                strings->AddObject(
                    node->Key, reinterpret_cast<void*>(uintptr_t(uint32_t(node->Value))));
    } else if (auto* other = dynamic_cast<TstringHashList*>(Dest)) {
        other->Clear();
        other->FUseLock = FUseLock;
        TLockScope destLock(*other);
        TLockScope ownLock(*this);
        other->CopyNodesFrom(*this);
    }
}

// AMaxCount sets the buckets, not a limit on keys; a negative one converts to a huge size and is
// refused.
TMapList::TMapList(int AMaxCount) : FHashList(new TstringHashList(false, uint32_t(AMaxCount))) {}

TMapList::~TMapList() { delete FHashList; }

void TMapList::Increase(const String& AKey) { FHashList->Increase(AKey, 1); }
// Numbers share the text keys' space: 42 and "42" use one counter.
void TMapList::Increase(int64_t AKey) { Increase(Int64Key(AKey)); }
int64_t TMapList::ValueOf(const String& AKey) { return FHashList->ValueOf(AKey); }
int64_t TMapList::ValueOf(int64_t AKey) { return ValueOf(Int64Key(AKey)); }

}  // namespace delvora
