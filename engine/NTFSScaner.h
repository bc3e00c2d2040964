// NTFS records: the parse of one FILE record into file items (over the layout layer of
// NtfsLayout.h: fields, fixup, attribute and run walks); then the NTFS scanner.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/NtfsLayout.h"
#include "engine/TypesDefine.h"
#include "platform/vcl/Streams.h"

namespace delvora {

// The dynamic array of items indexed by record number.
using TPointerList = std::vector<PFileInfo>;

// ---- on-disk structures

// Bytes per FILE record from the boot sector's ClustersPerFile: v below 128 counts clusters,
// otherwise the size is 2 to the power (256 - v) mod 32.
uint64_t MftRecordSizeOf(uint32_t ClustersPerFile, uint64_t BytesPerSector,
                         uint64_t SectorsPerCluster);

// The volume's geometry from its boot sector (the Buffers area is left as it is).
void FillNtfsVolumeInfo(TNtfsVolumeInfo& Info, const TNTFS_BPB& Bpb);

// ---- record parsing into items

// The display name of an attribute type code; empty for a code without one.
String AttrTypeName(uint32_t AttrType);

// Walks the attributes of one record (Length bytes from the first attribute) into Ctx.
// True: the walk ended at the end marker or at the end of the bytes.
bool ParseRecordAttrs(TInodeData& Ctx, PMFTDataInfo MftDataInfo, const uint8_t* FirstAttr,
                      uint64_t Length);

// Decodes one extent's mapping pairs into the stream entry of Ctx for (Name, AttrType).
// True when the decoding ended at the terminating zero byte.
bool AddStreamRuns(TInodeData& Ctx, const String& Name, uint16_t AttrType, const uint8_t* Pairs,
                   uint32_t PairsLength, int64_t StartVcn, int64_t RealSize);

// The item name of a stream entry (nil: the base name).
String MakeStreamDisplayName(const String& LongName, const String& ShortName,
                             const TNtfsStream* Stream);

// Releases the stream entries of Ctx (and their runs when FreeRuns).
void FreeStreamEntries(TInodeData& Ctx, bool FreeRuns);

// Turns one fixed-up FILE record into items, filed into InodeList (slot RecordNo) or ExtraList.
// False: the record is not fit to parse. True also for an extension record (no item).
bool BuildRecordItems(TPointerList* InodeList, uint64_t RecordNo, uint64_t RecordCount,
                      PMFTDataInfo MftDataInfo, const void* Record, uint64_t RecordSize,
                      vcl::TList* ExtraList);

// ---- NTFS scan

// Cluster bitmap of the volume: bit n mod 8 of byte n div 8 is cluster n, set when in use.
// A cluster whose byte lies past the end reads as free.
bool TestBit(const uint8_t* Bitmap, uint32_t Length, uint64_t Cluster);

// Recoverability grade of one item by the volume bitmap, into Condition: 0 best, 1 at least
// 80 % of the file's units free, 2 at least 50 %, 3 less (or an attribute list, or no usable
// first run), 4 a folder. No change when the item or the bitmap is missing or Length is 0.
void GradeByBitmap(PFileInfo Item, const uint8_t* Bitmap, uint32_t Length);

// What a copy of an item's clusters along its runs achieved.
struct TClusterCopy {
    uint64_t Written = 0;        // bytes the target took
    uint64_t Unreadable = 0;     // clusters that could not be read (zeros in their place)
    bool DataEnded = false;      // the runs ended, or a run did not fit the volume, before Size
    bool ReadFailed = false;     // an unreadable cluster ended the copy
    bool WriteFailed = false;    // the target took fewer bytes than it was given
    bool Stopped = false;
    // All Size bytes written, each from its cluster or a sparse range.
    bool Whole() const { return !Unreadable && !DataEnded && !ReadFailed && !WriteFailed && !Stopped; }
    // Some of the item's data could not be read or written (a stop loses nothing).
    bool Lost() const { return Unreadable || DataEnded || ReadFailed || WriteFailed; }
};

// A record with an attribute list keeps only the first part of its data runs itself; the rest
// lie in extension records. Replaces Item's runs by the whole unnamed data stream's runs as
// Reader follows the list (TMftReader::GetListedDataRuns), when the record Reader reads
// carries RecordNo (or no number at all) and the runs start at VCN 0, run without gaps and
// reach further than Item's own; an Item without a size of its own (its data lies wholly in
// extension records) then takes the stream's size. Exponent, when given, takes the listed
// extent at VCN 0's compression exponent (0: not compressed, or no list read), whether the
// runs were replaced or not. True when the runs were replaced.
bool CompleteRunsFromAttributeList(TMftReader& Reader, uint64_t RecordNo, PFileInfo Item,
                                   uint8_t* Exponent = nullptr);

// The clusters that deleted files claim, for the sharing analysis. Instead of one counter
// per cluster it keeps each claimed run as a range, and, once sealed, the ranges of
// clusters that two or more claims cover; cost and memory grow with the number of runs,
// not with the number of clusters.
class TClusterClaims {
public:
    void Clear();
    // One claim on each of the clusters First to First + Count - 1.
    void Claim(uint64_t First, uint64_t Count);
    // Whether any of the clusters First to First + Count - 1 has two claims or more. The
    // first query after the last Claim seals the claims.
    bool AnyShared(uint64_t First, uint64_t Count);
    size_t ClaimCount() const { return claims_.size(); }

private:
    void Seal();
    std::vector<std::pair<uint64_t, uint64_t>> claims_;  // [start, end)
    std::vector<std::pair<uint64_t, uint64_t>> shared_;  // sorted, disjoint [start, end)
    bool sealed_ = false;
};

// The two passes of the sharing analysis over one deleted file: its claims on the clusters
// below TotalClusters, then its grade: 3 when a run reaches TotalClusters or past it, else
// 1 for a file still at 0 that claims a cluster another claim covers too.
void CountClusterClaims(PFileInfo Item, TClusterClaims* Claims, uint32_t TotalClusters);
void MarkSharedClusters(PFileInfo Item, TClusterClaims* Claims, uint32_t TotalClusters);
// Both passes over every deleted, non-resident file in slots 16 to RecordCount - 1: every
// claim is counted before any grade changes.
void AnalyseClusterSharing(const TPointerList* InodeList, uint32_t RecordCount,
                           TClusterClaims* Claims, uint32_t TotalClusters);

class TMftReader;

// The scanner of an NTFS drive in the normal mode: reads the MFT raw in batches, makes one
// item per deleted file (the records' items from BuildRecordItems), grades them by the
// volume bitmap and by clusters that deleted files share, and links the deleted files into
// a tree under the root folder's item. The items stay owned by the scanner until the next
// scan of the drive or Destroy.
class TNtfsScaner : public TDiskScaner {
public:
    explicit TNtfsScaner(TDiskObject* Disk);

