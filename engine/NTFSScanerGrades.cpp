// The NTFS scanner, grades: runs completed from an attribute list, the recoverability grade
// by the volume bitmap, and the clusters that deleted files share.
#include "engine/NTFSScaner.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/PubFun.h"

namespace delvora {

namespace {

// Set bits of Bitmap among clusters From to To - 1 (To at most Length * 8).
uint64_t CountSetBits(const uint8_t* Bitmap, uint64_t From, uint64_t To) {
    uint64_t n = 0;
    while (From < To && (From & 7)) {
        n += (Bitmap[From >> 3] >> (From & 7)) & 1;
        ++From;
    }
    if (From >= To) return n;
    uint64_t byte = From >> 3, endByte = To >> 3;
    for (; byte + 8 <= endByte; byte += 8) {
        uint64_t w;
        std::memcpy(&w, Bitmap + byte, 8);
        n += uint64_t(__builtin_popcountll(w));
    }
    for (; byte < endByte; ++byte) n += uint64_t(__builtin_popcount(Bitmap[byte]));
    for (From = endByte << 3; From < To; ++From) n += (Bitmap[From >> 3] >> (From & 7)) & 1;
    return n;
}

// The sharing analysis looks at deleted files with clusters of their own.
bool ClaimsClusters(PFileInfo Item) {
    return Item && !Item->InUse && !Item->IsDir && Item->Segments &&
           Item->Segments->Lcn != SPARSE_LCN;
}

}  // namespace

bool CompleteRunsFromAttributeList(TMftReader& Reader, uint64_t RecordNo, PFileInfo Item,
                                   uint8_t* Exponent) {
    if (Exponent) *Exponent = 0;
    if (!Item || !Item->HasAttributeList || Item->IsDir || Item->DataInMFT) return false;
    int64_t offset = Reader.GetMftRecOffset(int64_t(RecordNo));
    if (offset < 0) return false;
    bool scs = false;
    PNtfsFileInfo info = Reader.ReadFileInfo(offset, 0, scs);
    if (!info) return false;
    // The record read must be the one asked for (when its header carries its number).
    if (info->RecordNo >= 0 && uint64_t(info->RecordNo) != RecordNo) {
        FreeNtfsFileInfo(info);
        return false;
    }
    TRunList runs;
    int64_t listedSize = 0;
    Reader.GetListedDataRuns(info, runs, &listedSize, Exponent);
    FreeNtfsFileInfo(info);

    TRunWalker own(Item->Segments);
    for (TSegmentRun r; own.Next(r);) {
    }
    const uint64_t ownEnd = own.EndVcn();
    int64_t vcn = 0;
    for (const TDataRun& r : runs) {
        if (r.VCN != vcn || r.Length == 0) return false;  // a gap or an overlap: keep the item's
        vcn += r.Length;
    }
    if (runs.empty() || uint64_t(vcn) <= ownEnd) return false;

    PFileSegmentListData head = nullptr;
    PFileSegmentListData* tail = &head;
    uint64_t clusters = 0;
    try {
        for (const TDataRun& r : runs) {
            auto* seg = new TFileSegmentListData{r.LCN < 0 ? UINT64_MAX : uint64_t(r.LCN),
                                                 uint64_t(r.VCN) + r.Length, nullptr};
            *tail = seg;
            tail = &seg->Next;
            if (r.LCN >= 0) clusters += r.Length;
        }
    } catch (const std::bad_alloc&) {
        FreeSegmentList(head);
        return false;
    }
    FreeSegmentList(Item->Segments);
    Item->Segments = head;
    Item->Clusters = clusters;
    // A file whose $DATA lies wholly in extension records has no size of its own.
    if (Item->Size == 0 && listedSize > 0) Item->Size = listedSize;
    return true;
}

bool TestBit(const uint8_t* Bitmap, uint32_t Length, uint64_t Cluster) {
    if (!Bitmap || (Cluster >> 3) >= Length) return false;
    return (Bitmap[Cluster >> 3] >> (Cluster & 7)) & 1;
}

void GradeByBitmap(PFileInfo Item, const uint8_t* Bitmap, uint32_t Length) {
    if (!Item || !Bitmap || Length == 0) return;
    if (Item->InUse) {
        Item->Condition = 0;
        return;
    }
    if (Item->IsDir) {
        Item->Condition = 4;
        return;
    }
    if (Item->DataInMFT) {
        Item->Condition = 0;
        return;
    }
    if (Item->HasAttributeList || !Item->Segments || Item->Segments->Lcn == SPARSE_LCN) {
        Item->Condition = 3;
        return;
    }
    // Units: each cluster of a run, in use as the bitmap says; a sparse run counts as one
    // unit in use. Clusters past the bitmap's end read as free.
    const uint64_t bits = uint64_t(Length) * 8;
    uint64_t units = 0, used = 0;
    TRunWalker runs(Item->Segments);
    for (TSegmentRun r; runs.Next(r);) {
        if (r.Lcn == SPARSE_LCN) {
            units = SatAdd(units, 1);
            ++used;
            continue;
        }
        units = SatAdd(units, r.Length);
        if (r.Length && r.Lcn < bits) {
            uint64_t end = r.Length > bits - r.Lcn ? bits : r.Lcn + r.Length;
            used += CountSetBits(Bitmap, r.Lcn, end);
        }
    }
    if (used == 0) {
        Item->Condition = 0;
        return;
    }
    // p = used * 100 / units rounded to the nearest integer, a half to the even neighbour.
    uint64_t num = used * 100;  // used is at most the bitmap's bits plus the runs
    uint64_t p = num / units, r = num % units;
    if (r > units - r || (r == units - r && (p & 1))) ++p;
    uint64_t freeShare = p >= 100 ? 0 : 100 - p;
    if (freeShare == 100)
        Item->Condition = 0;
    else if (freeShare >= 80)
        Item->Condition = 1;
    else if (freeShare >= 50)
        Item->Condition = 2;
    else
        Item->Condition = 3;
}

void TClusterClaims::Clear() {
    claims_.clear();
    shared_.clear();
    sealed_ = false;
}

void TClusterClaims::Claim(uint64_t First, uint64_t Count) {
    if (Count == 0) return;
    claims_.emplace_back(First, First + Count);
    sealed_ = false;
}

void TClusterClaims::Seal() {
    // Sweep over the ends of all claims: where two or more overlap, a cluster is shared.
    // An end is taken before a start at the same cluster (ranges are half-open).
    std::vector<std::pair<uint64_t, int>> events;
    events.reserve(claims_.size() * 2);
    for (const auto& c : claims_) {
        events.emplace_back(c.first, 1);
        events.emplace_back(c.second, -1);
    }
    std::sort(events.begin(), events.end());
    shared_.clear();
    int depth = 0;
    uint64_t start = 0;
    for (const auto& e : events) {
        int before = depth;
        depth += e.second;
        if (before < 2 && depth >= 2) {
            start = e.first;
        } else if (before >= 2 && depth < 2 && e.first > start) {
            if (!shared_.empty() && shared_.back().second == start)
                shared_.back().second = e.first;
            else
                shared_.emplace_back(start, e.first);
        }
    }
    sealed_ = true;
}

bool TClusterClaims::AnyShared(uint64_t First, uint64_t Count) {
    if (Count == 0) return false;
    if (!sealed_) Seal();
    uint64_t last = First + Count;  // callers keep ranges below the cluster total
    auto it = std::upper_bound(shared_.begin(), shared_.end(), First,
                               [](uint64_t v, const std::pair<uint64_t, uint64_t>& r) {
                                   return v < r.second;
                               });
    return it != shared_.end() && it->first < last;
}

void CountClusterClaims(PFileInfo Item, TClusterClaims* Claims, uint32_t TotalClusters) {
    if (!Claims || !ClaimsClusters(Item)) return;
    TRunWalker runs(Item->Segments);
    for (TSegmentRun r; runs.Next(r);) {
        if (r.Lcn == SPARSE_LCN || r.Length == 0 || r.Lcn >= TotalClusters) continue;
        Claims->Claim(r.Lcn, std::min<uint64_t>(r.Length, TotalClusters - r.Lcn));
    }
}

void MarkSharedClusters(PFileInfo Item, TClusterClaims* Claims, uint32_t TotalClusters) {
    if (!Claims || !ClaimsClusters(Item)) return;
    TRunWalker runs(Item->Segments);
    for (TSegmentRun r; runs.Next(r);) {
        if (r.Lcn == SPARSE_LCN || r.Length == 0) continue;
        uint64_t inside = r.Lcn >= TotalClusters ? 0 : std::min<uint64_t>(r.Length, TotalClusters - r.Lcn);
        if (Item->Condition == 0 && Claims->AnyShared(r.Lcn, inside)) Item->Condition = 1;
        if (inside < r.Length) Item->Condition = 3;  // a cluster at or past the bitmap's end
    }
}

void AnalyseClusterSharing(const TPointerList* InodeList, uint32_t RecordCount,
                           TClusterClaims* Claims, uint32_t TotalClusters) {
    if (!InodeList || !Claims || RecordCount < 16 || TotalClusters == 0) return;
    const size_t count = std::min<size_t>(RecordCount, InodeList->size());
    auto candidate = [](PFileInfo f) { return f && !f->IsDir && !f->InUse && !f->DataInMFT; };
    for (size_t i = 16; i < count; ++i)
        if (candidate((*InodeList)[i])) CountClusterClaims((*InodeList)[i], Claims, TotalClusters);
    for (size_t i = 16; i < count; ++i)
        if (candidate((*InodeList)[i])) MarkSharedClusters((*InodeList)[i], Claims, TotalClusters);
}

}  // namespace delvora
