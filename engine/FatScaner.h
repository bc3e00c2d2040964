// FAT12/16/32 scanner: boot sector, allocation table, cluster chains and the directory walk
// that finds deleted files and folders and links them into a tree.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/TypesDefine.h"

namespace delvora {

// Results of the last chain, entry or grade operation (TFatScaner::Status).
constexpr uint32_t FAT_STATUS_OK = 0;
constexpr uint32_t FAT_STATUS_READ_FAILED = 3;  // a block of directory data was not read in full
constexpr uint32_t FAT_STATUS_NO_ENTRY = 4;     // no usable entry at the offset
constexpr uint32_t FAT_STATUS_END_OF_DIR = 5;   // end-of-directory entry (first byte 0)
constexpr uint32_t FAT_STATUS_BAD_RECORD = 6;   // record not readable, or a list failed to grow

// Deepest folder level the walk enters below the root. A full path handed out by the engine
// holds at most 1040 characters, and every level adds at least a letter and a separator.
constexpr size_t kFatMaxFolderDepth = 520;

// What GetNextCluster answers for an entry that no copy of the table gives: neither a next
// cluster, nor a chain's end, nor free.
constexpr uint32_t kFatEntryUnknown = 0xFFFFFFFFu;

// Base of the FAT scanners; its three table operations are supplied by the subclasses.
class TFatScaner : public TDiskScaner {
public:
    void Clear() override;
    bool Init() override;
    void ScanForFiles() override;

    // ---- allocation table and chains
    // Locates the table entry of ClusNum (FatSector, EntryOffset).
    virtual void GetFatEntry(uint32_t ClusNum) = 0;
    // The located entry's value, taken from the cached table sector.
    virtual uint32_t GetFatEntryValue(uint32_t ClusNum) = 0;
    // Makes the root folder item with its chain and appends it to the folder queue.
    virtual void GetRootClusChain() = 0;

    // The table entry of ClusNum: the next cluster, a chain-end value, or 0 (free). Taken
    // from the active table; when its sector cannot be read, from the next copy that mirrors
    // it. kFatEntryUnknown when no copy can be read.
    uint32_t GetNextCluster(uint32_t ClusNum);
    // Whether the table shows the cluster free; an entry that cannot be read is not free.
    bool IsClusterFree(int64_t ClusNumber);
    // Whether a cluster number names a data cluster of the volume (2 to count + 1).
    bool IsClusterInRange(uint32_t ClusNum) const;
    // Volume byte offset of a data cluster.
    int64_t ClusterOffset(uint32_t ClusNum) const;
    // Builds a folder item's chain into its TFatDirInfo; sets InUse, may set Size.
    void GetDirClusChain(PFileInfo FileInfo);
    // Builds a file's chain into EntryInfo->ClusChain. True when the chain ends before the
    // file's data does: the clusters of a deleted file run past the volume's last cluster, or
    // a live file's chain reaches a table entry that cannot be read. The file's data ends there.
    bool GetFileClusChain(PFatEntryInfo EntryInfo, uint32_t FileSize);

    // ---- directory walk
    void ScanForSubDirs(TFileItems* ADirItems);
    void ReadDir(int ADirIdx);
    void ReadDir(PFileInfo ADirInfo, TFileItems* ASubDirItems);
    // Reads the entry (with its long-name entries) at Offset into FileInfo; sets Status and
    // advances Offset past what it consumed.
    void ReadFileInfo(int64_t& Offset, TFileInfo& FileInfo);
    bool IsValidDirEntry(const TFAT_DirEntry& DirEntry);
    // The name of a long-name set: Count entries including the short entry, in stored order.
    static String GetFatLongName(const TFAT_DirEntry* Entries, int Count);
    int AddDir(const TFileInfo& FileInfo, const TFatDirInfo& DirInfo);
    int AddDir(const TFileInfo& FileInfo, const TFatDirInfo& DirInfo, TFileItems* ASubDirItems);
    int AddFile(const TFileInfo& FileInfo, const TFatEntryInfo& EntryInfo);
    // Links a folder into its parent's list, and so on upwards until a linked folder.
    void LinkToParents(PFileInfo Folder);
    // Recoverability grade of a deleted file: 0 (every cluster free) to 3.
    int CalcFileCondition(PFatEntryInfo EntryInfo, uint32_t FileSize);

