// Scanner and stream factories, the recovery stream base, the FAT stream and the fast
// NTFS restorer.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/TypesDefine.h"
#include "engine/Utils.h"  // the restore targets' path helpers
#include "platform/vcl/Streams.h"

namespace delvora {

struct TFatEntryInfo;

// Events of the fast NTFS restorer.
using TRestoreOverWriteEvent = std::function<void(const String& AFileName)>;
using TRestoreSuccessEvent = std::function<void(vcl::TObject* Sender, const String& AFileName)>;

class TRecoveryStream;

// A new scanner of the drive's kind (owned by the caller), or nil.
TDiskScaner* CreateScaner(TDiskObject* Disk, bool Deep);
// A new stream over the item's bytes positioned at 0 (owned by the caller), or nil.
TRecoveryStream* CreateRecoveryStream(TDiskObject* Disk, PFileInfo Item, const String& StreamName);
// The drive's file-system name as Windows reports it, or "Unknown".
void GetDriveFileSystemName(char16_t Letter, String& Name);

// A read-only stream over one found item's bytes as they lie on its volume.
class TRecoveryStream : public vcl::TStream {
public:
    TRecoveryStream(TDiskObject* aDisk, PFileInfo aFileInfo);
    ~TRecoveryStream() override;

    int64_t Size() override;
    void SetSize(int64_t) override {}
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override;

    TDiskObject* Disk() const { return FDisk; }
    PFileInfo FileInfo() const { return FFileInfo; }
    TDiskScaner* Scaner() const { return FScaner; }
    // Clusters that could not be read and were delivered as zeros in their place.
    uint64_t Unreadable() const { return FUnreadable; }
    // Where the item's data ends because its clusters run past the volume's end (nothing lies
    // there to be read, and a restored file ends at this offset); -1 when they all lie on it.
    int64_t DataEnd() const { return FDataEnd; }

protected:
    TRecoveryStream() = default;  // the fast NTFS restorer: no drive, no item, no scanner

    TDiskObject* FDisk = nullptr;
    PFileInfo FFileInfo = nullptr;
    TDiskScaner* FScaner = nullptr;
    uint64_t FUnreadable = 0;
    int64_t FDataEnd = -1;
};

// Reads a FAT item along its cluster chain, one cluster held at a time.
class TRecoveryFatStream : public TRecoveryStream {
public:
    TRecoveryFatStream(TDiskObject* aDisk, PFileInfo aFileInfo);
    // The chain was built for this stream alone: it is released with it.
    ~TRecoveryFatStream() override;

