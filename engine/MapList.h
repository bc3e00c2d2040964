// A chained string hash list with Int64 values, and a counter map over it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/TypesDefine.h"

namespace delvora {

struct TKeyValuePair {
    TKeyValuePair* Next;
    String Key;
    int64_t Value;
};
using PKeyValuePair = TKeyValuePair*;

class TstringHashList : public vcl::TPersistent {
public:
    // Size is the fixed bucket count; 0 is refused with an error.
    TstringHashList(bool LockAccess, uint32_t Size);
    ~TstringHashList() override;

    void Add(const String& Key, int64_t Value);
    void Increase(const String& Key, int64_t ADefaultValue);
    int64_t ValueOf(const String& Key);  // -1 when the key is absent
    void Clear();
    void Assign(vcl::TPersistent* Source) override;
    void AssignTo(vcl::TPersistent* Dest) override;

    virtual uint32_t HashOf(const String& Key) const;  // djb2 over UTF-16 units
    // The link that holds the key's newest node, or the empty link ending its bucket.
    PKeyValuePair* FindSlot(const String& Key);
    void EnterLock();
    void LeaveLock();

    int Count() const { return FCount; }
    int GetBucketSize() const { return BucketSize; }

private:
    void CopyNodesFrom(TstringHashList& Source);

    int FCount = 0;
    int BucketSize = 0;
    vcl::TCriticalSection FLock;
    bool FUseLock = false;
    std::vector<PKeyValuePair> Buckets;
};

class TMapList : public vcl::TObject {
public:
    explicit TMapList(int AMaxCount);
    ~TMapList() override;

    void Increase(const String& AKey);
    void Increase(int64_t AKey);
    int64_t ValueOf(const String& AKey);
    int64_t ValueOf(int64_t AKey);

private:
    TstringHashList* FHashList;
};

}  // namespace delvora