    void FreeItem(PFileInfo Item) override;  // the item record only
    bool Init() override;
    void ScanForFiles() override;

    // Links the deleted files of AInodeList (AMaxInode records) into a tree under the item
    // of record 5, which it answers (nil below 16 records or without record 5). A parent
    // that is gone, not a folder, unnamed, "." or "..", beyond the list, or part of a loop
    // of parent references is stood in for by a placeholder folder "Directory<n>" under
    // the root; placeholders take no slot of the list.
    PFileInfo RebuildTheDirectoryTree(TPointerList& AInodeList, uint32_t AMaxInode,
                                      bool ATerminated);
    // A new placeholder folder for record RecordNumber under Root.
    static PFileInfo NewPlaceholderDir(uint64_t RecordNumber, PFileInfo Root);

    // The data of record 6's item (the volume bitmap) into Buffer; false when the item is
    // not record 6, is empty or larger than BufferSize, or cannot be read.
    bool ReadBitmapFile(PFileInfo Item, void* Buffer, uint32_t BufferSize);
    // Copies Item's Size bytes along its runs into Target, cluster by cluster through a
    // buffer of at least one cluster, sparse ranges as zeros. A cluster that cannot be read
    // ends the copy, or with ZeroUnreadable is written as zeros (what was read of it kept)
    // and the copy goes on. A run longer than the volume, or one whose clusters lie past
    // its end, ends the item's usable data: nothing of it or after it is written. Stop,
    // when given, is polled after each cluster and each buffer of zeros.
    static TClusterCopy ReadSegmentsToStream(THandle Handle, const TNtfsVolumeInfo& VolInfo,
                                             PFileInfo Item, vcl::TStream* Target,
                                             const std::atomic<bool>* Stop,
                                             bool ZeroUnreadable = false);

