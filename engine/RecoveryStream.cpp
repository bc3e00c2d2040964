#include "engine/RecoveryStream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/FatScaner.h"
#include "engine/NTFSScaner.h"
#include "engine/Utils.h"
#include "platform/FileSystem.h"
#include "platform/Text.h"
#include "platform/vcl/SysUtils.h"

namespace delvora {

String ItemName(const TFileInfo* Item) {
    size_t n = 0;
    while (n < 256 && Item->Name[n]) ++n;
    return String(Item->Name, n);
}

bool PathTaken(const String& Path) {
    return plat::GetFileAttributesW(Path.c_str()) != plat::INVALID_FILE_ATTRIBUTES_;
}

String CleanLeafName(const String& Name) {
    // The repair changes nothing of a name the check accepts but separators, drive colons,
    // control characters and the names "", "." and "..", which never stay as they are.
    String result;
    return ReplaceInvalidFileNameChars(Name, result);
}

// ---- factories

TDiskScaner* CreateScaner(TDiskObject* Disk, bool Deep) {
    if (!Disk) return nullptr;
    switch (Disk->FileSystem()) {
        case fsFat12:
        case fsFat16: return TDiskScaner::Create<TFat12Scaner>(Disk);
        case fsFat32: return TDiskScaner::Create<TFat32Scaner>(Disk);
        case fsNtfs:
            // The deep scanner is not part of this library; a deep request gets none.
            return Deep ? nullptr : TDiskScaner::Create<TNtfsScaner>(Disk);
        default: return nullptr;
    }
}

TRecoveryStream* CreateRecoveryStream(TDiskObject* Disk, PFileInfo Item, const String&) {
    if (!Disk) return nullptr;
    switch (Disk->FileSystem()) {
        case fsFat12:
        case fsFat16:
        case fsFat32: return new TRecoveryFatStream(Disk, Item);
        default: return nullptr;  // NTFS items are restored by TRecoveryNtfsStreamEx
    }
}

void GetDriveFileSystemName(char16_t Letter, String& Name) {
    Name = u"Unknown";
    char16_t fsName[17];
    std::memset(fsName, 0, sizeof fsName);
    String root{Letter, u':', u'\\'};
    uint32_t scratch = 0;
    if (plat::GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, &scratch, &scratch, fsName,
                                    16)) {
        size_t n = 0;
        while (n < 16 && fsName[n]) ++n;
        Name.assign(fsName, n);
    }
}

// ---- TRecoveryStream

TRecoveryStream::TRecoveryStream(TDiskObject* aDisk, PFileInfo aFileInfo) {
    FDisk = aDisk;
    FFileInfo = aFileInfo && !plat::IsBadReadPtr(aFileInfo, sizeof(TFileInfo)) ? aFileInfo : nullptr;
    FScaner = CreateScaner(FDisk, false);
}

TRecoveryStream::~TRecoveryStream() {
    if (FScaner) {
        try {
            FScaner->Destroy();
        } catch (...) {
        }
    }
}

int64_t TRecoveryStream::Size() { return FFileInfo ? FFileInfo->Size : 0; }

int64_t TRecoveryStream::Seek(int64_t, vcl::TSeekOrigin) {
    throw vcl::EStreamError("Stream seek not supported");
}

// ---- TRecoveryFatStream

TRecoveryFatStream::TRecoveryFatStream(TDiskObject* aDisk, PFileInfo aFileInfo)
    : TRecoveryStream(aDisk, aFileInfo) {
    FLastCluster = -1;
    if (!FFileInfo) return;
    FEntryInfo = static_cast<TFatEntryInfo*>(FFileInfo->FSData);
    auto* fat = dynamic_cast<TFatScaner*>(FScaner);
    if (!FEntryInfo || plat::IsBadReadPtr(FEntryInfo, 16) || !fat) {
        FFileInfo = nullptr;
        FEntryInfo = nullptr;
        return;
    }
    fat->GetFileClusChain(FEntryInfo, uint32_t(uint64_t(FFileInfo->Size)));
    try {
        FBuffer.assign(FScaner->ClusterSize(), 0);
    } catch (const std::bad_alloc&) {
        FBuffer.clear();  // an empty buffer reads nothing
    }
}

TRecoveryFatStream::~TRecoveryFatStream() {
    if (FEntryInfo) TClusChain().swap(FEntryInfo->ClusChain);
}

int32_t TRecoveryFatStream::Read(void* Buffer, int32_t Count) {
    if (!FFileInfo || !FEntryInfo || Count <= 0) return 0;
    uint32_t clusterSize = uint32_t(FBuffer.size());
    if (clusterSize == 0) return 0;
    const int64_t size = FFileInfo->Size;
    const auto& chain = FEntryInfo->ClusChain;
    auto* out = static_cast<uint8_t*>(Buffer);
    int32_t total = 0;
    while (Count > 0 && FCurOffset < size) {
        int64_t idx = FCurOffset / clusterSize;
        if (idx >= int64_t(chain.size())) break;
        if (idx != FLastCluster) {
            FBufSize = ReadDiskData(FScaner->Handle(), FBuffer.data(), clusterSize, chain[size_t(idx)]);
            if (FBufSize < clusterSize) {
                // An unreadable cluster reads as zeros (what did arrive stays), so the data
                // after it still lands at its offset; it is counted for the restore to report.
                std::memset(FBuffer.data() + std::min(FBufSize, clusterSize), 0,
                            clusterSize - std::min(FBufSize, clusterSize));
                FBufSize = clusterSize;
                ++FUnreadable;
            }
            FLastCluster = int32_t(idx);
        }
        int64_t inCluster = FCurOffset - idx * clusterSize;
        int64_t n = int64_t(FBufSize) - inCluster;
        n = std::min<int64_t>(n, size - FCurOffset);
        n = std::min<int64_t>(n, Count);
        if (n <= 0) break;
        std::memcpy(out, FBuffer.data() + inCluster, size_t(n));
        out += n;
        total += int32_t(n);
        FCurOffset += n;
        Count -= int32_t(n);
    }
    return total;
}

