// Raw volume reads, file-system detection, the drive object and the scanner base class.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "engine/TypesDefine.h"
#include "engine/Utils.h"

namespace delvora {

class TDiskScaner;

// Reads Size bytes at byte Offset of the volume; answers the bytes read (0 on failure).
uint32_t ReadDiskData(THandle Handle, void* Buffer, uint32_t Size, int64_t Offset);
// As ReadDiskData, through a zero-filled temporary block; bytes of Buffer past the bytes
// read keep their content.
uint32_t ReadDiskDataBuffered(THandle Handle, void* Buffer, uint32_t Size, int64_t Offset);

// Reads the first sector into Buffer (kFirstSectorBytes, zero-filled first); tries once more
// through the buffered read when the direct read falls short, then the 512 bytes of a boot
// sector alone. True when at least those 512 bytes were read.
bool ReadFirstSector(THandle Handle, uint8_t* Buffer);

// How many of the first Claimed sectors of SectorBytes bytes the volume can read: Claimed when
// its last one reads, else the end found by halving, with sectors further on tried at doubling
// distances so that a bad range inside the volume is not taken for its end. A boot sector's
// sector count is only a claim; this is the volume's real size.
uint64_t ReadableSectors(THandle Handle, uint64_t Claimed, uint32_t SectorBytes);

// Sectors per cluster from a boot sector's SectorsPerCluster byte: 0xF4 to 0xFF mean 2 to the
// power (256 - byte) sectors (128 KiB to 2 MiB clusters on 512-byte sectors), as Windows
// writes clusters above 64 KiB; any other byte counts as it stands.
uint32_t SectorsPerClusterOf(uint8_t Byte);
// The largest cluster any volume has: clusters beyond it are an impossible geometry.
constexpr uint64_t kMaxClusterBytes = 2u << 20;

// The kind of file system a 512-byte boot sector describes. A FAT geometry with zero
// bytes per sector or sectors per cluster raises EDivByZero.
// ReadableSectors: how many sectors the volume really holds, when that is known; a larger
// total in the boot sector counts as that many.
TFileSystem ClassifyBootSector(const uint8_t* Sector, uint64_t ReadableSectors = ~uint64_t(0));

class TDiskObject;
TFileSystem DetectFileSystem(TDiskObject* Disk);

// The engine's list of items; it never owns them.
class TFileItems : public vcl::TList {
public:
    PFileInfo Item(int Index) const { return static_cast<PFileInfo>(Get(Index)); }
};

// Item Index of Items, with the list's index check.
inline PFileInfo FileItemAt(const TFileItems* Items, int Index) { return Items->Item(Index); }

// One drive letter: its facts, file-system kind, scanner and item lists.
class TDiskObject : public vcl::TObject {
public:
    explicit TDiskObject(char16_t ADiskLetter);  // Create: fills the facts by RefreshInfo
    ~TDiskObject() override;                     // Destroy

    virtual void Clear();
    void RefreshInfo();
    THandle AllocHandle();
    bool IsValidDrive();

    String VolumeLabel() const;  // "本地磁盘" when the volume has no label
    uint32_t SerialNumber() const { return FSerialNumber; }
    char16_t DiskLetter() const { return FDiskLetter; }
    int64_t TotalSpace() const { return FTotalSpace; }
    int64_t FreeSpace() const { return FFreeSpace; }
    const String& FileSystemName() const { return FFileSystemName; }
    void SetFileSystemName(const String& Value) { FFileSystemName = Value; }
    TFileSystem FileSystem() const { return FFileSystem; }
    void SetFileSystem(TFileSystem Value) { FFileSystem = Value; }
    int32_t DriveType() const { return FDriveType; }
    const String& DisplayName() const { return FDisplayName; }
    bool DeepSearchMode() const { return FDeepSearchMode; }
    void SetDeepSearchMode(bool Value) { FDeepSearchMode = Value; }
    TFileItems* FilesForRecovery() const { return FFFR.get(); }
    TFileItems* Files() const { return FFiles.get(); }
    TFileItems* Folders() const { return FFolders.get(); }
    TDiskScaner* Scaner() const { return FScaner; }
    // Gives the drive its scanner, which it then owns (a previous one is freed).
    void SetScaner(TDiskScaner* Value);
    TNotifyEvent OnStart;
    TProgressEvent OnUpdate;
    TNotifyEvent OnEnd;

