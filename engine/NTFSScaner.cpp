#include "engine/NTFSScaner.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/PubFun.h"
#include "engine/RecoveryStream.h"
#include "platform/WinApi.h"

namespace delvora {

namespace {

int CompareLocale(const String& a, const String& b) {
    return plat::CompareStringW(plat::LOCALE_USER_DEFAULT_, 0, a.c_str(), int(a.size()),
                                b.c_str(), int(b.size()));
}

// Value sizes of $FILE_NAME (up to its name) and $STANDARD_INFORMATION (up to the times read).
constexpr uint32_t kFileNameFixed = sizeof(TMftFileNameValue),
                   kStdInfoTimes = offsetof(TMftStdInfoValue, FileAttributes);

// The stream entry of (Name, Type), or a new one at the head of the list.
PNtfsStream FindOrAddStream(TInodeData& Ctx, const String& Name, uint16_t Type, int64_t RealSize) {
    for (PNtfsStream s = Ctx.Streams; s; s = s->Next) {
        if (s->StreamType != Type) continue;
        bool same = (s->StreamName.empty() && Name.empty()) ||
                    (!s->StreamName.empty() && !Name.empty() && SameStreamName(s->StreamName, Name));
        if (!same) continue;
        if (s->Size == 0) s->Size = uint64_t(RealSize);
        return s;
    }
    PNtfsStream s = new TNtfsStream;
    s->StreamName = Name;
    s->StreamType = Type;
    s->Size = uint64_t(RealSize);
    s->Next = Ctx.Streams;
    Ctx.Streams = s;
    return s;
}

// Decodes an extent into Stream; true when the list ended at its zero byte.
bool DecodeExtent(PNtfsStream Stream, const uint8_t* Pairs, uint32_t PairsLength, int64_t StartVcn) {
    PFileSegmentListData tail = Stream->Segments;
    while (tail && tail->Next) tail = tail->Next;
    if (tail && tail->NextVcn != uint64_t(StartVcn)) return false;
    if (!Pairs) return false;

    TMappingPairsCursor cursor(Pairs, PairsLength);
    TMappingPair pair;
    int64_t lcn = 0;
    uint64_t vcn = uint64_t(StartVcn);
    while (cursor.Next(pair)) {
        // Wrapping arithmetic: a corrupt offset cannot overflow a signed value.
        int64_t next = int64_t(uint64_t(lcn) + uint64_t(pair.Offset));
        if (pair.Offset != 0 && next < 0) return false;  // before the volume's first cluster
        lcn = next;
        vcn += pair.Length;
        auto* run = new TFileSegmentListData{};
        if (pair.Offset != 0) {
            Stream->Clusters += pair.Length;
            run->Lcn = uint64_t(lcn);
        } else {
            run->Lcn = SPARSE_LCN;
        }
        run->NextVcn = vcn;
        (tail ? tail->Next : Stream->Segments) = run;
        tail = run;
    }
    return cursor.Ending() == TPairsEnd::Terminator;
}

}  // namespace

// ---- on-disk structures

uint64_t MftRecordSizeOf(uint32_t ClustersPerFile, uint64_t BytesPerSector,
                         uint64_t SectorsPerCluster) {
    if (ClustersPerFile < 128) return uint64_t(ClustersPerFile) * BytesPerSector * SectorsPerCluster;
    return uint64_t(1) << ((256u - ClustersPerFile) % 32u);
}

void FillNtfsVolumeInfo(TNtfsVolumeInfo& Info, const TNTFS_BPB& Bpb) {
    Info.BytesPerSector = Bpb.BytesPerSector;
    Info.SectorsPerCluster = SectorsPerClusterOf(Bpb.SectorsPerCluster);
    Info.TotalSectors = uint64_t(Bpb.TotalSectors);
    Info.MftStartLcn = uint64_t(Bpb.MFTStart);
    Info.Mft2StartLcn = uint64_t(Bpb.MFTMirrStart);
    Info.BytesPerMftRecord =
        MftRecordSizeOf(Bpb.ClustersPerFile, Bpb.BytesPerSector, Info.SectorsPerCluster);
    Info.ClustersPerIndexRecord = Bpb.ClustersPerIndex;
}

// ---- record parsing into items

String AttrTypeName(uint32_t AttrType) {
    switch (AttrType) {
        case 0x10: return u"$STANDARD_INFORMATION";
        case 0x20: return u"$ATTRIBUTE_LIST";
        case 0x30: return u"$FILE_NAME";
        case 0x40: return u"$OBJECT_ID";
        case 0x50: return u"$SECURITY_DESCRIPTOR";
        case 0x60: return u"$VOLUME_NAME";
        case 0x70: return u"$VOLUME_INFORMATION";
        case 0x80: return u"$DATA";
        case 0x90: return u"$INDEX_ROOT";
        case 0xA0: return u"$INDEX_ALLOCATION";
        case 0xB0: return u"$BITMAP";
        case 0xC0: return u"$REPARSE_POINT";
        case 0xD0: return u"$EA_INFORMATION";
        case 0xE0: return u"$EA";
        case 0xF0: return u"$PROPERTY_SET";
        case 0x100: return u"$LOGGED_UTILITY_STREAM";
        default: return String();
    }
}

bool ParseRecordAttrs(TInodeData& Ctx, PMFTDataInfo MftDataInfo, const uint8_t* FirstAttr,
                      uint64_t Length) {
    if (!FirstAttr) return false;
    TAttrCursor attrs(FirstAttr, 0, Length);
    while (const uint8_t* a = attrs.Next()) {
        const uint64_t p = attrs.Offset();
        const uint64_t len = AttrLength(a);
        uint16_t type = uint16_t(NTFS_FIELD(a, TMftAttr, AttrType));
        bool nonResident = AttrIsNonResident(a);
        uint32_t nameLength = NTFS_FIELD(a, TMftAttr, NameLength);
        uint32_t nameOffset = NTFS_FIELD(a, TMftAttr, NameOffset);

        if (type == ATTR_ATTRIBUTE_LIST) {
            Ctx.HasAttributeList = true;
        } else if (nonResident) {
            String name = nameLength ? LoadUtf16(a + nameOffset, nameLength) : String();
            uint32_t pairsOffset = NTFS_FIELD(a, TMftNonResidentAttr, MappingPairsOffset);
            int64_t startVcn = NTFS_FIELD(a, TMftNonResidentAttr, StartVcn);
            int64_t realSize = NTFS_FIELD(a, TMftNonResidentAttr, RealSize);
            PNtfsStream used = nullptr;
            if (startVcn >= 0) {
                used = FindOrAddStream(Ctx, name, type, realSize);
                DecodeExtent(used, a + pairsOffset, uint32_t(len - pairsOffset), startVcn);
            }
            if (used && Ctx.Inode == 0 && MftDataInfo) {
                if (type == ATTR_DATA && !MftDataInfo->MftDataSegments && used->Segments) {
                    MftDataInfo->MftDataSegments = used->Segments;
                    MftDataInfo->MftDataSize = uint64_t(realSize);
                } else if (type == ATTR_BITMAP && !MftDataInfo->MftBitmapSegments && used->Segments) {
                    MftDataInfo->MftBitmapSegments = used->Segments;
                    MftDataInfo->MftBitmapSize = uint64_t(realSize);
                }
            }
        } else {
            uint32_t valueLength = NTFS_FIELD(a, TMftResidentAttr, ValueLength);
            uint32_t valueOffset = NTFS_FIELD(a, TMftResidentAttr, ValueOffset);
            const uint8_t* v = a + valueOffset;
            if (type == ATTR_FILE_NAME) {
                // The name must lie inside the value; a $FILE_NAME that does not hold its own
                // name is passed over.
                const uint32_t units =
                    valueLength >= kFileNameFixed ? NTFS_FIELD(v, TMftFileNameValue, NameLength) : 0;
                if (valueLength >= kFileNameFixed && kFileNameFixed + 2u * units <= valueLength) {
                    Ctx.ParentInode =
                        uint64_t(NTFS_FIELD(v, TMftFileNameValue, ParentRef)) & MFT_REF_MASK;
                    if (units > 0) {
                        String& target = NTFS_FIELD(v, TMftFileNameValue, NameSpace) == 2
                                             ? Ctx.ShortFilename
                                             : Ctx.LongFilename;
                        if (target.empty()) target = LoadUtf16(v + kFileNameFixed, units);
                    }
                }
            } else if (type == ATTR_STANDARD_INFORMATION) {
                if (valueLength >= kStdInfoTimes) {
                    Ctx.CreationTime = uint64_t(NTFS_FIELD(v, TMftStdInfoValue, CreationTime));
                    Ctx.MftChangeTime = uint64_t(NTFS_FIELD(v, TMftStdInfoValue, MftChangeTime));
                    Ctx.LastAccessTime = uint64_t(NTFS_FIELD(v, TMftStdInfoValue, LastAccessTime));
                }
            } else if (type == ATTR_DATA && nameLength == 0) {
                // Only the unnamed stream is the file's own data; a resident named stream
                // (a download marker, say) never stands in for it.
                Ctx.Bytes = valueLength;
                Ctx.DataInMFT = true;
                Ctx.DataOffset = uint32_t(p + valueOffset);
            }
        }
    }
    return attrs.Ending() == TAttrsEnd::Marker || attrs.Ending() == TAttrsEnd::Exhausted;
}

bool AddStreamRuns(TInodeData& Ctx, const String& Name, uint16_t AttrType, const uint8_t* Pairs,
                   uint32_t PairsLength, int64_t StartVcn, int64_t RealSize) {
    PNtfsStream s = FindOrAddStream(Ctx, Name, AttrType, RealSize);
    return DecodeExtent(s, Pairs, PairsLength, StartVcn);
}

String MakeStreamDisplayName(const String& LongName, const String& ShortName,
                             const TNtfsStream* Stream) {
    const String& base = LongName.empty() ? ShortName : LongName;
    uint16_t type = Stream ? Stream->StreamType : 0;
    String name = Stream ? Stream->StreamName : String();
    if (!Stream || (type == ATTR_DATA && name.empty())) return base;
    if (type == ATTR_INDEX_ALLOCATION && CompareLocale(name, u"$I30") == plat::CSTR_EQUAL_)
        return base;
    String typeName = AttrTypeName(type);
    if (name.empty() && typeName.empty()) return base;
    return base + u":" + name + u":" + typeName;
}

void FreeStreamEntries(TInodeData& Ctx, bool FreeRuns) {
    PNtfsStream s = Ctx.Streams;
    while (s) {
        PNtfsStream next = s->Next;
        if (FreeRuns) FreeSegmentList(s->Segments);
        delete s;
        s = next;
    }
    Ctx.Streams = nullptr;
}

namespace {

void SetTime(TFileTime& Target, uint64_t Value) {
    Target.dwLowDateTime = uint32_t(Value);
    Target.dwHighDateTime = uint32_t(Value >> 32);
}

// Files a kept item: its record's slot, or the extra list.
void FileItem(TPointerList* InodeList, uint64_t RecordNo, uint64_t RecordCount, PFileInfo Item,
              vcl::TList* ExtraList) {
    auto toExtra = [&](PFileInfo p) {
        if (ExtraList) ExtraList->Add(p);
        else FreeFileInfo(p);  // nowhere to keep it
    };
    if (!InodeList || RecordNo >= RecordCount || RecordNo >= InodeList->size()) {
        toExtra(Item);
        return;
    }
    PFileInfo& slot = (*InodeList)[size_t(RecordNo)];
    if (!slot) {
        slot = Item;
        return;
    }
    if (slot->Name[0] == 0 || Item->Name[0] == 0) {
        toExtra(Item);
        return;
    }
    if (plat::CompareStringW(plat::LOCALE_USER_DEFAULT_, 0, slot->Name, -1, Item->Name, -1) ==
        plat::CSTR_GREATER_THAN_) {
        toExtra(slot);
        slot = Item;
    } else {
        toExtra(Item);
    }
}

}  // namespace

bool BuildRecordItems(TPointerList* InodeList, uint64_t RecordNo, uint64_t RecordCount,
                      PMFTDataInfo MftDataInfo, const void* Record, uint64_t RecordSize,
                      vcl::TList* ExtraList) {
    const auto* rec = static_cast<const uint8_t*>(Record);
    if (!rec || RecordSize == 0) return false;
    if (RecordSize < sizeof(TMftFileRec)) return false;
    uint64_t base = uint64_t(NTFS_FIELD(rec, TMftFileRec, BaseMFTRec)) & MFT_REF_MASK;
    if (base != 0) return true;  // an extension record: its base record makes the items
    uint32_t firstAttr = NTFS_FIELD(rec, TMftFileRec, USAOffset);
    if (firstAttr >= RecordSize || NTFS_FIELD(rec, TMftFileRec, RecLength) > RecordSize) return false;

    TInodeData ctx;
    uint16_t flags = NTFS_FIELD(rec, TMftFileRec, Flags);
    ctx.Inode = RecordNo;
    ctx.ParentInode = 5;
    ctx.Directory = (flags & 2) != 0;
    ctx.InUse = (flags & 1) != 0;

    struct TEntriesScope {  // the entries go in every case; their runs pass to the items
        TInodeData& ctx;
        ~TEntriesScope() { FreeStreamEntries(ctx, false); }
    } scope{ctx};
    try {
        ParseRecordAttrs(ctx, MftDataInfo, rec + firstAttr, RecordSize - firstAttr);
    } catch (...) {
        // Out of memory: the runs go too, and the $MFT data info lets go of them.
        for (PNtfsStream s = ctx.Streams; s && MftDataInfo; s = s->Next) {
            if (MftDataInfo->MftDataSegments == s->Segments) MftDataInfo->MftDataSegments = nullptr;
            if (MftDataInfo->MftBitmapSegments == s->Segments) MftDataInfo->MftBitmapSegments = nullptr;
        }
        FreeStreamEntries(ctx, true);
        throw;
    }
    if (ctx.DataInMFT) ctx.DataOffset += firstAttr;

    // One item per stream entry, one without an entry when there is none. The unnamed data
    // also gets its own item when only other streams have entries, so the file's own bytes are
    // never left without an item: resident data, or a file's data that lies wholly in the
    // extension records its attribute list names (its runs and size are taken from there).
    bool unnamedDataEntry = false;
    for (PNtfsStream s = ctx.Streams; s; s = s->Next)
        if (s->StreamType == ATTR_DATA && s->StreamName.empty()) unnamedDataEntry = true;
    std::vector<PNtfsStream> sources;
    for (PNtfsStream s = ctx.Streams; s; s = s->Next) sources.push_back(s);
    const bool dataElsewhere = ctx.DataInMFT || (ctx.HasAttributeList && !ctx.Directory);
    if (sources.empty() || (dataElsewhere && !unnamedDataEntry)) sources.push_back(nullptr);

    for (size_t i = 0; i < sources.size(); ++i) {
        PNtfsStream s = sources[i];
        PFileInfo item;
        try {
            item = AllocFileInfo();
        } catch (...) {
            for (size_t j = i; j < sources.size(); ++j)
                if (sources[j]) FreeSegmentList(sources[j]->Segments), sources[j]->Segments = nullptr;
            throw;
        }
        SetItemName(*item, MakeStreamDisplayName(ctx.LongFilename, ctx.ShortFilename, s));
        item->Size = int64_t(s ? s->Size : ctx.Bytes);
        if (s) {
            item->Clusters = s->Clusters;
            item->Segments = s->Segments;
            s->Segments = nullptr;
        }
        SetTime(item->CreationTime, ctx.CreationTime);
        SetTime(item->LastWriteTime, ctx.MftChangeTime);
        SetTime(item->LastAccessTime, ctx.LastAccessTime);
        item->Inode = ctx.Inode;
        item->ParentInode = ctx.ParentInode;
        item->IsDir = ctx.Directory || RecordNo == 5;
        item->DataInMFT = s ? false : ctx.DataInMFT;
        item->DataOffsetInMFT = ctx.DataOffset;
        item->InUse = ctx.InUse;
        item->HasAttributeList = ctx.HasAttributeList;

        bool keep = item->InUse || item->Name[0] != 0 || item->Segments || item->DataInMFT ||
                    item->Size > 0;
        if (!keep) {  // nothing to show or restore (it has no runs either)
            FreeFileInfo(item);
            continue;
        }
        FileItem(InodeList, RecordNo, RecordCount, item, ExtraList);
    }
    return true;
}

// ---- NTFS scan

namespace {

inline uint64_t SatAdd(uint64_t a, uint64_t b) { return a > ~uint64_t(0) - b ? ~uint64_t(0) : a + b; }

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

bool CompleteRunsFromAttributeList(TMftReader& Reader, uint64_t RecordNo, PFileInfo Item) {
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
    Reader.GetListedDataRuns(info, runs, &listedSize);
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

// ---- directory tree

namespace {

bool NameIs(const TFileInfo* f, const char16_t* s) {
    size_t i = 0;
    for (; i < 256 && s[i]; ++i)
        if (f->Name[i] != s[i]) return false;
    return i == 256 || f->Name[i] == 0;
}

// Names that cannot stand for a folder of the tree: empty, "." and "..".
bool IsUnusableName(const TFileInfo* f) {
    return f->Name[0] == 0 || NameIs(f, u".") || NameIs(f, u"..");
}

// The current local date and time.
vcl::TDateTime LocalNow() {
    using namespace std::chrono;
    const uint64_t unix100ns = uint64_t(
        duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100);
    const uint64_t ft = unix100ns + 116444736000000000ull;  // 100-ns steps since 1601-01-01
    TFileTime utc{uint32_t(ft), uint32_t(ft >> 32)}, local{};
    plat::FileTimeToLocalFileTime(&utc, &local);
    const uint64_t l = uint64_t(local.dwLowDateTime) | (uint64_t(local.dwHighDateTime) << 32);
    // TDateTime counts days from 1899-12-30, which is day 109,205 after 1601-01-01.
    return double(l) / 864000000000.0 - 109205.0;
}

void AddChild(PFileInfo Parent, PFileInfo Child) {
    if (!Parent->FileItemList) Parent->FileItemList = new TFileItems;
    Parent->FileItemList->Add(Child);
}

}  // namespace

// One run of the tree rebuild: the inode list, its root, and the placeholder folders made
// so far, which live outside the list's slots.
struct TNtfsScaner::TTreeBuild {
    TNtfsScaner* Scaner;
    TPointerList& List;
    uint64_t Count;  // slots that may be read: below the record count and the list's length
    PFileInfo Root;
    std::unordered_map<uint64_t, PFileInfo> Placeholders;
    std::vector<PFileInfo> Path;  // folders linked by the climb under way
    std::unordered_set<PFileInfo> PathSet;  // the same, once the climb is long

    bool Stopped() const { return Scaner->Terminated(); }

    bool IsPlaceholder(PFileInfo f) const {
        auto it = Placeholders.find(f->Inode);
        return it != Placeholders.end() && it->second == f;
    }

    // The folder that record N stands for: its slot's item when that is a folder with a
    // usable name (the root whatever its name), else the placeholder made for N, else nil.
    PFileInfo FolderOf(uint64_t N) const {
        if (N < Count) {
            PFileInfo g = List[size_t(N)];
            if (g && g->IsDir && (g == Root || !IsUnusableName(g))) return g;
        }
        auto it = Placeholders.find(N);
        return it != Placeholders.end() ? it->second : nullptr;
    }

    // The placeholder for record N, made on first use and hung under the root.
    PFileInfo PlaceholderFor(uint64_t N) {
        auto it = Placeholders.find(N);
        if (it != Placeholders.end()) return it->second;
        PFileInfo p = Scaner->NewPlaceholderDir(N, Root);
        Scaner->FPlaceholders.push_back(p);
        Placeholders.emplace(N, p);
        if (Root) {
            AddChild(Root, p);
            p->IsAddedToParent = true;
        }
        return p;
    }

    bool OnPath(PFileInfo g) const {
        if (!PathSet.empty()) return PathSet.count(g) != 0;
        return std::find(Path.begin(), Path.end(), g) != Path.end();
    }

    void PushPath(PFileInfo f) {
        Path.push_back(f);
        if (Path.size() == 64) PathSet.insert(Path.begin(), Path.end());
        else if (Path.size() > 64) PathSet.insert(f);
    }

    // Links folder F under its parent and climbs on until the root, a placeholder or a
    // folder linked before. A parent that is missing, unusable or already on the climb's
    // own path (a loop of parent references) is stood in for by a placeholder.
    void AttachToParent(PFileInfo F) {
        Path.clear();
        // Clearing a set costs its bucket count even when it is empty: a set grown by one
        // long climb is given up instead, so that later short climbs stay cheap.
        if (!PathSet.empty()) std::unordered_set<PFileInfo>().swap(PathSet);
        while (F && F != Root && !IsPlaceholder(F) && !IsUnusableName(F) && !Stopped() &&
               !F->IsAddedToParent) {
            PFileInfo g = FolderOf(F->ParentInode);
            if (g && (g == F || (g->IsAddedToParent && OnPath(g)))) g = nullptr;
            if (!g) g = PlaceholderFor(F->ParentInode);
            AddChild(g, F);
            F->IsAddedToParent = true;
            F->Parent = g;
            PushPath(F);
            F = g;
        }
    }
};

PFileInfo TNtfsScaner::NewPlaceholderDir(uint64_t RecordNumber, PFileInfo Root) {
    PFileInfo p = AllocFileInfo();
    std::string digits = std::to_string(RecordNumber);
    String name = u"Directory";
    for (char c : digits) name += char16_t(c);
    std::copy(name.begin(), name.end(), p->Name);  // at most 29 units
    p->Inode = RecordNumber;
    p->ParentInode = 5;
    DateTimeToUtcFileTime(p->CreationTime, LocalNow());
    p->Parent = Root;
    p->IsDir = true;
    return p;
}

PFileInfo TNtfsScaner::RebuildTheDirectoryTree(TPointerList& AInodeList, uint32_t AMaxInode,
                                               bool ATerminated) {
    if (AMaxInode < 16) return nullptr;
    TTreeBuild b{this, AInodeList, std::min<uint64_t>(AMaxInode, AInodeList.size()),
                 AInodeList.size() > 5 ? AInodeList[5] : nullptr, {}, {}, {}};
    std::vector<PFileInfo> unnamed;  // freed after the walk, once FItems no longer holds them
    for (uint64_t i = 0; i < b.Count; ++i) {
        if (Terminated()) break;
        PFileInfo item = AInodeList[size_t(i)];
        if (!item) continue;
        if (item->Inode == 5) {
            item->Parent = nullptr;
        } else if (NameIs(item, u".") || NameIs(item, u"..")) {
            continue;
        } else if (item->Name[0] == 0) {
            // A nameless item cannot be shown; it is freed unless something hangs below it.
            if (!item->FileItemList || item->FileItemList->Count() == 0) {
                AInodeList[size_t(i)] = nullptr;
                unnamed.push_back(item);
            }
            continue;
        } else if (!item->IsDir && !item->InUse && !item->IsAddedToParent &&
                   !(FFilterFile && FFilterNullFile && item->Size <= 0)) {
            PFileInfo parent = b.FolderOf(item->ParentInode);
            if (!parent) parent = b.PlaceholderFor(item->ParentInode);
            AddChild(parent, item);
            item->IsAddedToParent = true;
            item->Parent = parent;
            b.AttachToParent(parent);
        }
        if (ATerminated) break;
    }
    if (!unnamed.empty()) {
        std::unordered_set<PFileInfo> gone(unnamed.begin(), unnamed.end());
        std::vector<PFileInfo> keep;
        for (int k = 0; k < FItems->Count(); ++k)
            if (!gone.count(FItems->Item(k))) keep.push_back(FItems->Item(k));
        if (keep.size() != size_t(FItems->Count())) {
            FItems->Clear();
            for (PFileInfo f : keep) FItems->Add(f);
        }
        for (PFileInfo f : unnamed) {
            delete f->FileItemList;
            f->FileItemList = nullptr;
            FreeFileInfo(f);
        }
    }
    return b.Root;
}

// ---- the scan

namespace {

constexpr uint32_t kBatchBytes = 0x40000;        // one read of the MFT

bool MulOk(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

TNtfsScaner::TNtfsScaner(TDiskObject* Disk) : TDiskScaner(Disk) {
    FExtraItemList = new vcl::TList;
}

void TNtfsScaner::AfterCreate() { FMFTDataInfo = new TMFTDataInfo{}; }

TNtfsScaner::~TNtfsScaner() {
    try {
        FreeInodeList(FInodeList, FInodeList.size());
        FreePlaceholders();
        delete FBitmap;
        FBitmap = nullptr;
        FreeBitmapItem(FBmpFileInfo);
        FBmpFileInfo = nullptr;
        ClearDeepItems();
    } catch (...) {
    }
    FMaxInode = 0;
    FInodeList.clear();
    try {
        ClearExtraList();
    } catch (...) {
    }
    delete FExtraItemList;
    FExtraItemList = nullptr;
    if (FMFTDataInfo) {
        FreeSegmentList(FMFTDataInfo->MftDataSegments);
        FreeSegmentList(FMFTDataInfo->MftBitmapSegments);
        delete FMFTDataInfo;
        FMFTDataInfo = nullptr;
    }
    TMftReader* reader = FMftReader;
    FMftReader = nullptr;
    delete reader;
    delete FBitmap;
    FBitmap = nullptr;
}

void TNtfsScaner::FreeItem(PFileInfo Item) { delete Item; }  // allocated by AllocFileInfo

bool TNtfsScaner::Init() {
    bool result = TDiskScaner::Init();
    if (!FMftReader) {
        FMftReader = new TMftReader(FHandle);
        FClusterSize = FMftReader->ClusterSize();
    }
    if (FMFTDataInfo) ReleaseMftDataInfo();
    FreeInodeList(FInodeList, FInodeList.size());
    FreePlaceholders();
    FMaxInode = 0;
    return result;
}

void TNtfsScaner::FreeInodeList(TPointerList& List, uint64_t Count) {
    const size_t n = size_t(std::min<uint64_t>(Count, List.size()));
    for (size_t i = 0; i < n; ++i) {
        PFileInfo f = List[i];
        if (!f) continue;
        delete f->FileItemList;
        f->FileItemList = nullptr;
        FreeFileInfo(f);
        List[i] = nullptr;
    }
}

void TNtfsScaner::FreePlaceholders() {
    for (PFileInfo p : FPlaceholders) {
        delete p->FileItemList;
        p->FileItemList = nullptr;
        FreeFileInfo(p);
    }
    FPlaceholders.clear();
}

// Record 0's items share their run chains with the $MFT data info, which frees them; every
// other item outside the slots owns its runs.
void TNtfsScaner::ClearExtraList() {
    if (!FExtraItemList) return;
    for (int i = 0; i < FExtraItemList->Count(); ++i) {
        PFileInfo f = static_cast<PFileInfo>(FExtraItemList->Get(i));
        if (!f) continue;
        delete f->FileItemList;
        f->FileItemList = nullptr;
        bool shared = FMFTDataInfo && f->Segments &&
                      (f->Segments == FMFTDataInfo->MftDataSegments ||
                       f->Segments == FMFTDataInfo->MftBitmapSegments);
        if (shared)
            FreeItem(f);
        else
            FreeFileInfo(f);
    }
    FExtraItemList->Clear();
}

// Empties the $MFT data info, and with it the items outside the slots that refer to its
// chains.
void TNtfsScaner::ReleaseMftDataInfo() {
    ClearExtraList();
    if (!FMFTDataInfo) return;
    FreeSegmentList(FMFTDataInfo->MftDataSegments);
    FreeSegmentList(FMFTDataInfo->MftBitmapSegments);
    *FMFTDataInfo = TMFTDataInfo{};
}

THandle TNtfsScaner::VolumeHandle() const { return FMftReader ? FMftReader->Handle() : FHandle; }

bool TNtfsScaner::ReadVolume(void* Buffer, uint64_t Size, uint64_t Offset) const {
    if (Size > 0xFFFFFFFFu || Offset > uint64_t(INT64_MAX)) return false;
    uint32_t read = 0;
    return plat::ReadFileAt(VolumeHandle(), Buffer, uint32_t(Size), int64_t(Offset), &read) &&
           read == Size;
}

void TNtfsScaner::ReadMftBatch(uint8_t* Buffer, uint64_t Count, uint64_t RecordSize,
                               uint64_t Offset) const {
    if (ReadVolume(Buffer, Count * RecordSize, Offset)) return;
    for (uint64_t k = 0; k < Count; ++k) {
        uint8_t* record = Buffer + k * RecordSize;
        if (!ReadVolume(record, RecordSize, Offset + k * RecordSize))
            std::memset(record, 0, size_t(RecordSize));
    }
}

namespace {

// Collects an item's bytes in a buffer of whole clusters and writes them out to the target
// whenever the next cluster would not fit, or the item's last byte is in.
class TClusterWriter {
public:
    TClusterWriter(vcl::TStream* Target, uint32_t Cluster, uint64_t Size, TClusterCopy& Result)
        : target_(Target), cluster_(Cluster), remaining_(Size), result_(Result),
          buffer_(std::max<uint32_t>(0x8000, Cluster)) {}

    uint64_t Remaining() const { return remaining_; }
    // Room for one cluster at the buffer's fill position (its bytes are the caller's to set).
    uint8_t* Slot() { return buffer_.data() + fill_; }
    // Takes the cluster in Slot(): only its share of the item counts.
    bool CommitCluster() { return Commit(cluster_); }
    // Takes up to Count bytes of zeros (a sparse range); false when a write failed.
    bool Zeros(uint64_t Count, uint64_t& Taken) {
        uint32_t n = uint32_t(std::min<uint64_t>({Count, remaining_, buffer_.size() - fill_}));
        std::memset(Slot(), 0, n);
        Taken = n;
        return Commit(n);
    }

    // Writes out what the buffer holds; false when the target did not take it all.
    bool Flush() {
        if (pending_ == 0) {
            fill_ = 0;
            return true;
        }
        int32_t wrote = target_->Write(buffer_.data(), int32_t(pending_));
        result_.Written += uint64_t(std::max(wrote, 0));
        bool ok = wrote == int32_t(pending_);
        fill_ = pending_ = 0;
        if (!ok) result_.WriteFailed = true;
        return ok;
    }

private:
    bool Commit(uint32_t Bytes) {
        uint32_t take = uint32_t(std::min<uint64_t>(Bytes, remaining_));
        pending_ += take;
        remaining_ -= take;
        fill_ += Bytes;
        if (fill_ + cluster_ <= buffer_.size() && remaining_ > 0) return true;
        return Flush();
    }

    vcl::TStream* target_;
    uint32_t cluster_;
    uint64_t remaining_;
    TClusterCopy& result_;
    std::vector<uint8_t> buffer_;
    uint32_t fill_ = 0, pending_ = 0;
};

bool Stopping(const std::atomic<bool>* Stop) { return Stop && Stop->load(std::memory_order_relaxed); }

}  // namespace

TClusterCopy TNtfsScaner::ReadSegmentsToStream(THandle Handle, const TNtfsVolumeInfo& VolInfo,
                                               PFileInfo Item, vcl::TStream* Target,
                                               const std::atomic<bool>* Stop, bool ZeroUnreadable) {
    TClusterCopy result;
    if (!Item || !Target || Item->Size <= 0) return result;
    const uint32_t cluster = uint32_t(VolInfo.BytesPerSector) * uint32_t(VolInfo.SectorsPerCluster);
    if (cluster == 0) {
        result.DataEnded = true;
        return result;
    }
    // Runs are checked against the volume's size in clusters.
    const uint64_t volumeClusters = VolInfo.SectorsPerCluster
                                        ? VolInfo.TotalSectors / VolInfo.SectorsPerCluster
                                        : 0;
    TClusterWriter out(Target, cluster, uint64_t(Item->Size), result);
    Target->SetPosition(0);

    // One run's clusters into the writer; false ends the copy.
    auto copySparse = [&](uint64_t len) {
        // A sparse range reads as zeros at its offsets, so the file keeps its layout.
        uint64_t zeros = len > out.Remaining() / cluster ? out.Remaining() : len * cluster;
        while (zeros > 0) {
            uint64_t taken = 0;
            if (!out.Zeros(zeros, taken)) return false;
            zeros -= taken;
            if (Stopping(Stop)) return result.Stopped = true, false;
        }
        return true;
    };
    auto copyData = [&](uint64_t lcn, uint64_t len) {
        for (uint64_t k = 0; k < len && out.Remaining() > 0; ++k) {
            uint64_t offset = 0;
            uint32_t read = 0;
            bool ok = MulOk(lcn + k, cluster, offset) && offset <= uint64_t(INT64_MAX) &&
                      plat::ReadFileAt(Handle, out.Slot(), cluster, int64_t(offset), &read) &&
                      read == cluster;
            if (!ok) {
                if (!ZeroUnreadable) return result.ReadFailed = true, false;
                // What a short read delivered stays; the rest of the cluster is zeros.
                std::memset(out.Slot() + std::min(read, cluster), 0, cluster - std::min(read, cluster));
                ++result.Unreadable;
            }
            if (!out.CommitCluster()) return false;
            if (Stopping(Stop)) return result.Stopped = true, false;
        }
        return true;
    };

    TRunWalker runs(Item->Segments);
    for (TSegmentRun r; out.Remaining() > 0 && runs.Next(r);) {
        if (r.Length == 0) break;
        const bool sparse = r.Lcn == SPARSE_LCN;
        if (r.Length > volumeClusters || (!sparse && r.Lcn > volumeClusters - r.Length)) break;
        if (!(sparse ? copySparse(r.Length) : copyData(r.Lcn, r.Length))) return result;
    }
    if (out.Remaining() > 0) {
        // The runs end early: what was read before stays in the file.
        result.DataEnded = true;
        out.Flush();
    }
    return result;
}

TClusterCopy TNtfsScaner::ReadCompressedToStream(THandle Handle, const TNtfsVolumeInfo& VolInfo,
                                                 PFileInfo Item, vcl::TStream* Target,
                                                 const std::atomic<bool>* Stop,
                                                 uint32_t UnitClusters) {
    TClusterCopy result;
    if (!Item || !Target || Item->Size <= 0) return result;
    const uint32_t cluster = uint32_t(VolInfo.BytesPerSector) * uint32_t(VolInfo.SectorsPerCluster);
    if (cluster == 0 || UnitClusters == 0) {
        result.DataEnded = true;
        return result;
    }
    const uint64_t volumeClusters = VolInfo.SectorsPerCluster
                                        ? VolInfo.TotalSectors / VolInfo.SectorsPerCluster
                                        : 0;
    const uint32_t unitBytes = cluster * UnitClusters;
    std::vector<uint8_t> stored(unitBytes), unit(unitBytes);
    Target->SetPosition(0);
    uint64_t remaining = uint64_t(Item->Size);

    TRunWalker runs(Item->Segments);
    TSegmentRun r{};
    bool have = runs.Next(r);
    for (uint64_t start = 0; remaining > 0; start += UnitClusters) {
        const uint64_t end = start + UnitClusters;
        std::fill(stored.begin(), stored.end(), uint8_t(0));
        uint32_t storedClusters = 0, storedEnd = 0;
        const uint64_t unreadableBefore = result.Unreadable;
        bool covered = false;
        // The runs that reach into this unit; a run that goes on past it stays current.
        while (have && r.Vcn < end) {
            if (r.Length == 0) {
                have = false;
                break;
            }
            const bool sparse = r.Lcn == SPARSE_LCN;
            if (r.Length > volumeClusters || (!sparse && r.Lcn > volumeClusters - r.Length)) {
                have = false;  // a run outside the volume ends the usable data
                break;
            }
            const uint64_t from = std::max(r.Vcn, start), to = std::min(r.Vcn + r.Length, end);
            if (to > from) covered = true;
            for (uint64_t v = from; !sparse && v < to; ++v) {
                uint8_t* slot = stored.data() + (v - start) * cluster;
                uint32_t read = 0;
                if (!plat::ReadFileAt(Handle, slot, cluster, int64_t((r.Lcn + (v - r.Vcn)) * cluster), &read) ||
                    read != cluster) {
                    // What a short read delivered stays; the rest of the cluster is zeros.
                    std::memset(slot + std::min(read, cluster), 0, cluster - std::min(read, cluster));
                    ++result.Unreadable;
                }
                ++storedClusters;
                storedEnd = uint32_t(v - start + 1);
            }
            if (r.Vcn + r.Length > end) break;
            have = runs.Next(r);
        }
        if (!covered) {
            result.DataEnded = true;
            break;
        }
        const uint8_t* data = stored.data();
        const uint32_t n = uint32_t(std::min<uint64_t>(unitBytes, remaining));
        // A unit with a cluster that could not be read decodes short: what decodes is kept.
        const uint32_t dataBytes = result.Unreadable != unreadableBefore ? 0 : n;
        if (storedClusters < UnitClusters &&
            DecodeCompressionUnit(unit.data(), unitBytes, stored.data(), storedEnd * cluster,
                                  dataBytes))
            data = unit.data();
        if (Target->Write(data, int32_t(n)) != int32_t(n)) {
            result.WriteFailed = true;
            return result;
        }
        result.Written += n;
        remaining -= n;
        if (Stopping(Stop)) {
            result.Stopped = true;
            return result;
        }
    }
    return result;
}

bool TNtfsScaner::ReadBitmapFile(PFileInfo Item, void* Buffer, uint32_t BufferSize) {
    if (!Item || Item->Inode != 6 || Item->Size == 0 || !Buffer ||
        uint64_t(Item->Size) > BufferSize)
        return false;
    vcl::TMemoryStream stream;
    if (!ReadSegmentsToStream(VolumeHandle(), FVolInfo, Item, &stream, nullptr).Whole()) return false;
    std::memcpy(Buffer, stream.Memory(), size_t(Item->Size));
    return true;
}

void TNtfsScaner::ScanForFiles() {
    ScanMft();
    // Without a stop, only a volume whose geometry, $MFT or root folder cannot be used ends
    // without a tree: the caller must be able to tell that from a drive with nothing deleted.
    if (!FRoot && !Terminated()) throw EVolumeUnreadable();
}

void TNtfsScaner::ScanMft() {
    TDiskScaner::ScanForFiles();
    FRoot = nullptr;
    // Every scan takes the $MFT's runs and sizes from record 0 afresh.
    ReleaseMftDataInfo();

    // Boot sector and geometry.
    uint8_t boot[kFirstSectorBytes];
    if (!ReadFirstSector(VolumeHandle(), boot)) return;
    TNTFS_BPB bpb;
    std::memcpy(&bpb, boot, sizeof bpb);
    FillNtfsVolumeInfo(FVolInfo, bpb);
    FBytesPerCluster = uint32_t(FVolInfo.BytesPerSector * FVolInfo.SectorsPerCluster);
    if (FVolInfo.SectorsPerCluster != 0)
        FTotalClusters = FVolInfo.TotalSectors / FVolInfo.SectorsPerCluster;
    const uint64_t rec = FVolInfo.BytesPerMftRecord;
    const uint64_t bpc = FBytesPerCluster;
    // A damaged boot sector ends the scan here: no cluster size, or a record size that is
    // not a power of two from 512 to 65536 bytes.
    if (bpc == 0 || bpc > kMaxClusterBytes || rec < 512 || rec > 65536 || (rec & (rec - 1)) != 0)
        return;
    if (Terminated()) return;

    std::vector<uint8_t> batch(kBatchBytes, 0);

    // Record 0: the $MFT's own runs and sizes.
    uint64_t offset;
    if (!MulOk(FVolInfo.MftStartLcn, bpc, offset) || !ReadVolume(batch.data(), rec, offset)) return;
    if (!ApplyMftFixup(FVolInfo, batch.data(), rec)) return;
    if (!BuildRecordItems(nullptr, 0, 0, FMFTDataInfo, batch.data(), rec, FExtraItemList)) return;
    // An $MFT too fragmented for record 0 continues its runs in extension records that its
    // attribute list names: the MFT reader follows them, so no record is left unread.
    for (int k = 0; FMftReader && k < FExtraItemList->Count(); ++k) {
        auto* item = static_cast<PFileInfo>(FExtraItemList->Get(k));
        if (!item || item->Segments != FMFTDataInfo->MftDataSegments || !item->Segments) continue;
        if (CompleteRunsFromAttributeList(*FMftReader, 0, item))
            FMFTDataInfo->MftDataSegments = item->Segments;
        break;
    }
    if (!FMFTDataInfo->MftDataSegments || !FMFTDataInfo->MftBitmapSegments ||
        FMFTDataInfo->MftDataSize == 0 || FMFTDataInfo->MftBitmapSize == 0)
        return;

    // The $MFT bitmap is read whole, run by run (its content is not needed further).
    {
        uint64_t bytes = 0;
        TRunWalker sizing(FMFTDataInfo->MftBitmapSegments);
        for (TSegmentRun r; sizing.Next(r);) {
            uint64_t b;
            if (r.Lcn == SPARSE_LCN) continue;
            if (!MulOk(r.Length, bpc, b)) return;
            bytes = SatAdd(bytes, b);
        }
        uint64_t size = std::max<uint64_t>(bytes, uint32_t(FMFTDataInfo->MftBitmapSize));
        if (size > kMaxMftBitmapBytes + bpc) return;  // more than any record count needs
        std::vector<uint8_t> mftBitmap(size_t(size), 0);
        uint64_t at = 0;
        TRunWalker reading(FMFTDataInfo->MftBitmapSegments);
        for (TSegmentRun r; reading.Next(r);) {
            if (r.Lcn == SPARSE_LCN) continue;
            if (Terminated()) return;
            if (!MulOk(r.Lcn, bpc, offset)) return;
            // Nothing below consults these bytes: a bad sector among them costs nothing.
            ReadVolume(mftBitmap.data() + at, r.Length * bpc, offset);
            at += r.Length * bpc;
        }
    }

    // Record count: one bit of the $MFT bitmap per record, no more than its data holds.
    {
        uint64_t byBitmap = FMFTDataInfo->MftBitmapSize > (~uint64_t(0) >> 3)
                                ? ~uint64_t(0)
                                : FMFTDataInfo->MftBitmapSize * 8;
        uint64_t count = std::min<uint64_t>(byBitmap, FMFTDataInfo->MftDataSize / rec);
        if (count > kMaxRecordCount) return;
        // Records that cannot lie on the volume mark a damaged record 0.
        uint64_t volumeBytes;
        if (MulOk(FTotalClusters, bpc, volumeBytes) && count > volumeBytes / rec) return;
        // The previous scan's items go first, whatever the new count.
        FreeInodeList(FInodeList, FInodeList.size());
        FreePlaceholders();
        FMaxInode = count;
        FInodeList.assign(size_t(count), nullptr);
        FRecordMarks.assign(size_t(count), TRecordMark{});
        if (count < 2) return;
    }
    const uint64_t bitmapRecords = FMFTDataInfo->MftBitmapSize > (~uint64_t(0) >> 3)
                                       ? ~uint64_t(0)
                                       : FMFTDataInfo->MftBitmapSize * 8;

    std::vector<uint8_t> volBitmap;
    bool haveVolBitmap = false;
    std::unique_ptr<TClusterClaims> claims;

    // The record loop. Records are counted through the non-sparse runs of the $MFT data.
    TRunWalker mftRuns(FMFTDataInfo->MftDataSegments);
    TSegmentRun run{};
    bool haveRun = mftRuns.Next(run);
    uint64_t before = 0;  // clusters of the non-sparse runs before `run`
    uint64_t batchStart = 0, batchEnd = 0;
    for (uint64_t i = 1; i < FMaxInode; ++i) {
        if (Terminated()) return;
        if (i >= batchEnd) {
            batchStart = i;
            batchEnd = std::min<uint64_t>(i + kBatchBytes / rec, bitmapRecords);
            uint64_t runEnd = 0;
            for (; haveRun; haveRun = mftRuns.Next(run)) {
                if (run.Lcn == SPARSE_LCN) continue;
                uint64_t bytes;
                runEnd = MulOk(SatAdd(before, run.Length), bpc, bytes) ? bytes / rec : ~uint64_t(0);
                if (i < runEnd) break;
                before = SatAdd(before, run.Length);
            }
            if (!haveRun) break;
            batchEnd = std::min(batchEnd, runEnd);
            uint64_t beforeBytes;
            if (!MulOk(before, bpc, beforeBytes)) return;
            // A record that begins in the run before and ends in this one is skipped.
            uint64_t runStartRecord = beforeBytes / rec + (beforeBytes % rec != 0);
            if (batchStart < runStartRecord) batchStart = runStartRecord;
            if (batchStart < batchEnd) {
                uint64_t lcnBytes;
                if (!MulOk(run.Lcn, bpc, lcnBytes)) return;
                offset = lcnBytes + (batchStart * rec - beforeBytes);
                if (offset < lcnBytes) return;
                ReadMftBatch(batch.data(), batchEnd - batchStart, rec, offset);
            }
        }
        if (i < batchStart) continue;
        uint8_t* record = batch.data() + (i - batchStart) * rec;
        if (!ApplyMftFixup(FVolInfo, record, rec)) continue;
        const uint16_t flags = NTFS_FIELD(record, TMftFileRec, Flags);
        FRecordMarks[size_t(i)] = {NTFS_FIELD(record, TMftFileRec, SeqNum), uint16_t(flags & 3), true};

        // A live file's record would give an item that is released again below: it is not
        // parsed at all. Records 5 and 6 always are (the root folder, the volume bitmap).
        const bool liveFile = (flags & 3) == 1 && i != 5 && i != 6;
        if (!liveFile && BuildRecordItems(&FInodeList, i, FMaxInode, nullptr, record, rec, FExtraItemList)) {
            PFileInfo item = FInodeList[size_t(i)];
            if (item && !item->InUse && item->HasAttributeList && FMftReader)
                CompleteRunsFromAttributeList(*FMftReader, i, item);
            if (haveVolBitmap) GradeByBitmap(item, volBitmap.data(), uint32_t(volBitmap.size()));
            if (i == 6 && item) {
                // The volume bitmap, from record 6's data. One that cannot be read counts
                // every cluster in use, so the grades promise nothing and the scan goes on;
                // an error on the way leaves what was set up (an unfilled bitmap reads free).
                try {
                    uint32_t size = uint32_t(uint64_t(item->Size));
                    // Never more than the volume's clusters need, with a cluster to spare.
                    uint64_t need = (SatAdd(FTotalClusters, 63) / 64) * 8 + bpc;
                    volBitmap.assign(size_t(std::min<uint64_t>(size, need)), 0);
                    haveVolBitmap = !volBitmap.empty();
                    claims = std::make_unique<TClusterClaims>();
                    if (!ReadBitmapFile(item, volBitmap.data(), uint32_t(volBitmap.size())))
                        std::fill(volBitmap.begin(), volBitmap.end(), uint8_t(0xFF));
                } catch (const std::exception&) {
                }
            }
            if (!MatchFile(item)) {
                FInodeList[size_t(i)] = nullptr;
                FreeFileInfo(item);
            } else if (item->InUse && !item->IsDir) {
                // A live file is never part of the tree: a parent slot without a folder
                // reads as a missing parent either way.
                FInodeList[size_t(i)] = nullptr;
                FreeFileInfo(item);
            } else if (i >= 6 && !item->IsDir && !item->InUse) {
                AddItem(item);
            }
        }
        if (i % 1000 == 0 && FDisk && FDisk->OnUpdate) FDisk->OnUpdate(this, int64_t(FMaxInode), int64_t(i));
    }

    if (claims && haveVolBitmap) {
        uint64_t total = std::min<uint64_t>(uint64_t(volBitmap.size()) * 8, 0xFFFFFFFFu);
        AnalyseClusterSharing(&FInodeList, uint32_t(FMaxInode), claims.get(), uint32_t(total));
    }
    claims.reset();
    std::vector<uint8_t>().swap(volBitmap);
    std::vector<uint8_t>().swap(batch);

    FRoot = RebuildTheDirectoryTree(FInodeList, uint32_t(FMaxInode), Terminated());
    if (FRoot) {
        SetItemName(*FRoot, GetRootName());
    }
}

// ---- the raw EFS export header

uint8_t* TNtfsScaner::CreateEfsRecoveryData(PFileInfo FileInfo, uint32_t& DataSize) {
    DataSize = 0;
    vcl::TMemoryStream* head = Efs01Template();
    vcl::TMemoryStream* tail = Efs02Template();
    if (!head || !tail || !FileInfo || !FMftReader) return nullptr;
    auto* info = static_cast<PNtfsFileInfo>(FileInfo->FSData);
    if (!info || !info->Encrypted) return nullptr;
    uint32_t have = 0;
    std::unique_ptr<uint8_t, void (*)(uint8_t*)> efs(FMftReader->GetEfsData(info, &have),
                                                     [](uint8_t* p) { FreeMftBlock(p); });
    if (!efs || have < 4) return nullptr;
    const uint32_t e = LoadLE<uint32_t>(efs.get());
    // Only the bytes gathered are copied: a length that they do not hold is refused.
    if (e == 0 || e > 65536 || e > have) return nullptr;
    const uint32_t headSize = uint32_t(head->Size());
    const uint32_t tailSize = uint32_t(tail->Size());
    if (headSize < 54) return nullptr;
    const uint32_t total = headSize + e + tailSize;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[total]);
    if (!block) return nullptr;
    head->SetPosition(0);
    if (head->Read(block.get(), int32_t(headSize)) <= 0) return nullptr;
    StoreLE<uint32_t>(block.get() + 50, e + 16);
    std::memcpy(block.get() + headSize, efs.get(), e);
    tail->SetPosition(0);
    if (tail->Read(block.get() + headSize + e, int32_t(tailSize)) <= 0) return nullptr;
    DataSize = total;
    return block.release();
}

}  // namespace delvora

// ---- serving the deep scan

namespace delvora {

void TNtfsScaner::ClearDeepItems() {
    FDirs.clear();
    FFoldersInMaking.clear();
    for (PFileInfo item : FDeepItems) {
        try {
            FreeFileInfo(item);
        } catch (...) {
        }
    }
    FDeepItems.clear();
}

void TNtfsScaner::FreeBitmapItem(PFileInfo Item) {
    try {
        FreeFileInfo(Item);
    } catch (...) {
    }
}

void TNtfsScaner::LoadVolumeBitmap() {
    delete FBitmap;
    FBitmap = nullptr;
    FBitmapByteIndex = -1;
    FreeBitmapItem(FBmpFileInfo);
    FBmpFileInfo = nullptr;
    FBmpNtfsInfo = nullptr;
    if (!FMftReader) return;
    const int64_t offset = FMftReader->GetMftRecOffset(6);
    if (offset <= 0) return;
    bool scs = false;
    FBmpNtfsInfo = FMftReader->ReadFileInfo(offset, 0, scs);
    if (!FBmpNtfsInfo) return;
    FBmpFileInfo = new (std::nothrow) TFileInfo{};
    if (!FBmpFileInfo) {
        FreeNtfsFileInfo(FBmpNtfsInfo);
        FBmpNtfsInfo = nullptr;
        return;
    }
    FBmpFileInfo->FSData = FBmpNtfsInfo;
    FBmpFileInfo->Size = FMftReader->GetFileSize(FBmpNtfsInfo);
    FBitmap = new TRecoveryNtfsStream(FDisk, FBmpFileInfo);
}

bool TNtfsScaner::IsVolumeClusterFree(int64_t Cluster) {
    if (!FBitmap || Cluster < 0) return false;
    const int64_t byteIndex = Cluster / 8;
    // Eight clusters share a byte, and the scan asks for each of them many times in a row:
    // the byte read last answers without the stream.
    if (byteIndex != FBitmapByteIndex) {
        if (byteIndex >= FBitmap->Size()) return false;
        uint8_t byte = 0xFF;
        FBitmap->SetPosition(byteIndex);
        if (FBitmap->Read(&byte, 1) != 1) return false;
        FBitmapByteIndex = byteIndex;
        FBitmapByte = byte;
    }
    return (FBitmapByte & (1u << (Cluster % 8))) == 0;
}

bool TNtfsScaner::IsInMft(int64_t Offset) const {
    if (!FMftReader) return false;
    const int64_t cs = FClusterSize;
    for (const TDataRun& run : FMftReader->MftRunList()) {
        if (run.LCN < 0) continue;
        const int64_t start = run.LCN * cs;
        if (Offset >= start && Offset < start + int64_t(run.Length) * cs) return true;
    }
    return false;
}

int TNtfsScaner::FreeClusterPercent(PNtfsFileInfo Info) {
    if (!FMftReader || !Info) return 0;
    TRunList runs;
    PMftAttr attr = FMftReader->GetFileDataStreamRunList(Info, String(), runs);
    if (!attr) return 0;
    const bool resident = !AttrIsNonResident(attr);
    FreeMftBlock(attr);
    if (resident) return 100;
    int64_t counted = 0, free = 0;
    for (const TDataRun& run : runs) {
        if (run.LCN < 0) continue;
        for (uint32_t j = 0; j < run.Length; ++j) {
            if (j % 16 == 0 && Terminated()) return 0;
            ++counted;
            if (IsVolumeClusterFree(run.LCN + j)) ++free;
        }
    }
    return counted ? int(free * 100 / counted) : 0;
}

PFileInfo TNtfsScaner::FindFolder(int64_t Ref) const {
    auto it = std::lower_bound(FDirs.begin(), FDirs.end(), Ref,
                               [](const TSortInfoRec& e, int64_t r) { return e.Index < r; });
    return it != FDirs.end() && it->Index == Ref ? it->Value : nullptr;
}

void TNtfsScaner::SortDirs(int L, int R) {
    if (L < 0 || R >= int(FDirs.size()) || L >= R) return;
    // The record number kept in the folder's own parsed record.
    auto key = [](const TSortInfoRec& e) {
        return int64_t(uint64_t(static_cast<PNtfsFileInfo>(e.Value->FSData)->MftRef) & MFT_REF_MASK);
    };
    std::sort(FDirs.begin() + L, FDirs.begin() + R + 1,
              [&](const TSortInfoRec& a, const TSortInfoRec& b) { return key(a) < key(b); });
}

PFileInfo TNtfsScaner::MakeDeepItem(const TFileInfo& Info, PNtfsFileInfo Rec) {
    PFileInfo item = new (std::nothrow) TFileInfo{};
    if (!item) return nullptr;
    auto* data = new (std::nothrow) TNtfsFileInfo{};
    if (!data) {
        delete item;
        return nullptr;
    }
    std::memcpy(item->Name, Info.Name, sizeof item->Name);
    item->Size = Info.Size;
    item->Attributes = Info.Attributes;
    item->CreationTime = Info.CreationTime;
    item->LastWriteTime = Info.LastWriteTime;
    item->Condition = Info.Condition;
    item->Parent = Info.Parent;
    // The record buffer, its attribute lists and FileData move to the item's copy.
    *data = std::move(*Rec);
    Rec->MftRec = nullptr;
    Rec->FileData = nullptr;
    for (TPtrArray& list : Rec->MftAttrs) list.clear();
    data->RunList = TRunList(data->RunList);
    item->FSData = data;
    FDeepItems.push_back(item);
    return item;
}

int TNtfsScaner::AddFolderItem(const TFileInfo& Info, PNtfsFileInfo Rec) {
    PFileInfo item = MakeDeepItem(Info, Rec);
    if (!item) return -1;
    const int index = FDisk->Folders()->Add(item);
    if (index >= 0) {
        FDirs.push_back({item, static_cast<PNtfsFileInfo>(item->FSData)->MftRef});
        SortDirs(0, int(FDirs.size()) - 1);
        AddItem(item);
    }
    return index;
}

int TNtfsScaner::AddDeepItem(const TFileInfo& Info, PNtfsFileInfo Rec) {
    PFileInfo item = MakeDeepItem(Info, Rec);
    if (!item) return -1;
    const int before = ItemCount();
    AddItem(item);
    if (ItemCount() == before) {  // refused by the item filter
        FDeepItems.pop_back();
        FreeFileInfo(item);
    }
    return -1;
}

PFileInfo TNtfsScaner::GetOrCreateFolder(int64_t Ref) {
    if (PFileInfo found = FindFolder(Ref)) return found;
    if (!FMftReader) return nullptr;
    // A loop of parent references, or a chain too long to follow, continues at the root;
    // a loop through the root itself ends without a parent.
    const bool inMaking =
        std::find(FFoldersInMaking.begin(), FFoldersInMaking.end(), Ref) != FFoldersInMaking.end();
    const bool tooDeep = FFoldersInMaking.size() >= size_t(kMaxFolderDepth) &&
                         (uint64_t(Ref) & MFT_REF_MASK) != 5;  // the root makes no climb
    if (inMaking || tooDeep) {
        const bool rootInMaking =
            std::find(FFoldersInMaking.begin(), FFoldersInMaking.end(), 5) != FFoldersInMaking.end();
        return Ref == 5 || rootInMaking ? nullptr : GetOrCreateFolder(5);
    }
    bool scs = false;
    std::unique_ptr<TNtfsFileInfo, void (*)(PNtfsFileInfo)> rec(
        FMftReader->ReadFileInfo(FMftReader->GetMftRecOffset(Ref), 0, scs), &FreeNtfsFileInfo);
    if (!rec) return nullptr;
    FFoldersInMaking.push_back(Ref);
    TFileInfo info{};
    if (rec->IsDir) {
        if ((uint64_t(Ref) & MFT_REF_MASK) == 5) {
            SetItemName(info, String{FDisk->DiskLetter()} + u": (" + FDisk->VolumeLabel() + u")");
        } else {
            SetItemName(info, FMftReader->GetFileName(rec.get()));
        }
        FMftReader->GetFileStdInfo(info, rec.get());
        if ((uint64_t(Ref) & MFT_REF_MASK) != 5 && rec->ParentMftRef > 0 && rec->ParentMftRef != Ref)
            info.Parent = GetOrCreateFolder(rec->ParentMftRef);
    } else {
        // The folder's record now holds something else.
        SetItemName(info, u"$folder_" + vcl::IntToStr(Ref));
        rec->Deleted = true;
        info.Parent = GetOrCreateFolder(5);
    }
    FFoldersInMaking.pop_back();
    rec->MftRef = Ref;
    const int index = AddFolderItem(info, rec.get());
    return index >= 0 ? FDisk->Folders()->Item(index) : nullptr;
}

void TNtfsScaner::ReportProgress(int64_t Total, int64_t Current) {
    if (FDisk && FDisk->OnUpdate) FDisk->OnUpdate(this, Total, Current);
}

// ---- TNtfsDeepScaner

namespace {

// Reads the free stretches of the volume ahead in large blocks to tell whether a 512-byte
// position starts with the FILE signature, so that only such positions are read as records.
// A block starts at the cluster of the position asked for, which the caller has found free,
// and ends after the last free cluster before a run of clusters in use too long to read
// through, at most kBytes on: clusters in use are read only in short runs between free ones.
// Blocks are whole clusters (or kBytes of a larger one), so they are whole sectors at
// sector-aligned offsets, read into a page-aligned buffer. Where a block could not be read
// it cannot tell, and answers true.
class TSignatureWindow {
public:
    TSignatureWindow(TNtfsScaner& Scaner, THandle Handle, int64_t ClusterSize)
        : scaner_(Scaner),
          handle_(Handle),
          clusterSize_(ClusterSize),
          block_(static_cast<uint8_t*>(::operator new[](kBytes, kAlign))) {}
    bool HasSignature(int64_t Offset) {
        if (Offset < start_ || Offset + 4 > start_ + int64_t(valid_)) Fill(Offset);
        if (Offset + 4 > start_ + int64_t(valid_)) return true;
        return std::memcmp(block_.get() + (Offset - start_), "FILE", 4) == 0;
    }

private:
    void Fill(int64_t Offset) {
        const int64_t unit = std::min<int64_t>(clusterSize_, kBytes);
        start_ = Offset - Offset % unit;
        valid_ = ReadDiskData(handle_, block_.get(), BlockBytes(), start_);
    }
    // The bytes to read from start_: through the last free cluster within kBytes that does
    // not lie past a run of kMaxGap bytes or more in use.
    uint32_t BlockBytes() {
        if (clusterSize_ >= int64_t(kBytes)) return kBytes;
        const int64_t first = start_ / clusterSize_;
        const int64_t clusters = kBytes / clusterSize_;
        int64_t lastFree = 0, used = 0;
        for (int64_t k = 1; k < clusters && used * clusterSize_ < kMaxGap; ++k) {
            if (scaner_.IsVolumeClusterFree(first + k)) {
                lastFree = k;
                used = 0;
            } else {
                ++used;
            }
        }
        return uint32_t((lastFree + 1) * clusterSize_);
    }
    struct TAlignedDelete {
        void operator()(uint8_t* p) const { ::operator delete[](p, kAlign); }
    };
    static constexpr uint32_t kBytes = 1 << 20;
    // A read costs about as much as copying this many bytes: shorter runs in use are read.
    static constexpr int64_t kMaxGap = 64 << 10;
    static constexpr std::align_val_t kAlign{4096};
    TNtfsScaner& scaner_;
    THandle handle_;
    int64_t clusterSize_;
    std::unique_ptr<uint8_t[], TAlignedDelete> block_;
    int64_t start_ = -1;
    uint32_t valid_ = 0;
};

}  // namespace

void TNtfsDeepScaner::MakeFileItem(PNtfsFileInfo Rec) {
    TMftReader* reader = MftReader();
    TFileInfo info{};
    SetItemName(info, reader->GetFileName(Rec));  // also sets the parent reference
    info.Size = reader->GetFileSize(Rec);
    if (!reader->GetFileStdInfo(info, Rec)) return;
    info.Parent = GetOrCreateFolder(Rec->ParentMftRef);
    info.Condition = FreeClusterPercent(Rec);
    AddDeepItem(info, Rec);
}

void TNtfsDeepScaner::ScanForFiles() {
    FDisk->Clear();
    if (!Init()) return;
    // Each deep scan starts clean: the folder index and the previous scan's items go.
    ClearDeepItems();
    TMftReader* reader = MftReader();
    if (!reader || FClusterSize == 0 || reader->MftRecSize() == 0) return;
    LoadVolumeBitmap();

    const int64_t total = FDisk->TotalSpace();
    const int64_t cs = FClusterSize;
    const int64_t interval = FCallBackInterval > 0 ? FCallBackInterval : 1048576;
    TSignatureWindow window(*this, reader->Handle(), cs);
    int64_t offset = 0, progress = 0;
    auto advance = [&](int64_t step) {
        offset += step;
        progress += step;
        if (progress >= interval) {
            ReportProgress(total, offset);
            progress = 0;
        }
    };
    while (offset <= total) {
        if (Terminated()) return;
        if (!IsVolumeClusterFree(offset / cs)) {
            // The rest of a cluster in use is stepped over at once, in the same 512-byte
            // steps as far as progress is concerned.
            int64_t step = 512;
            if (cs % 512 == 0) {
                step = std::min(cs - offset % cs, interval - progress);
                step = std::max<int64_t>(512, step - step % 512);
            }
            advance(step);
            continue;
        }
        bool scs = false;
        // Only a position that starts with the record signature can hold a record.
        if (window.HasSignature(offset)) {
            std::unique_ptr<TNtfsFileInfo, void (*)(PNtfsFileInfo)> rec(
                reader->ReadFileInfo(offset, 0, scs), &FreeNtfsFileInfo);
            if (rec && !IsInMft(offset) && !rec->IsDir) MakeFileItem(rec.get());
        }
        advance(scs ? int64_t(reader->MftRecSize()) : 512);
    }
}

}  // namespace delvora
