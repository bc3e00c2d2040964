// The NTFS scanner, on-disk structures and record parsing: the boot sector's geometry and
// the parse of one FILE record into stream entries and items.
#include "engine/NTFSScaner.h"

#include <vector>

#include "engine/PubFun.h"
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

}  // namespace delvora
