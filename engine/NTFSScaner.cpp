// The NTFS scanner, the scan: its lifetime, the raw read of the $MFT in batches that makes the
// items, the copies of an item's clusters, and the raw EFS export header. The unit's other
// parts: NTFSScanerRecords.cpp (on-disk structures, record parsing), NTFSScanerGrades.cpp,
// NTFSScanerTree.cpp (the directory tree), NTFSScanerDeep.cpp (serving the deep scan).
#include "engine/NTFSScaner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "engine/PubFun.h"
#include "engine/RecoveryStream.h"
#include "platform/WinApi.h"

namespace delvora {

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

namespace {

// An item's runs for the units of a compressed copy: a segment that covers nothing, or a run
// outside the volume (End), ends them.
class TItemRunSource final : public TUnitRunSource {
public:
    explicit TItemRunSource(const TFileSegmentListData* Head) : walker_(Head) { Advance(); }
    bool Current(TSegmentRun& Run) override {
        if (have_) Run = run_;
        return have_;
    }
    void Advance() override { have_ = walker_.Next(run_) && run_.Length != 0; }
    void End() { have_ = false; }

private:
    TRunWalker walker_;
    TSegmentRun run_{};
    bool have_ = false;
};

}  // namespace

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

    TItemRunSource runs(Item->Segments);
    for (uint64_t start = 0; remaining > 0; start += UnitClusters) {
        const TGatheredUnit gathered =
            GatherCompressionUnit(Handle, cluster, volumeClusters, start, UnitClusters, runs,
                                  TOutsideRun::EndsData, stored.data());
        if (gathered.Outside) runs.End();
        result.Unreadable += gathered.Unreadable;
        if (gathered.Covered == 0) {
            result.DataEnded = true;
            break;
        }
        const uint8_t* data = stored.data();
        const uint32_t n = uint32_t(std::min<uint64_t>(unitBytes, remaining));
        // A unit with a cluster that could not be read decodes short: what decodes is kept.
        const uint32_t dataBytes = gathered.Unreadable != 0 ? 0 : n;
        if (DecodeCompressionUnit(unit.data(), unitBytes, stored.data(), gathered.StoredBytes,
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

// What the record loop carries from one record to the next.
struct TNtfsScaner::TMftScan {
    TMftScan(uint64_t RecordBytes, uint64_t ClusterBytes, const TFileSegmentListData* MftData)
        : RecordSize(RecordBytes), ClusterSize(ClusterBytes), MftRuns(MftData) {}
    const uint64_t RecordSize, ClusterSize;
    std::vector<uint8_t> Batch = std::vector<uint8_t>(kBatchBytes, 0);
    uint64_t BatchStart = 0, BatchEnd = 0;  // the records the batch holds
    uint64_t BitmapRecords = 0;             // records the $MFT bitmap has a bit for
    // The $MFT data's runs: the current one, and the clusters of the non-sparse runs before it.
    TRunWalker MftRuns;
    TSegmentRun Run{};
    bool HaveRun = false;
    uint64_t Before = 0;
    std::vector<uint8_t> VolBitmap;
    bool HaveVolBitmap = false;
    std::unique_ptr<TClusterClaims> Claims;
};

void TNtfsScaner::ScanMft() {
    TDiskScaner::ScanForFiles();
    FRoot = nullptr;
    // Every scan takes the $MFT's runs and sizes from record 0 afresh.
    ReleaseMftDataInfo();
    if (!ReadGeometry() || Terminated()) return;
    TMftScan scan(FVolInfo.BytesPerMftRecord, FBytesPerCluster, nullptr);
    if (!ReadRecordZero(scan.Batch.data()) || !ReadMftBitmap() || !SizeRecordList()) return;
    scan.BitmapRecords = FMFTDataInfo->MftBitmapSize > (~uint64_t(0) >> 3)
                             ? ~uint64_t(0)
                             : FMFTDataInfo->MftBitmapSize * 8;
    // Records are counted through the non-sparse runs of the $MFT data.
    scan.MftRuns = TRunWalker(FMFTDataInfo->MftDataSegments);
    scan.HaveRun = scan.MftRuns.Next(scan.Run);
    if (!ScanRecords(scan)) return;
    FinishScan(scan);
}

bool TNtfsScaner::ReadGeometry() {
    uint8_t boot[kFirstSectorBytes];
    if (!ReadFirstSector(VolumeHandle(), boot)) return false;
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
    return !(bpc == 0 || bpc > kMaxClusterBytes || rec < 512 || rec > 65536 || (rec & (rec - 1)) != 0);
}

bool TNtfsScaner::ReadRecordZero(uint8_t* Buffer) {
    const uint64_t rec = FVolInfo.BytesPerMftRecord;
    uint64_t offset;
    if (!MulOk(FVolInfo.MftStartLcn, FBytesPerCluster, offset) || !ReadVolume(Buffer, rec, offset))
        return false;
    if (!ApplyMftFixup(FVolInfo, Buffer, rec)) return false;
    if (!BuildRecordItems(nullptr, 0, 0, FMFTDataInfo, Buffer, rec, FExtraItemList)) return false;
    // An $MFT too fragmented for record 0 continues its runs in extension records that its
    // attribute list names: the MFT reader follows them, so no record is left unread.
    for (int k = 0; FMftReader && k < FExtraItemList->Count(); ++k) {
        auto* item = static_cast<PFileInfo>(FExtraItemList->Get(k));
        if (!item || item->Segments != FMFTDataInfo->MftDataSegments || !item->Segments) continue;
        if (CompleteRunsFromAttributeList(*FMftReader, 0, item))
            FMFTDataInfo->MftDataSegments = item->Segments;
        break;
    }
    return FMFTDataInfo->MftDataSegments && FMFTDataInfo->MftBitmapSegments &&
           FMFTDataInfo->MftDataSize != 0 && FMFTDataInfo->MftBitmapSize != 0;
}

bool TNtfsScaner::ReadMftBitmap() {
    // Read whole, run by run; its content is not needed further.
    const uint64_t bpc = FBytesPerCluster;
    uint64_t bytes = 0;
    TRunWalker sizing(FMFTDataInfo->MftBitmapSegments);
    for (TSegmentRun r; sizing.Next(r);) {
        uint64_t b;
        if (r.Lcn == SPARSE_LCN) continue;
        if (!MulOk(r.Length, bpc, b)) return false;
        bytes = SatAdd(bytes, b);
    }
    uint64_t size = std::max<uint64_t>(bytes, uint32_t(FMFTDataInfo->MftBitmapSize));
    if (size > kMaxMftBitmapBytes + bpc) return false;  // more than any record count needs
    std::vector<uint8_t> mftBitmap(size_t(size), 0);
    uint64_t at = 0, offset;
    TRunWalker reading(FMFTDataInfo->MftBitmapSegments);
    for (TSegmentRun r; reading.Next(r);) {
        if (r.Lcn == SPARSE_LCN) continue;
        if (Terminated()) return false;
        if (!MulOk(r.Lcn, bpc, offset)) return false;
        // Nothing below consults these bytes: a bad sector among them costs nothing.
        ReadVolume(mftBitmap.data() + at, r.Length * bpc, offset);
        at += r.Length * bpc;
    }
    return true;
}

bool TNtfsScaner::SizeRecordList() {
    // One bit of the $MFT bitmap per record, no more than its data holds.
    const uint64_t rec = FVolInfo.BytesPerMftRecord;
    uint64_t byBitmap = FMFTDataInfo->MftBitmapSize > (~uint64_t(0) >> 3)
                            ? ~uint64_t(0)
                            : FMFTDataInfo->MftBitmapSize * 8;
    uint64_t count = std::min<uint64_t>(byBitmap, FMFTDataInfo->MftDataSize / rec);
    if (count > kMaxRecordCount) return false;
    // Records that cannot lie on the volume mark a damaged record 0.
    uint64_t volumeBytes;
    if (MulOk(FTotalClusters, FBytesPerCluster, volumeBytes) && count > volumeBytes / rec) return false;
    // The previous scan's items go first, whatever the new count.
    FreeInodeList(FInodeList, FInodeList.size());
    FreePlaceholders();
    FMaxInode = count;
    FInodeList.assign(size_t(count), nullptr);
    FRecordMarks.assign(size_t(count), TRecordMark{});
    return count >= 2;
}

bool TNtfsScaner::ScanRecords(TMftScan& Scan) {
    const uint64_t rec = Scan.RecordSize;
    for (uint64_t i = 1; i < FMaxInode; ++i) {
        if (Terminated()) return false;
        if (i >= Scan.BatchEnd) {
            const TBatchRead read = ReadNextBatch(Scan, i);
            if (read == TBatchRead::RunsEnded) break;
            if (read == TBatchRead::Failed) return false;
        }
        if (i < Scan.BatchStart) continue;
        uint8_t* record = Scan.Batch.data() + (i - Scan.BatchStart) * rec;
        if (!ApplyMftFixup(FVolInfo, record, rec)) continue;
        TakeRecord(Scan, i, record);
        if (i % 1000 == 0 && FDisk && FDisk->OnUpdate) FDisk->OnUpdate(this, int64_t(FMaxInode), int64_t(i));
    }
    return true;
}

TNtfsScaner::TBatchRead TNtfsScaner::ReadNextBatch(TMftScan& Scan, uint64_t Record) {
    const uint64_t rec = Scan.RecordSize, bpc = Scan.ClusterSize;
    Scan.BatchStart = Record;
    Scan.BatchEnd = std::min<uint64_t>(Record + kBatchBytes / rec, Scan.BitmapRecords);
    uint64_t runEnd = 0;
    for (; Scan.HaveRun; Scan.HaveRun = Scan.MftRuns.Next(Scan.Run)) {
        if (Scan.Run.Lcn == SPARSE_LCN) continue;
        uint64_t bytes;
        runEnd = MulOk(SatAdd(Scan.Before, Scan.Run.Length), bpc, bytes) ? bytes / rec : ~uint64_t(0);
        if (Record < runEnd) break;
        Scan.Before = SatAdd(Scan.Before, Scan.Run.Length);
    }
    if (!Scan.HaveRun) return TBatchRead::RunsEnded;
    Scan.BatchEnd = std::min(Scan.BatchEnd, runEnd);
    uint64_t beforeBytes;
    if (!MulOk(Scan.Before, bpc, beforeBytes)) return TBatchRead::Failed;
    // A record that begins in the run before and ends in this one is skipped.
    uint64_t runStartRecord = beforeBytes / rec + (beforeBytes % rec != 0);
    if (Scan.BatchStart < runStartRecord) Scan.BatchStart = runStartRecord;
    if (Scan.BatchStart < Scan.BatchEnd) {
        uint64_t lcnBytes;
        if (!MulOk(Scan.Run.Lcn, bpc, lcnBytes)) return TBatchRead::Failed;
        const uint64_t offset = lcnBytes + (Scan.BatchStart * rec - beforeBytes);
        if (offset < lcnBytes) return TBatchRead::Failed;
        ReadMftBatch(Scan.Batch.data(), Scan.BatchEnd - Scan.BatchStart, rec, offset);
    }
    return TBatchRead::Read;
}

namespace {

// The compression exponent of the first compressed $DATA extent at VCN 0 among a record's
// own attributes; 0 when there is none.
uint8_t CompressedDataExponent(const uint8_t* Record, uint64_t Size) {
    TAttrCursor attrs(Record, NTFS_FIELD(Record, TMftFileRec, USAOffset), Size);
    while (const uint8_t* a = attrs.Next()) {
        if (NTFS_FIELD(a, TMftAttr, AttrType) != ATTR_DATA || !AttrIsNonResident(a) ||
            NTFS_FIELD(a, TMftNonResidentAttr, StartVcn) != 0 || !AttrIsCompressed(a))
            continue;
        return CompressedExponentOf(a);
    }
    return 0;
}

}  // namespace

void TNtfsScaner::TakeRecord(TMftScan& Scan, uint64_t RecordNo, uint8_t* Record) {
    const uint64_t i = RecordNo;
    const uint16_t flags = NTFS_FIELD(Record, TMftFileRec, Flags);
    // A live file's record would give an item that is released again below: it is not
    // parsed at all. Records 5 and 6 always are (the root folder, the volume bitmap).
    const bool liveFile = (flags & 3) == 1 && i != 5 && i != 6;
    FRecordMarks[size_t(i)] = {NTFS_FIELD(Record, TMftFileRec, SeqNum), uint16_t(flags & 3), true,
                               liveFile ? uint8_t(0) : CompressedDataExponent(Record, Scan.RecordSize)};
    if (liveFile || !BuildRecordItems(&FInodeList, i, FMaxInode, nullptr, Record, Scan.RecordSize,
                                      FExtraItemList))
        return;
    PFileInfo item = FInodeList[size_t(i)];
    if (item && !item->InUse && item->HasAttributeList && FMftReader) {
        uint8_t listed = 0;
        CompleteRunsFromAttributeList(*FMftReader, i, item, &listed);
        // Data that lies wholly in extension records is compressed as they say.
        if (FRecordMarks[size_t(i)].DataUnit == 0) FRecordMarks[size_t(i)].DataUnit = listed;
    }
    if (Scan.HaveVolBitmap) GradeByBitmap(item, Scan.VolBitmap.data(), uint32_t(Scan.VolBitmap.size()));
    if (i == 6 && item) {
        // The volume bitmap, from record 6's data. One that cannot be read counts
        // every cluster in use, so the grades promise nothing and the scan goes on;
        // an error on the way leaves what was set up (an unfilled bitmap reads free).
        try {
            uint32_t size = uint32_t(uint64_t(item->Size));
            // Never more than the volume's clusters need, with a cluster to spare.
            uint64_t need = (SatAdd(FTotalClusters, 63) / 64) * 8 + Scan.ClusterSize;
            Scan.VolBitmap.assign(size_t(std::min<uint64_t>(size, need)), 0);
            Scan.HaveVolBitmap = !Scan.VolBitmap.empty();
            Scan.Claims = std::make_unique<TClusterClaims>();
            if (!ReadBitmapFile(item, Scan.VolBitmap.data(), uint32_t(Scan.VolBitmap.size())))
                std::fill(Scan.VolBitmap.begin(), Scan.VolBitmap.end(), uint8_t(0xFF));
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

void TNtfsScaner::FinishScan(TMftScan& Scan) {
    if (Scan.Claims && Scan.HaveVolBitmap) {
        uint64_t total = std::min<uint64_t>(uint64_t(Scan.VolBitmap.size()) * 8, 0xFFFFFFFFu);
        AnalyseClusterSharing(&FInodeList, uint32_t(FMaxInode), Scan.Claims.get(), uint32_t(total));
    }
    Scan.Claims.reset();
    std::vector<uint8_t>().swap(Scan.VolBitmap);
    std::vector<uint8_t>().swap(Scan.Batch);

    FRoot = RebuildTheDirectoryTree(FInodeList, uint32_t(FMaxInode), Terminated());
    if (FRoot) SetItemName(*FRoot, GetRootName());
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