    // ---- state
    uint32_t Status() const { return FStatus; }
    void SetStatus(uint32_t Value) { FStatus = Value; }
    bool AllowOccupied() const { return FAllowOccupied; }
    void SetAllowOccupied(bool Value) { FAllowOccupied = Value; }
    const TFAT_BPB& BPB() const { return FBPB; }
    uint32_t EOCValue() const { return EOC; }
    uint32_t BADValue() const { return BAD; }
    uint32_t RESValue() const { return RES; }
    uint32_t RootDirSectors() const { return FRootDirSectors; }
    uint32_t FatSize() const { return FFatSize; }
    uint32_t FirstDataSector() const { return FFirstDataSector; }
    int64_t FirstDataOffset() const { return FFirstDataOffset; }
    uint32_t TotalSectors() const { return FTotalSectors; }
    uint32_t ClustersCount() const { return FClustersCount; }
    uint8_t ActiveFat() const { return FActiveFat; }
    uint32_t FatSector() const { return FFatSector; }
    uint32_t EntryOffset() const { return FEntryOffset; }
    uint32_t PrevFatSec() const { return FPrevFatSec; }
    int RootDirIdx() const { return FRootDirIdx; }
    TFileItems* TmpDirs() const { return FTmpDirs; }

    // Released through Destroy(); public for the construction helper's owner.
    ~TFatScaner() override;

protected:
    explicit TFatScaner(TDiskObject* Disk) : TDiskScaner(Disk) {}
    void AfterCreate() override;

    // The volume geometry from the boot sector held in FBPB (after TFatScaner::Init).
    // False when the boot sector cannot describe the volume: no reserved sector, no table or
    // more than two, a table too small for the volume's clusters, no data area inside the
    // volume, or tables that do not begin with a FAT ID where the geometry puts them. A
    // failed geometry leaves no cluster in range.
    bool ComputeGeometry(bool Fat32);
    // Follows a chain in the table from FirstCluster, whose window is already in Chain.
    // LiveFolder: a step to a number not above the current one ends the chain, and the stop
    // flag is polled. Otherwise a cluster met twice ends it. A table entry that cannot be
    // read ends it too, and sets *Unknown when given.
    // False when the stop flag or a failed append cut it short.
    bool FollowChain(uint32_t FirstCluster, TClusChain& Chain, bool LiveFolder,
                     uint64_t MaxWindows = ~uint64_t(0), bool* Unknown = nullptr);
    // Appends to a chain; false (status 6) when the list cannot grow.
    bool AppendWindow(TClusChain& Chain, int64_t Offset);
    // Records the fixed root area of FAT12/16, read exactly.
    void SetRootArea(int64_t Start, int64_t End) {
        FRootAreaStart = Start;
        FRootAreaEnd = End;
    }

    bool FAllowOccupied = false;
    uint32_t EOC = 0;
    uint32_t BAD = 0;
    uint32_t RES = 0;
    uint32_t FStatus = 0;
    std::vector<uint8_t> FBuffer;
    TFAT_BPB FBPB{};
    uint32_t FRootDirSectors = 0;
    uint32_t FFatSize = 0;
    uint32_t FFirstDataSector = 0;
    int64_t FFirstDataOffset = 0;
    uint32_t FSectorBytes = 512;  // the volume's sector: the unit of every sector number
    uint32_t FTotalSectors = 0;
    uint32_t FClustersCount = 0;
    uint8_t FActiveFat = 0;
    uint32_t FFatSector = 0;
    uint32_t FPrevFatSec = 0;
    uint32_t FEntryOffset = 0;
    std::vector<uint8_t> FFatBuffer;
    int FRootDirIdx = 0;
    int64_t FPrevOffset = 0;
    TFileItems* FTmpDirs = nullptr;

    // FAT12 entries that start at a sector's last byte take their second byte from the next
    // table sector, kept in FFatNextBuffer with its sector number.
    bool FFat12 = false;
    uint32_t FFatNextSec = 0;
    bool FFatNextValid = false;
    bool FFatValid = false;     // FFatBuffer holds sector FPrevFatSec
    std::vector<uint8_t> FFatNextBuffer;  // the table sector after FFatBuffer's, for FAT12
    bool FMirrored = true;      // every table copy holds the same entries
    bool FBufferValid = false;  // FBuffer holds the block at FPrevOffset
    uint32_t FRootCluster = 0;  // first cluster of the root folder (FAT32), else 0

