// The NTFS scanner serving the deep scan: the volume bitmap, the folder index made from
// parent references, and the deep scanner's walk over the volume.
#include "engine/NTFSScaner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/PubFun.h"
#include "engine/RecoveryStream.h"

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