int64_t TRecoveryFatStream::Seek(int64_t Offset, vcl::TSeekOrigin Origin) {
    if (!FFileInfo) return FCurOffset;
    const int64_t size = FFileInfo->Size;
    switch (Origin) {
        case vcl::TSeekOrigin::soBeginning: FCurOffset = Offset; break;
        case vcl::TSeekOrigin::soCurrent: FCurOffset += Offset; break;
        case vcl::TSeekOrigin::soEnd: FCurOffset = size - Offset; break;
    }
    FCurOffset = std::clamp<int64_t>(FCurOffset, 0, size);
    return FCurOffset;
}

// ---- TRecoveryNtfsStreamEx

TRecoveryNtfsStreamEx::TRecoveryNtfsStreamEx(const TNtfsVolumeInfo& AVolInfo,
                                             THandle AVolumeHandle, TMFTDataInfo* AMFTDataInfo)
    : FVolumeHandle(AVolumeHandle),
      FVolInfo(std::make_unique<TNtfsVolumeInfo>(AVolInfo)),
      FMFTDataInfo(AMFTDataInfo) {}

TRecoveryNtfsStreamEx::~TRecoveryNtfsStreamEx() = default;

void TRecoveryNtfsStreamEx::SetVolInfo(const TNtfsVolumeInfo& Value) { *FVolInfo = Value; }

void TRecoveryNtfsStreamEx::ProcessItem(PFileInfo AItem, const String& ADestinationDirectory) {
    FDataLost = false;
    if (Terminated() || !AItem || AItem->InUse || ItemName(AItem).empty()) return;
    if (!AItem->IsDir) {
        RestoreFile(AItem, ADestinationDirectory);
        return;
    }
    String path = vcl::IncludeTrailingPathDelimiter(ADestinationDirectory) + CleanLeafName(ItemName(AItem));
    if (!vcl::ForceDirectories(path)) return;
    TFileItems* children = AItem->FileItemList;
    if (!children) return;
    int count = children->Count();
    for (int i = 0; i < count; ++i) {
        if (Terminated()) break;
        ProcessItem(children->Item(i), path);
    }
}

bool TRecoveryNtfsStreamEx::RestoreFile(PFileInfo AItem, const String& ADestinationDirectory) {
    FDataLost = false;
    if (!AItem || AItem->InUse) return false;
    String name = ItemName(AItem);
    if (name.empty()) return false;
    name = CleanLeafName(name);
    String target = vcl::IncludeTrailingPathDelimiter(ADestinationDirectory) + name;

    ProgressData.FileSize = uint64_t(AItem->Size);
    ProgressData.WrittenSize = 0;
    ProgressData.RestoringFileName = ItemName(AItem);
    ProgressData.DestinationDirctory = ADestinationDirectory;

    // Nothing at the destination is overwritten: a taken name, file or folder, is numbered.
    if (PathTaken(target)) {
        ProgressData.Confirm = cfRename;
        String unique;
        if (!MakeUniqueFileName(target, unique) || unique.empty()) {
            FDataLost = true;  // no free name: the file is not restored
            return false;
        }
        target = unique;
    }

    bool result = false;
    const uint64_t recordSize = FVolInfo->BytesPerMftRecord;
    if (AItem->DataInMFT) {
        if (AItem->Size <= 0) return false;
        // A record that cannot be read, or a value that does not end inside it, yields no file.
        FDataLost = true;
        if (!FMFTDataInfo || recordSize == 0 || recordSize > 65536) return false;
        std::vector<uint8_t> record(size_t(recordSize), 0);
        if (!ReadMftRecordByIndex(FVolumeHandle, *FVolInfo, FMFTDataInfo->MftDataSegments,
                                  int64_t(AItem->Inode), record.data(), uint32_t(recordSize)))
            return false;
        if (uint64_t(AItem->DataOffsetInMFT) + uint64_t(AItem->Size) >= recordSize) return false;
        vcl::TFileStream out(target, vcl::fmCreate | vcl::fmShareDenyWrite);
        uint32_t count = uint32_t(uint64_t(AItem->Size));
        result = out.Write(record.data() + AItem->DataOffsetInMFT, int32_t(count)) == int32_t(count);
        FDataLost = !result;
    } else {
        vcl::TFileStream out(target, vcl::fmCreate | vcl::fmShareDenyWrite);
        result = ExtractFileData(FVolumeHandle, *FVolInfo, AItem, &out);
    }

    if (Terminated()) {
        plat::DeleteFileW(target.c_str());
        FDataLost = false;
        return false;
    }
    if (result) {
        ++ProgressData.FilesRestored;
        if (OnRestoreSuccess) OnRestoreSuccess(this, target);
    }
    return result;
}

bool TRecoveryNtfsStreamEx::ExtractFileData(THandle VolumeHandle, const TNtfsVolumeInfo& VolInfo,
                                            PFileInfo AFileItem, vcl::TStream* AStream) {
    // Unreadable clusters are written as zeros, so the file keeps its size and layout and
    // every readable cluster lands at its offset.
    TClusterCopy copy;
    try {
        copy = TNtfsScaner::ReadSegmentsToStream(VolumeHandle, VolInfo, AFileItem, AStream,
                                                 &FTerminated, true);
    } catch (const std::bad_alloc&) {
        copy.ReadFailed = true;  // no copy buffer
    }
    FDataLost = copy.Lost();
    return copy.Whole();
}

}  // namespace delvora