    int32_t Read(void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override;

private:
    int32_t FLastCluster = -1;
    std::vector<uint8_t> FBuffer;
    uint32_t FBufSize = 0;
    TFatEntryInfo* FEntryInfo = nullptr;
    int64_t FCurOffset = 0;
};

// ---- LZNT1, the compression of NTFS

// Decodes LZNT1 chunks from SrcLen bytes at Src into at most DestLen bytes at Dest. Answers
// the bytes written, or -1 for input it cannot decode (a chunk whose header or data do not
// fit in the source among it). Never reads past Src + SrcLen or writes past Dest + DestLen.
int DecompressLznt1(void* Dest, int DestLen, const void* Src, int SrcLen);
// Clusters of a compression unit of 2^Exponent clusters of ClusterBytes, as both NTFS
// restores decode it; 0 for no unit (exponent 0) and for one that is no NTFS unit (an
// exponent above 8, or more than 1 MiB), which is read as stored.
uint32_t CompressionUnitClusters(uint32_t Exponent, uint64_t ClusterBytes);
// Whether the chunk header at Chunk (two bytes) marks a compressed chunk.
bool IsCompressedChunk(const void* Chunk);
// One compression unit of UnitBytes into Unit from Stored, the unit's clusters as they lie
// (StoredBytes of them hold data, the rest of the unit is sparse): true when the stored
// bytes decode as LZNT1 to at least DataBytes, the stream's bytes in this unit (then Unit
// holds the decoded data and zeros after it); false when the unit is to be served as
// stored. A unit stored whole is never decoded. A last unit that did not compress is kept
// as its raw clusters and a sparse tail; raw bytes that decode to less than the data are
// taken for such a unit.
bool DecodeCompressionUnit(uint8_t* Unit, uint32_t UnitBytes, const uint8_t* Stored,
                           uint32_t StoredBytes, uint32_t DataBytes);

struct TSegmentRun;

// The runs a compression unit is gathered from, in VCN order. Current answers the first run
// not yet passed (false when none is left: the runs end there); Advance passes it.
class TUnitRunSource {
public:
    virtual bool Current(TSegmentRun& Run) = 0;
    virtual void Advance() = 0;

protected:
    ~TUnitRunSource() = default;
};

// What a run whose clusters lie outside the volume means to the reader of a unit.
enum class TOutsideRun {
    EndsData,    // the item's usable data ends at it: it and the runs after it are not gathered
    Unreadable,  // its clusters are lost: zeros, counted as unreadable, and the runs go on
};

// One compression unit as it lies on the volume.
struct TGatheredUnit {
    uint32_t Covered = 0;      // clusters from the unit's start to the end of the last run in it
    uint32_t StoredBytes = 0;  // bytes from the unit's start to the end of its last stored cluster
    uint64_t Unreadable = 0;   // clusters that could not be read, now zeros
    bool Outside = false;      // a run outside the volume was met
};

// Gathers the unit of UnitClusters clusters of ClusterBytes from virtual cluster UnitVcn into
// Stored (UnitClusters * ClusterBytes bytes, zeroed first): each stored cluster at its place,
// sparse ranges and every cluster that cannot be read as zeros (what a short read delivered
// of a cluster stays). A run is read in one piece, cluster by cluster when that falls short.
// A run longer than VolumeClusters, or stored past them, lies outside the volume and is
// treated as Outside says. Runs passes every run that ends within the unit; one that goes on
// past it stays current for the next unit.
TGatheredUnit GatherCompressionUnit(THandle Handle, uint32_t ClusterBytes, uint64_t VolumeClusters,
                                    uint64_t UnitVcn, uint32_t UnitClusters, TUnitRunSource& Runs,
                                    TOutsideRun Outside, uint8_t* Stored);

// ---- the raw EFS export

constexpr uint32_t kEfsBlockData = 65536;   // stored bytes per export block
constexpr uint32_t kEfsBlockHeader = 512;   // the "GURE" header before each block
// A new 512-byte block header (delete[] by the caller) for a block of Len data bytes with
// index Index; nil when no memory could be had.
uint8_t* BuildEfsDataBlockHeader(uint32_t Len, int Index);
// Re-creates an encrypted file at FileName from a stream that yields a raw EFS export,
// through the raw encrypted-file import of Windows; false when those functions are missing
// or the import fails.
bool WriteEncryptedFile(TRecoveryStream* Stream, const String& FileName);
// The callback of WriteEncryptedFileRaw: reads up to *ulLength bytes of the stream given as
// context into pbData and stores the count read (0: the data has ended).
uint32_t PLAT_WINAPI EfsImportCallback(uint8_t* pbData, void* pvCallbackContext,
                                       uint32_t* ulLength);

// Reads one $DATA stream of an NTFS item that carries its parsed record (FSData, as the
// items of the deep scan do), a compression unit at a time: units stored in fewer clusters
// than they span are decompressed when the attribute is compressed, sparse ranges read as
// zeros, a resident value is served from the record. An encrypted item reads as its raw EFS
// export (the export header, then each block of stored data after its block header); Size
// is the number of bytes the stream delivers. Items without parsed data, or without a
// $DATA of the name, give an empty stream.
class TRecoveryNtfsStream : public TRecoveryStream {
public:
    TRecoveryNtfsStream(TDiskObject* aDisk, PFileInfo aFileInfo);
    // StreamName: the $DATA stream's name, compared without regard to case; empty for the
    // unnamed stream.
    TRecoveryNtfsStream(TDiskObject* aDisk, PFileInfo aFileInfo, const String& StreamName);
    ~TRecoveryNtfsStream() override;

    int32_t Read(void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, vcl::TSeekOrigin Origin) override;
    int64_t Size() override { return FSize; }

    bool Encrypted() const { return FNtfsFileInfo && FNtfsFileInfo->Encrypted; }
    uint32_t EfsDataSize() const { return FEfsDataSize; }

private:
    void OpenStream(const String& StreamName);
    // Leaves in FBuffer and FBufSize the stored-data bytes available from Position on.
    void LoadUnit(int64_t Position);
    // Reads the unit that starts at virtual cluster UnitVcn into FChunk.
    void FillUnit(int64_t UnitVcn);
    int32_t ReadData(uint8_t* Out, int64_t DataPos, int64_t Limit);

    PNtfsFileInfo FNtfsFileInfo = nullptr;
    TMftReader* FMftReader = nullptr;
    TRunList FRunList;
    PMftAttr FDataAttr = nullptr;
    bool FResident = false;
    bool FCompressed = false;   // the attribute is compressed: short units are decoded
    int64_t FPosition = 0;
    int64_t FSize = 0;
    int64_t FVCN = kNoUnit;
    std::vector<uint8_t> FChunk;
    std::vector<uint8_t> FWork;  // a unit's clusters as stored
    uint32_t FChunkSize = 0;
    const uint8_t* FBuffer = nullptr;
    uint32_t FBufSize = 0;
    uint32_t FUnitSize = 16;
    uint8_t* FEfsData = nullptr;
    uint32_t FEfsDataSize = 0;
    int64_t FRawSize = 0;
    size_t FRunIdx = 0;  // first run that may hold the next unit; the walk goes forward