    // As ReadSegmentsToStream with unreadable clusters as zeros, for a compressed stream of
    // compression units of UnitClusters clusters: each unit, taken at its VCN-aligned place,
    // that is stored in fewer clusters than it spans is decoded as LZNT1 (a unit that does
    // not decode is written as stored), a sparse unit is written as zeros, and exactly Size
    // bytes are written.
    static TClusterCopy ReadCompressedToStream(THandle Handle, const TNtfsVolumeInfo& VolInfo,
                                               PFileInfo Item, vcl::TStream* Target,
                                               const std::atomic<bool>* Stop,
                                               uint32_t UnitClusters);

    // The raw EFS export header of an encrypted item (delete[] by the caller): the "EFS01"
    // template with its segment length set, the item's $EFS value, the "EFS02" template.
    // nil with DataSize 0 when the templates are not loaded, the item has no parsed record
    // or is not encrypted, or its $EFS value is missing or states a length of 0 or above
    // 65,536 (or above the bytes that hold it).
    uint8_t* CreateEfsRecoveryData(PFileInfo FileInfo, uint32_t& DataSize);

    // ---- serving the deep scan

    // Reads the volume bitmap ($Bitmap, record 6) through a recovery stream; without a
    // readable record the bitmap stays missing.
    void LoadVolumeBitmap();
    // Whether the bitmap shows Cluster free; false without a bitmap or past its end.
    bool IsVolumeClusterFree(int64_t Cluster);
    // Whether the volume byte Offset lies inside one of the $MFT's runs.
    bool IsInMft(int64_t Offset) const;
    // The share (0 to 100) of the clusters of the unnamed $DATA that the bitmap shows free:
    // 100 for resident data, 0 without $DATA or when a stop request arrives.
    int FreeClusterPercent(PNtfsFileInfo Info);
    // The folder item of MFT reference Ref, made on first use with its parents before it:
    // the root (record 5) is named "x: (label)", a reference whose record now holds a file
    // becomes "$folder_<n>" under the root. nil when the record cannot be read. A chain of
    // parents that returns to a folder still being made, or that grows past
    // kMaxFolderDepth, continues at the root instead.
    PFileInfo GetOrCreateFolder(int64_t Ref);
    // The folder item of the index whose record number is Ref, or nil.
    PFileInfo FindFolder(int64_t Ref) const;
    // New items from Info and the parsed record Rec, which hands them its record buffer and
    // attribute lists. A folder goes into the drive's Folders list and the folder index
    // (answer: its Folders index, -1 on failure); a file into the item list when the item
    // filter keeps it (answer: -1).
    int AddFolderItem(const TFileInfo& Info, PNtfsFileInfo Rec);
    int AddDeepItem(const TFileInfo& Info, PNtfsFileInfo Rec);
    // Sorts entries L to R of the folder index by record number.
    void SortDirs(int L, int R);
    void FreeBitmapItem(PFileInfo Item);
    void ReportProgress(int64_t Total, int64_t Current);
    // Frees the items of the previous deep scan and empties the folder index.
    void ClearDeepItems();
    static constexpr int kMaxFolderDepth = 256;

    TMftReader* MftReader() const { return FMftReader; }
    PMFTDataInfo MFTDataInfo() const { return FMFTDataInfo; }
    const TNtfsVolumeInfo& VolInfo() const { return FVolInfo; }
    uint64_t MaxInode() const { return FMaxInode; }
    const TPointerList& InodeList() const { return FInodeList; }
    // The header of each record as the last scan read it, by record number.
    const TRecordMarks& RecordMarks() const { return FRecordMarks; }
    const vcl::TList* ExtraItemList() const { return FExtraItemList; }

    ~TNtfsScaner() override;  // through Destroy: the derived fields after the base part

protected:
    void AfterCreate() override;

private:
    struct TTreeBuild;