    // The root path: the letter followed by ":\".
    String RootPath() const { return String{FDiskLetter, u':', u'\\'}; }

private:
    std::unique_ptr<TFileItems> FFiles;
    std::unique_ptr<TFileItems> FFolders;
    TDiskScaner* FScaner = nullptr;
    char16_t FDiskLetter;
    int64_t FTotalSpace = 0;
    bool FDeepSearchMode = false;
    int64_t FFreeSpace = 0;
    String FFileSystemName;
    String FVolumeLabel;
    TFileSystem FFileSystem = fsUnknown;
    int32_t FDriveType = 0;
    std::unique_ptr<TFileItems> FFFR;
    uint32_t FSerialNumber = 0;
    String FDisplayName;
};

// Raised by a scan that cannot use its volume's geometry, its $MFT or its root folder; the
// engine object then ends the drive's scan with WM_ENGINE_SCAN_ERROR and this text.
class EVolumeUnreadable : public vcl::Exception {
public:
    EVolumeUnreadable() : vcl::Exception("获取磁盘信息时出错。") {}
};

// Base of every scanner. Scanners are made in two phases so that the most derived Init
// runs while the scanner is being created, before the derived class finishes its own set-up:
//   TNtfsScaner* s = TDiskScaner::Create<TNtfsScaner>(disk);
// runs the C++ constructors (fields only), then Init (virtual), then AfterCreate (virtual).
// Scanners are released with Destroy(), which runs the base part (Clear, close the volume)
// before the derived fields are released.
class TDiskScaner : public vcl::TObject {
public:
    template <class T>
    static T* Create(TDiskObject* Disk) {
        static_assert(std::is_base_of<TDiskScaner, T>::value, "a scanner class");
        std::unique_ptr<T> scanner(new T(Disk));
        scanner->Construct();
        return scanner.release();
    }
    // Releases the scanner: base part first, derived fields after it.
    void Destroy();

    virtual void AddItem(PFileInfo Item);
    virtual void FreeItem(PFileInfo Item);  // abstract in the base class
    virtual void Clear();
    virtual bool Init();
    virtual void ScanForFiles();
    virtual bool MatchFile(PFileInfo AFileItem);

    String GetRootName() const;
    int ItemCount() const { return FItems ? FItems->Count() : 0; }
    void SetFilterFile(bool Value);
    bool FilterFile() const { return FFilterFile; }
    bool FilterNullFile() const { return FFilterNullFile; }
    void SetFilterNullFile(bool Value) { FFilterNullFile = Value; }
    uint32_t ClusterSize() const { return FClusterSize; }
    // The scanner's own stop flag, or the stop request of its owner when one is set.
    bool Terminated() const {
        const std::atomic<bool>* request = fStopRequest.load(std::memory_order_relaxed);
        return fTerminated.load(std::memory_order_relaxed) ||
               (request && request->load(std::memory_order_relaxed));
    }
    void SetTerminated(bool Value) { fTerminated.store(Value, std::memory_order_relaxed); }
    // A stop request that the scan polls with its own flag (nil: none). The scan clears its
    // own flag as it starts; a request made meanwhile stays seen, since only its owner
    // clears it.
    void SetStopRequest(const std::atomic<bool>* Request) {
        fStopRequest.store(Request, std::memory_order_relaxed);
    }
    THandle Handle() const { return FHandle; }
    TDiskObject* Disk() const { return FDisk; }
    PFileInfo Root() const { return FRoot; }
    TFileItems* ItemList() const { return FItems; }
    const String& FileMasks() const { return FFileMasks; }
    int64_t CallBackInterval() const { return FCallBackInterval; }

    TNotifyEvent OnStartScan;
    TNotifyEvent OnUpdate;
    TNotifyEvent OnScanDone;
    TErrorEvent OnScanError;

protected:
    explicit TDiskScaner(TDiskObject* Disk);  // steps that precede Init
    ~TDiskScaner() override;
    // The derived constructor's statements that follow the base constructor.
    virtual void AfterCreate() {}

    TDiskObject* FDisk = nullptr;
    TFileItems* FItems = nullptr;
    // Stop flag: written by Stop on another thread, polled by the scan without a lock.
    std::atomic<bool> fTerminated{false};
    std::atomic<const std::atomic<bool>*> fStopRequest{nullptr};
    int64_t FCallBackInterval = 0;
    bool FFilterNullFile = false;
    bool FFilterFile = false;
    String FFileMasks;
    PFileInfo FRoot = nullptr;
    THandle FHandle = INVALID_HANDLE_VALUE;
    uint32_t FClusterSize = 0;

private:
    void Construct();
    bool destroyed_ = false;
};


// ---- the MFT reader

// Releases a block that the MFT reader answered: a record from OpenMftRec, an attribute copy
// from a look-up, the bytes from GetEfsData. nil does nothing.
void FreeMftBlock(void* Block);

// Reads the metadata of one NTFS volume through a handle that it does not own: the boot
// sector, the $MFT's runs and bitmap, single FILE records with their fixup, and the attributes
// of a record, directly or through its $ATTRIBUTE_LIST. Every length, offset and count read
// from the volume is checked before use; failures answer nil, false, 0 or empty.
class TMftReader : public vcl::TObject {
public:
    static constexpr uint32_t ANY = 0xFFFFFFFFu;  // any type or any identifier in look-ups

    explicit TMftReader(THandle Disk);  // Create: runs Init
    ~TMftReader() override;              // Destroy

    virtual void Clear();
    void Init();