    // The volume sector of sector Index of table copy Copy.
    uint64_t TableSector(uint32_t Copy, uint32_t Index) const;

private:
    // Where the entries of the folder being read lie: its chain and the current window,
    // so that a long-name set at a window's end goes on in the chain's next window.
    struct TDirCursor {
        const TClusChain* Chain = nullptr;
        size_t Window = 0;
        int64_t WindowEnd = 0;
    };
    // Loads one volume sector of a table into Buffer, unless Held already names it (Valid).
    // A sector that failed is not tried again until Clear. False when it cannot be read.
    bool LoadTableCopySector(uint64_t Sector, std::vector<uint8_t>& Buffer, uint32_t& Held,
                             bool& Valid);
    // Loads sector Index of the table from the active copy or, when that cannot be read and
    // the copies mirror each other, from the next copy that can. False when none can.
    bool LoadTableSector(uint32_t Index, std::vector<uint8_t>& Buffer, uint32_t& Held,
                         bool& Valid);
    // Whether entry 0 of some copy holds a FAT ID (a media byte of 0xF0 or above, every
    // higher bit of the entry set); also true when no copy's first sector can be read.
    bool TablesBeginWithFatId();
    int64_t WindowEnd(int64_t Start) const;
    // Steps to the next entry; false when the folder's chain has no further entry.
    bool NextEntry(int64_t& Offset, TDirCursor& Cursor) const;
    // Copies the entry at Offset out of the block cache, loading its block when needed.
    // False when the entry's sector could not be read.
    bool FetchEntry(int64_t Offset, TFAT_DirEntry& Entry);
    // Reads the directory block at Block into FBuffer; a block that does not read whole is
    // read again sector by sector, and FBufferSectors tells which sectors arrived.
    void LoadDirBlock(int64_t Block);
    void ReadFolder(PFileInfo Folder, TFileItems* ASubDirItems, bool RootForm);
    // Steps over the long-name entries at Offset, which follow a sector that could not be
    // read and may be the rest of a set whose start was lost: the entry they lead to gets its
    // short name, never a part of its long name.
    void SkipCutLongNameSet(int64_t& Offset);
    void HandleEntry(PFileInfo Folder, TFileInfo& FileInfo, TFileItems* ASubDirItems,
                     bool RootForm);
    // Whether the walk may enter this folder item (its first cluster not read yet in this
    // scan, bounds kept).
    bool MayEnter(PFileInfo Item) const;
    // Takes out of a folder's chain the clusters that this scan has read already and marks
    // the rest as read: real folders never share clusters, so every directory cluster is
    // read once per scan, however many damaged entries point at it.
    void KeepUnreadClusters(TClusChain& Chain);
    // Reads a folder that may be entered and walks the folders found in it; level is the
    // reusable list of the folder's entries.
    void EnterFolder(PFileInfo item, std::unique_ptr<TFileItems>& level);
    void ReleaseItems();

    int64_t FRootAreaStart = 0;
    int64_t FRootAreaEnd = 0;
    std::vector<uint8_t> FBufferSectors;          // per sector of FBuffer: 1 when it was read
    uint64_t FEntriesRead = 0;                    // entries FetchEntry delivered
    std::unordered_set<uint64_t> FBadTableSectors;  // table sectors that failed since Clear
    TDirCursor FCursor;
    bool FUseCursor = false;
    uint32_t FDepth = 0;  // folders being read, the root counted
    uint64_t FFoldersEntered = 0;
    std::unordered_set<uint32_t> FReadClusters;  // directory clusters read in this scan
    // Every item and FAT record this scanner made; released at the next scan or with it.
    std::vector<PFileInfo> FOwnedFiles;
    std::vector<PFileInfo> FOwnedDirs;
};

// FAT12 and FAT16 volumes (fixed root area); the drive's kind chooses the entry width.
class TFat12Scaner : public TFatScaner {
public:
    bool Init() override;
    void GetFatEntry(uint32_t ClusNum) override;
    uint32_t GetFatEntryValue(uint32_t ClusNum) override;
    void GetRootClusChain() override;

protected:
    friend class TDiskScaner;
    explicit TFat12Scaner(TDiskObject* Disk) : TFatScaner(Disk) {}
};

// FAT32 volumes (root folder in a chain, active table from the extended flags).
class TFat32Scaner : public TFatScaner {
public:
    bool Init() override;
    void GetFatEntry(uint32_t ClusNum) override;
    uint32_t GetFatEntryValue(uint32_t ClusNum) override;
    void GetRootClusChain() override;

protected:
    friend class TDiskScaner;
    explicit TFat32Scaner(TDiskObject* Disk) : TFatScaner(Disk) {}
};

}  // namespace delvora