    // The scan proper: reads the $MFT and rebuilds the tree; leaves FRoot nil where it ends
    // early (a stop, or a volume it cannot use).
    void ScanMft();
    // Its steps; each false ends the scan without a tree. The geometry from the boot sector
    // (false: a cluster or record size no NTFS volume has); record 0 into the $MFT data info
    // through Buffer (false: no usable $MFT data and bitmap runs); the $MFT bitmap read whole
    // (false: larger than any record count needs, or a stop); the record list sized by the
    // bitmap and the $MFT data (false: too many records for the volume, or fewer than 2).
    bool ReadGeometry();
    bool ReadRecordZero(uint8_t* Buffer);
    bool ReadMftBitmap();
    bool SizeRecordList();
    // The record loop over records 1 on, batch by batch (false: a stop, or a run whose bytes
    // cannot be placed); each record that passes the fixup is marked and made into items.
    struct TMftScan;
    bool ScanRecords(TMftScan& Scan);
    enum class TBatchRead { Read, RunsEnded, Failed };
    // The batch from Record on, within one run of the $MFT data: RunsEnded past its last run.
    TBatchRead ReadNextBatch(TMftScan& Scan, uint64_t Record);
    void TakeRecord(TMftScan& Scan, uint64_t RecordNo, uint8_t* Record);
    // The sharing analysis, then the tree under the root named for the drive.
    void FinishScan(TMftScan& Scan);
    void FreeInodeList(TPointerList& List, uint64_t Count);
    void FreePlaceholders();
    void ClearExtraList();
    void ReleaseMftDataInfo();
    bool ReadVolume(void* Buffer, uint64_t Size, uint64_t Offset) const;
    // Reads Count records of RecordSize bytes at volume byte Offset into Buffer. A batch that
    // cannot be read whole (bad sectors in the $MFT) is read again record by record, and a
    // record that still cannot be read is left as zeros, which no fixup accepts: a bad
    // sector costs the records it covers, not the scan.
    void ReadMftBatch(uint8_t* Buffer, uint64_t Count, uint64_t RecordSize, uint64_t Offset) const;
    THandle VolumeHandle() const;

    vcl::TList* FExtraItemList = nullptr;
    TPointerList FInodeList;
    TRecordMarks FRecordMarks;
    PMFTDataInfo FMFTDataInfo = nullptr;
    uint64_t FMaxInode = 0;
    // The deep scan's: the volume bitmap's stream and item, the folder index sorted by
    // record number, the items it made (owned), and the folders being made.
    struct TSortInfoRec {
        PFileInfo Value;
        int64_t Index;
    };
    PFileInfo MakeDeepItem(const TFileInfo& Info, PNtfsFileInfo Rec);
    vcl::TStream* FBitmap = nullptr;
    int64_t FBitmapByteIndex = -1;  // the byte of FBitmap read last, and its value
    uint8_t FBitmapByte = 0;
    PFileInfo FBmpFileInfo = nullptr;
    PNtfsFileInfo FBmpNtfsInfo = nullptr;
    std::vector<TSortInfoRec> FDirs;
    std::vector<PFileInfo> FDeepItems;
    std::vector<int64_t> FFoldersInMaking;
    TNtfsVolumeInfo FVolInfo{};
    uint32_t FBytesPerCluster = 0;
    uint64_t FTotalClusters = 0;
    TMftReader* FMftReader = nullptr;
    // Placeholder folders of the last tree rebuild; freed with the inode list's items.
    std::vector<PFileInfo> FPlaceholders;
};

// The NTFS scanner of the deep mode: walks the whole volume in 512-byte steps and makes a
// file item for every FILE record of a file that lies in a free cluster outside the $MFT's
// runs, with its folders from the parent references and its Condition as the share of its
// clusters that are free. The items are a flat list; no tree is rebuilt and no root is set.
class TNtfsDeepScaner : public TNtfsScaner {
public:
    using TNtfsScaner::TNtfsScaner;
    void ScanForFiles() override;

private:
    void MakeFileItem(PNtfsFileInfo Rec);
};

}  // namespace delvora