    static constexpr int64_t kNoUnit = -65535;
};

struct TProgressData {
    uint64_t DirectoriesFound;
    uint64_t FilesFound;
    uint64_t MaxInode;
    uint64_t ProcessedInode;
    uint64_t FileSize;
    uint64_t WrittenSize;
    String RestoringFileName;
    String DestinationDirctory;
    uint32_t FilesRestored;
    bool Always;
    TConfirm Confirm;
};

struct TNtfsVolumeInfo;
struct TMFTDataInfo;

// Writes found NTFS items straight into a folder, copying their clusters as they lie.
class TRecoveryNtfsStreamEx : public TRecoveryStream {
public:
    TRecoveryNtfsStreamEx(const TNtfsVolumeInfo& AVolInfo, THandle AVolumeHandle,
                          TMFTDataInfo* AMFTDataInfo);
    ~TRecoveryNtfsStreamEx() override;

    int32_t Read(void*, int32_t) override { return 0; }

    void ProcessItem(PFileInfo AItem, const String& ADestinationDirectory);
    bool RestoreFile(PFileInfo AItem, const String& ADestinationDirectory);
    bool ExtractFileData(THandle VolumeHandle, const TNtfsVolumeInfo& VolInfo, PFileInfo AFileItem,
                         vcl::TStream* AStream);

    // What the item's FILE record, read again now, says of the item.
    enum class TItemRecord {
        Own,         // the record still holds the attribute the item was made from
        Unreadable,  // the record cannot be read, or its fixup fails
        Foreign,     // it no longer belongs to the scanned file
    };
    // Reads record Inode into Record (BytesPerMftRecord bytes) and checks it against what the
    // scan kept of it: its sequence number and flags (when record marks are set), that it is
    // a base record, and the item's attribute. For resident data that is the unnamed $DATA
    // whose value lies at DataOffsetInMFT with Size bytes; otherwise a stream's first extent,
    // Size bytes long, whose runs begin as the item's do. A record with an attribute list
    // that holds no such extent itself is taken as the item's. Attr, when Own, points into
    // Record at that attribute (nil when the list holds it).
    TItemRecord ReadItemRecord(PFileInfo AItem, std::vector<uint8_t>& Record,
                               const uint8_t** Attr) const;

    // The stop flag. A stop request that the owner watches through SetStopRequest holds
    // whatever this flag is set to, so a stale copy of the owner's flag cannot undo it.
    bool Terminated() const {
        return FTerminated.load(std::memory_order_relaxed) ||
               (FStopRequest && FStopRequest->load(std::memory_order_relaxed));
    }
    void SetTerminated(bool Value) { FTerminated.store(Value, std::memory_order_relaxed); }
    void SetStopRequest(const std::atomic<bool>* Request) { FStopRequest = Request; }
    // The headers of the records as the scan of the items' drive read them; nil: not checked.
    void SetRecordMarks(const TRecordMarks* Marks) { FRecordMarks = Marks; }
    // Whether the file of the last ProcessItem or RestoreFile lost data: some of its clusters
    // could not be read (written as zeros), its runs or its record did not yield all of its
    // bytes, or the target did not take them. A stop loses nothing (the target is removed).
    bool DataLost() const { return FDataLost; }
    THandle VolumeHandle() const { return FVolumeHandle; }
    void SetVolumeHandle(THandle Value) { FVolumeHandle = Value; }
    const TNtfsVolumeInfo& VolInfo() const { return *FVolInfo; }
    void SetVolInfo(const TNtfsVolumeInfo& Value);
    TMFTDataInfo* MFTDataInfo() const { return FMFTDataInfo; }
    void SetMFTDataInfo(TMFTDataInfo* Value) { FMFTDataInfo = Value; }

    TRestoreOverWriteEvent OnRestoreOverWrite;
    TRestoreSuccessEvent OnRestoreSuccess;
    TProgressData ProgressData{};

private:
    // The flag the cluster copy polls: the owner's request when one is watched (its stop
    // sets that before this object's own flag), else the own flag.
    const std::atomic<bool>* StopFlag() const { return FStopRequest ? FStopRequest : &FTerminated; }
    // The compression unit in clusters that the scan saw for the item's record (its mark's
    // DataUnit; 0: read as stored), when record marks are set and hold the record; else
    // Otherwise.
    uint32_t ScannedUnit(PFileInfo AItem, uint64_t Cluster, uint32_t Otherwise) const;

    std::atomic<bool> FTerminated{false};
    const std::atomic<bool>* FStopRequest = nullptr;
    const TRecordMarks* FRecordMarks = nullptr;
    bool FDataLost = false;
    THandle FVolumeHandle = INVALID_HANDLE_VALUE;
    std::unique_ptr<TNtfsVolumeInfo> FVolInfo;  // a copy of the drive scanner's
    TMFTDataInfo* FMFTDataInfo = nullptr;       // the drive scanner's, not owned
};

}  // namespace delvora
