// Scanner and stream factories, the recovery stream base, the FAT stream and the fast
// NTFS restorer.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/DiskScaner.h"
#include "engine/TypesDefine.h"
#include "platform/vcl/Streams.h"

namespace delvora {

struct TFatEntryInfo;

// Events of the fast NTFS restorer.
using TRestoreOverWriteEvent = std::function<void(const String& AFileName)>;
using TRestoreSuccessEvent = std::function<void(vcl::TObject* Sender, const String& AFileName)>;

class TRecoveryStream;

// A name read from a volume as one leaf name in the destination (see
// ReplaceInvalidFileNameChars): it never names a path outside the folder it is joined to.
String CleanLeafName(const String& Name);
// An item's name up to its first NUL, at most 256 units.
String ItemName(const TFileInfo* Item);
// Whether anything, file or folder, exists at a path (such a restore target is taken).
bool PathTaken(const String& Path);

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

protected:
    TRecoveryStream() = default;  // the fast NTFS restorer: no drive, no item, no scanner

    TDiskObject* FDisk = nullptr;
    PFileInfo FFileInfo = nullptr;
    TDiskScaner* FScaner = nullptr;
    uint64_t FUnreadable = 0;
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

    bool Terminated() const { return FTerminated.load(std::memory_order_relaxed); }
    void SetTerminated(bool Value) { FTerminated.store(Value, std::memory_order_relaxed); }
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
    std::atomic<bool> FTerminated{false};
    bool FDataLost = false;
    THandle FVolumeHandle = INVALID_HANDLE_VALUE;
    std::unique_ptr<TNtfsVolumeInfo> FVolInfo;  // a copy of the drive scanner's
    TMFTDataInfo* FMFTDataInfo = nullptr;       // the drive scanner's, not owned
};

}  // namespace delvora