    // Byte offset on the volume of record MftRef; -1 when it lies in a sparse run of $MFT.
    int64_t GetMftRecOffset(int64_t MftRef) const;
    // The fixed-up record at Offset (MftRecSize bytes, released with FreeMftBlock), or nil.
    PMftFileRec OpenMftRec(int64_t Offset);
    // The record's information (released with FreeNtfsFileInfo), or nil. Scs: the record was
    // read and fixed up. Flags bit 0 asks for deleted base records only.
    PNtfsFileInfo ReadFileInfo(int64_t Offset, uint32_t Flags, bool& Scs);

    PMftAttr FindAttribute(PMftFileRec MftRec, uint32_t AttrType, uint32_t AttrId) const;
    void InitLookupContext(PNtfsFileInfo FileInfo, uint32_t AttrType, uint32_t AttrId,
                           TNtfsAttrLookupContext& LkpCtx) const;
    // The next matching attribute, or nil; a copy (released with FreeMftBlock) when
    // LkpCtx.ExternalAttr is true.
    PMftAttr LookupAttribute(TNtfsAttrLookupContext& LkpCtx);
    PMftAttr FindExternalAttribute(PNtfsFileInfo FileInfo, uint32_t AttrType, uint32_t AttrId,
                                   TNtfsAttrSearchContext& SrchCtx);
    void CloseAttrLookupContext(TNtfsAttrLookupContext& LkpCtx);
    void CloseAttrSearchContext(TNtfsAttrSearchContext& SrchCtx);
    // The value of a resident attribute, or the mapping pairs of a non-resident one.
    const uint8_t* ExtractAttrData(const void* Attr, uint32_t& DataSize) const;
    TRunList DecompressRunList(const TMftAttr* Attr) const;
    int64_t GetFileSize(PNtfsFileInfo FileInfo);
    // The unnamed $DATA's runs: through the attribute list by GetListedDataRuns, else the
    // record's own extents in record order.
    TRunList GetFileRunList(PNtfsFileInfo FileInfo);
    // The unnamed $DATA's runs through the record's attribute list, appended to Runs extent by
    // extent. Each listed extent must start where the runs so far end (VCN 0 first), lie in a
    // record that serves this base record, and be an unnamed non-resident $DATA starting at
    // that VCN; the walk ends at the first listed extent that is not (a gap, a repeat, another
    // record's extension), so a crafted list costs at most one record read per extent that
    // continues the runs. Named streams' entries are passed over unread. Size, when given,
    // takes the real size of the extent at VCN 0 (0 without one), and Exponent, when given, its
    // compression exponent when it is flagged compressed (else 0). False when the list cannot
    // be read or gives no extent; out of memory empties Runs.
    bool GetListedDataRuns(PNtfsFileInfo FileInfo, TRunList& Runs, int64_t* Size,
                           uint8_t* Exponent = nullptr);

    // File queries.
    String GetFileName(PNtfsFileInfo FileInfo);
    bool GetFileStdInfo(TFileInfo& FileInfo, PNtfsFileInfo NtfsFileInfo);
    PMftAttr GetFileDataStreamRunList(PNtfsFileInfo FileInfo, const String& StreamName,
                                      TRunList& RunList);
    TNtfsDataStreamInfoArr GetFileStreams(PFileInfo AFileInfo);
    // The "$EFS" bytes (released with FreeMftBlock), or nil; Size, when given, gets their count.
    uint8_t* GetEfsData(PNtfsFileInfo FileInfo, uint32_t* Size = nullptr);

    THandle Handle() const { return FHandle; }
    const TRunList& MftRunList() const { return FMftRunList; }
    uint32_t ClusterSize() const { return FClusterSize; }
    uint32_t MftRecSize() const { return FMftRecSize; }
    int64_t MftSize() const { return FMftSize; }
    const std::vector<uint8_t>& MftBitmap() const { return FMftBitmap; }
    const TNTFS_BPB& BPB() const { return FBPB; }

private:
    // Reads the clusters of Runs one after another (sparse runs and failed reads give zeros);
    // false when they would exceed Limit bytes or a run lies outside the volume.
    bool ReadRunsData(const TRunList& Runs, uint64_t Limit, std::vector<uint8_t>& Out);
    bool RunInVolume(int64_t Lcn, uint64_t Length) const;
    // Loads the record's attribute list into SrchCtx on its first use; false when it has no
    // bytes or cannot be read.
    bool LoadAttrList(PNtfsFileInfo FileInfo, TNtfsAttrSearchContext& SrchCtx);
    // Record RecNo as read for the list walk in SrchCtx (nil when it cannot be read): read
    // once while consecutive entries name it, so a list costs one read per change of record.
    PMftFileRec HeldRecord(TNtfsAttrSearchContext& SrchCtx, int64_t RecNo);

    THandle FHandle;
    int64_t FMftSize = 0;
    TNTFS_BPB FBPB{};
    int64_t FCurMftRef = 0;
    uint32_t FMftRecSize = 0;
    uint32_t FClusterSize = 0;
    uint64_t FTotalClusters = 0;  // 0: not known, runs are not checked against it
    TRunList FMftRunList;
    std::vector<uint8_t> FMftBitmap;
};

}  // namespace delvora
